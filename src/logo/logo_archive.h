// The logo archive: a flat run of fixed-size logo records, one per logo.
// No header, no count, nothing between or after the records.
#ifndef CRESTPACK_LOGO_ARCHIVE_H
#define CRESTPACK_LOGO_ARCHIVE_H

#include "shared/byte_order.h"

#include <cstddef>
#include <cstdint>

constexpr int LOGO_WIDTH = 60;            // pixels per row
constexpr int LOGO_HEIGHT = 38;           // rows in the pixel block
constexpr int LOGO_ROW_BYTES = 120;       // bytes per pixel row
constexpr int LOGO_NAME_BYTES = 23;       // name field, NUL-terminated when shorter
constexpr int LOGO_PIXEL_BYTES = 4560;    // pixel block, top row first
constexpr int LOGO_TRAILER_BYTES = 120;   // one blank row after the picture
constexpr int LOGO_RECORD_BYTES = 4703;   // one whole logo record

constexpr unsigned LOGO_OPAQUE = 0x8000;      // pixel is opaque (else fully transparent)
constexpr unsigned LOGO_RED_MASK = 0x7C00;    // red, 5 bits
constexpr unsigned LOGO_GREEN_MASK = 0x03E0;  // green, 5 bits
constexpr unsigned LOGO_BLUE_MASK = 0x001F;   // blue, 5 bits

// Offsets of the parts inside a record.
constexpr int LOGO_PIXEL_OFFSET = LOGO_NAME_BYTES;
constexpr int LOGO_TRAILER_OFFSET = LOGO_PIXEL_OFFSET + LOGO_PIXEL_BYTES;

static_assert(LOGO_ROW_BYTES == LOGO_WIDTH * 2);
static_assert(LOGO_PIXEL_BYTES == LOGO_HEIGHT * LOGO_ROW_BYTES);
static_assert(LOGO_TRAILER_BYTES == LOGO_ROW_BYTES);
static_assert(LOGO_RECORD_BYTES ==
              LOGO_NAME_BYTES + LOGO_PIXEL_BYTES + LOGO_TRAILER_BYTES);
static_assert((LOGO_RED_MASK | LOGO_GREEN_MASK | LOGO_BLUE_MASK) == 0x7FFF);

// Pixel words are stored big-endian and are never 2-byte aligned in a
// record (the record size is odd), so they are always handled as byte
// pairs: put_be16() and be16() (shared/byte_order.h).

#endif
