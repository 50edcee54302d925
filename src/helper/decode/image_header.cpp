// A picture's size read from its file's header, as FreeImage's loaders
// read it, before any decoding.
#include "helper/decode/image_header.h"
#include "shared/byte_order.h"
#include "helper/decode/freeimage_ptr.h"
#include "logo/logo_archive.h"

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

long position(image_source *src)
{
	return src->io.tell_proc(src->handle());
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
// the declaration of the bits. FreeImage's XBM loader (readXBMFile, 3.18)
// reads the file a line at a time: it takes the last definition of each,
// counts only the part of NAME after its last '_', and stops at the first
// line that sscanf() matches against "static short %s", "static char %s" or
// "static unsigned char %s" (so "[]={" without spaces is a declaration
// too). A line of 511 characters or more, or a last line without a
// newline, is read otherwise or not at all: no answer then.
int xbm_size(image_source *src, unsigned *w, unsigned *h)
{
	constexpr unsigned TEXT_MAX = 64 * 1024;
	constexpr long XBM_LINE_MAX = 511;
	std::unique_ptr<char[]> text(new (std::nothrow) char[TEXT_MAX + 1]);
	if (!text)
		return 0;
	unsigned n = src->io.read_proc(text.get(), 1, TEXT_MAX, src->handle());
	text[n] = '\0';
	long width = -1, height = -1;
	for (char *line = text.get(); line < text.get() + n;) {
		char *end = strchr(line, '\n');
		if (!end || end + 1 - line >= XBM_LINE_MAX)
			return 0;
		*end = '\0';
		char name[XBM_LINE_MAX + 1];
		int v;
		if (sscanf(line, "#define %511s %d", name, &v) == 2) {
			const char *t = strrchr(name, '_');
			t = t ? t + 1 : name;
			if (strcmp(t, "width") == 0)
				width = v;
			else if (strcmp(t, "height") == 0)
				height = v;
		} else if (sscanf(line, "static short %511s", name) == 1 ||
		           sscanf(line, "static char %511s", name) == 1 ||
		           sscanf(line, "static unsigned char %511s", name) == 1) {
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

// JPEG 2000 codestream: the size of component 0, which FreeImage's J2K
// and JP2 loaders (J2KImageToFIBITMAP, 3.18) give the picture: the image
// area of the SIZ marker divided by the component's subsampling, rounded
// up at both ends as OpenJPEG computes it.
int j2k_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[42];
	if (!read_bytes(src, b, 42) || be16(b) != 0xFF4F || be16(b + 2) != 0xFF51)
		return 0;
	uint64_t x = be32(b + 8), y = be32(b + 12), x0 = be32(b + 16), y0 = be32(b + 20);
	unsigned components = be16(b + 40);
	unsigned char c[3];
	if (components == 0 || !read_bytes(src, c, 3) || c[1] == 0 || c[2] == 0 || x0 >= x || y0 >= y)
		return 0;
	auto ceil_div = [](uint64_t a, uint64_t d) { return (a + d - 1) / d; };
	*w = (unsigned)(ceil_div(x, c[1]) - ceil_div(x0, c[1]));
	*h = (unsigned)(ceil_div(y, c[2]) - ceil_div(y0, c[2]));
	return 1;
}

// JP2: the codestream box, whose SIZ marker gives component 0's size (the
// image header box gives the reference grid, which subsampling can make
// larger than the picture). Boxes are walked as ISO 15444-1 lays them: a
// length of 1 is followed by a 64-bit one, 0 runs to the end of the file.
int jp2_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[16];
	for (int box = 0; box < 1024; box++) {
		if (!read_bytes(src, b, 8))
			return 0;
		uint64_t len = be32(b);
		long header = 8;
		if (len == 1) {
			if (!read_bytes(src, b + 8, 8))
				return 0;
			len = (uint64_t)be32(b + 8) << 32 | be32(b + 12);
			header = 16;
		}
		if (memcmp(b + 4, "jp2c", 4) == 0)
			return j2k_size(src, w, h);
		if (memcmp(b + 4, "jp2h", 4) == 0)
			continue;   // a superbox: its boxes follow
		if (len < (uint64_t)header || len > 0x7FFFFFFF || !skip_bytes(src, (long)len - header))
			return 0;
	}
	return 0;
}

// BMP: the info header of the versions that load. Debian's FreeImage
// (PluginBMP with its CVE-2019-12211-13 patch, 3.18.0+ds2) loads the
// OS/2 1.x core header (12 bytes, 16-bit sizes) and the 40-byte Windows
// header, whose checks (CheckBitmapInfoHeader) this mirrors: a width not
// below 0, one plane, 1 to 32 bits per pixel as listed, no compression
// but RLE and bit fields, rows top first (a negative height) only
// uncompressed. bmp_for_freeimage() rewrites the 52-, 56-, 108- and
// 124-byte headers into the 40-byte one. Any other header, the 64-byte
// OS/2 2.x one among them, never loads: no answer.
int bmp_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[34];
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
	if ((header != 40 && header != 52 && header != 56 && header != 108 && header != 124) ||
	    !read_bytes(src, b + 18, 16))
		return 0;
	int32_t width = (int32_t)le32(b + 18), height = (int32_t)le32(b + 22);
	unsigned planes = le16(b + 26), bits = le16(b + 28), compression = le32(b + 30);
	bool known_bits = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
	if (width < 0 || height == INT32_MIN || planes != 1 || !known_bits || compression > 3 ||
	    (height < 0 && compression != 0 && compression != 3))
		return 0;
	*w = (unsigned)width;
	*h = height < 0 ? (unsigned)-height : (unsigned)height;
	return 1;
}

// The libjpeg that Debian 12's FreeImage decodes with: libjpeg-turbo 2.1
// (libjpeg62-turbo), 8 bits per sample. It decodes the baseline, extended,
// progressive and arithmetic-coded sequential and progressive frame kinds
// (SOF0, 1, 2, 9, 10) at 8-bit precision, and refuses lossless and
// hierarchical frames (SOF3, 5-7, 11, 13-15, and the reserved JPG), any
// other precision (later versions decode some lossless and 12-bit files),
// and a marker it does not know.
bool jpeg_decodable_frame(unsigned char marker)
{
	return marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC9 || marker == 0xCA;
}

// JPEG: the frame header, found by walking the marker segments before it
// as libjpeg does (jdmarker.c): after SOI, bytes other than FF before a
// marker are skipped, so are fill bytes, and FF 00 is no marker. Only a
// frame libjpeg-turbo decodes gives an answer; anything it stops on (an
// unknown marker, a second SOI, a scan or the end before any frame, a
// frame it refuses, an empty size) gives none, and the bounded decode then
// reports the file. Nothing is decoded: a progressive file would
// otherwise be read whole into a buffer the size of its picture just to
// learn that size. `end` (-1 for none) is where the stream stops, for a
// JPEG inside another file.
int jpeg_size(image_source *src, unsigned *w, unsigned *h, long end = -1)
{
	auto within = [&](long n) { return end < 0 || position(src) + n <= end; };
	unsigned char b[8];
	if (!within(2) || !read_bytes(src, b, 2) || b[0] != 0xFF || b[1] != 0xD8)
		return 0;
	for (long skipped = 0; skipped < 1L << 20;) {
		unsigned char marker;
		do {
			if (!within(1) || !read_bytes(src, &marker, 1))
				return 0;
			skipped++;
		} while (marker != 0xFF);   // junk before a marker
		do
			if (!within(1) || !read_bytes(src, &marker, 1))
				return 0;
		while (marker == 0xFF);     // fill bytes
		if (marker == 0x00)
			continue;               // a stuffed zero: no marker
		if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
			continue;               // markers without a segment
		bool skippable = (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xC4 ||
		                 marker == 0xCC || marker == 0xDB || marker == 0xDC || marker == 0xDD;
		bool frame = marker >= 0xC0 && marker <= 0xCF && !skippable;
		if (!skippable && !frame)
			return 0;               // SOI again, SOS or EOI first, or unknown
		if (!within(2) || !read_bytes(src, b, 2))
			return 0;
		unsigned length = be16(b);
		if (length < 2)
			return 0;
		if (frame) {
			if (!jpeg_decodable_frame(marker) || length < 8 || !within(6) || !read_bytes(src, b, 6))
				return 0;
			*h = be16(b + 1);
			*w = be16(b + 3);
			// No DNL support: a height of 0 fails to decode.
			return b[0] == 8 && *h != 0 && *w != 0 && b[5] != 0;
		}
		if (!within((long)length - 2) || !skip_bytes(src, (long)length - 2))
			return 0;
	}
	return 0;
}

// PICT: the bounds of the first pixel map, which FreeImage's PICT loader
// (Load in PluginPICT.cpp, 3.18) allocates the picture by, whatever the
// picture frame says (a frame in 72-dpi units for a 144-dpi picture is
// half the size). The opcodes before it are walked as that loader walks
// them, for the ones image editors write before the pixels: the version
// 2 header (0C00), DefHilite (1E), a clip region (01), comments (A0, A1)
// and the no-data opcodes; the pixel map of PackBitsRect and
// PackBitsRgn (98, 99; 90, 91 for version 1 bitmaps) follows its row
// bytes, that of DirectBitsRect (9A) a fake base address. Any other opcode,
// or QuickTime JPEG data, gives no answer.
int pict_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[16];
	if (!skip_bytes(src, 512 + 10))
		return 0;
	unsigned char c = 0;
	for (int zeros = 0; zeros < 4096 && c == 0; zeros++)
		if (!read_bytes(src, &c, 1))
			return 0;
	if (c != 0x11 || !read_bytes(src, b, 1))
		return 0;
	int version = b[0];
	if (version == 2 && (!read_bytes(src, b, 1) || b[0] != 0xFF))
		return 0;
	if (version != 1 && version != 2)
		return 0;
	for (int op = 0; op < 4096; op++) {
		unsigned opcode;
		if (version == 1) {
			if (!read_bytes(src, b, 1))
				return 0;
			opcode = b[0];
		} else {
			if (position(src) % 2 != 0 && !skip_bytes(src, 1))
				return 0;   // version 2 opcodes are word-aligned
			if (!read_bytes(src, b, 2))
				return 0;
			opcode = be16(b);
		}
		long skip = -1;
		switch (opcode) {
		case 0x0000: case 0x001E:   // NOP, DefHilite
			skip = 0;
			break;
		case 0x0C00:                // version 2 header
			skip = 24;
			break;
		case 0x00A0:                // short comment
			skip = 2;
			break;
		case 0x0001:                // clip region: its length counts itself
		case 0x00A1:                // long comment: a kind, then the length
			if (opcode == 0x00A1 && !skip_bytes(src, 2))
				return 0;
			if (!read_bytes(src, b, 2))
				return 0;
			skip = opcode == 0x0001 ? (long)be16(b) - 2 : (long)be16(b);
			if (skip < 0)
				return 0;
			break;
		case 0x0090: case 0x0091: case 0x0098: case 0x0099: case 0x009A:
			if (!skip_bytes(src, opcode == 0x009A ? 6 : 2) || !read_bytes(src, b, 8))
				return 0;
			{
				int top = (int16_t)be16(b), left = (int16_t)be16(b + 2);
				int bottom = (int16_t)be16(b + 4), right = (int16_t)be16(b + 6);
				if (bottom < top || right < left)
					return 0;
				*w = (unsigned)(right - left);
				*h = (unsigned)(bottom - top);
			}
			return 1;
		default:
			return 0;
		}
		if (skip > 0 && !skip_bytes(src, skip))
			return 0;
	}
	return 0;
}

// MNG: the loader (mng_ReadChunks in MNGHelper.cpp, 3.18) decodes the
// first embedded picture. A PNG one's header (IHDR) gives its size; a JNG
// one is decoded from the JPEG in its JDAT chunks, whatever its own header
// (JHDR) says, so the frame header of that JPEG gives the size, when it
// lies within the first JDAT chunk.
int mng_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[16];
	if (!read_bytes(src, b, 8))
		return 0;
	bool jng = false;
	for (int chunk = 0; chunk < 65536; chunk++) {
		if (!read_bytes(src, b, 8))
			return 0;
		unsigned length = be32(b);
		if (length > 0x7FFFFFFF)
			return 0;
		if (!jng && memcmp(b + 4, "IHDR", 4) == 0) {
			if (length < 8 || !read_bytes(src, b, 8))
				return 0;
			*w = be32(b);
			*h = be32(b + 4);
			return 1;
		}
		if (jng && memcmp(b + 4, "JDAT", 4) == 0)
			return jpeg_size(src, w, h, position(src) + (long)length);
		jng = jng || memcmp(b + 4, "JHDR", 4) == 0;
		if (memcmp(b + 4, "MEND", 4) == 0 || memcmp(b + 4, "IEND", 4) == 0 ||
		    !skip_bytes(src, (long)length + 4))
			return 0;
	}
	return 0;
}

