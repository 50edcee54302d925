// Build mode's work on one image: recognised, checked, decoded and packed
// into a pixel block.
#include "helper/decode/logo_builder.h"
#include "helper/decode/bmp_container.h"
#include "helper/decode/freeimage_ptr.h"
#include "helper/decode/image_header.h"
#include "helper/decode/image_source.h"

#include <cmath>
#include <cstring>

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

unsigned srgb8(float linear)
{
	if (!(linear > 0.0f))
		return 0;   // negative, zero and NaN
	if (linear >= 1.0f)
		return 255;
	double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
	return (unsigned)(v * 255 + 0.5);
}

// Float pixels (Radiance HDR, PFM, OpenEXR, float TIFF) hold linear light.
// Grey has one float, RGB three, RGBA four; alpha is opaque above 0.
static void pack_float(FIBITMAP *dib, unsigned channels, unsigned char *block)
{
	for (int r = 0; r < LOGO_HEIGHT; r++) {
		const BYTE *p = FreeImage_GetScanLine(dib, LOGO_HEIGHT - 1 - r);
		unsigned char *out = block + r * LOGO_ROW_BYTES;
		for (int x = 0; x < LOGO_WIDTH; x++, p += channels * sizeof(float)) {
			float c[4];
			memcpy(c, p, channels * sizeof(float));
			unsigned red = srgb8(c[0]);
			unsigned green = channels >= 3 ? srgb8(c[1]) : red;
			unsigned blue = channels >= 3 ? srgb8(c[2]) : red;
			unsigned alpha = channels == 4 && !(c[3] > 0.0f) ? 0 : 0xFF;
			put_be16(out + 2 * x, pixel_word(red, green, blue, alpha));
		}
	}
}

int pack_logo_pixels(FIBITMAP *dib, unsigned char *block)
{
	FREE_IMAGE_TYPE type = FreeImage_GetImageType(dib);
	unsigned bpp = FreeImage_GetBPP(dib);
	switch (type) {
	case FIT_BITMAP:
		if (bpp == 32 || bpp == 24) {
			pack_bgra(dib, bpp / 8, block);
			return 1;
		}
		break;
	case FIT_UINT16:
		pack_grey16(dib, block);
		return 1;
	case FIT_FLOAT:
		pack_float(dib, 1, block);
		return 1;
	case FIT_RGBF:
		pack_float(dib, 3, block);
		return 1;
	case FIT_RGBAF:
		pack_float(dib, 4, block);
		return 1;
	case FIT_RGB16:
	case FIT_RGBA16:
		break;
	case FIT_UINT32:
	case FIT_INT16:
	case FIT_INT32:
	case FIT_DOUBLE: {
		// Integer and double samples have no fixed range: they are
		// scaled from their smallest to their largest value.
		bitmap_ptr grey(FreeImage_ConvertToStandardType(dib, TRUE));
		return grey && pack_logo_pixels(grey.get(), block);
	}
	default:
		return 0;   // no conversion to colour: never a blank logo
	}
	// Palette, grey and 16-bit 5-5-5/5-6-5 bitmaps, and 16 bits per
	// channel cut to their top eight bits, all go through one 32-bit copy.
	bitmap_ptr dib32(FreeImage_ConvertTo32Bits(dib));
	if (!dib32)
		return 0;
	pack_bgra(dib32.get(), 4, block);
	return 1;
}

void opaque_if_alpha_unused(FIBITMAP *dib)
{
	if (FreeImage_GetImageType(dib) != FIT_BITMAP || FreeImage_GetBPP(dib) != 32)
		return;
	int width = (int)FreeImage_GetWidth(dib), height = (int)FreeImage_GetHeight(dib);
	for (int y = 0; y < height; y++) {
		const BYTE *p = FreeImage_GetScanLine(dib, y);
		for (int x = 0; x < width; x++)
			if (p[4 * x + FI_RGBA_ALPHA] != 0)
				return;
	}
	for (int y = 0; y < height; y++) {
		BYTE *p = FreeImage_GetScanLine(dib, y);
		for (int x = 0; x < width; x++)
			p[4 * x + FI_RGBA_ALPHA] = 0xFF;
	}
}


logo_outcome build_logo_pixels(int fd, long size, unsigned char *block)
{
	image_source src;
	if (!image_source_open(&src, fd, size))
		return LOGO_NOT_AN_IMAGE;
	FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromHandle(&src.io, src.handle(), 0);
	if (fif == FIF_UNKNOWN || !image_source_rewind(&src))
		return LOGO_NOT_AN_IMAGE;

	// The size first, from the header where it can be had: a picture of
	// the wrong size costs no decoding, and no reading past its header.
	unsigned width, height;
	if (read_image_size(fif, &src, &width, &height) &&
	    (width != LOGO_WIDTH || height != LOGO_HEIGHT))
		return LOGO_WRONG_SIZE;
	if (!image_source_load_whole(&src) || !image_source_rewind(&src))
		return LOGO_NOT_LOADABLE;
	if (fif == FIF_BMP && !bmp_for_freeimage(&src))
		return LOGO_NOT_LOADABLE;

	bitmap_ptr dib(FreeImage_LoadFromHandle(fif, &src.io, src.handle(), 0));
	if (!dib)
		return LOGO_NOT_LOADABLE;
	if (FreeImage_GetWidth(dib.get()) != LOGO_WIDTH || FreeImage_GetHeight(dib.get()) != LOGO_HEIGHT)
		return LOGO_WRONG_SIZE;
	if (fif == FIF_BMP)
		opaque_if_alpha_unused(dib.get());
	// PFM stores its rows bottom first; FreeImage reads them top first.
	if (fif == FIF_PFM && !FreeImage_FlipVertical(dib.get()))
		return LOGO_NOT_LOADABLE;
	if (!pack_logo_pixels(dib.get(), block))
		return LOGO_NOT_LOADABLE;
	return LOGO_BUILT;
}
