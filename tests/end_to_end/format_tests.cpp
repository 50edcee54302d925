// Images as common tools write them, each written here byte by byte from a
// picture known by construction, become the logo an image viewer shows:
// float pixels as sRGB, BMPs with the longer info headers and RLE codes,
// and the fourth byte of a 32-bit BMP read as the viewer reads it.
#include "support/test_support.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace {

const std::string crestpack = CRESTPACK_BIN;

void put_le(bytes &b, unsigned v, int n)
{
	for (int i = 0; i < n; i++)
		b.push_back((unsigned char)(v >> (8 * i)));
}

void put_float(bytes &b, float f)
{
	unsigned v;
	memcpy(&v, &f, 4);
	put_le(b, v, 4);
}

// ---- Float pixels: linear light, with 8-bit sRGB values worked out
// separately for each value used.

struct linear_value {
	float linear;
	unsigned char srgb;
};

// Radiance HDR mantissas with the exponent 129, that is m / 128.
const unsigned char hdr_mantissa[] = {0, 1, 16, 23, 64, 128, 255};
const unsigned char hdr_srgb[] = {0, 22, 99, 118, 188, 255, 255};   // 1.99 clamps to 1

const linear_value pfm_values[] = {{-0.5f, 0},  {0.0f, 0},  {0.001f, 3},  {0.05f, 63},
                                   {0.18f, 118}, {0.5f, 188}, {1.0f, 255}, {4.0f, 255}};

// Which of the values each channel of pixel (x, y) takes: every pixel and
// row differs, so a flipped or mirrored picture shows.
int pick(int x, int y, int channel, int n)
{
	return (x + 3 * y + 2 * channel) % n;
}

// Rows top first ("-Y 38 +X 60"), flat RGBE pixels (no pixel starts 2 2,
// which would announce run-length rows).
bytes hdr_file()
{
	std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 38 +X 60\n";
	bytes b(head.begin(), head.end());
	for (int y = 0; y < 38; y++)
		for (int x = 0; x < 60; x++) {
			for (int c = 0; c < 3; c++)
				b.push_back(hdr_mantissa[pick(x, y, c, 7)]);
			b.push_back(129);
		}
	return b;
}

rgba hdr_picture(int x, int y)
{
	return {hdr_srgb[pick(x, y, 0, 7)], hdr_srgb[pick(x, y, 1, 7)], hdr_srgb[pick(x, y, 2, 7)], 255};
}

// PFM: little-endian floats (negative scale), rows bottom first.
bytes pfm_file(bool colour)
{
	std::string head = std::string(colour ? "PF" : "Pf") + "\n60 38\n-1.0\n";
	bytes b(head.begin(), head.end());
	for (int y = 37; y >= 0; y--)
		for (int x = 0; x < 60; x++)
			for (int c = 0; c < (colour ? 3 : 1); c++)
				put_float(b, pfm_values[pick(x, y, c, 8)].linear);
	return b;
}

rgba pfm_picture(int x, int y)
{
	return {pfm_values[pick(x, y, 0, 8)].srgb, pfm_values[pick(x, y, 1, 8)].srgb,
	        pfm_values[pick(x, y, 2, 8)].srgb, 255};
}

rgba pfm_grey_picture(int x, int y)
{
	unsigned char v = pfm_values[pick(x, y, 0, 8)].srgb;
	return {v, v, v, 255};
}

// A float RGBA TIFF (IEEE samples, unassociated alpha), rows top first.
// Alpha takes 0, a tiny positive value, 0.5 and 1: opaque above 0.
const float float_alpha[] = {0.0f, 1e-6f, 0.5f, 1.0f};

