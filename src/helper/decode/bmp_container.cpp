// BMP files rewritten into the container FreeImage's loader accepts.
#include "helper/decode/bmp_container.h"
#include "shared/byte_order.h"

#include <cstring>
#include <new>

namespace {

constexpr unsigned FILE_HEADER_BYTES = 14;
constexpr unsigned INFO_HEADER_BYTES = 40;
constexpr unsigned BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3;

// The offset of an end-of-line code that directly precedes the
// end-of-bitmap code in RLE data, or `size` when there is none. Codes are
// walked from the start, because a 0 0 pair can stand inside a run.
size_t eol_before_eob(const unsigned char *d, size_t size, bool rle8)
{
	size_t i = 0, last_eol = size;
	while (i + 1 < size) {
		unsigned count = d[i], code = d[i + 1];
		if (count != 0) {
			i += 2;                          // an encoded run
		} else if (code == 0) {
			last_eol = i;
			i += 2;
			continue;
		} else if (code == 1) {
			return last_eol + 2 == i ? last_eol : size;
		} else if (code == 2) {
			i += 4;                          // a move
		} else {
			size_t bytes = rle8 ? code : (code + 1) / 2;
			i += 2 + bytes + (bytes & 1);    // an absolute run, padded to a word
		}
		last_eol = size;
	}
	return size;
}

} // namespace

int bmp_for_freeimage(image_source *src)
{
	const unsigned char *d = src->data.get();
	size_t size = d ? (size_t)src->size : 0;
	if (size < FILE_HEADER_BYTES + INFO_HEADER_BYTES || d[0] != 'B' || d[1] != 'M')
		return 1;
	size_t bits = le32(d + 10);
	unsigned header = le32(d + 14);
	unsigned compression = le32(d + 30);
	if (header != 40 && header != 52 && header != 56 && header != 108 && header != 124)
		return 1;
	size_t palette = FILE_HEADER_BYTES + header;
	if (palette > size || bits > size || bits < palette)
		return 1;   // not a layout to rewrite: FreeImage judges it as it is

	// The colour masks stand inside the longer headers, behind the short one.
	size_t masks = header > INFO_HEADER_BYTES && compression == BI_BITFIELDS ? 12 : 0;
	size_t eol = size - bits;
	if (compression == BI_RLE8 || compression == BI_RLE4)
		eol = eol_before_eob(d + bits, size - bits, compression == BI_RLE8);
	bool drop_eol = eol < size - bits;
	if (header == INFO_HEADER_BYTES && !drop_eol)
		return 1;

	size_t out_size = FILE_HEADER_BYTES + INFO_HEADER_BYTES + masks + (bits - palette) +
	                  (size - bits) - (drop_eol ? 2 : 0);
	std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[out_size]);
	if (!out)
		return 0;
	unsigned char *o = out.get();
	memcpy(o, d, FILE_HEADER_BYTES + INFO_HEADER_BYTES);
	put_le32(o + 14, INFO_HEADER_BYTES);
	o += FILE_HEADER_BYTES + INFO_HEADER_BYTES;
	memcpy(o, d + FILE_HEADER_BYTES + INFO_HEADER_BYTES, masks);
	o += masks;
	memcpy(o, d + palette, bits - palette);
	o += bits - palette;
	size_t new_bits = (size_t)(o - out.get());
	if (drop_eol) {
		memcpy(o, d + bits, eol);
		memcpy(o + eol, d + bits + eol + 2, size - bits - eol - 2);
		unsigned image_size = le32(d + 34);
		if (image_size >= 2)
			put_le32(out.get() + 34, image_size - 2);
	} else {
		memcpy(o, d + bits, size - bits);
	}
	put_le32(out.get() + 2, (unsigned)out_size);
	put_le32(out.get() + 10, (unsigned)new_bits);
	src->data = std::move(out);
	src->size = (long)out_size;
	src->pos = 0;
	return 1;
}
