// Picture files the end-to-end tests write with FreeImage, in the formats
// and depths real packs hold them.
#ifndef CRESTPACK_TEST_PICTURE_FILES_H
#define CRESTPACK_TEST_PICTURE_FILES_H

#include "support/test_support.h"

#include <FreeImage.h>

#include <cstring>
#include <memory>
#include <string>

// Saves `pic` with FreeImage: `bpp` 32 (with alpha), 24, or 8 (a palette
// of the picture's colours, `transparent` its transparent index, -1 none).
inline bool save_picture(const std::string &path, FREE_IMAGE_FORMAT fif, int bpp, int width,
                         int height, const picture &pic, int transparent = -1)
{
	std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)> b(
		FreeImage_Allocate(width, height, bpp), FreeImage_Unload);
	if (!b)
		return false;
	RGBQUAD *palette = FreeImage_GetPalette(b.get());
	int colours = 0;
	for (int y = 0; y < height; y++) {
		// FreeImage numbers scanlines from the bottom.
		BYTE *line = FreeImage_GetScanLine(b.get(), height - 1 - y);
		for (int x = 0; x < width; x++) {
			rgba c = pic(x, y);
			if (bpp >= 24) {
				BYTE *p = line + x * (bpp / 8);
				p[FI_RGBA_RED] = c.r;
				p[FI_RGBA_GREEN] = c.g;
				p[FI_RGBA_BLUE] = c.b;
				if (bpp == 32)
					p[FI_RGBA_ALPHA] = c.a;
				continue;
			}
			int i = 0;
			while (i < colours && !(palette[i].rgbRed == c.r && palette[i].rgbGreen == c.g &&
			                        palette[i].rgbBlue == c.b))
				i++;
			if (i == colours && colours < 256)
				palette[colours++] = {c.b, c.g, c.r, 0};
			line[x] = (BYTE)i;
		}
	}
	if (transparent >= 0) {
		BYTE table[256];
		memset(table, 0xFF, sizeof table);
		table[transparent] = 0;
		FreeImage_SetTransparencyTable(b.get(), table, 256);
	}
	return FreeImage_Save(fif, b.get(), path.c_str(), 0) != 0;
}

#endif
