#include "image_header.h"
#include "byte_order.h"
#include "freeimage_ptr.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

int read_bytes(image_source *src, void *buf, unsigned n)
{
	return src->io.read_proc(buf, 1, n, src->handle()) == n;
}

int skip_bytes(image_source *src, long n)
{
	return src->io.seek_proc(src->handle(), n, SEEK_CUR) == 0;
}


// GIF: the first image descriptor, after the colour table and any
// extension blocks. Each frame has its own size.
int gif_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[13];
	if (!read_bytes(src, b, 13))
		return 0;
	if (b[10] & 0x80 && !skip_bytes(src, 3L << ((b[10] & 7) + 1)))
		return 0;
	for (;;) {
		unsigned char tag;
		if (!read_bytes(src, &tag, 1))
			return 0;
		if (tag == 0x2C) {
			if (!read_bytes(src, b, 8))
				return 0;
			*w = le16(b + 4);
			*h = le16(b + 6);
			return 1;
		}
		if (tag != 0x21 || !skip_bytes(src, 1))
			return 0;
		for (unsigned char len = 1; len != 0;) {
			if (!read_bytes(src, &len, 1) || !skip_bytes(src, len))
				return 0;
		}
	}
}

// DDS: the surface description. Block-compressed surfaces load with their
// size rounded down to whole 4 x 4 blocks, which never gives 38 rows.
int dds_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[20];
	if (!read_bytes(src, b, 20))
		return 0;
	*h = le32(b + 12);
	*w = le32(b + 16);
	return 1;
}

// SGI: x and y sizes, with y taken as 1 for a one-dimensional image.
int sgi_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[10];
	if (!read_bytes(src, b, 10))
		return 0;
	*w = be16(b + 6);
	*h = be16(b + 4) < 2 ? 1 : be16(b + 8);
	return 1;
}

// IFF: the last BMHD chunk before the BODY, which is the one the loader
// allocates the picture for.
int iff_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[20];
	int found = 0;
	if (!read_bytes(src, b, 12))
		return 0;
	for (int chunk = 0; chunk < 4096; chunk++) {
		if (!read_bytes(src, b, 8))
			return 0;
		unsigned size = be32(b + 4);
		if (memcmp(b, "BODY", 4) == 0)
			return found;
		if (memcmp(b, "BMHD", 4) == 0) {
			if (size < 4 || !read_bytes(src, b + 8, 4))
				return 0;
			*w = be16(b + 8);
			*h = be16(b + 10);
			found = 1;
			size -= 4;
		}
		if (size > 0x7FFFFFFE || !skip_bytes(src, (long)(size + (size & 1))))
			return 0;
	}
	return 0;
}

// XBM: the "#define NAME_width N" and "#define NAME_height N" lines before
// the declaration of the bits. The loader takes the last of each, and only
// the part of NAME after its last '_' counts.
int xbm_size(image_source *src, unsigned *w, unsigned *h)
{
	constexpr unsigned TEXT_MAX = 64 * 1024;
	std::unique_ptr<char[]> text(new (std::nothrow) char[TEXT_MAX + 1]);
	if (!text)
		return 0;
	unsigned n = src->io.read_proc(text.get(), 1, TEXT_MAX, src->handle());
	text[n] = '\0';
	long width = -1, height = -1;
	for (char *line = text.get(); line < text.get() + n;) {
		char *end = strchr(line, '\n');
		if (!end)
			break;   // the declaration is not within reach
		*end = '\0';
		char name[512];
		int v;
		if (end - line < 511 && sscanf(line, "#define %511s %d", name, &v) == 2) {
			const char *t = strrchr(name, '_');
			t = t ? t + 1 : name;
			if (strcmp(t, "width") == 0)
				width = v;
			else if (strcmp(t, "height") == 0)
				height = v;
		} else if (strstr(line, " = {") && (strncmp(line, "static short ", 13) == 0 ||
		                                    strncmp(line, "static char ", 12) == 0 ||
		                                    strncmp(line, "static unsigned char ", 21) == 0)) {
			if (width < 0 || height < 0)
				return 0;
			*w = (unsigned)width;
			*h = (unsigned)height;
			return 1;
		}
		line = end + 1;
	}
	return 0;
}

