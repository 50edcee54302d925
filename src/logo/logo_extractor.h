// Extract mode's work on one archive: every record written out as NAME.png
// in the output directory. The archive's records are fixed-size words, not
// a foreign image format, so this runs in the program itself.
#ifndef CRESTPACK_LOGO_EXTRACTOR_H
#define CRESTPACK_LOGO_EXTRACTOR_H

#include <FreeImage.h>

// What the extractor has to say about the records of an archive; the
// caller turns it into messages. Either function may be null.
struct extract_report {
	void (*record)(void *ctx, const char *name);           // a name field was read
	void (*save_failed)(void *ctx, const char *png_name);  // its picture was not written
	void *ctx;
};

// Writes every record of the archive at `path` as `prefix` NAME.png, where
// `prefix` is the output directory and a "/", or empty (at most 256
// characters). Returns 1 when the archive was opened, whatever became of
// its records, and 0 when it could not be opened.
int extract_logo_archive(const char *path, const char *prefix, const extract_report *report);

// A new 60 x 38 32-bit picture from the pixel words of one record's block:
// colour widened from 5 to 8 bits, alpha 255 for opaque words, 0 otherwise.
FIBITMAP *unpack_logo_pixels(const unsigned char *block);

// Encodes `dib` as PNG and writes it to `path`. Returns 1 only when the
// whole file was written and closed; a file cut short is removed.
int save_png(FIBITMAP *dib, const char *path);

#endif