// The size a VP8 (lossy) or VP8L (lossless) bitstream at `d` (`n` bytes)
// decodes to, as libwebp's WebPGetFeatures reads it.
int webp_bitstream_size(const char *id, const unsigned char *d, unsigned n, unsigned *w, unsigned *h)
{
	if (memcmp(id, "VP8 ", 4) == 0 && n >= 10 && d[3] == 0x9D && d[4] == 0x01 && d[5] == 0x2A) {
		*w = le16(d + 6) & 0x3FFF;
		*h = le16(d + 8) & 0x3FFF;
		return 1;
	}
	if (memcmp(id, "VP8L", 4) == 0 && n >= 5 && d[0] == 0x2F) {
		unsigned bits = le32(d + 1);
		*w = 1 + (bits & 0x3FFF);
		*h = 1 + (bits >> 14 & 0x3FFF);
		return 1;
	}
	return 0;
}

// WebP: FreeImage's WebP loader (Load in PluginWebP.cpp, 3.18) decodes
// frame 1 as libwebp's mux gives it: in a simple file, or an extended one
// (VP8X) without animation, the one VP8 or VP8L bitstream; in an animated
// one, the first ANMF frame's bitstream, which need not fill the canvas
// (encoders trim each frame to what changes). So the first bitstream in
// the file gives the size, never the canvas.
int webp_size(image_source *src, unsigned *w, unsigned *h)
{
	unsigned char b[32];
	if (!read_bytes(src, b, 12) || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WEBP", 4) != 0)
		return 0;
	for (int chunk = 0; chunk < 4096; chunk++) {
		if (!read_bytes(src, b, 8))
			return 0;
		char id[4];
		memcpy(id, b, 4);
		unsigned size = le32(b + 4);
		if (size > 0x7FFFFFFE)
			return 0;
		if (memcmp(id, "VP8 ", 4) == 0 || memcmp(id, "VP8L", 4) == 0) {
			unsigned n = size < 10 ? size : 10;
			return read_bytes(src, b, n) && webp_bitstream_size(id, b, n, w, h);
		}
		if (memcmp(id, "ANMF", 4) == 0) {
			// The frame's header, then its chunks (ALPH, VP8, VP8L).
			if (size < 16 || !skip_bytes(src, 16))
				return 0;
			size -= 16;
			while (size >= 8) {
				if (!read_bytes(src, b, 8))
					return 0;
				memcpy(id, b, 4);
				unsigned sub = le32(b + 4);
				if (memcmp(id, "VP8 ", 4) == 0 || memcmp(id, "VP8L", 4) == 0) {
					unsigned n = sub < 10 ? sub : 10;
					return read_bytes(src, b, n) && webp_bitstream_size(id, b, n, w, h);
				}
				unsigned padded = sub + (sub & 1);
				if (sub > 0x7FFFFFFE || padded + 8 > size || !skip_bytes(src, (long)padded))
					return 0;
				size -= padded + 8;
			}
			return 0;
		}
		if (!skip_bytes(src, (long)(size + (size & 1))))
			return 0;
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
		// A camera raw file's header gives its sensor's size. LibRaw
		// turns the picture upright as its orientation says, and stretches
		// one side where the pixels are not square (DefaultScale): where
		// either could give 60 x 38, only the decode can tell.
		if (fif == FIF_RAW && (*width == LOGO_WIDTH || *height == LOGO_HEIGHT ||
		                       *width == LOGO_HEIGHT || *height == LOGO_WIDTH))
			return 0;
		return 1;
	}
	// A format whose loader reads no header alone gets a reader of its
	// own here: written after the loader in FreeImage's sources, as those
	// above are, giving 0 wherever the loader would not decode, with a
	// case in the header tests' table (tests/helper/decode/header_tests.cpp).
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
