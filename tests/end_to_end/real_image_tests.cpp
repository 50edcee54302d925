// Images as people have them, big ones among them, made at test time (by
// ImageMagick, or byte by byte where that is quicker): each gets its right
// answer between good logos, from its header when it is the wrong size, and
// the same records come out of the same files in every run.
#include "support/test_support.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

[[maybe_unused]] testing::Environment *const needs_proc =
	testing::AddGlobalTestEnvironment(program_needs_proc());

const std::string crestpack = CRESTPACK_BIN;

// Runs a shell command in `dir`; returns its exit status.
int shell(const std::string &dir, const std::string &command)
{
	return run_program("/bin/sh", {"-c", command}, dir).status;
}

// A 1024 x 1024 RGBA BMP with the 124-byte (V5) header image editors
// write, 4 MiB of pixels.
bytes big_v5_bmp()
{
	bytes b = {'B', 'M'};
	unsigned pixels = 1024 * 1024 * 4;
	put_le32(b, 14 + 124 + pixels);
	put_le32(b, 0);
	put_le32(b, 14 + 124);
	put_le32(b, 124);
	put_le32(b, 1024);
	put_le32(b, 1024);
	put_le16(b, 1);
	put_le16(b, 32);
	put_le32(b, 3);   // BI_BITFIELDS
	put_le32(b, pixels);
	put_le32(b, 2835);
	put_le32(b, 2835);
	put_le32(b, 0);
	put_le32(b, 0);
	for (unsigned mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u})
		put_le32(b, mask);
	b.resize(14 + 124, 0);
	b.resize(b.size() + pixels, 0x80);
	return b;
}

// A progressive JPEG of 6000 x 6000 (36 MP, no chroma subsampling), whose
// every scan a header-only load would decode into a buffer of 216 MB.
bytes big_progressive_jpeg()
{
	FIBITMAP *dib = FreeImage_Allocate(6000, 6000, 24);
	FIMEMORY *mem = FreeImage_OpenMemory();
	FreeImage_SaveToMemory(FIF_JPEG, dib, mem, JPEG_PROGRESSIVE | JPEG_SUBSAMPLING_444 | 50);
	BYTE *data;
	DWORD size;
	FreeImage_AcquireMemory(mem, &data, &size);
	bytes b(data, data + size);
	FreeImage_CloseMemory(mem);
	FreeImage_Unload(dib);
	return b;
}

