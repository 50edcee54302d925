#include "archive_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

static int write_all(int fd, const unsigned char *data, size_t size)
{
	while (size > 0) {
		ssize_t n = write(fd, data, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return 0;
		data += n;
		size -= (size_t)n;
	}
	return 1;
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
	sigprocmask(SIG_BLOCK, &all, &saved);
	if (write_all(w->fd, w->records[0], (size_t)w->pending * LOGO_RECORD_BYTES)) {
		w->written += (unsigned long long)w->pending;
		w->pending = 0;
	} else {
		struct stat st;
		if (fstat(w->fd, &st) == 0 && S_ISREG(st.st_mode))
			(void)ftruncate(w->fd, (off_t)(w->written * LOGO_RECORD_BYTES));
		w->failed = 1;
	}
	sigprocmask(SIG_SETMASK, &saved, nullptr);
	return !w->failed;
}