bytes float_rgba_tiff()
{
	bytes pixels;
	for (int y = 0; y < 38; y++)
		for (int x = 0; x < 60; x++) {
			for (int c = 0; c < 3; c++)
				put_float(pixels, pfm_values[pick(x, y, c, 8)].linear);
			put_float(pixels, float_alpha[(x + y) % 4]);
		}
	struct entry {
		unsigned tag, type, count, value;
	};
	const unsigned entries = 12, ifd = 8, extra = ifd + 2 + 12 * entries + 4;
	const unsigned bits_at = extra, format_at = extra + 8, data_at = extra + 16;
	const entry e[entries] = {
		{256, 3, 1, 60}, {257, 3, 1, 38}, {258, 3, 4, bits_at}, {259, 3, 1, 1},
		{262, 3, 1, 2}, {273, 4, 1, data_at}, {277, 3, 1, 4}, {278, 3, 1, 38},
		{279, 4, 1, (unsigned)pixels.size()}, {284, 3, 1, 1}, {338, 3, 1, 2},
		{339, 3, 4, format_at},
	};
	bytes b = {'I', 'I', 42, 0};
	put_le(b, ifd, 4);
	put_le(b, entries, 2);
	for (const entry &x : e) {
		put_le(b, x.tag, 2);
		put_le(b, x.type, 2);
		put_le(b, x.count, 4);
		put_le(b, x.value, x.type == 3 && x.count == 1 ? 2 : 4);
		if (x.type == 3 && x.count == 1)
			put_le(b, 0, 2);
	}
	put_le(b, 0, 4);
	for (int i = 0; i < 4; i++)
		put_le(b, 32, 2);   // bits per sample
	for (int i = 0; i < 4; i++)
		put_le(b, 3, 2);    // IEEE floating point
	b.insert(b.end(), pixels.begin(), pixels.end());
	return b;
}

rgba float_rgba_picture(int x, int y)
{
	rgba c = pfm_picture(x, y);
	c.a = float_alpha[(x + y) % 4] > 0 ? 255 : 0;
	return c;
}

// ---- BMPs as image editors write them.

struct bmp_layout {
	unsigned header;          // info header size: 40, 108 (V4) or 124 (V5)
	unsigned bpp;
	unsigned compression;     // 0 RGB, 1 RLE8, 2 RLE4, 3 BITFIELDS
	unsigned masks[4];        // red, green, blue, alpha, for the longer headers
	bytes palette;            // blue, green, red, 0 per entry
	bytes pixels;             // rows as stored, bottom first
};

bytes bmp_file(const bmp_layout &l)
{
	unsigned colours = (unsigned)l.palette.size() / 4;
	unsigned bits = 14 + l.header + (unsigned)l.palette.size();
	bytes b = {'B', 'M'};
	put_le(b, bits + (unsigned)l.pixels.size(), 4);
	put_le(b, 0, 4);
	put_le(b, bits, 4);
	put_le(b, l.header, 4);
	put_le(b, 60, 4);
	put_le(b, 38, 4);
	put_le(b, 1, 2);
	put_le(b, l.bpp, 2);
	put_le(b, l.compression, 4);
	put_le(b, (unsigned)l.pixels.size(), 4);
	put_le(b, 2835, 4);
	put_le(b, 2835, 4);
	put_le(b, colours, 4);
	put_le(b, 0, 4);
	if (l.header > 40) {
		for (unsigned m : l.masks)
			put_le(b, m, 4);
		put_le(b, 0x73524742, 4);        // 'sRGB' colour space
		b.resize(14 + l.header, 0);      // end points, gamma, V5 intent and profile
	}
	b.insert(b.end(), l.palette.begin(), l.palette.end());
	b.insert(b.end(), l.pixels.begin(), l.pixels.end());
	return b;
}

// 8-bit samples, bottom row first, each row padded to 4 bytes.
bytes bmp_rows(const std::function<void(bytes &, int, int)> &put)
{
	bytes b;
	for (int y = 37; y >= 0; y--) {
		for (int x = 0; x < 60; x++)
			put(b, x, y);
		b.resize((b.size() + 3) & ~(size_t)3, 0);
	}
	return b;
}

bytes v5_24bit()
{
	return bmp_file({124, 24, 0, {}, {}, bmp_rows([](bytes &b, int x, int y) {
		                 rgba c = gradient(x, y);
		                 b.insert(b.end(), {c.b, c.g, c.r});
	                 })});
}