// JPEG 2000 codestream: the image area of the SIZ marker.
int j2k_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[24];
	if (!read_bytes(src, b, 24) || be16(b) != 0xFF4F || be16(b + 2) != 0xFF51)
		return 0;
	unsigned x = be32(b + 8), y = be32(b + 12), x0 = be32(b + 16), y0 = be32(b + 20);
	if (x0 > x || y0 > y)
		return 0;
	*w = x - x0;
	*h = y - y0;
	return 1;
}

// JP2: the image header box inside the header superbox.
int jp2_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[8];
	for (int box = 0; box < 1024; box++) {
		if (!read_bytes(src, b, 8))
			return 0;
		unsigned len = be32(b);
		if (memcmp(b + 4, "jp2h", 4) == 0)
			continue;   // a superbox: its boxes follow
		if (memcmp(b + 4, "ihdr", 4) == 0) {
			if (!read_bytes(src, b, 8))
				return 0;
			*h = be32(b);
			*w = be32(b + 4);
			return 1;
		}
		if (len < 8 || len > 0x7FFFFFFF || !skip_bytes(src, (long)len - 8))
			return 0;
	}
	return 0;
}

// BMP: the info header of any version. The OS/2 1.x core header holds
// 16-bit sizes; every later one 32-bit signed sizes, a negative height
// meaning rows top first.
int bmp_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[26];
	if (!read_bytes(src, b, 18) || b[0] != 'B' || b[1] != 'M')
		return 0;
	unsigned header = le32(b + 14);
	if (header == 12) {
		if (!read_bytes(src, b + 18, 4))
			return 0;
		*w = le16(b + 18);
		*h = le16(b + 20);
		return 1;
	}
	if (header < 16 || !read_bytes(src, b + 18, 8))
		return 0;
	int32_t width = (int32_t)le32(b + 18), height = (int32_t)le32(b + 22);
	if (width < 0 || height == INT32_MIN)
		return 0;
	*w = (unsigned)width;
	*h = height < 0 ? (unsigned)-height : (unsigned)height;
	return 1;
}

// JPEG: the frame header of whichever kind (baseline, extended,
// progressive, lossless; Huffman or arithmetic coding), found by walking
// the marker segments before it. Nothing is decoded: a progressive file
// would otherwise be read whole into a buffer the size of its picture just
// to learn that size.
int jpeg_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[8];
	if (!read_bytes(src, b, 2) || b[0] != 0xFF || b[1] != 0xD8)
		return 0;
	for (int segment = 0; segment < 65536; segment++) {
		if (!read_bytes(src, b, 1))
			return 0;
		if (b[0] != 0xFF)
			return 0;   // not a marker where one must stand
		unsigned char marker;
		do
			if (!read_bytes(src, &marker, 1))
				return 0;
		while (marker == 0xFF);   // fill bytes
		if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
			continue;   // markers without a segment
		if (marker == 0xD9 || marker == 0xDA)
			return 0;   // the end, or image data, before any frame header
		if (!read_bytes(src, b, 2))
			return 0;
		unsigned length = be16(b);
		if (length < 2)
			return 0;
		bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
		             marker != 0xCC;
		if (frame) {
			if (length < 7 || !read_bytes(src, b, 5))
				return 0;
			*h = be16(b + 1);
			*w = be16(b + 3);
			return *h != 0;   // 0: the height comes later, in a DNL segment
		}
		if (!skip_bytes(src, (long)length - 2))
			return 0;
	}
	return 0;
}

