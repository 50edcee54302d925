// Whole logo records appended to the archive file, a batch at a time.
#include "program/build_pass/archive_writer.h"
#include "shared/full_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

unsigned char *archive_next_record(archive_writer *w)
{
	return w->records[w->pending];
}

int archive_append(archive_writer *w)
{
	if (w->failed)
		return 0;
	w->pending++;
	return w->pending < ARCHIVE_BATCH_RECORDS || archive_flush(w);
}

int archive_flush(archive_writer *w)
{
	if (w->failed)
		return 0;
	if (w->pending == 0)
		return 1;
	// A signal that ends the process waits until the batch is written or
	// cut back, so an interrupted run leaves whole records only.
	sigset_t all, saved;
	sigfillset(&all);
	if (w->unblocked_signal)
		sigdelset(&all, w->unblocked_signal);
	sigprocmask(SIG_BLOCK, &all, &saved);
	size_t size = (size_t)w->pending * LOGO_RECORD_BYTES;
	size_t done = write_all(w->fd, w->records[0], size);
	w->written += done / LOGO_RECORD_BYTES;
	w->pending = 0;
	if (done < size) {
		// Keep the records that went out whole and drop the rest.
		struct stat st;
		if (fstat(w->fd, &st) == 0 && S_ISREG(st.st_mode) &&
		    ftruncate(w->fd, (off_t)(w->written * LOGO_RECORD_BYTES)) != 0) {
			// The tail stays; the run is reported as failed either way.
		}
		w->failed = 1;
	}
	sigprocmask(SIG_SETMASK, &saved, nullptr);
	return !w->failed;
}