bytes v5_32bit_alpha()
{
	return bmp_file({124, 32, 3, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, {},
	                 bmp_rows([](bytes &b, int x, int y) {
		                 rgba c = alpha_steps(x, y);
		                 b.insert(b.end(), {c.b, c.g, c.r, c.a});
	                 })});
}

bytes v4_565()
{
	return bmp_file({108, 16, 3, {0xF800, 0x07E0, 0x001F, 0}, {}, bmp_rows([](bytes &b, int x, int y) {
		                 rgba c = gradient(x, y);
		                 put_le(b, (unsigned)(c.r >> 3) << 11 | (unsigned)(c.g >> 2) << 5 | c.b >> 3, 2);
	                 })});
}

// The fourth byte of X8R8G8B8 is 0 in every pixel: not transparency.
bytes x8r8g8b8()
{
	return bmp_file({40, 32, 0, {}, {}, bmp_rows([](bytes &b, int x, int y) {
		                 rgba c = gradient(x, y);
		                 b.insert(b.end(), {c.b, c.g, c.r, 0});
	                 })});
}

// Sixteen colours, in bands that differ along both axes. In the bottom row
// the indices 0 and 1 stand side by side at an even offset (x = 14, 15):
// inside an absolute run they look like an end-of-bitmap code.
int colour_index(int x, int y)
{
	return ((x + 1) / 2 + y / 4) % 16;
}

rgba palette_colour(int i)
{
	return {(unsigned char)(i * 16), (unsigned char)(255 - i * 16), (unsigned char)(i * 8 + 3), 255};
}

rgba banded(int x, int y)
{
	return palette_colour(colour_index(x, y));
}

bytes palette(int entries)
{
	bytes b;
	for (int i = 0; i < entries; i++) {
		rgba c = i < 16 ? palette_colour(i) : rgba{0, 0, 0, 0};
		b.insert(b.end(), {c.b, c.g, c.r, 0});
	}
	return b;
}

bytes v5_palette8()
{
	return bmp_file({124, 8, 0, {}, palette(256), bmp_rows([](bytes &b, int x, int y) {
		                 b.push_back((unsigned char)colour_index(x, y));
	                 })});
}

// Run-length rows as encoders write them: the bottom row in absolute mode
// (its indices hold 0 0 pairs, which are no codes there), the others as
// runs, an end-of-line code after every row, the last one included, and
// then the end-of-bitmap code.
//
// With `odd_run` the bottom row (RLE8 only) is an absolute run of 59
// indices, padded to a word with a 0, and then one encoded pixel: a walk
// of the codes that forgets the padding takes that 0 and the pixel's count
// 1 for an end-of-bitmap code.
bytes rle_pixels(bool rle8, bool odd_run = false)
{
	bytes b;
	for (int y = 37; y >= 0; y--) {
		if (y == 37 && odd_run) {
			b.insert(b.end(), {0, 59});
			for (int x = 0; x < 59; x++)
				b.push_back((unsigned char)colour_index(x, y));
			b.insert(b.end(), {0, 1, (unsigned char)colour_index(59, y)});
		} else if (y == 37) {
			b.insert(b.end(), {0, 60});
			for (int x = 0; x < 60; x += rle8 ? 1 : 2)
				b.push_back(rle8 ? (unsigned char)colour_index(x, y)
				                 : (unsigned char)(colour_index(x, y) << 4 | colour_index(x + 1, y)));
		} else {
			for (int x = 0; x < 60;) {
				int i = colour_index(x, y), n = 0;
				while (x + n < 60 && colour_index(x + n, y) == i)
					n++;
				b.insert(b.end(), {(unsigned char)n, (unsigned char)(rle8 ? i : i << 4 | i)});
				x += n;
			}
		}
		b.insert(b.end(), {0, 0});
	}
	b.insert(b.end(), {0, 1});
	return b;
}

bytes v5_rle8()
{
	return bmp_file({124, 8, 1, {}, palette(256), rle_pixels(true)});
}

bytes v4_rle4()
{
	return bmp_file({108, 4, 2, {}, palette(16), rle_pixels(false)});
}

