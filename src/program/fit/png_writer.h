// Fitted pictures as PNG files: always 8-bit RGBA (colour type 6), the
// rows unfiltered and deflated by zlib, so that the same pixels give the
// same bytes.
#ifndef CRESTPACK_PNG_WRITER_H
#define CRESTPACK_PNG_WRITER_H

#include "shared/helper_protocol.h"

#include <cstddef>

// The most a fitted picture's PNG file takes: its chunks around pixels
// that do not deflate at all.
constexpr size_t FIT_PNG_MOST_BYTES = 8 + 25 + 12 + 12 + (LOGO_WIDTH * 4 + 1) * LOGO_HEIGHT + 1024;

// The PNG file of the fitted picture at `rgba` (FIT_PICTURE_BYTES: red,
// green, blue and alpha, top row first) into `png`. Returns its size, or
// 0 when zlib failed.
size_t encode_png(const unsigned char *rgba, unsigned char (&png)[FIT_PNG_MOST_BYTES]);

#endif
