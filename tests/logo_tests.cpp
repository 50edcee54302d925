// The pieces behind the binary, called directly: the option pass, name
// derivation, and the direct pixel paths held against FreeImage's own
// conversions.
#include "program/build/blame.h"
#include "program/helpers/channel.h"
#include "program/helpers/watch.h"
#include "program/build/file_queue.h"
#include "program/build/image_file.h"
#include "shared/byte_order.h"
#include "helper/decode/image_header.h"
#include "helper/decode/logo_builder.h"
#include "logo/logo_archive.h"
#include "program/extract/logo_extractor.h"
#include "program/options.h"
#include "shared/sanitizer_build.h"
#include "program/usable_cores.h"
#include "helper/zeroing_malloc.h"
#include "test_support.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fcntl.h>
#include <sched.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>

namespace {

// An image file open for an image_source, closed afterwards.
struct open_image {
	int fd;
	image_source src;
	explicit open_image(const std::string &path) : fd(::open(path.c_str(), O_RDONLY))
	{
		long size = (long)lseek(fd, 0, SEEK_END);
		ok = fd >= 0 && image_source_open(&src, fd, size) == 1;
	}
	~open_image() { close(fd); }
	bool ok;
};

struct options_case {
	const char *label;
	std::vector<std::string> args;
	int files;               // read_options() result: -1 for a bad option
	int extract = 0, verbose = 0;
	std::string output_dir = "", archive_name = "logo.dat";
};

void PrintTo(const options_case &c, std::ostream *os) { *os << c.label; }

class OptionPass : public testing::TestWithParam<options_case> {};

TEST_P(OptionPass, ReadsEveryArgumentByItsFirstCharacters)
{
	const options_case &c = GetParam();
	std::vector<std::string> args = {"crestpack"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	// Whatever the buffers held before: a value cut to 255 characters
	// must still end in a NUL.
	run_options opts;
	memset(&opts, 'z', sizeof opts);
	reset_options(&opts);

	EXPECT_EQ(read_options((int)argv.size(), argv.data(), &opts), c.files);
	if (c.files < 0)
		return;
	EXPECT_EQ(opts.extract, c.extract);
	EXPECT_EQ(opts.verbose, c.verbose);
	EXPECT_EQ(opts.output_dir, c.output_dir);
	EXPECT_EQ(opts.archive_name, c.archive_name);
}

const std::string long_value(300, 'q');

const options_case options_cases[] = {
	{"Nothing", {}, 0, 0, 0, "", "logo.dat"},
	{"OnlyFlags", {"-x", "-v"}, 0, 1, 1, "", "logo.dat"},
	{"EitherPrefixEitherCase", {"/X", "-V", "-Dout", "/Oname.dat", "a"}, 1, 1, 1, "out", "name.dat"},
	{"ValueIsGluedToTheLetter", {"-d", "out"}, 1, 0, 0, "", "logo.dat"},
	{"RestOfAFlagIsIgnored", {"-dir", "-verbose", "-xyz"}, 0, 1, 1, "ir", "logo.dat"},
	{"EmptyValueKeepsThePrevious", {"-ofirst.dat", "-o", "-dx", "-d"}, 0, 0, 0, "x", "first.dat"},
	{"LastNonEmptyValueWins", {"-da", "-ob", "-dc", "-od"}, 0, 0, 0, "c", "d"},
	{"LongValueIsCutTo255", {"-d" + long_value}, 0, 0, 0, std::string(255, 'q'), "logo.dat"},
	{"EmptyArgumentIsAFile", {""}, 1, 0, 0, "", "logo.dat"},
	{"FilesAnywhere", {"a", "-x", "b", "c"}, 3, 1, 0, "", "logo.dat"},
	{"AbsolutePathIsAnOption", {"/data/a.png"}, 0, 0, 0, "ata/a.png", "logo.dat"},
	{"AbsolutePathWithOtherLetterIsBad", {"/home/a.png"}, -1},
	{"QuestionMark", {"a.png", "-?"}, -1},
	{"SlashQuestionMark", {"/?"}, -1},
	{"Help", {"-h", "a.png"}, -1},
	{"LongHelp", {"--help"}, -1},
	{"LoneDash", {"-"}, -1},
	{"LoneSlash", {"/"}, -1},
	{"NoOtherCharacterFoldsOntoALetter", {"-\x04"}, -1},   // 0x04 | 0x20 is not 'd'
};

INSTANTIATE_TEST_SUITE_P(Cases, OptionPass, testing::ValuesIn(options_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(Names, BaseNameSplitsAtTheLastSeparatorAfterTheFirstCharacter)
{
	struct {
		const char *path, *base;
	} cases[] = {
		{"news.png", "news.png"},
		{"logos/news.png", "news.png"},
		{"C:\\logos\\news.png", "news.png"},
		{"\\news.png", "\\news.png"},
		{"/news.png", "/news.png"},
		{"a/", ""},
		{"", ""},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(base_name(c.path), c.base) << c.path;
}

TEST(Names, StripExtensionCutsAtTheLastDot)
{
	struct {
		const char *name, *stem;
	} cases[] = {
		{"news.hd.png", "news.hd"}, {"logo", "logo"}, {".png", ""}, {"a.", "a"},
	};
	for (const auto &c : cases) {
		char buf[32];
		strcpy(buf, c.name);
		strip_extension(buf);
		EXPECT_STREQ(buf, c.stem) << c.name;
	}
}

class FreeImageTest : public testing::Test {
protected:
	static void SetUpTestSuite() { FreeImage_Initialise(FALSE); }
};

using bitmap = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;

// A 32-bit picture whose channels and alpha take many values, alpha 0 and
// 1 among them.
bitmap busy_picture()
{
	bitmap dib(FreeImage_Allocate(60, 38, 32, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
	                              FI_RGBA_BLUE_MASK), FreeImage_Unload);
	for (int y = 0; y < 38; y++)
		for (int x = 0; x < 60; x++) {
			RGBQUAD q = {(BYTE)(x * 4 + y), (BYTE)(y * 7), (BYTE)(255 - x * 3),
			             (BYTE)((x * y) % 5 == 0 ? 0 : (x + y) % 4 == 0 ? 1 : x * 4)};
			FreeImage_SetPixelColor(dib.get(), x, y, &q);
		}
	return dib;
}

bitmap with_transparency(FIBITMAP *pal)
{
	BYTE table[256];
	for (int i = 0; i < 256; i++)
		table[i] = (BYTE)(i % 3 == 0 ? 0 : 255);
	FreeImage_SetTransparencyTable(pal, table, 256);
	return bitmap(pal, FreeImage_Unload);
}

// The long way round: FreeImage's raw 16-bit and 32-bit conversions of the
// whole image, a top-row-first copy of each, the colour from one and the
// opaque flag from the other.
void pack_logo_pixels_raw(FIBITMAP *dib, unsigned char *block)
{
	// Two top-row-first copies: 32-bit for the alpha, 5-5-5 for the colour.
	// A conversion that cannot handle the pixel type leaves its zeros.
	static_assert(FI_RGBA_ALPHA == 3);
	BYTE bgra[LOGO_WIDTH * LOGO_HEIGHT * 4] = {};
	BYTE words[LOGO_PIXEL_BYTES] = {};
	bitmap dib32(FreeImage_ConvertTo32Bits(dib), FreeImage_Unload);
	FreeImage_ConvertToRawBits(bgra, dib32.get(), LOGO_WIDTH * 4, 32,
	                           FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, TRUE);
	FreeImage_ConvertToRawBits(words, dib, LOGO_ROW_BYTES, 16,
	                           FI16_555_RED_MASK, FI16_555_GREEN_MASK, FI16_555_BLUE_MASK, TRUE);
	for (int k = 0; k < LOGO_WIDTH * LOGO_HEIGHT; k++) {
		unsigned word = [&] { uint16_t w; memcpy(&w, words + 2 * k, 2); return (unsigned)w; }();
		if (bgra[4 * k + FI_RGBA_ALPHA] != 0)
			word |= LOGO_OPAQUE;
		put_be16(block + 2 * k, word);
	}
}

TEST_F(FreeImageTest, DirectPackingMatchesTheRawConversions)
{
	bitmap src = busy_picture();
	FIBITMAP *rgb = FreeImage_ConvertTo24Bits(src.get());
	struct {
		const char *label;
		bitmap dib;
	} cases[] = {
		{"32-bit", bitmap(FreeImage_Clone(src.get()), FreeImage_Unload)},
		{"24-bit", bitmap(FreeImage_Clone(rgb), FreeImage_Unload)},
		{"16-bit 5-5-5", bitmap(FreeImage_ConvertTo16Bits555(rgb), FreeImage_Unload)},
		{"16-bit 5-6-5", bitmap(FreeImage_ConvertTo16Bits565(rgb), FreeImage_Unload)},
		{"8-bit palette", bitmap(FreeImage_ColorQuantize(rgb, FIQ_WUQUANT), FreeImage_Unload)},
		{"8-bit palette, transparent entries",
		 with_transparency(FreeImage_ColorQuantize(rgb, FIQ_WUQUANT))},
		{"8-bit grey", bitmap(FreeImage_ConvertToGreyscale(rgb), FreeImage_Unload)},
		{"4-bit", bitmap(FreeImage_ConvertTo4Bits(rgb), FreeImage_Unload)},
		{"1-bit", bitmap(FreeImage_Threshold(rgb, 100), FreeImage_Unload)},
	};
	FreeImage_Unload(rgb);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		ASSERT_TRUE(c.dib);
		unsigned char direct[LOGO_PIXEL_BYTES], raw[LOGO_PIXEL_BYTES];
		memset(direct, 0xEE, sizeof direct);
		pack_logo_pixels(c.dib.get(), direct);
		pack_logo_pixels_raw(c.dib.get(), raw);
		EXPECT_EQ(memcmp(direct, raw, sizeof raw), 0);
	}
}

// What the extractor did before it filled the 32-bit picture directly:
// a 16-bit picture from the words, its 32-bit conversion, then the alpha
// pixel by pixel.
bytes png_the_long_way(const bytes &block, const std::string &path)
{
	unsigned char words[LOGO_PIXEL_BYTES];
	for (int k = 0; k < LOGO_PIXEL_BYTES; k += 2) {
		uint16_t w = (uint16_t)(block[k] << 8 | block[k + 1]);
		memcpy(words + k, &w, 2);
	}
	FIBITMAP *dib16 = FreeImage_ConvertFromRawBits(words, 60, 38, 120, 16, FI16_555_RED_MASK,
	                                               FI16_555_GREEN_MASK, FI16_555_BLUE_MASK, TRUE);
	FIBITMAP *dib32 = FreeImage_ConvertTo32Bits(dib16);
	FreeImage_Unload(dib16);
	for (int y = 37, k = 0; y >= 0; y--)
		for (int x = 0; x < 60; x++, k += 2) {
			RGBQUAD q;
			FreeImage_GetPixelColor(dib32, x, y, &q);
			q.rgbReserved = block[k] & 0x80 ? 0xFF : 0x00;
			FreeImage_SetPixelColor(dib32, x, y, &q);
		}
	FreeImage_Save(FIF_PNG, dib32, path.c_str(), PNG_DEFAULT);
	FreeImage_Unload(dib32);
	return read_file(path);
}

TEST_F(FreeImageTest, DirectUnpackingWritesTheSamePngBytes)
{
	bytes all_opaque, mixed;
	for (int k = 0; k < 2280; k++) {
		unsigned w = (unsigned)(k * 2654435761u >> 7) & 0x7FFF;
		all_opaque.insert(all_opaque.end(), {(unsigned char)((w | 0x8000) >> 8), (unsigned char)w});
		if (k % 7 == 0)
			w |= 0x8000;
		mixed.insert(mixed.end(), {(unsigned char)(w >> 8), (unsigned char)w});
	}
	temp_dir dir;
	for (const bytes *block : {&all_opaque, &mixed}) {
		bitmap dib(unpack_logo_pixels(block->data()), FreeImage_Unload);
		ASSERT_TRUE(dib);
		ASSERT_EQ(save_png(dib.get(), (dir / "direct.png").c_str()), 1);
		EXPECT_EQ(read_file(dir / "direct.png"), png_the_long_way(*block, dir / "long.png"));
	}
}

// What one extraction left behind: every file of its folder with its
// bytes, and what it reported, in order.
struct extraction {
	std::map<std::string, bytes> files;
	std::vector<std::string> reports;
	extract_result result;
	bool operator==(const extraction &) const = default;
};

extraction extract_with_threads(const std::string &archive, const std::string &folder,
                                const file_id *keep, int nkeep, int threads)
{
	extraction e;
	extract_report report = {
		[](void *ctx, const char *name) {
			static_cast<extraction *>(ctx)->reports.push_back(std::string("record ") + name);
		},
		[](void *ctx, const char *png) {
			static_cast<extraction *>(ctx)->reports.push_back(std::string("not saved ") + png);
		},
		&e};
	e.result = extract_logo_archive(archive.c_str(), (folder + "/").c_str(), &report, keep, nkeep,
	                                threads);
	for (const auto &entry : std::filesystem::directory_iterator(folder))
		e.files[entry.path().filename()] = read_file(entry.path());
	return e;
}

// A pixel block of its own for record `i`.
bytes numbered_block(int i)
{
	bytes block;
	for (int k = 0; k < LOGO_PIXEL_BYTES / 2; k++) {
		unsigned w = (unsigned)((k + 1) * (i + 7) * 2654435761u >> 9) & 0xFFFF;
		block.insert(block.end(), {(unsigned char)(w >> 8), (unsigned char)w});
	}
	return block;
}

// Pictures encoded on several threads are written and reported as on one,
// in record order, across the batches records are read in: a later record
// of a name replaces an earlier one, a name that cannot be saved and a
// picture that would replace an archive of the run are reported where
// they stand, and a short last record is filled with zeros.
TEST_F(FreeImageTest, ExtractingOnSeveralThreadsMatchesOne)
{
	temp_dir dir;
	std::vector<bytes> records;
	for (int i = 0; i < 300; i++) {
		std::string name = "logo" + std::to_string(i % 130);
		if (i == 70)
			name = "a/b";
		if (i == 140 || i == 141)
			name = "kept";
		records.push_back(make_record(name, numbered_block(i)));
	}
	bytes archive = archive_of(records);
	archive.resize(archive.size() - 1000);   // the last record cut short
	write_file(dir / "logo.dat", archive);
	write_file(dir / "only.dat", archive_of({make_record("logo5", numbered_block(265))}));

	extraction one;
	for (int threads : {1, 2, 3, 8}) {
		SCOPED_TRACE(threads);
		std::string folder = dir / ("out" + std::to_string(threads));
		ASSERT_TRUE(std::filesystem::create_directory(folder));
		write_file(folder + "/kept.png", std::string("an archive"));
		file_id keep;
		ASSERT_EQ(identify_file((folder + "/kept.png").c_str(), &keep), 1);
		extraction e = extract_with_threads(dir / "logo.dat", folder, &keep, 1, threads);
		EXPECT_EQ(e.result, EXTRACT_DONE);
		if (threads == 1) {
			one = e;
			continue;
		}
		EXPECT_EQ(e, one);
	}
	ASSERT_EQ(one.reports.size(), 303u);
	EXPECT_EQ(one.reports[0], "record logo0");
	EXPECT_EQ(one.reports[71], "not saved a/b.png");
	EXPECT_EQ(one.reports[142], "not saved kept.png");
	EXPECT_EQ(one.reports[144], "not saved kept.png");
	EXPECT_EQ(one.reports[302], "record logo39");
	EXPECT_EQ(one.files.size(), 131u);
	EXPECT_EQ(one.files["kept.png"], bytes({'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'}));
	// logo5 was last written by record 265.
	ASSERT_TRUE(std::filesystem::create_directory(dir / "only"));
	extraction only = extract_with_threads(dir / "only.dat", dir / "only", nullptr, 0, 1);
	EXPECT_EQ(one.files["logo5.png"], only.files["logo5.png"]);
	EXPECT_NE(one.files["logo5.png"], one.files["logo6.png"]);
}

// A cgroup's CPU quota in whole cores, rounded up, and what is no quota.
TEST(Cores, CpuMaxQuotaRoundsUpAndCaps)
{
	struct {
		const char *text;
		int cores;
	} cases[] = {
		{"max 100000\n", 0},     {"150000 100000\n", 2}, {"100000 100000\n", 1},
		{"50000 100000\n", 1},   {"1600000 100000", MOST_CORES},
		{"", 0},                   {"garbage", 0},          {"0 100000", 0},
		{"100000 0", 0},           {"-5 100000", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cores_of_cpu_max(c.text), c.cores) << c.text;
	int cores = usable_cores();
	cpu_set_t set;
	ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
	EXPECT_GE(cores, 1);
	EXPECT_LE(cores, std::min(CPU_COUNT(&set), MOST_CORES));
}

// A large file read through the block cache gives the bytes the file
// holds, whatever the reads: small ones across block ends, skips ahead and
// back, reads larger than a block, reads past the end; and read whole
// afterwards it gives the same.
TEST(ImageSource, CachedReadsGiveTheFilesBytes)
{
	temp_dir dir;
	bytes data(5 << 20);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (unsigned char)(i * 7 + i / 4093);
	write_file(dir / "big", data);
	int fd = open((dir / "big").c_str(), O_RDONLY);
	image_source src;
	ASSERT_EQ(image_source_open(&src, fd, (long)data.size()), 1);
	fi_handle h = src.handle();
	struct step {
		long at;
		unsigned size, count;
	} steps[] = {{0, 4, 1}, {16380, 1, 9}, {16384 * 3 - 2, 2, 3}, {3 << 20, 100000, 1},
	             {100, 1, 30}, {(5 << 20) - 5, 1, 10}, {40000, 16384, 3}, {70000, 3, 1000}};
	for (const step &s : steps) {
		SCOPED_TRACE(s.at);
		ASSERT_EQ(src.io.seek_proc(h, s.at, SEEK_SET), 0);
		std::vector<unsigned char> buf((size_t)s.size * s.count);
		unsigned items = src.io.read_proc(buf.data(), s.size, s.count, h);
		size_t left = data.size() - (size_t)s.at;
		size_t bytes = buf.size() < left ? buf.size() : left;
		EXPECT_EQ(items, bytes / s.size);
		EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + (long)bytes, data.begin() + s.at));
		EXPECT_EQ(src.io.tell_proc(h), s.at + (long)bytes);
	}
	ASSERT_EQ(image_source_load_whole(&src), 1);
	ASSERT_EQ(image_source_rewind(&src), 1);
	std::vector<unsigned char> all(data.size());
	EXPECT_EQ(src.io.read_proc(all.data(), 1, (unsigned)all.size(), h), all.size());
	EXPECT_TRUE(std::equal(all.begin(), all.end(), data.begin()));
	close(fd);
}

TEST(ImageSource, SeeksLikeAFileStream)
{
	// Past the end is a position like any other, where reads find nothing;
	// only a position before the start is refused.
	temp_dir dir;
	write_file(dir / "ten", bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
	for (long memory_max : {IMAGE_SOURCE_MEMORY_MAX, 0L}) {
	SCOPED_TRACE(memory_max ? "read whole" : "read on demand");
	int fd = open((dir / "ten").c_str(), O_RDONLY);
	image_source src;
	ASSERT_EQ(image_source_open(&src, fd, 10, memory_max), 1);
	unsigned char buf[8];
	fi_handle h = src.handle();
	EXPECT_EQ(src.io.seek_proc(h, 8, SEEK_SET), 0);
	EXPECT_EQ(src.io.read_proc(buf, 4, 1, h), 0u);     // a partial item counts as none
	EXPECT_EQ(buf[0], 8);
	EXPECT_EQ(src.io.tell_proc(h), 10);
	EXPECT_EQ(src.io.seek_proc(h, 100, SEEK_CUR), 0);
	EXPECT_EQ(src.io.tell_proc(h), 110);
	EXPECT_EQ(src.io.read_proc(buf, 1, 8, h), 0u);
	EXPECT_EQ(src.io.seek_proc(h, -3, SEEK_END), 0);
	EXPECT_EQ(src.io.read_proc(buf, 1, 8, h), 3u);
	EXPECT_EQ(buf[2], 9);
	EXPECT_NE(src.io.seek_proc(h, -1, SEEK_SET), 0);
	EXPECT_EQ(src.io.tell_proc(h), 10);
	// A position past what a long holds is refused, not wrapped round.
	EXPECT_EQ(src.io.seek_proc(h, LONG_MAX - 5, SEEK_SET), 0);
	EXPECT_NE(src.io.seek_proc(h, 10, SEEK_CUR), 0);
	EXPECT_NE(src.io.seek_proc(h, LONG_MAX, SEEK_END), 0);
	EXPECT_EQ(src.io.tell_proc(h), LONG_MAX - 5);
	close(fd);
	}
}

// Pictures saved by FreeImage in formats whose size the builder reads from
// the header itself: the header must agree with what loading gives.
TEST_F(FreeImageTest, HeaderSizeAgreesWithTheDecodedSize)
{
	bitmap src = busy_picture();
	temp_dir dir;
	struct {
		FREE_IMAGE_FORMAT fif;
		int bpp;
		const char *ext;
		int flags = 0;
	} formats[] = {{FIF_GIF, 8, "gif"}, {FIF_J2K, 24, "j2k"}, {FIF_JP2, 24, "jp2"},
	               {FIF_PNG, 32, "png"}, {FIF_BMP, 24, "bmp"}, {FIF_TARGA, 32, "tga"},
	               {FIF_JPEG, 24, "jpg"}, {FIF_JPEG, 24, "jpg", JPEG_PROGRESSIVE},
	               {FIF_WEBP, 24, "webp"}, {FIF_WEBP, 24, "webp", WEBP_LOSSLESS},
	               {FIF_WEBP, 32, "webp"}};
	for (const auto &f : formats)
		for (auto [w, h] : {std::pair{60, 38}, std::pair{61, 38}, std::pair{60, 300}}) {
			SCOPED_TRACE(std::string(f.ext) + " " + std::to_string(w) + "x" + std::to_string(h));
			bitmap scaled(FreeImage_Rescale(src.get(), w, h, FILTER_BOX), FreeImage_Unload);
			bitmap rgb(FreeImage_ConvertTo24Bits(scaled.get()), FreeImage_Unload);
			bitmap dib(f.bpp == 8    ? FreeImage_ColorQuantize(rgb.get(), FIQ_WUQUANT)
			           : f.bpp == 24 ? FreeImage_Clone(rgb.get())
			                         : FreeImage_Clone(scaled.get()),
			           FreeImage_Unload);
			std::string path = dir / (std::string("pic.") + f.ext);
			ASSERT_TRUE(FreeImage_Save(f.fif, dib.get(), path.c_str(), f.flags));

			open_image file(path);
			ASSERT_TRUE(file.ok);
			unsigned hw = 0, hh = 0;
			ASSERT_EQ(read_image_size(f.fif, &file.src, &hw, &hh), 1);
			EXPECT_EQ(hw, (unsigned)w);
			EXPECT_EQ(hh, (unsigned)h);
			bitmap loaded(FreeImage_Load(f.fif, path.c_str(), 0), FreeImage_Unload);
			ASSERT_TRUE(loaded);
			EXPECT_EQ(hw, FreeImage_GetWidth(loaded.get()));
			EXPECT_EQ(hh, FreeImage_GetHeight(loaded.get()));
		}
}

void put_le32(bytes &b, size_t at, unsigned v)
{
	for (int i = 0; i < 4; i++)
		b[at + i] = (unsigned char)(v >> (8 * i));
}

// The size is defined twice, turned round first: the loader takes the
// last definition.
bytes xbm_file(int w, int h)
{
	std::string text = "#define logo_width " + std::to_string(h) + "\n#define logo_height " +
	                   std::to_string(w) + "\n#define logo_width " + std::to_string(w) +
	                   "\n#define logo_height " + std::to_string(h) +
	                   "\nstatic char logo_bits[] = {\n";
	int n = (w + 7) / 8 * h;
	for (int i = 0; i < n; i++)
		text += i + 1 < n ? "0x5a, " : "0x5a };\n";
	return bytes(text.begin(), text.end());
}

bytes sgi_file(int w, int h)
{
	bytes b(512, 0);
	b[0] = 0x01, b[1] = 0xDA, b[3] = 1, b[5] = 3;   // magic, verbatim, 8 bits, 3 dimensions
	b[6] = (unsigned char)(w >> 8), b[7] = (unsigned char)w;
	b[8] = (unsigned char)(h >> 8), b[9] = (unsigned char)h;
	b[11] = 3;                                       // channels
	b[19] = 255;                                     // largest sample
	b.resize(512 + (size_t)w * h * 3, 0x40);
	return b;
}

// A one-dimensional SGI image is one row, whatever its y size says.
bytes sgi_row_file(int w, int h)
{
	bytes b = sgi_file(w, h);
	b[5] = 1;                                        // 1 dimension
	b[11] = 1;                                       // 1 channel
	b.resize(512 + (size_t)w, 0x40);
	return b;
}

void put_be(bytes &b, unsigned v, int n)
{
	for (int i = n - 1; i >= 0; i--)
		b.push_back((unsigned char)(v >> (8 * i)));
}

void put_iff_chunk(bytes &b, const char *id, const bytes &data)
{
	b.insert(b.end(), id, id + 4);
	put_be(b, (unsigned)data.size(), 4);
	b.insert(b.end(), data.begin(), data.end());
	if (data.size() & 1)
		b.push_back(0);
}

bytes bmhd(int w, int h)
{
	bytes d;
	put_be(d, (unsigned)w, 2);
	put_be(d, (unsigned)h, 2);
	put_be(d, 0, 4);                                 // x, y
	d.insert(d.end(), {8, 0, 0, 0});                 // planes, masking, compression, pad
	put_be(d, 0, 2);                                 // transparent colour
	d.insert(d.end(), {1, 1});                       // aspect
	put_be(d, (unsigned)w, 2);
	put_be(d, (unsigned)h, 2);
	return d;
}

// An 8-plane ILBM with a bitmap header turned round before the real one:
// the loader takes the last header before the body.
bytes iff_file(int w, int h)
{
	bytes form = {'I', 'L', 'B', 'M'};
	put_iff_chunk(form, "BMHD", bmhd(h, w));
	put_iff_chunk(form, "BMHD", bmhd(w, h));
	bytes cmap;
	for (int i = 0; i < 256; i++)
		cmap.insert(cmap.end(), {(unsigned char)i, (unsigned char)i, (unsigned char)i});
	put_iff_chunk(form, "CMAP", cmap);
	put_iff_chunk(form, "BODY", bytes((size_t)(w + 15) / 16 * 2 * 8 * h, 0x5A));
	bytes b = {'F', 'O', 'R', 'M'};
	put_be(b, (unsigned)form.size(), 4);
	b.insert(b.end(), form.begin(), form.end());
	return b;
}

bytes dds_file(int w, int h)
{
	bytes b(128, 0);
	b[0] = 'D', b[1] = 'D', b[2] = 'S', b[3] = ' ';
	put_le32(b, 4, 124);
	put_le32(b, 8, 0x100F);                          // caps, height, width, pitch, pixel format
	put_le32(b, 12, (unsigned)h);
	put_le32(b, 16, (unsigned)w);
	put_le32(b, 20, (unsigned)w * 4);
	put_le32(b, 76, 32);
	put_le32(b, 80, 0x41);                           // RGB with alpha
	put_le32(b, 88, 32);
	put_le32(b, 92, 0x00FF0000);
	put_le32(b, 96, 0x0000FF00);
	put_le32(b, 100, 0x000000FF);
	put_le32(b, 104, 0xFF000000);
	put_le32(b, 108, 0x1000);
	b.resize(128 + (size_t)w * h * 4, 0x80);
	return b;
}

// A 24-bit BMP with the OS/2 core header (16-bit sizes), or with the
// 40-byte header and a negative height (rows top first).
bytes bmp_with_header(int w, int h, bool core)
{
	unsigned row = (unsigned)(w * 3 + 3) / 4 * 4, header = core ? 12 : 40;
	bytes b = {'B', 'M'};
	b.resize(14 + header, 0);
	put_le32(b, 2, 14 + header + row * (unsigned)h);
	put_le32(b, 10, 14 + header);
	put_le32(b, 14, header);
	if (core) {
		b[18] = (unsigned char)w, b[19] = (unsigned char)(w >> 8);
		b[20] = (unsigned char)h, b[21] = (unsigned char)(h >> 8);
		b[22] = 1, b[24] = 24;
	} else {
		put_le32(b, 18, (unsigned)w);
		put_le32(b, 22, (unsigned)-h);
		b[26] = 1, b[28] = 24;
	}
	b.resize(b.size() + row * (unsigned)h, 0x40);
	return b;
}

bytes bmp_core_file(int w, int h) { return bmp_with_header(w, h, true); }
bytes bmp_top_down_file(int w, int h) { return bmp_with_header(w, h, false); }

// Formats whose size is read from the header by hand: the header must
// give the size that decoding gives, so no logo is refused by mistake.
TEST_F(FreeImageTest, HandReadHeadersAgreeWithDecoding)
{
	struct {
		const char *ext;
		bytes (*make)(int, int);
		FREE_IMAGE_FORMAT fif;
		bool one_row;        // the picture is one row high, whatever was asked
	} formats[] = {{"xbm", xbm_file, FIF_XBM, false}, {"sgi", sgi_file, FIF_SGI, false},
	               {"sgi", sgi_row_file, FIF_SGI, true}, {"dds", dds_file, FIF_DDS, false},
	               {"iff", iff_file, FIF_IFF, false}, {"bmp", bmp_core_file, FIF_BMP, false},
	               {"bmp", bmp_top_down_file, FIF_BMP, false}};
	temp_dir dir;
	for (const auto &f : formats)
		for (auto [w, h] : {std::pair{60, 38}, std::pair{61, 38}, std::pair{60, 39}}) {
			SCOPED_TRACE(std::string(f.ext) + (f.one_row ? " one row " : " ") + std::to_string(w) +
			             "x" + std::to_string(h));
			std::string path = dir / (std::string("pic.") + f.ext);
			write_file(path, f.make(w, h));
			open_image file(path);
			ASSERT_TRUE(file.ok);
			ASSERT_EQ(FreeImage_GetFileTypeFromHandle(&file.src.io, file.src.handle(), 0), f.fif);
			image_source_rewind(&file.src);
			unsigned hw = 0, hh = 0;
			ASSERT_EQ(read_image_size(f.fif, &file.src, &hw, &hh), 1);
			bitmap dib(FreeImage_Load(f.fif, path.c_str(), 0), FreeImage_Unload);
			ASSERT_TRUE(dib);
			EXPECT_EQ(hw, FreeImage_GetWidth(dib.get()));
			EXPECT_EQ(hh, FreeImage_GetHeight(dib.get()));
			EXPECT_EQ(hw, (unsigned)w);
			EXPECT_EQ(hh, f.one_row ? 1u : (unsigned)h);
		}
}

// Files at the edges of what the header readers know, each judged three
// ways in one go: the header reader's own answer (sure, with the size, or
// none), FreeImage's plain unbounded decode as the builder's description
// has it (recognise, load with default flags, check the size), and the
// builder itself. The builder must agree with the decode, and a sure
// header with the decoded size; where FreeImage cannot decode a file, the
// header gives no answer, so the file is "could not be loaded", never
// counted as the wrong size.
bytes encoded(FREE_IMAGE_FORMAT fif, FIBITMAP *dib, int flags = 0)
{
	FIMEMORY *mem = FreeImage_OpenMemory();
	bytes b;
	BYTE *data;
	DWORD size;
	if (FreeImage_SaveToMemory(fif, dib, mem, flags) && FreeImage_AcquireMemory(mem, &data, &size))
		b.assign(data, data + size);
	FreeImage_CloseMemory(mem);
	return b;
}

bytes picture_as(FREE_IMAGE_FORMAT fif, int w = 60, int h = 38, int flags = 0)
{
	bitmap src = busy_picture();
	bitmap scaled(FreeImage_Rescale(src.get(), w, h, FILTER_BOX), FreeImage_Unload);
	bitmap rgb(FreeImage_ConvertTo24Bits(scaled.get()), FreeImage_Unload);
	return encoded(fif, rgb.get(), flags);
}

void put_be32_at(bytes &b, size_t at, unsigned v)
{
	for (int i = 0; i < 4; i++)
		b[at + i] = (unsigned char)(v >> (24 - 8 * i));
}

// Where the JPEG's frame header (SOF0, as FreeImage writes it) starts.
size_t sof_at(const bytes &jpeg)
{
	for (size_t i = 2; i + 1 < jpeg.size(); i++)
		if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0)
			return i;
	return 0;
}

// A JPEG of w x h whose frame is of another kind or precision.
bytes jpeg_frame(int w, int h, unsigned char marker, unsigned char precision)
{
	bytes b = picture_as(FIF_JPEG, w, h);
	size_t at = sof_at(b);
	b[at + 1] = marker;
	b[at + 4] = precision;
	return b;
}
bytes jpeg_12bit() { return jpeg_frame(60, 38, 0xC0, 12); }
bytes jpeg_12bit_wide() { return jpeg_frame(61, 38, 0xC1, 12); }
bytes jpeg_lossless() { return jpeg_frame(61, 38, 0xC3, 8); }
bytes jpeg_hierarchical() { return jpeg_frame(61, 38, 0xC5, 8); }
// The other frame kinds libjpeg-turbo does not decode: hierarchical
// progressive and lossless, and the arithmetic lossless and hierarchical
// ones.
bytes jpeg_sof6() { return jpeg_frame(61, 38, 0xC6, 8); }
bytes jpeg_sof7() { return jpeg_frame(61, 38, 0xC7, 8); }
bytes jpeg_sof11() { return jpeg_frame(61, 38, 0xCB, 8); }
bytes jpeg_sof13() { return jpeg_frame(61, 38, 0xCD, 8); }
bytes jpeg_sof14() { return jpeg_frame(61, 38, 0xCE, 8); }
bytes jpeg_sof15() { return jpeg_frame(61, 38, 0xCF, 8); }

// FF 00 and other bytes where a marker should stand: libjpeg skips them.
bytes jpeg_with_junk()
{
	bytes b = picture_as(FIF_JPEG);
	size_t app0_end = 4 + ((size_t)b[4] << 8 | b[5]);
	b.insert(b.begin() + (long)app0_end, {0xFF, 0x00, 0x41, 0x42});
	return b;
}

// An animated WebP as encoders write it: the canvas 120 x 76, its first
// frame trimmed to w x h. A lossy frame carries its alpha in a chunk of
// its own before the bitstream, uncompressed and of odd length.
bytes animated_webp_of(int w, int h, bool lossy)
{
	bytes still = picture_as(FIF_WEBP, w, h, lossy ? 0 : WEBP_LOSSLESS);
	const char *kind = lossy ? "VP8 " : "VP8L";
	size_t at = 12;
	while (at + 8 <= still.size() && memcmp(&still[at], kind, 4) != 0)
		at += 8 + ((le32(&still[at + 4]) + 1) & ~1u);
	if (at + 8 > still.size())
		return {};
	bytes bitstream;
	if (lossy) {
		bytes alpha = {'A', 'L', 'P', 'H'};
		::put_le32(alpha, 1u + (unsigned)(w * h));
		alpha.push_back(0);                          // uncompressed, no filter
		alpha.insert(alpha.end(), (size_t)(w * h), 0xFF);
		if (alpha.size() % 2)
			alpha.push_back(0);                      // the chunk's padding
		bitstream = alpha;
	}
	bitstream.insert(bitstream.end(), still.begin() + (long)at,
	                 still.begin() + (long)(at + 8 + ((le32(&still[at + 4]) + 1) & ~1u)));
	auto put24 = [](bytes &b, unsigned v) {
		for (int i = 0; i < 3; i++)
			b.push_back((unsigned char)(v >> (8 * i)));
	};
	// Animation, and alpha for a lossy frame's alpha chunk.
	bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
	              (unsigned char)(lossy ? 0x12 : 0x02), 0, 0, 0};
	put24(body, 119);
	put24(body, 75);
	body.insert(body.end(), {'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0});
	bytes frame = {0, 0, 0, 0, 0, 0};   // at 0, 0
	put24(frame, (unsigned)w - 1);
	put24(frame, (unsigned)h - 1);
	put24(frame, 100);                   // 100 ms
	frame.push_back(0);
	frame.insert(frame.end(), bitstream.begin(), bitstream.end());
	body.insert(body.end(), {'A', 'N', 'M', 'F'});
	::put_le32(body, (unsigned)frame.size());
	body.insert(body.end(), frame.begin(), frame.end());
	bytes b = {'R', 'I', 'F', 'F'};
	::put_le32(b, (unsigned)body.size());
	b.insert(b.end(), body.begin(), body.end());
	return b;
}
bytes animated_webp() { return animated_webp_of(60, 38, false); }
bytes animated_webp_alpha() { return animated_webp_of(60, 38, true); }
bytes animated_webp_alpha_wide() { return animated_webp_of(61, 38, true); }

// A JPEG 2000 codestream whose components are all subsampled by `dx`
// across and `dy` down: the grid is (60 - 1) * dx + 1 by (38 - 1) * dy + 1,
// each component (and so the picture) 60 x 38.
bytes j2k_subsampled(unsigned char dx, unsigned char dy)
{
	bytes b = picture_as(FIF_J2K);
	if (b.size() < 42 + 9 || b[2] != 0xFF || b[3] != 0x51)
		return {};
	unsigned w = 59u * dx + 1, h = 37u * dy + 1;
	put_be32_at(b, 8, w);
	put_be32_at(b, 12, h);
	put_be32_at(b, 24, w);   // one tile
	put_be32_at(b, 28, h);
	for (int c = 0; c < 3; c++) {
		b[42 + 3 * c + 1] = dx;
		b[42 + 3 * c + 2] = dy;
	}
	return b;
}
bytes subsampled_j2k() { return j2k_subsampled(2, 2); }
bytes subsampled_across_j2k() { return j2k_subsampled(2, 1); }
bytes subsampled_down_j2k() { return j2k_subsampled(1, 3); }

unsigned crc32_of(const unsigned char *p, size_t n)
{
	unsigned crc = 0xFFFFFFFF;
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = crc >> 1 ^ (0xEDB88320 & (0u - (crc & 1)));
	}
	return ~crc;
}

void put_png_chunk(bytes &b, const char *id, const bytes &data)
{
	size_t start = b.size();
	put_be(b, (unsigned)data.size(), 4);
	b.insert(b.end(), id, id + 4);
	b.insert(b.end(), data.begin(), data.end());
	put_be(b, crc32_of(&b[start + 4], data.size() + 4), 4);
}

bytes mng_start()
{
	bytes b = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
	bytes mhdr;
	for (unsigned v : {60u, 38u, 1u, 0u, 1u, 0u, 0u})
		put_be(mhdr, v, 4);
	put_png_chunk(b, "MHDR", mhdr);
	return b;
}

// An MNG of one JNG whose header says w x h, with `before` (chunks, each
// its name and data) between that header and its JPEG of 60 x 38.
bytes mng_jng(unsigned w, unsigned h, const std::vector<std::pair<const char *, bytes>> &before)
{
	bytes b = mng_start();
	bytes jhdr;
	put_be(jhdr, w, 4);
	put_be(jhdr, h, 4);
	jhdr.insert(jhdr.end(), {10, 8, 8, 0, 0, 0, 0, 0});
	put_png_chunk(b, "JHDR", jhdr);
	for (const auto &[name, data] : before)
		put_png_chunk(b, name, data);
	put_png_chunk(b, "JDAT", picture_as(FIF_JPEG));
	put_png_chunk(b, "IEND", {});
	put_png_chunk(b, "MEND", {});
	return b;
}

// The JNG header says 100 x 100 while its JPEG is 60 x 38.
bytes mng_jng_header_lies() { return mng_jng(100, 100, {}); }

// Chunks between the JNG's header and its first data chunk, one of them
// of odd length.
bytes mng_jng_chunks_before_data()
{
	bytes gama;
	put_be(gama, 45455, 4);
	return mng_jng(60, 38, {{"gAMA", gama}, {"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'a', 'b', 'c'}}});
}

// An MNG of one PNG picture: its chunks behind the MNG header.
bytes mng_of_png(int w, int h)
{
	bytes png = picture_as(FIF_PNG, w, h);
	bytes b = mng_start();
	b.insert(b.end(), png.begin() + 8, png.end());
	put_png_chunk(b, "MEND", {});
	return b;
}
bytes mng_png() { return mng_of_png(60, 38); }
bytes mng_png_wide() { return mng_of_png(61, 38); }

// An XBM of w x h whose bits are declared as `type` (char, unsigned char
// or short, 16 bits a word), with spaces around "=" or none.
bytes xbm_declared(int w, int h, const std::string &type, bool spaced)
{
	bool shorts = type == "short";
	std::string text = "#define b_width " + std::to_string(w) + "\n#define b_height " +
	                   std::to_string(h) + "\nstatic " + type + " b_bits[]" +
	                   (spaced ? " = {\n" : "={\n");
	int n = (w + (shorts ? 15 : 7)) / (shorts ? 16 : 8) * h;
	for (int i = 0; i < n; i++)
		text += std::string(shorts ? "0x5a5a" : "0x5a") + (i + 1 < n ? "," : "};\n");
	return bytes(text.begin(), text.end());
}
bytes xbm_unspaced_right() { return xbm_declared(60, 38, "unsigned char", false); }
bytes xbm_unspaced_wide() { return xbm_declared(61, 38, "unsigned char", false); }
bytes xbm_char() { return xbm_declared(60, 38, "char", true); }
bytes xbm_char_wide() { return xbm_declared(61, 38, "char", false); }
bytes xbm_unsigned_char_wide() { return xbm_declared(61, 38, "unsigned char", true); }
bytes xbm_short() { return xbm_declared(60, 38, "short", true); }
bytes xbm_short_wide() { return xbm_declared(61, 38, "short", false); }

// A BMP with the 64-byte OS/2 2.x info header, which Debian's FreeImage
// refuses.
bytes bmp_os2_v2()
{
	bytes b = bmp_with_header(61, 38, false);
	bytes os2(b.begin(), b.begin() + 14 + 40);
	put_le32(os2, 14, 64);
	put_le32(os2, 22, 38);
	os2.resize(14 + 64, 0);
	put_le32(os2, 10, 14 + 64);
	os2.insert(os2.end(), b.begin() + 14 + 40, b.end());
	put_le32(os2, 2, (unsigned)os2.size());
	return os2;
}

// A GIF with a global colour table of 256 greys before its one picture,
// written as plain 9-bit codes with a clear code every 250.
bytes gif_with_table(int w, int h)
{
	bytes b = {'G', 'I', 'F', '8', '9', 'a'};
	put_le16(b, (unsigned)w);
	put_le16(b, (unsigned)h);
	b.insert(b.end(), {0xF7, 0, 0});
	for (int i = 0; i < 256; i++)
		b.insert(b.end(), {(unsigned char)i, (unsigned char)i, (unsigned char)i});
	b.insert(b.end(), {0x2C, 0, 0, 0, 0});
	put_le16(b, (unsigned)w);
	put_le16(b, (unsigned)h);
	b.insert(b.end(), {0, 8});
	bytes codes;
	unsigned bits = 0, nbits = 0;
	auto emit = [&](unsigned code) {
		bits |= code << nbits;
		for (nbits += 9; nbits >= 8; nbits -= 8, bits >>= 8)
			codes.push_back((unsigned char)bits);
	};
	for (int i = 0; i < w * h; i++) {
		if (i % 250 == 0)
			emit(256);
		emit((unsigned)(i * 7) & 0xFF);
	}
	emit(257);
	if (nbits > 0)
		codes.push_back((unsigned char)bits);
	for (size_t at = 0; at < codes.size(); at += 255) {
		size_t n = std::min<size_t>(255, codes.size() - at);
		b.push_back((unsigned char)n);
		b.insert(b.end(), codes.begin() + (long)at, codes.begin() + (long)(at + n));
	}
	b.insert(b.end(), {0, 0x3B});
	return b;
}
bytes gif_table_right() { return gif_with_table(60, 38); }
bytes gif_table_wide() { return gif_with_table(61, 38); }

// A PICT of 60 x 38 pixels at 144 dpi whose picture frame is given in
// 72-dpi units, 30 x 19 (made by ImageMagick, its frame then halved).
bytes pict_half_frame()
{
	temp_dir dir;
	if (run_program("/bin/sh", {"-c", "convert -size 60x38 gradient:red-blue PICT:a.pict"}, dir.path)
	        .status != 0)
		return {};
	bytes b = read_file(dir / "a.pict");
	if (b.size() < 522)
		return {};
	bytes frame;
	for (unsigned v : {0u, 0u, 19u, 30u})
		put_be(frame, v, 2);
	std::copy(frame.begin(), frame.end(), b.begin() + 514);
	return b;
}

// A camera raw whose pixels are twice as wide as high: a 30 x 38 sensor
// becomes a 60 x 38 picture.
bytes dng_wide_pixels() { return dng_file(30, 38, false, 1, true); }
bytes dng_square() { return dng_file(50, 50, false, 1); }

struct edge_case {
	const char *file;
	FREE_IMAGE_FORMAT fif;
	bytes (*make)();
	unsigned header_w, header_h;   // the header's answer; 0 x 0 for none
	logo_outcome expected;
	bool imagemagick = false;      // made by ImageMagick's convert
};

void PrintTo(const edge_case &c, std::ostream *os) { *os << c.file; }

const edge_case edge_cases[] = {
	{"animated.webp", FIF_WEBP, animated_webp, 60, 38, LOGO_BUILT},
	{"animated-alpha.webp", FIF_WEBP, animated_webp_alpha, 60, 38, LOGO_BUILT},
	{"animated-alpha-wide.webp", FIF_WEBP, animated_webp_alpha_wide, 61, 38, LOGO_WRONG_SIZE},
	{"subsampled.j2k", FIF_J2K, subsampled_j2k, 60, 38, LOGO_BUILT},
	{"subsampled-across.j2k", FIF_J2K, subsampled_across_j2k, 60, 38, LOGO_BUILT},
	{"subsampled-down.j2k", FIF_J2K, subsampled_down_j2k, 60, 38, LOGO_BUILT},
	{"jng-chunks-before-data.mng", FIF_MNG, mng_jng_chunks_before_data, 60, 38, LOGO_BUILT},
	{"wide-pixels.dng", FIF_RAW, dng_wide_pixels, 0, 0, LOGO_BUILT},
	{"square.dng", FIF_RAW, dng_square, 50, 50, LOGO_WRONG_SIZE},
	{"jng-header-lies.mng", FIF_MNG, mng_jng_header_lies, 60, 38, LOGO_BUILT},
	{"png.mng", FIF_MNG, mng_png, 60, 38, LOGO_BUILT},
	{"png-wide.mng", FIF_MNG, mng_png_wide, 61, 38, LOGO_WRONG_SIZE},
	{"junk-before-marker.jpg", FIF_JPEG, jpeg_with_junk, 60, 38, LOGO_BUILT},
	{"unspaced.xbm", FIF_XBM, xbm_unspaced_right, 60, 38, LOGO_BUILT},
	{"unspaced-wide.xbm", FIF_XBM, xbm_unspaced_wide, 61, 38, LOGO_WRONG_SIZE},
	{"char.xbm", FIF_XBM, xbm_char, 60, 38, LOGO_BUILT},
	{"char-wide.xbm", FIF_XBM, xbm_char_wide, 61, 38, LOGO_WRONG_SIZE},
	{"unsigned-char-wide.xbm", FIF_XBM, xbm_unsigned_char_wide, 61, 38, LOGO_WRONG_SIZE},
	{"short.xbm", FIF_XBM, xbm_short, 60, 38, LOGO_BUILT},
	{"short-wide.xbm", FIF_XBM, xbm_short_wide, 61, 38, LOGO_WRONG_SIZE},
	{"12-bit.jpg", FIF_JPEG, jpeg_12bit, 0, 0, LOGO_NOT_LOADABLE},
	{"12-bit-wide.jpg", FIF_JPEG, jpeg_12bit_wide, 0, 0, LOGO_NOT_LOADABLE},
	{"lossless-wide.jpg", FIF_JPEG, jpeg_lossless, 0, 0, LOGO_NOT_LOADABLE},
	{"hierarchical-wide.jpg", FIF_JPEG, jpeg_hierarchical, 0, 0, LOGO_NOT_LOADABLE},
	{"sof6-wide.jpg", FIF_JPEG, jpeg_sof6, 0, 0, LOGO_NOT_LOADABLE},
	{"sof7-wide.jpg", FIF_JPEG, jpeg_sof7, 0, 0, LOGO_NOT_LOADABLE},
	{"sof11-wide.jpg", FIF_JPEG, jpeg_sof11, 0, 0, LOGO_NOT_LOADABLE},
	{"sof13-wide.jpg", FIF_JPEG, jpeg_sof13, 0, 0, LOGO_NOT_LOADABLE},
	{"sof14-wide.jpg", FIF_JPEG, jpeg_sof14, 0, 0, LOGO_NOT_LOADABLE},
	{"sof15-wide.jpg", FIF_JPEG, jpeg_sof15, 0, 0, LOGO_NOT_LOADABLE},
	{"os2-v2-wide.bmp", FIF_BMP, bmp_os2_v2, 0, 0, LOGO_NOT_LOADABLE},
	{"table.gif", FIF_GIF, gif_table_right, 60, 38, LOGO_BUILT},
	{"table-wide.gif", FIF_GIF, gif_table_wide, 61, 38, LOGO_WRONG_SIZE},
	{"half-frame.pict", FIF_PICT, pict_half_frame, 60, 38, LOGO_BUILT, true},
};

class EdgeHeader : public FreeImageTest, public testing::WithParamInterface<edge_case> {};

TEST_P(EdgeHeader, AgreesWithFreeImagesOwnDecode)
{
	const edge_case &c = GetParam();
	if (c.imagemagick && !have_command("convert"))
		SKIP_FOR_WANT_OF("ImageMagick's convert");
	bytes file = c.make();
	ASSERT_FALSE(file.empty()) << "the case could not be made";
	temp_dir dir;
	std::string path = dir / c.file;
	write_file(path, file);

	open_image header(path);
	ASSERT_TRUE(header.ok);
	ASSERT_EQ(FreeImage_GetFileTypeFromHandle(&header.src.io, header.src.handle(), 0), c.fif);
	image_source_rewind(&header.src);
	unsigned hw = 0, hh = 0;
	int sure = read_image_size(c.fif, &header.src, &hw, &hh);
	EXPECT_EQ(sure, c.header_w != 0) << hw << " x " << hh;
	if (sure) {
		EXPECT_EQ(hw, c.header_w);
		EXPECT_EQ(hh, c.header_h);
	}

	bitmap dib(FreeImage_Load(c.fif, path.c_str(), 0), FreeImage_Unload);
	logo_outcome decoded = !dib ? LOGO_NOT_LOADABLE
	                       : FreeImage_GetWidth(dib.get()) == 60 && FreeImage_GetHeight(dib.get()) == 38
	                           ? LOGO_BUILT
	                           : LOGO_WRONG_SIZE;
	EXPECT_EQ(decoded, c.expected);
	if (sure && dib) {
		EXPECT_EQ(hw, FreeImage_GetWidth(dib.get()));
		EXPECT_EQ(hh, FreeImage_GetHeight(dib.get()));
	}

	int fd = open(path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	unsigned char block[LOGO_PIXEL_BYTES];
	EXPECT_EQ(build_logo_pixels(fd, (long)file.size(), block), c.expected);
	close(fd);
}

INSTANTIATE_TEST_SUITE_P(Files, EdgeHeader, testing::ValuesIn(edge_cases),
                         [](const auto &info) { return test_name_of(info.param.file); });

// The helper's allocator, switched on in a child process: through every
// entry point, a block dirtied and freed just before comes back zeroed,
// and so does the part a realloc() adds. The test checks that the block
// handed out is one it dirtied, so that it does not rest on fresh pages
// from the system.
TEST(ZeroingMalloc, EveryEntryPointHandsOutZeros)
{
	if (SANITIZER_BUILD)
		GTEST_SKIP() << "sanitizer builds keep the sanitizer's allocator";
	constexpr size_t SIZE = 3000;
	using allocate = void *(*)(size_t);
	static const std::pair<const char *, allocate> entries[] = {
		{"malloc", [](size_t n) { return malloc(n); }},
		{"calloc", [](size_t n) { return calloc(1, n); }},
		{"memalign", [](size_t n) { return memalign(64, n); }},
		{"aligned_alloc", [](size_t n) { return aligned_alloc(64, n); }},
		{"posix_memalign", [](size_t n) { void *p = nullptr; return posix_memalign(&p, 64, n) ? nullptr : p; }},
		{"valloc", [](size_t n) { return valloc(n); }},
		{"pvalloc", [](size_t n) { return pvalloc(n); }},
		{"realloc growth", [](size_t n) {
			void *small = malloc(16);
			return small ? realloc(small, n) : nullptr;
		}},
		{"realloc of nothing", [](size_t n) {
			void *volatile nothing = nullptr;   // not made a malloc() by the compiler
			return realloc(nothing, n);
		}},
	};
	int results[2];
	ASSERT_EQ(pipe(results), 0);
	pid_t pid = fork();
	if (pid == 0) {
		zeroing_malloc_start();
		for (const auto &[name, fn] : entries) {
			// Blocks of this size from this entry point, dirtied and freed:
			// the next one it hands out is one of them (the heap reuses
			// the block freed last).
			void *dirty[8];
			for (void *&d : dirty) {
				d = fn(SIZE);
				if (d)
					memset(d, 0xAA, malloc_usable_size(d));
			}
			for (void *d : dirty)
				free(d);
			unsigned char *p = static_cast<unsigned char *>(fn(SIZE));
			bool reused = std::find(std::begin(dirty), std::end(dirty), p) != std::end(dirty);
			// pvalloc()'s caller may use the whole of its pages.
			size_t usable = p && strcmp(name, "pvalloc") == 0 ? malloc_usable_size(p) : SIZE;
			bool zero = p != nullptr;
			for (size_t i = 0; zero && i < usable; i++)
				zero = p[i] == 0;
			free(p);
			char verdict = !reused ? 'r' : zero ? '1' : '0';
			if (write(results[1], &verdict, 1) != 1)
				_exit(2);
		}
		_exit(0);
	}
	close(results[1]);
	char verdicts[16] = {};
	ssize_t got = 0, n;
	while ((n = read(results[0], verdicts + got, sizeof verdicts - (size_t)got)) > 0)
		got += n;
	close(results[0]);
	int status;
	waitpid(pid, &status, 0);
	ASSERT_EQ(got, (ssize_t)std::size(entries));
	for (size_t i = 0; i < std::size(entries); i++) {
		EXPECT_NE(verdicts[i], 'r') << entries[i].first << " handed out no block the test dirtied";
		EXPECT_NE(verdicts[i], '0') << entries[i].first << " handed out dirty memory";
	}
}

// What the program opens for the helper: image files and pipes, never
// views of processes or the kernel, devices or directories, whatever name
// or link leads there.
TEST(ImageFile, OnlyFilesAndPipesAreHandedOver)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
	ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
	struct {
		const char *name;
		const char *target;   // a link to this, or the file itself
		int opened;
		long size;
	} cases[] = {
		{"a.ppm", nullptr, 1, (long)ppm_file(60, 38, gradient).size()},
		{"pipe", nullptr, 1, -1},
		{"folder", nullptr, 0, 0},
		{"mem.png", "/proc/self/mem", 0, 0},
		{"environ.png", "/proc/self/environ", 0, 0},
		{"status.png", "/proc/self/status", 0, 0},
		{"zero.png", "/dev/zero", 0, 0},
		{"null.png", "/dev/null", 0, 0},
		{"sys.png", "/sys/kernel/mm/transparent_hugepage/enabled", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.target) {
			if (!file_exists(c.target))
				continue;
			ASSERT_EQ(symlink(c.target, (dir / c.name).c_str()), 0);
		}
		int fd = -1;
		long size = 0;
		int opened = ::open_image((dir / c.name).c_str(), &fd, &size);
		EXPECT_EQ(opened, c.opened);
		if (opened) {
			EXPECT_EQ(size, c.size);
			close(fd);
		} else {
			EXPECT_EQ(fd, -1);
		}
	}
}

// Who pays when a helper fails, as a table of what happened.
TEST(Blame, FollowsWhatHappenedAlone)
{
	// failure: event, busy, fresh, lifetime limit, spent allowance, killed from outside
	struct {
		const char *what;
		helper_failure failure;
		blame_verdict verdict;
	} cases[] = {
		{"ran over its allowance", {HELPER_OVERRAN, true, false, false, true, false}, BLAME_GIVE_UP},
		{"ran over in a fresh helper", {HELPER_OVERRAN, true, true, false, true, false}, BLAME_GIVE_UP},
		{"crashed a fresh helper", {HELPER_DIED, true, true, false, false, false}, BLAME_GIVE_UP},
		{"crashed a helper that had decoded others", {HELPER_DIED, true, false, false, false, false}, BLAME_STRIKE},
		{"helper died between files", {HELPER_DIED, false, false, false, false, false}, BLAME_STRIKE},
		{"fresh helper died between files", {HELPER_DIED, false, true, false, false, false}, BLAME_STRIKE},
		// The charge runs per answer, whatever the counters claim.
		{"charge ran over, counters claiming no file", {HELPER_OVERRAN, false, false, false, false, false}, BLAME_GIVE_UP},
		{"charge ran over in a fresh helper sitting on its files", {HELPER_OVERRAN, false, true, false, false, false}, BLAME_GIVE_UP},
		{"ran while holding nothing unanswered", {HELPER_RAN_IDLE, false, false, false, false, false}, BLAME_NONE},
		{"ran holding nothing, claiming a file", {HELPER_RAN_IDLE, true, false, false, false, false}, BLAME_NONE},
		{"fresh helper that never read its files", {HELPER_RAN_IDLE, false, true, false, false, false}, BLAME_STRIKE},
		{"ran holding nothing at its lifetime limit", {HELPER_RAN_IDLE, false, false, true, false, false}, BLAME_NONE},
		// Its finished answers are taken first; the rest is the next file's.
		{"broke right after answering files", {HELPER_BROKE, false, false, false, false, false}, BLAME_STRIKE},
		{"broken counters on a file", {HELPER_BROKE, true, false, false, false, false}, BLAME_STRIKE},
		{"broken counters in a fresh helper", {HELPER_BROKE, true, true, false, false, false}, BLAME_GIVE_UP},
		{"lifetime limit, file barely started", {HELPER_DIED, true, false, true, false, false}, BLAME_NONE},
		{"lifetime limit in a fresh helper", {HELPER_DIED, true, true, true, false, false}, BLAME_NONE},
		{"lifetime limit between files", {HELPER_DIED, false, false, true, false, false}, BLAME_NONE},
		{"lifetime limit, file spent all it could", {HELPER_DIED, true, false, true, true, false}, BLAME_GIVE_UP},
		{"lifetime limit, fresh, file spent all", {HELPER_DIED, true, true, true, true, false}, BLAME_GIVE_UP},
		// A kill from outside (a user's, the OOM killer's) is no file's doing.
		{"killed from outside on a file, fresh", {HELPER_DIED, true, true, false, false, true}, BLAME_STRIKE},
		{"killed from outside on a file", {HELPER_DIED, true, false, false, false, true}, BLAME_STRIKE},
		{"killed from outside between files, fresh", {HELPER_DIED, false, true, false, false, true}, BLAME_STRIKE},
		{"killed from outside once its file spent all", {HELPER_DIED, true, true, false, true, true}, BLAME_GIVE_UP},
	};
	for (const auto &c : cases)
		EXPECT_EQ(blame_helper_failure(c.failure), c.verdict) << c.what;

	for (int n = 1; n <= FREE_FAILED_SENDS; n++)
		EXPECT_EQ(blame_failed_send(n), BLAME_NONE) << n;
	EXPECT_EQ(blame_failed_send(FREE_FAILED_SENDS + 1), BLAME_STRIKE);
	EXPECT_EQ(blame_failed_send(FREE_FAILED_SENDS + 5), BLAME_STRIKE);
}

// The charge over a helper's clocks and counters, look by look, on
// synthetic clocks (milliseconds from when its files were handed over):
// where the next file's charge starts, that the wall allowance is each
// file's, and that a second slow answer leaves the retirement mark where
// the first put it.
TEST(Charge, FollowsTheAnswersLookByLook)
{
	struct look {
		uint32_t finished;       // the helper's counter
		long cpu_ms, wall_ms;    // its CPU clock, the monotonic clock
		int over;                // what update_charge() says
		long charge_cpu_ms;      // where the charge of the oldest unanswered file stands
		long charge_wall_ms;
		uint32_t slow_mark;
	};
	struct {
		const char *what;
		uint32_t sent;
		std::vector<look> looks;
	} cases[] = {
		// Answered between two looks: the next file's CPU charge runs
		// from the earlier look (it may have started just after it), its
		// wall charge from this one.
		{"answer between two looks", 3, {
			{0, 40, 40, 0, 0, 0, 0},
			{1, 90, 90, 0, 40, 90, 0},
			{1, 2040, 1500, 0, 40, 90, 0},
			{1, 2041, 1600, HELPER_OVERRAN, 40, 90, 0},
		}},
		// Each file of a request has a whole wall allowance of its own.
		{"two files each taking most of the wall allowance", 2, {
			{0, 10, 9000, 0, 0, 0, 0},
			{1, 20, 9500, 0, 10, 9500, 0},
			{1, 30, 18000, 0, 10, 9500, 0},
			{2, 40, 18500, 0, 30, 18500, 0},
		}},
		{"a file past its wall allowance", 2, {
			{0, 10, 9000, 0, 0, 0, 0},
			{0, 20, 10001, HELPER_OVERRAN, 0, 0, 0},
		}},
		// The first slow answer marks where the helper retires; a later
		// one does not move it.
		{"two slow answers in a row", 3, {
			{1, 300, 400, 0, 0, 400, 1},
			{2, 600, 800, 0, 300, 800, 1},
		}},
		// All answered: the charge rests, and running on is idle time.
		{"all answered, then running", 1, {
			{1, 30, 40, 0, 0, 40, 0},
			{1, 30 + HELPER_IDLE_CPU_MS, 50, 0, 0, 40, 0},
			{1, 31 + HELPER_IDLE_CPU_MS, 60, HELPER_RAN_IDLE, 0, 40, 0},
		}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		helper_process w;
		w.sent = c.sent;
		w.last_request_files = c.sent;
		w.continued = helper_continues();
		for (size_t i = 0; i < c.looks.size(); i++) {
			const look &l = c.looks[i];
			SCOPED_TRACE("look " + std::to_string(i));
			EXPECT_EQ(update_charge(&w, l.finished, l.cpu_ms * MS, l.wall_ms * MS, 0), l.over);
			EXPECT_EQ(w.charge_cpu_ns, l.charge_cpu_ms * MS);
			EXPECT_EQ(w.charge_wall_ns, l.charge_wall_ms * MS);
			EXPECT_EQ((uint32_t)w.slow_mark, l.slow_mark);
		}
	}
}

// Files handed to a helper that has held nothing for long start their
// charge then, not when it last answered.
TEST(Charge, StartsAgainWhenAnIdleHelperIsHandedFiles)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	helper_process w;
	w.sock = sv[0];
	w.cpu_clock = CLOCK_MONOTONIC;   // a clock that runs: the charge is taken from it
	w.sent = w.answered = w.taken = 5;
	w.continued = helper_continues();
	int64_t long_ago = clock_ns(CLOCK_MONOTONIC) - 60000 * MS;
	w.charge_cpu_ns = w.seen_cpu_ns = w.charge_wall_ns = long_ago;
	int fd = open("/dev/null", O_RDONLY);
	long size = 0;
	ASSERT_EQ(helper_send(&w, &fd, &size, 1), 1);
	close(fd);
	int64_t now = clock_ns(CLOCK_MONOTONIC);
	EXPECT_GT(w.charge_wall_ns, long_ago + 50000 * MS);
	EXPECT_GT(w.charge_cpu_ns, long_ago + 50000 * MS);
	EXPECT_EQ(update_charge(&w, 5, now, now, 0), 0);
	close(sv[0]);
	close(sv[1]);
}

// The queue of files on their way to the helper, driven directly: options
// skipped, files opened in command-line order (a missing one kept in its
// place, unopened), the newest half given back and opened again later.
TEST(FileQueue, KeepsCommandLineOrderThroughShrinkingAndRefilling)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	// Arguments that begin with "/" are options: the paths are relative.
	std::string here = std::filesystem::relative(dir.path).string();
	std::vector<std::string> args = {"crestpack", "-v"};
	for (int i = 0; i < 10; i++)
		args.push_back(here + (i == 3 ? "/missing.ppm" : "/a.ppm"));
	args.push_back("-x");
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	static file_queue q;   // large: not on the stack
	queue_start(&q, (int)argv.size(), argv.data());
	ASSERT_GE(q.capacity, 10);
	queue_fill(&q);
	ASSERT_EQ(q.count, 10);
	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(queue_at(&q, i).arg_index, i + 2);
		EXPECT_EQ(queue_at(&q, i).fd >= 0, i != 3) << i;
	}
	q.capacity = 8;
	queue_shrink(&q);
	EXPECT_EQ(q.capacity, 4);
	EXPECT_EQ(q.count, 4);
	EXPECT_EQ(q.next_arg, 6);
	queue_pop(&q);
	queue_pop(&q);
	queue_fill(&q);
	EXPECT_EQ(q.count, 4);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(queue_at(&q, i).arg_index, i + 4);
	while (q.count > 0)
		queue_pop(&q);
	q.capacity = QUEUE_FILES;
	queue_fill(&q);
	EXPECT_EQ(q.count, 4);   // the rest: the trailing option is no file
	EXPECT_EQ(queue_at(&q, 3).arg_index, 11);
	while (q.count > 0)
		queue_pop(&q);
}

} // namespace