// PICT: the picture frame, behind the 512-byte preamble and the version 1
// picture size.
int pict_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[10];
	if (!skip_bytes(src, 512) || !read_bytes(src, b, 10))
		return 0;
	int top = (int16_t)be16(b + 2), left = (int16_t)be16(b + 4);
	int bottom = (int16_t)be16(b + 6), right = (int16_t)be16(b + 8);
	if (bottom < top || right < left)
		return 0;
	*w = (unsigned)(right - left);
	*h = (unsigned)(bottom - top);
	return 1;
}

// MNG: the loader decodes the first embedded PNG or JNG picture, so its
// header (IHDR or JHDR) gives the size; the chunks before it are skipped.
int mng_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[16];
	if (!read_bytes(src, b, 8))
		return 0;
	for (int chunk = 0; chunk < 65536; chunk++) {
		if (!read_bytes(src, b, 8))
			return 0;
		unsigned length = be32(b);
		if (memcmp(b + 4, "IHDR", 4) == 0 || memcmp(b + 4, "JHDR", 4) == 0) {
			if (length < 8 || !read_bytes(src, b, 8))
				return 0;
			*w = be32(b);
			*h = be32(b + 4);
			return 1;
		}
		if (memcmp(b + 4, "MEND", 4) == 0 || length > 0x7FFFFFFF ||
		    !skip_bytes(src, (long)length + 4))
			return 0;
	}
	return 0;
}

// WebP: the canvas of an extended file (VP8X), or the frame of a simple
// lossy (VP8) or lossless (VP8L) one.
int webp_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[30];
	if (!read_bytes(src, b, 30) || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WEBP", 4) != 0)
		return 0;
	const unsigned char *d = b + 20;   // the first chunk's data
	if (memcmp(b + 12, "VP8X", 4) == 0) {
		*w = 1 + (d[4] | (unsigned)d[5] << 8 | (unsigned)d[6] << 16);
		*h = 1 + (d[7] | (unsigned)d[8] << 8 | (unsigned)d[9] << 16);
		return 1;
	}
	if (memcmp(b + 12, "VP8 ", 4) == 0 && d[3] == 0x9D && d[4] == 0x01 && d[5] == 0x2A) {
		*w = le16(d + 6) & 0x3FFF;
		*h = le16(d + 8) & 0x3FFF;
		return 1;
	}
	if (memcmp(b + 12, "VP8L", 4) == 0 && d[0] == 0x2F) {
		unsigned bits = le32(d + 1);
		*w = 1 + (bits & 0x3FFF);
		*h = 1 + (bits >> 14 & 0x3FFF);
		return 1;
	}
	return 0;
}

} // namespace

int read_image_size(FREE_IMAGE_FORMAT fif, image_source *src, unsigned *width, unsigned *height)
{
	switch (fif) {
	case FIF_BMP: return bmp_size(src, width, height);
	case FIF_JPEG: return jpeg_size(src, width, height);
	case FIF_PICT: return pict_size(src, width, height);
	case FIF_MNG: return mng_size(src, width, height);
	case FIF_WEBP: return webp_size(src, width, height);
	default: break;
	}
	if (FreeImage_FIFSupportsNoPixels(fif)) {
		bitmap_ptr header(FreeImage_LoadFromHandle(fif, &src->io, src->handle(), FIF_LOAD_NOPIXELS));
		if (!header)
			return 0;
		*width = FreeImage_GetWidth(header.get());
		*height = FreeImage_GetHeight(header.get());
		return 1;
	}
	switch (fif) {
	case FIF_KOALA:
		*width = 320;   // the format has one picture size
		*height = 200;
		return 1;
	case FIF_GIF: return gif_size(src, width, height);
	case FIF_DDS: return dds_size(src, width, height);
	case FIF_SGI: return sgi_size(src, width, height);
	case FIF_IFF: return iff_size(src, width, height);
	case FIF_XBM: return xbm_size(src, width, height);
	case FIF_J2K: return j2k_size(src, width, height);
	case FIF_JP2: return jp2_size(src, width, height);
	default: return 0;
	}
}
