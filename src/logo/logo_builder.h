// Build mode's work on one file argument: one image file in, one logo
// record appended to the archive.
#ifndef CRESTPACK_LOGO_BUILDER_H
#define CRESTPACK_LOGO_BUILDER_H

#include "logo_archive.h"

#include <FreeImage.h>

// Recognises, checks and converts the image at `path` and appends its
// record to the archive. Returns 1 when a record was appended or the image
// was ignored for its size, 0 when the file is no loadable image or the
// archive could not be written.
int build_logo_record(const char *path);

// The part of `path` after its last '/' or '\' at index 1 or later.
const char *base_name(const char *path);

// Cuts `name` at its last '.'.
void strip_extension(char *name);

// The 23-byte name field for the image file `path`.
void make_name_field(const char *path, unsigned char *field);

// Writes the LOGO_PIXEL_BYTES of the pixel block for `dib`, top row first:
// 5-5-5 colour, opaque flag where alpha is not zero, big-endian words.
void pack_logo_pixels(FIBITMAP *dib, unsigned char *block);

// The same through FreeImage's raw 16-bit and 32-bit conversions of the
// whole image, for pixel types that the direct path does not read.
void pack_logo_pixels_raw(FIBITMAP *dib, unsigned char *block);

#endif
