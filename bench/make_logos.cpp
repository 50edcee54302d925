// Draws N distinct 60 x 38 logo-like pictures: flat colour areas, a frame,
// a few bars and a transparent background region, as channel logos are.
//
//   make_logos DIR N [png|bmp|tga|gif|small]
//
// Files are named logo00000.png and so on. The same N gives the same files.
// "small" draws the cheapest logos to decode instead: RGBA PNGs of two flat
// colours, a badge on a clear background (about 330 bytes each), where
// the program's own cost per file shows most.
#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Steps a 64-bit linear congruential generator, which wraps modulo 2^64, and returns its top 31
// bits, because the low bits of such a generator repeat after short periods.
unsigned next_random(unsigned long long *state)
{
	*state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
	return (unsigned)(*state >> 33);
}

// Takes y from the top, while the library counts rows from the bottom, hence 37 - y. Only the
// right and bottom edges are clipped, so x0 and y0 must not be negative.
void fill_rect(FIBITMAP *dib, int x0, int y0, int w, int h, const RGBQUAD &c)
{
	for (int y = y0; y < y0 + h && y < 38; y++)
		for (int x = x0; x < x0 + w && x < 60; x++) {
			RGBQUAD q = c;
			FreeImage_SetPixelColor(dib, x, 37 - y, &q);
		}
}

FIBITMAP *draw_small_logo(unsigned index)
{
	unsigned long long state = 0xD1B54A32D192ED03ULL ^ index;
	FIBITMAP *dib = FreeImage_Allocate(60, 38, 32, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
	                                   FI_RGBA_BLUE_MASK);
	fill_rect(dib, 0, 0, 60, 38, RGBQUAD{0, 0, 0, 0});
	unsigned v = next_random(&state);
	int bx = 2 + (int)(v % 8), by = 1 + (int)(v / 8 % 6);
	fill_rect(dib, bx, by, 60 - 2 * bx, 38 - 2 * by,
	          RGBQUAD{(BYTE)index, (BYTE)(index >> 8), (BYTE)(v >> 16), 255});
	return dib;
}

FIBITMAP *draw_logo(unsigned index)
{
	// Seeding from the index alone makes a picture independent of how many are drawn before it.
	unsigned long long state = 0x9E3779B97F4A7C15ULL ^ index;
	FIBITMAP *dib = FreeImage_Allocate(60, 38, 32, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
	                                   FI_RGBA_BLUE_MASK);
	RGBQUAD clear = {0, 0, 0, 0};
	fill_rect(dib, 0, 0, 60, 38, clear);
	auto colour = [&](BYTE alpha) {
		unsigned v = next_random(&state);
		return RGBQUAD{(BYTE)v, (BYTE)(v >> 8), (BYTE)(v >> 16), alpha};
	};
	// A rounded badge with a frame, some bars and a block of "lettering".
	int bx = 2 + next_random(&state) % 6, by = 1 + next_random(&state) % 4;
	// With bx in 2 to 7 and by in 1 to 4, the badge is at least 46 x 30. The second fill, inset by
	// 2 on each side, leaves the first showing as the frame.
	fill_rect(dib, bx, by, 60 - 2 * bx, 38 - 2 * by, colour(255));
	fill_rect(dib, bx + 2, by + 2, 60 - 2 * bx - 4, 38 - 2 * by - 4, colour(255));
	for (int i = 0; i < 4; i++) {
		int x = bx + 4 + next_random(&state) % 30, y = by + 4 + next_random(&state) % 20;
		fill_rect(dib, x, y, 3 + next_random(&state) % 12, 2 + next_random(&state) % 6,
		          colour(255));
	}
	// The width follows the index directly: index 25 gives 8 + 5 = 13 pixels.
	fill_rect(dib, bx + 6, 18, 8 + index % 20, 4, colour(255));
	return dib;
}

// Returns nonzero on success, and 0 for a failed write or an unknown format name.
int save(FIBITMAP *dib, const std::string &path, const char *format)
{
	if (strcmp(format, "png") == 0)
		return FreeImage_Save(FIF_PNG, dib, path.c_str(), PNG_DEFAULT);
	if (strcmp(format, "tga") == 0)
		return FreeImage_Save(FIF_TARGA, dib, path.c_str(), TARGA_DEFAULT);
	if (strcmp(format, "bmp") == 0) {
		FIBITMAP *rgb = FreeImage_ConvertTo24Bits(dib);
		int ok = FreeImage_Save(FIF_BMP, rgb, path.c_str(), BMP_DEFAULT);
		FreeImage_Unload(rgb);
		return ok;
	}
	if (strcmp(format, "gif") == 0) {
		// A palette picture whose background is the transparent index.
		FIBITMAP *rgb = FreeImage_ConvertTo24Bits(dib);
		// Asking for 255 colours uses indices 0 to 254 and leaves 255 free for the background.
		FIBITMAP *pal = FreeImage_ColorQuantizeEx(rgb, FIQ_NNQUANT, 255);
		RGBQUAD *palette = FreeImage_GetPalette(pal);
		palette[255] = RGBQUAD{0, 0, 0, 0};
		for (int y = 0; y < 38; y++)
			for (int x = 0; x < 60; x++) {
				RGBQUAD q;
				// Transparency is read from the 32-bit original, as the 24-bit copy has lost its
				// alpha.
				FreeImage_GetPixelColor(dib, x, y, &q);
				if (q.rgbReserved == 0) {
					BYTE i = 255;
					FreeImage_SetPixelIndex(pal, x, y, &i);
				}
			}
		BYTE table[256];
		memset(table, 255, sizeof table);
		table[255] = 0;
		FreeImage_SetTransparencyTable(pal, table, 256);
		int ok = FreeImage_Save(FIF_GIF, pal, path.c_str(), GIF_DEFAULT);
		FreeImage_Unload(pal);
		FreeImage_Unload(rgb);
		return ok;
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: make_logos DIR N [png|bmp|tga|gif|small]\n");
		return 2;
	}
	const char *format = argc > 3 ? argv[3] : "png";
	bool small = strcmp(format, "small") == 0;
	if (small)
		format = "png";
	unsigned n = (unsigned)strtoul(argv[2], nullptr, 10);
	FreeImage_Initialise(FALSE);
	for (unsigned i = 0; i < n; i++) {
		char name[32];
		snprintf(name, sizeof name, "/logo%05u.%s", i, format);
		FIBITMAP *dib = small ? draw_small_logo(i) : draw_logo(i);
		int ok = save(dib, std::string(argv[1]) + name, format);
		FreeImage_Unload(dib);
		if (!ok) {
			fprintf(stderr, "make_logos: cannot write %s%s\n", argv[1], name);
			return 1;
		}
	}
	return 0;
}