// The head of a progressive, arithmetic-coded JPEG of 12000 x 9000: its
// frame header (SOF10) and the start of its first scan.
bytes arithmetic_jpeg()
{
	bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
	b.insert(b.end(), {0xFF, 0xCC, 0, 6, 0, 0x10, 0x05, 0x10});   // DAC: conditioning
	b.insert(b.end(), {0xFF, 0xCA, 0, 17, 8, 0x23, 0x28, 0x2E, 0xE0, 3,   // SOF10
	                   1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
	b.insert(b.end(), {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0, 3, 0, 0, 0, 0});
	b.resize(b.size() + 4096, 0x55);
	b.insert(b.end(), {0xFF, 0xD9});
	return b;
}

// An animated GIF of 1800 frames of 60 x 38, over 4 MiB: the first frame
// is the gradient in 256 grey levels, the others noise. The picture data
// is written as plain 9-bit codes with a clear code every 250, which every
// decoder reads.
bytes big_animated_gif()
{
	bytes b = {'G', 'I', 'F', '8', '9', 'a'};
	put_le16(b, 60);
	put_le16(b, 38);
	b.insert(b.end(), {0xF7, 0, 0});   // global table of 256 colours
	for (int i = 0; i < 256; i++)
		b.insert(b.end(), {(unsigned char)i, (unsigned char)i, (unsigned char)i});
	unsigned seed = 1;
	for (int frame = 0; frame < 1800; frame++) {
		b.insert(b.end(), {0x2C, 0, 0, 0, 0});
		put_le16(b, 60);
		put_le16(b, 38);
		b.push_back(0);
		b.push_back(8);   // LZW minimum code size
		bytes codes;
		unsigned bits = 0, nbits = 0;
		auto emit = [&](unsigned code) {
			bits |= code << nbits;
			nbits += 9;
			while (nbits >= 8) {
				codes.push_back((unsigned char)bits);
				bits >>= 8;
				nbits -= 8;
			}
		};
		for (int i = 0; i < 60 * 38; i++) {
			if (i % 250 == 0)
				emit(256);
			int x = i % 60, y = i / 60;
			rgba c = gradient(x, y);
			seed = seed * 1103515245 + 12345;
			emit(frame == 0 ? c.g : (seed >> 16) & 0xFF);
		}
		emit(257);
		if (nbits > 0)
			codes.push_back((unsigned char)bits);
		for (size_t at = 0; at < codes.size(); at += 255) {
			size_t n = codes.size() - at < 255 ? codes.size() - at : 255;
			b.push_back((unsigned char)n);
			b.insert(b.end(), codes.begin() + (long)at, codes.begin() + (long)(at + n));
		}
		b.push_back(0);
	}
	b.push_back(0x3B);
	return b;
}

rgba grey_gradient(int x, int y)
{
	unsigned char g = gradient(x, y).g;
	return {g, g, g, 255};
}

// A camera raw whose sensor is 38 x 60 and whose orientation (6: turned a
// quarter clockwise) makes the picture 60 x 38; linear RGB samples, so no
// demosaicing.
bytes portrait_dng()
{
	return dng_file(38, 60, false, 6);
}

enum answer { WRONG_SIZE, BUILT };

struct real_case {
	const char *file;
	const char *what;
	bytes (*make)();              // written byte by byte, or
	const char *imagemagick;      // made by this command
	answer expected;
};

void PrintTo(const real_case &c, std::ostream *os) { *os << c.file; }

const real_case real_cases[] = {
	{"big-v5.bmp", "1024 x 1024 RGBA BMP, 124-byte header, over 4 MiB", big_v5_bmp, nullptr, WRONG_SIZE},
	{"big-progressive.jpg", "6000 x 6000 progressive JPEG", big_progressive_jpeg, nullptr, WRONG_SIZE},
	{"arithmetic.jpg", "12000 x 9000 progressive arithmetic JPEG", arithmetic_jpeg, nullptr, WRONG_SIZE},
	{"big.pict", "2000 x 1100 PICT of noise, over 4 MiB", nullptr,
	 "convert -size 2000x1100 xc: +noise Random PICT:big.pict", WRONG_SIZE},
	{"big.mng", "1400 x 1000 MNG of noise, over 4 MiB", nullptr,
	 "convert -size 1400x1000 xc: +noise Random MNG:big.mng", WRONG_SIZE},
	{"big.webp", "2000 x 1500 WebP", nullptr, "convert -size 2000x1500 xc: +noise Random big.webp",
	 WRONG_SIZE},
	{"portrait.dng", "camera raw, sensor 38 x 60, orientation 6", portrait_dng, nullptr, BUILT},
	{"animated.gif", "60 x 38 GIF of 1800 frames, over 4 MiB", big_animated_gif, nullptr, BUILT},
};

class RealImage : public testing::TestWithParam<real_case> {
protected:
	static void SetUpTestSuite() { FreeImage_Initialise(FALSE); }
};

TEST_P(RealImage, GetsItsRightAnswerBetweenGoodLogos)
{
	const real_case &c = GetParam();
	SCOPED_TRACE(c.what);
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	write_file(dir / "b.ppm", ppm_file(60, 38, gradient));
	if (c.make)
		write_file(dir / c.file, c.make());
	else if (!have_command("convert"))
		SKIP_FOR_WANT_OF("ImageMagick's convert");
	else
		ASSERT_EQ(shell(dir.path, c.imagemagick), 0);

	run_result r = run_program(crestpack, {"-v", "a.ppm", c.file, "b.ppm"}, dir.path);

	std::string f = c.file;
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Created logo.dat\nProcessing a.ppm\nProcessing " + f + "\n" +
	                     (c.expected == WRONG_SIZE ? "ignoring " + f + ". Image is the wrong size\n" : "") +
	                     "Processing b.ppm\nProcessed 3 files\n");
	bytes archive = read_file(dir / "logo.dat");
	if (c.expected == WRONG_SIZE) {
		EXPECT_EQ(archive, archive_of({gradient_record("a.ppm"), gradient_record("b.ppm")}));
		return;
	}
	ASSERT_EQ(archive.size(), 3u * 4703);
	bytes middle(archive.begin() + 4703, archive.begin() + 2 * 4703);
	bytes name = make_record(f.substr(0, f.find('.')) + '\0' + f.substr(f.find('.') + 1), bytes(4560));
	EXPECT_EQ(bytes(middle.begin(), middle.begin() + 23), bytes(name.begin(), name.begin() + 23));
	bytes pixels(middle.begin() + 23, middle.begin() + 23 + 4560);
	if (f == "animated.gif") {
		EXPECT_EQ(pixels, expected_pixel_block(grey_gradient));
	} else {
		// Upright: the red samples grow along the picture's rows.
		unsigned left = (unsigned)pixels[0] << 8 | pixels[1];
		unsigned right = (unsigned)pixels[118] << 8 | pixels[119];
		EXPECT_TRUE(left & 0x8000);
		EXPECT_NE(left, right);
	}
	EXPECT_EQ(bytes(archive.begin(), archive.begin() + 4703), gradient_record("a.ppm"));
}

INSTANTIATE_TEST_SUITE_P(Files, RealImage, testing::ValuesIn(real_cases),
                         [](const auto &info) { return test_name_of(info.param.file); });

// A damaged PCX and a damaged PICT, cut short, whose decoders read memory
// the file never filled: the same bytes in every run, alone or after other
// files (a damaged file first, which leaves the most behind).
TEST(RealImage, DamagedFilesGiveTheSameRecordsEveryTime)
{
	if (!have_command("convert"))
		SKIP_FOR_WANT_OF("ImageMagick's convert");
	temp_dir dir;
	ASSERT_EQ(shell(dir.path, "convert -seed 1 -size 60x38 plasma:fractal -depth 8 PCX:full.pcx && "
	                          "convert -seed 1 -size 60x38 plasma:fractal -type palette PCX:pal.pcx && "
	                          "convert -seed 1 -size 60x38 plasma:fractal PICT:full.pict && "
	                          "head -c 1000 full.pcx >cut.pcx && head -c 1200 pal.pcx >cut-pal.pcx && "
	                          "head -c 600 full.pict >cut.pict"),
	          0);
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::vector<std::string> damaged = {"cut.pcx", "cut-pal.pcx", "cut.pict"};
	std::vector<std::vector<std::string>> runs = {
		damaged, damaged, damaged,
		{"a.ppm", "full.pcx", "cut.pcx", "cut-pal.pcx", "cut.pict"},
		{"cut-pal.pcx", "full.pict", "a.ppm", "cut.pcx", "cut-pal.pcx", "cut.pict"},
	};
	bytes first;
	for (const auto &files : runs) {
		run_result r = run_program(crestpack, files, dir.path);
		EXPECT_EQ(r.status, 0);
		bytes archive = read_file(dir / "logo.dat");
		ASSERT_GE(archive.size(), 3u * 4703) << r.err;
		bytes last(archive.end() - 3 * 4703, archive.end());
		if (first.empty())
			first = last;
		EXPECT_EQ(last, first) << testing::PrintToString(files);
	}
}

} // namespace
