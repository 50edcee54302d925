// Extract mode's work on one archive: every record written out as NAME.png
// in the output directory. The archive's records are fixed-size words, not
// a foreign image format, so this runs in the program itself.
#ifndef CRESTPACK_LOGO_EXTRACTOR_H
#define CRESTPACK_LOGO_EXTRACTOR_H

#include "program/run/file_identity.h"

#include <FreeImage.h>

#include <sys/types.h>

// What the extractor has to say about the records of an archive; the
// caller turns it into messages. Either function may be null.
struct extract_report {
	void (*record)(void *ctx, const char *name);           // a name field was read
	void (*save_failed)(void *ctx, const char *png_name);  // its picture was not written
	void *ctx;
};

enum extract_result {
	EXTRACT_DONE,         // read to its end, whatever became of its records
	EXTRACT_NOT_OPENED,   // missing, unreadable, a directory: nothing read
	EXTRACT_READ_FAILED,  // a read failed part-way; the records before it are out
};

// Writes every record of the archive at `path` as `prefix` NAME.png, where
// `prefix` is the output directory and a "/", or empty (at most 256
// characters). No picture is written over any of the `nkeep` files of
// `keep` (the run's archives): such a record counts as not saved.
//
// The pictures are encoded and written on up to `threads` threads at once
// (the calling one among them). Records that share a name (but for the
// case of ASCII letters) are written in record order, so that the last
// one's picture is the file; every record is reported in record order by
// the calling thread alone, whatever the number.
extract_result extract_logo_archive(const char *path, const char *prefix,
                                    const extract_report *report,
                                    const file_id *keep = nullptr, int nkeep = 0,
                                    int threads = 1);

// Records are read, encoded and written this many at a time.
constexpr int EXTRACT_BATCH_RECORDS = 128;

// More threads gain little: creating the files in one folder is then
// the larger part.
constexpr int MOST_EXTRACT_THREADS = 8;

// A new 60 x 38 32-bit picture from the pixel words of one record's block:
// colour widened from 5 to 8 bits, alpha 255 for opaque words, 0 otherwise.
FIBITMAP *unpack_logo_pixels(const unsigned char *block);

// Encodes `dib` as PNG and writes it to `path`, creating or emptying the
// file, unless that file is one of the `nkeep` of `keep`. Returns 1 only
// when the whole file was written and closed; a file cut short is removed.
int save_png(FIBITMAP *dib, const char *path, const file_id *keep = nullptr, int nkeep = 0);

#endif
