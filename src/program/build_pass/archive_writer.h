// Appends whole logo records to the archive file.
//
// Records are gathered in a batch and written in one go when the batch is
// full or on archive_flush(). The file only ever holds whole records: a
// write that fails part-way (a full disk, a file-size limit) is cut back
// to the last whole record, and signals that would end the process wait
// until a write is over.
#ifndef CRESTPACK_ARCHIVE_WRITER_H
#define CRESTPACK_ARCHIVE_WRITER_H

#include "logo/logo_archive.h"

constexpr int ARCHIVE_BATCH_RECORDS = 64;

struct archive_writer {
	int fd = -1;                          // the archive, open for writing
	unsigned long long written = 0;       // whole records in the file
	int pending = 0;                      // records waiting in `records`
	int failed = 0;                       // a write has failed: nothing more is written
	int unblocked_signal = 0;             // a signal the caller handles, which may
	                                      // come while records are written (0: none)
	unsigned char records[ARCHIVE_BATCH_RECORDS][LOGO_RECORD_BYTES];
};

// The place for the next record. Call archive_append() once it is filled.
unsigned char *archive_next_record(archive_writer *w);

// Counts the record filled in at archive_next_record(), writing the batch
// out when it is full. Returns 1, or 0 once writing has failed.
int archive_append(archive_writer *w);

// Writes out whatever waits in the batch. Returns 1, or 0 when the
// archive could not be written.
int archive_flush(archive_writer *w);

#endif
