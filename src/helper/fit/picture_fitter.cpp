// Fitting one picture: recognised, decoded (the first frame of an
// animation, the first page of a document), brought to 8-bit colour with
// alpha, scaled into its box and placed on the transparent canvas.
#include "helper/fit/picture_fitter.h"
#include "helper/decode/bmp_container.h"
#include "helper/decode/freeimage_ptr.h"
#include "helper/decode/image_source.h"
#include "helper/decode/logo_builder.h"
#include "helper/fit/fit_box.h"
#include "helper/fit/svg_picture.h"

#include <cstring>

namespace {

// A float picture (linear light) as 8-bit sRGB with alpha.
bitmap_ptr float_to_32(FIBITMAP *dib, unsigned channels)
{
	unsigned w = FreeImage_GetWidth(dib), h = FreeImage_GetHeight(dib);
	bitmap_ptr out(FreeImage_Allocate((int)w, (int)h, 32));
	if (!out)
		return out;
	for (unsigned y = 0; y < h; y++) {
		const BYTE *p = FreeImage_GetScanLine(dib, (int)y);
		BYTE *q = FreeImage_GetScanLine(out.get(), (int)y);
		for (unsigned x = 0; x < w; x++, p += channels * sizeof(float), q += 4) {
			float c[4];
			memcpy(c, p, channels * sizeof(float));
			unsigned red = srgb8(c[0]);
			q[FI_RGBA_RED] = (BYTE)red;
			q[FI_RGBA_GREEN] = (BYTE)(channels >= 3 ? srgb8(c[1]) : red);
			q[FI_RGBA_BLUE] = (BYTE)(channels >= 3 ? srgb8(c[2]) : red);
			float a = channels == 4 ? c[3] : 1.0f;
			q[FI_RGBA_ALPHA] = (BYTE)(!(a > 0.0f) ? 0 : a >= 1.0f ? 255 : (unsigned)(a * 255 + 0.5f));
		}
	}
	return out;
}

// Any picture the library loads as 32-bit blue, green, red and alpha, or
// null for a pixel type with no conversion to colour.
bitmap_ptr to_32_bits(FIBITMAP *dib)
{
	switch (FreeImage_GetImageType(dib)) {
	case FIT_BITMAP:
	case FIT_RGB16:
	case FIT_RGBA16:
		return bitmap_ptr(FreeImage_ConvertTo32Bits(dib));
	case FIT_UINT16: {
		// The top eight bits of each sample, as the builder takes them.
		bitmap_ptr grey(FreeImage_ConvertTo8Bits(dib));
		return grey ? bitmap_ptr(FreeImage_ConvertTo32Bits(grey.get())) : nullptr;
	}
	case FIT_FLOAT:
		return float_to_32(dib, 1);
	case FIT_RGBF:
		return float_to_32(dib, 3);
	case FIT_RGBAF:
		return float_to_32(dib, 4);
	case FIT_UINT32:
	case FIT_INT16:
	case FIT_INT32:
	case FIT_DOUBLE: {
		bitmap_ptr grey(FreeImage_ConvertToStandardType(dib, TRUE));
		return grey ? bitmap_ptr(FreeImage_ConvertTo32Bits(grey.get())) : nullptr;
	}
	default:
		return nullptr;
	}
}

// The scaled, premultiplied picture `dib` placed in `box` on the canvas,
// its alpha divided out again.
void place(FIBITMAP *dib, const fit_box &box, unsigned char *picture)
{
	memset(picture, 0, FIT_PICTURE_BYTES);
	for (int r = 0; r < box.height; r++) {
		// FreeImage numbers scanlines from the bottom.
		const BYTE *p = FreeImage_GetScanLine(dib, box.height - 1 - r);
		unsigned char *out = picture + 4 * ((box.y + r) * LOGO_WIDTH + box.x);
		for (int x = 0; x < box.width; x++, p += 4, out += 4)
			put_straight_pixel(out, p[FI_RGBA_RED], p[FI_RGBA_GREEN], p[FI_RGBA_BLUE],
			                   p[FI_RGBA_ALPHA]);
	}
}

logo_outcome fit_raster(FREE_IMAGE_FORMAT fif, image_source *src, unsigned char *picture)
{
	if (!image_source_load_whole(src) || !image_source_rewind(src))
		return LOGO_NOT_LOADABLE;
	if (fif == FIF_BMP && !bmp_for_freeimage(src))
		return LOGO_NOT_LOADABLE;
	// Photographs stand as their camera says.
	int flags = fif == FIF_JPEG ? JPEG_EXIFROTATE : 0;
	bitmap_ptr dib(FreeImage_LoadFromHandle(fif, &src->io, src->handle(), flags));
	if (!dib)
		return LOGO_NOT_LOADABLE;
	// PFM stores its rows bottom first; FreeImage reads them top first.
	if (fif == FIF_PFM && !FreeImage_FlipVertical(dib.get()))
		return LOGO_NOT_LOADABLE;
	unsigned width = FreeImage_GetWidth(dib.get()), height = FreeImage_GetHeight(dib.get());
	if (width == 0 || height == 0)
		return LOGO_NOT_LOADABLE;
	bitmap_ptr rgba = to_32_bits(dib.get());
	dib.reset();
	if (!rgba)
		return LOGO_NOT_LOADABLE;
	if (fif == FIF_BMP)
		opaque_if_alpha_unused(rgba.get());
	// Scaled premultiplied, so that no colour of a transparent pixel
	// bleeds into its neighbours.
	if (!FreeImage_PreMultiplyWithAlpha(rgba.get()))
		return LOGO_NOT_LOADABLE;
	fit_box box = fit_picture_box(width, height, LOGO_WIDTH, LOGO_HEIGHT);
	bitmap_ptr scaled(FreeImage_Rescale(rgba.get(), box.width, box.height, FILTER_LANCZOS3));
	if (!scaled || FreeImage_GetBPP(scaled.get()) != 32)
		return LOGO_NOT_LOADABLE;
	place(scaled.get(), box, picture);
	return LOGO_BUILT;
}

} // namespace

logo_outcome fit_picture(int fd, long size, unsigned char *picture)
{
	image_source src;
	if (!image_source_open(&src, fd, size))
		return LOGO_NOT_AN_IMAGE;
	FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromHandle(&src.io, src.handle(), 0);
	if (fif != FIF_UNKNOWN)
		return image_source_rewind(&src) ? fit_raster(fif, &src, picture) : LOGO_NOT_AN_IMAGE;
	// Not a raster picture: a drawing, perhaps, read whole.
	if (!image_source_load_whole(&src) || !src.data || !looks_like_svg(src.data.get(), src.size))
		return LOGO_NOT_AN_IMAGE;
	return render_svg(src.data.get(), src.size, picture);
}
