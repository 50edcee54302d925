// Extract mode's work on one file argument: every record of one logo
// archive written out as NAME.png in the output directory.
#ifndef CRESTPACK_LOGO_EXTRACTOR_H
#define CRESTPACK_LOGO_EXTRACTOR_H

#include <FreeImage.h>

// Returns 1 when the archive was opened, whatever became of its records,
// and 0 when it could not be opened.
int extract_logo_archive(const char *path);

// A new 60 x 38 32-bit picture from the pixel words of one record's block:
// colour widened from 5 to 8 bits, alpha 255 for opaque words, 0 otherwise.
FIBITMAP *unpack_logo_pixels(const unsigned char *block);

// Encodes `dib` as PNG and writes it to `path`. Returns 1 only when the
// whole file was written and closed; a file cut short is removed.
int save_png(FIBITMAP *dib, const char *path);

// What the extractor is working on, for a supervisor that outlives it.
struct extract_progress {
	int in_record;            // a record's picture is being made or saved
	char png_name[32];        // that record's name and ".png"
};

// Where the extractor reports its progress; null when nobody asks.
extern extract_progress *extract_status;

#endif
