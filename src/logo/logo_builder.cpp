#include "logo_builder.h"
#include "freeimage_ptr.h"
#include "image_header.h"
#include "image_source.h"

#include <cstring>

constexpr int NAME_BUFFER_BYTES = 100;

const char *base_name(const char *path)
{
	const char *base = path;
	// A separator in the first position never splits the path.
	for (const char *p = path + (path[0] != '\0'); *p; p++)
		if (*p == '/' || *p == '\\')
			base = p + 1;
	return base;
}

void strip_extension(char *name)
{
	char *dot = strrchr(name, '.');
	if (dot)
		*dot = '\0';
}

void make_name_field(const char *path, unsigned char *field)
{
	// The rest of the buffer stays NUL; the field keeps whatever stands
	// behind the cut extension, as the archives have always held.
	char name[NAME_BUFFER_BYTES];
	strncpy(name, base_name(path), sizeof name);
	name[sizeof name - 1] = '\0';
	strip_extension(name);
	memcpy(field, name, LOGO_NAME_BYTES);
}

static unsigned pixel_word(unsigned red, unsigned green, unsigned blue, unsigned alpha)
{
	unsigned word = (red >> 3) << 10 | (green >> 3) << 5 | blue >> 3;
	return alpha != 0 ? word | LOGO_OPAQUE : word;
}

// A 16-bit sample as FreeImage keeps it: in host byte order.
static unsigned host_word(const BYTE *bytes)
{
	uint16_t word;
	memcpy(&word, bytes, sizeof word);
	return word;
}

// FreeImage numbers scanlines from the bottom: record row r is scanline
// LOGO_HEIGHT - 1 - r.
static void pack_bgra(FIBITMAP *dib, unsigned bytes_per_pixel, unsigned char *block)
{
	for (int r = 0; r < LOGO_HEIGHT; r++) {
		const BYTE *p = FreeImage_GetScanLine(dib, LOGO_HEIGHT - 1 - r);
		unsigned char *out = block + r * LOGO_ROW_BYTES;
		for (int x = 0; x < LOGO_WIDTH; x++, p += bytes_per_pixel) {
			unsigned alpha = bytes_per_pixel == 4 ? p[FI_RGBA_ALPHA] : 0xFF;
			put_be16(out + 2 * x, pixel_word(p[FI_RGBA_RED], p[FI_RGBA_GREEN],
			                                 p[FI_RGBA_BLUE], alpha));
		}
	}
}

// 16-bit grey: the top eight bits of each sample, like its 8-bit version.
static void pack_grey16(FIBITMAP *dib, unsigned char *block)
{
	for (int r = 0; r < LOGO_HEIGHT; r++) {
		const BYTE *p = FreeImage_GetScanLine(dib, LOGO_HEIGHT - 1 - r);
		unsigned char *out = block + r * LOGO_ROW_BYTES;
		for (int x = 0; x < LOGO_WIDTH; x++) {
			unsigned v = host_word(p + 2 * x) >> 8;
			put_be16(out + 2 * x, pixel_word(v, v, v, 0xFF));
		}
	}
}

void pack_logo_pixels_raw(FIBITMAP *dib, unsigned char *block)
{
	// Two top-row-first copies: 32-bit for the alpha, 5-5-5 for the colour.
	// A conversion that cannot handle the pixel type leaves its zeros.
	static_assert(FI_RGBA_ALPHA == 3);
	BYTE bgra[LOGO_WIDTH * LOGO_HEIGHT * 4] = {};
	BYTE words[LOGO_PIXEL_BYTES] = {};
	bitmap_ptr dib32(FreeImage_ConvertTo32Bits(dib));
	FreeImage_ConvertToRawBits(bgra, dib32.get(), LOGO_WIDTH * 4, 32,
	                           FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, TRUE);
	FreeImage_ConvertToRawBits(words, dib, LOGO_ROW_BYTES, 16,
	                           FI16_555_RED_MASK, FI16_555_GREEN_MASK, FI16_555_BLUE_MASK, TRUE);
	for (int k = 0; k < LOGO_WIDTH * LOGO_HEIGHT; k++) {
		unsigned word = host_word(words + 2 * k);
		if (bgra[4 * k + FI_RGBA_ALPHA] != 0)
			word |= LOGO_OPAQUE;
		put_be16(block + 2 * k, word);
	}
}

void pack_logo_pixels(FIBITMAP *dib, unsigned char *block)
{
	FREE_IMAGE_TYPE type = FreeImage_GetImageType(dib);
	unsigned bpp = FreeImage_GetBPP(dib);
	if (type == FIT_BITMAP && (bpp == 32 || bpp == 24)) {
		pack_bgra(dib, bpp / 8, block);
	} else if (type == FIT_UINT16) {
		pack_grey16(dib, block);
	} else if (type == FIT_BITMAP || type == FIT_RGB16 || type == FIT_RGBA16) {
		// Palette, grey and 16-bit 5-5-5/5-6-5 bitmaps, and 16 bits per
		// channel cut to their top eight bits, all go through one 32-bit copy.
		bitmap_ptr dib32(FreeImage_ConvertTo32Bits(dib));
		if (dib32)
			pack_bgra(dib32.get(), 4, block);
		else
			pack_logo_pixels_raw(dib, block);
	} else {
		pack_logo_pixels_raw(dib, block);
	}
}

// Loads the picture once its header has shown the right size. Returns 1
// with *dib set, 1 with *dib empty for the wrong size, 0 when not loadable.
static int load_logo(FREE_IMAGE_FORMAT fif, image_source *src, bitmap_ptr *dib)
{
	unsigned width, height;
	if (read_image_size(fif, src, &width, &height) &&
	    (width != LOGO_WIDTH || height != LOGO_HEIGHT))
		return 1;
	if (!image_source_rewind(src))
		return 0;
	dib->reset(FreeImage_LoadFromHandle(fif, &src->io, src->handle(), 0));
	if (!*dib)
		return 0;
	if (FreeImage_GetWidth(dib->get()) != LOGO_WIDTH ||
	    FreeImage_GetHeight(dib->get()) != LOGO_HEIGHT)
		dib->reset();
	return 1;
}

logo_outcome build_logo_pixels(int fd, long size, unsigned char *block)
{
	image_source src;
	if (!image_source_open(&src, fd, size))
		return LOGO_NOT_AN_IMAGE;
	FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromHandle(&src.io, src.handle(), 0);
	if (fif == FIF_UNKNOWN || !image_source_rewind(&src))
		return LOGO_NOT_AN_IMAGE;

	bitmap_ptr dib;
	if (!load_logo(fif, &src, &dib))
		return LOGO_NOT_LOADABLE;
	if (!dib)
		return LOGO_WRONG_SIZE;
	pack_logo_pixels(dib.get(), block);
	return LOGO_BUILT;
}
