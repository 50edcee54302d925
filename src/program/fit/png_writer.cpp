// Encoding a fitted picture as a PNG file.
#include "program/fit/png_writer.h"
#include "shared/byte_order.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr size_t ROW_BYTES = LOGO_WIDTH * 4;
constexpr size_t RAW_BYTES = (ROW_BYTES + 1) * LOGO_HEIGHT;

// Closes the chunk whose type starts at `type` and whose data is `n`
// bytes: its length before the type, its CRC after the data. Returns the
// end of the chunk.
size_t close_chunk(unsigned char *png, size_t type, size_t n)
{
	put_be32(png + type - 4, (unsigned)n);
	uLong crc = crc32(0L, png + type, (uInt)(4 + n));
	put_be32(png + type + 4 + n, (unsigned)crc);
	return type + 4 + n + 4;
}

} // namespace

size_t encode_png(const unsigned char *rgba, unsigned char (&png)[FIT_PNG_MOST_BYTES])
{
	static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
	unsigned char raw[RAW_BYTES];
	for (int y = 0; y < LOGO_HEIGHT; y++) {
		raw[(ROW_BYTES + 1) * y] = 0;   // filter type: none
		memcpy(raw + (ROW_BYTES + 1) * y + 1, rgba + ROW_BYTES * y, ROW_BYTES);
	}
	memcpy(png, signature, sizeof signature);
	size_t at = sizeof signature + 4;
	memcpy(png + at, "IHDR", 4);
	unsigned char *header = png + at + 4;
	put_be32(header, LOGO_WIDTH);
	put_be32(header + 4, LOGO_HEIGHT);
	header[8] = 8;    // bits per sample
	header[9] = 6;    // colour type: truecolour with alpha
	header[10] = 0;   // deflate
	header[11] = 0;   // adaptive filtering, each row's filter byte
	header[12] = 0;   // not interlaced
	at = close_chunk(png, at, 13) + 4;
	memcpy(png + at, "IDAT", 4);
	uLongf packed = (uLongf)(FIT_PNG_MOST_BYTES - at - 4 - 4 - 12);
	static_assert(FIT_PNG_MOST_BYTES - 8 - 25 - 8 - 12 >= RAW_BYTES + RAW_BYTES / 1000 + 64);
	if (compress2(png + at + 4, &packed, raw, RAW_BYTES, 9) != Z_OK)
		return 0;
	at = close_chunk(png, at, packed) + 4;
	memcpy(png + at, "IEND", 4);
	return close_chunk(png, at, 0);
}