bytes rle8_short_header()
{
	return bmp_file({40, 8, 1, {}, palette(256), rle_pixels(true)});
}

bytes rle8_odd_absolute_run()
{
	return bmp_file({40, 8, 1, {}, palette(256), rle_pixels(true, true)});
}

// A fully transparent RGBA PNG stays transparent: its alpha is real.
rgba clear(int, int)
{
	return {10, 200, 30, 0};
}

bytes transparent_png()
{
	FIBITMAP *dib = FreeImage_Allocate(60, 38, 32, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
	                                   FI_RGBA_BLUE_MASK);
	for (int y = 0; y < 38; y++)
		for (int x = 0; x < 60; x++) {
			RGBQUAD q = {30, 200, 10, 0};
			FreeImage_SetPixelColor(dib, x, y, &q);
		}
	FIMEMORY *mem = FreeImage_OpenMemory();
	FreeImage_SaveToMemory(FIF_PNG, dib, mem, PNG_DEFAULT);
	BYTE *data;
	DWORD size;
	FreeImage_AcquireMemory(mem, &data, &size);
	bytes b(data, data + size);
	FreeImage_CloseMemory(mem);
	FreeImage_Unload(dib);
	return b;
}

struct format_case {
	const char *file;
	const char *kind;
	bytes (*make)();
	rgba (*pic)(int, int);
};

void PrintTo(const format_case &c, std::ostream *os) { *os << c.file; }

const format_case format_cases[] = {
	{"radiance.hdr", "Radiance HDR, RGB floats", hdr_file, hdr_picture},
	{"colour.pfm", "PFM, RGB floats, rows bottom first", [] { return pfm_file(true); }, pfm_picture},
	{"grey.pfm", "PFM, grey floats", [] { return pfm_file(false); }, pfm_grey_picture},
	{"float_rgba.tif", "TIFF, RGBA floats", float_rgba_tiff, float_rgba_picture},
	{"v5_24.bmp", "BMP V5 header, 24-bit", v5_24bit, gradient},
	{"v5_32_alpha.bmp", "BMP V5 header, A8R8G8B8 bit fields", v5_32bit_alpha, alpha_steps},
	{"v4_565.bmp", "BMP V4 header, 5-6-5 bit fields", v4_565, gradient},
	{"v5_palette.bmp", "BMP V5 header, 8-bit palette", v5_palette8, banded},
	{"v5_rle8.bmp", "BMP V5 header, RLE8", v5_rle8, banded},
	{"v4_rle4.bmp", "BMP V4 header, RLE4", v4_rle4, banded},
	{"rle8.bmp", "BMP 40-byte header, RLE8", rle8_short_header, banded},
	{"rle8_odd_run.bmp", "BMP RLE8, an absolute run of odd length", rle8_odd_absolute_run, banded},
	{"x8r8g8b8.bmp", "BMP, 32-bit with the fourth byte 0", x8r8g8b8, gradient},
	{"clear.png", "PNG, RGBA, every pixel transparent", transparent_png, clear},
};

class ImageFormat : public testing::TestWithParam<format_case> {
protected:
	static void SetUpTestSuite() { FreeImage_Initialise(FALSE); }
};

TEST_P(ImageFormat, BecomesTheLogoAViewerShows)
{
	const format_case &c = GetParam();
	SCOPED_TRACE(c.kind);
	temp_dir dir;
	write_file(dir / c.file, c.make());

	run_result r = run_program(crestpack, {c.file}, dir.path);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 1 files\n");
	std::string stem = std::string(c.file).substr(0, std::string(c.file).rfind('.'));
	std::string ext = std::string(c.file).substr(stem.size() + 1);
	EXPECT_EQ(read_file(dir / "logo.dat"), make_record(stem + '\0' + ext, expected_pixel_block(c.pic)));
}

INSTANTIATE_TEST_SUITE_P(Files, ImageFormat, testing::ValuesIn(format_cases),
                         [](const auto &info) {
	                         std::string n = info.param.file;
	                         return n.substr(0, n.find('.'));
                         });

} // namespace
