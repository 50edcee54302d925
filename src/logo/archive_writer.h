// Appends whole logo records to the archive handle.
//
// Records are gathered in a batch and written in one go when the batch is
// full or on archive_flush(). The batch may live in memory shared with a
// supervising process: `pending` only counts a record once all of its bytes
// are in place, and `written` only grows once a write has returned, so a
// process that survives the writer can always tell which records reached
// the file and which whole records still wait in the batch.
#ifndef CRESTPACK_ARCHIVE_WRITER_H
#define CRESTPACK_ARCHIVE_WRITER_H

#include "logo_archive.h"

#include <cstdio>

constexpr int ARCHIVE_BATCH_RECORDS = 64;

struct archive_batch {
	unsigned pending;                     // whole records in `records`
	unsigned long long written;           // records handed to the file
	int failed;                           // a write or flush has failed
	unsigned char records[ARCHIVE_BATCH_RECORDS][LOGO_RECORD_BYTES];
};

// Directs appends to `file` through `batch` (which must start zeroed).
void archive_attach(FILE *file, archive_batch *batch);

// Copies one record into the batch, writing the batch out when it is full.
// Returns 1, or 0 once writing to the archive has failed.
int archive_append(const unsigned char *record);

// Writes out whatever waits in the batch and flushes the stream.
// Returns 1, or 0 when the archive could not be written.
int archive_flush(void);

#endif
