#include "archive_writer.h"

#include "test_hooks.h"

#include <cstring>

static FILE *archive_file;
static archive_batch *batch;

void archive_attach(FILE *file, archive_batch *b)
{
	archive_file = file;
	batch = b;
}

int archive_flush(void)
{
	if (batch->failed)
		return 0;
	unsigned n = batch->pending;
	if (test_hook("first-flush") && batch->written == 0) {
		// Dies half-way through writing the first batch.
		fwrite(batch->records, 1, n * LOGO_RECORD_BYTES / 2, archive_file);
		fflush(archive_file);
		test_crash();
	}
	if (n > 0 && fwrite(batch->records, LOGO_RECORD_BYTES, n, archive_file) != n) {
		batch->failed = 1;
		return 0;
	}
	if (fflush(archive_file) != 0) {
		batch->failed = 1;
		return 0;
	}
	batch->written += n;
	batch->pending = 0;
	return 1;
}

int archive_append(const unsigned char *record)
{
	if (batch->failed)
		return 0;
	if (batch->pending == ARCHIVE_BATCH_RECORDS && !archive_flush())
		return 0;
	unsigned n = batch->pending;
	memcpy(batch->records[n], record, LOGO_RECORD_BYTES);
	// The count goes up only after the whole record is in place.
	__atomic_store_n(&batch->pending, n + 1, __ATOMIC_RELEASE);
	return 1;
}
