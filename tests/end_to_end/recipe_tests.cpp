// The README's recipes, run exactly as the README gives them: pictures of
// other sizes, with and without transparency, fitted to 60 x 38 by
// crestpack-fit and built by the real binary; names that clash; an
// archive turned into a contact sheet with ImageMagick.
#include "support/picture_files.h"
#include "support/test_support.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

[[maybe_unused]] testing::Environment *const needs_proc =
	testing::AddGlobalTestEnvironment(program_needs_proc());

const std::string crestpack_dir = CRESTPACK_DIR;

// The shell lines of the ```sh block that follows "<!-- recipe: NAME".
std::string readme_recipe(const std::string &name)
{
	std::ifstream in(README_PATH);
	std::string line, script;
	bool marked = false, inside = false;
	while (std::getline(in, line)) {
		if (inside) {
			if (line.rfind("```", 0) == 0)
				return script;
			script += line + "\n";
		} else if (line.rfind("<!-- recipe: " + name + " ", 0) == 0) {
			marked = true;
		} else if (marked && line == "```sh") {
			inside = true;
		}
	}
	return "";
}

// The environment of a recipe run in `dir`: the built crestpack first on
// the PATH, and the temporary files of ImageMagick (its SVG reader leaves
// a link behind) in a folder of `dir`'s, which goes with it.
std::vector<std::string> recipe_environment(const std::string &dir)
{
	std::filesystem::create_directories(dir + "/tmp");
	return {"PATH=" + crestpack_dir + ":/usr/bin:/bin", "TMPDIR=" + dir + "/tmp"};
}

// Runs `script` with sh -e in `dir`, as recipe_environment() says.
run_result run_recipe(const std::string &script, const std::string &dir)
{
	write_file(dir + "/recipe.sh", script);
	return run_program("/bin/sh", {"-e", "recipe.sh"}, dir, 0, recipe_environment(dir));
}

// Pixel word (x, y) of record `index`, y from the top.
unsigned logo_word(const bytes &archive, int index, int x, int y)
{
	size_t at = (size_t)index * 4703 + 23 + (size_t)y * 120 + (size_t)x * 2;
	return (unsigned)archive.at(at) << 8 | archive.at(at + 1);
}

bool opaque(unsigned word) { return word & 0x8000; }

std::string record_name(const bytes &archive, int index)
{
	const char *p = reinterpret_cast<const char *>(archive.data()) + (size_t)index * 4703;
	return std::string(p, strnlen(p, 23));
}

// The recipes need ImageMagick's convert and montage, and montage the font
// it names.
bool have_imagemagick()
{
	return have_command("convert") && have_command("montage") &&
	       file_exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
}

const rgba red = {255, 0, 0, 255};
const rgba yellow = {255, 255, 0, 255};

TEST(Recipe, PreparedLogosOfOtherSizesBuildWithTransparentPadding)
{
	std::string script = readme_recipe("prepare-logos");
	ASSERT_NE(script, "") << "no prepare-logos recipe in the README";
	temp_dir dir;
	ASSERT_EQ(mkdir((dir / "logos").c_str(), 0777), 0);
	// 100 x 60 opaque red, wider than a logo: 60 x 36 with a transparent
	// row above and below.
	write_file(dir / "logos/a-wide.ppm", ppm_file(100, 60, [](int, int) { return red; }));
	// 30 x 80 opaque yellow, taller: about 14 x 38, centred, transparent
	// columns on both sides.
	write_file(dir / "logos/b-tall.ppm", ppm_file(30, 80, [](int, int) { return yellow; }));
	// 120 x 76 with transparency, exactly twice the logo: the left half
	// at alpha 100 falls below the 50% threshold, the right half at 200
	// is above it; a fully transparent frame two pixels wide.
	write_file(dir / "logos/c-soft.tga", tga32_file(120, 76, [](int x, int y) {
		           if (x < 2 || y < 2 || x >= 118 || y >= 74)
			           return rgba{0, 0, 255, 0};
		           return rgba{0, 0, 255, (unsigned char)(x < 60 ? 100 : 200)};
	           }, false));

	run_result r = run_recipe(script, dir.path);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "3 fitted, 0 failed\n"
	                 "Created logo.dat\n"
	                 "Processing fitted/a-wide.png\n"
	                 "Processing fitted/b-tall.png\n"
	                 "Processing fitted/c-soft.png\n"
	                 "Processed 3 files\n");
	bytes archive = read_file(dir / "logo.dat");
	ASSERT_EQ(archive.size(), 3u * 4703);
	EXPECT_EQ(record_name(archive, 0), "a-wide");
	EXPECT_EQ(record_name(archive, 1), "b-tall");
	EXPECT_EQ(record_name(archive, 2), "c-soft");

	for (int x = 0; x < 60; x++) {
		SCOPED_TRACE("wide, column " + std::to_string(x));
		EXPECT_FALSE(opaque(logo_word(archive, 0, x, 0)));
		EXPECT_FALSE(opaque(logo_word(archive, 0, x, 37)));
		for (int y = 1; y < 37; y++)
			EXPECT_EQ(logo_word(archive, 0, x, y), 0x8000u | 0x7C00u);
	}
	for (int y = 0; y < 38; y++) {
		SCOPED_TRACE("tall, row " + std::to_string(y));
		for (int x = 0; x < 21; x++) {
			EXPECT_FALSE(opaque(logo_word(archive, 1, x, y)));
			EXPECT_FALSE(opaque(logo_word(archive, 1, 59 - x, y)));
		}
		for (int x = 24; x < 36; x++)
			EXPECT_EQ(logo_word(archive, 1, x, y), 0x8000u | 0x7FE0u);
	}
	for (int y = 0; y < 38; y++) {
		SCOPED_TRACE("soft, row " + std::to_string(y));
		EXPECT_FALSE(opaque(logo_word(archive, 2, 0, y)));
		EXPECT_FALSE(opaque(logo_word(archive, 2, 59, y)));
		for (int x = 1; x < 59; x++) {
			bool frame = y == 0 || y == 37;
			EXPECT_EQ(opaque(logo_word(archive, 2, x, y)), !frame && x >= 30) << "x " << x;
		}
	}
}

// Opaque pixels of record `index` in the rectangle [x0, x1) x [y0, y1).
int opaque_in(const bytes &archive, int index, int x0, int y0, int x1, int y1)
{
	int n = 0;
	for (int y = y0; y < y1; y++)
		for (int x = x0; x < x1; x++)
			n += opaque(logo_word(archive, index, x, y));
	return n;
}

// An SVG on a transparent canvas of the logo's proportions, a blue disc
// in its middle; a palette GIF, wider than a logo; and at both documented
// thresholds, a picture 512 wide with a 4-pixel stroke and a soft shadow.
// The SVG keeps its transparency, the GIF its colours, the stroke and the
// shadow go at 50% and stay at 25%.
TEST(Recipe, PreparedSvgPaletteAndLargePicturesKeepWhatTheThresholdSays)
{
	std::string script = readme_recipe("prepare-logos");
	ASSERT_NE(script, "") << "no prepare-logos recipe in the README";
	const rgba green = {0, 255, 0, 255};
	for (const char *threshold : {"50%", "25%"}) {
		SCOPED_TRACE(threshold);
		temp_dir dir;
		ASSERT_EQ(mkdir((dir / "logos").c_str(), 0777), 0);
		write_file(dir / "logos/disc.svg",
		           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"76\">"
		           "<circle cx=\"60\" cy=\"38\" r=\"30\" fill=\"#0000ff\"/></svg>\n");
		// Left half red, right half green: 60 x 36 between transparent rows.
		ASSERT_TRUE(save_picture(dir / "logos/halves.gif", FIF_GIF, 8, 100, 60, [&](int x, int) {
			return x < 50 ? red : green;
		}));
		// 512 x 324, about 8.5 times the logo: a black stroke 4 pixels
		// wide at x 256, a shadow of alpha 0.3 at x 50 to 150, and an
		// opaque red square at x 350 to 450.
		ASSERT_TRUE(save_picture(dir / "logos/large.png", FIF_PNG, 32, 512, 324, [&](int x, int y) {
			if (x >= 256 && x < 260)
				return rgba{0, 0, 0, 255};
			if (y >= 100 && y < 200 && x >= 50 && x < 150)
				return rgba{0, 0, 0, 77};
			if (y >= 100 && y < 200 && x >= 350 && x < 450)
				return red;
			return rgba{255, 255, 255, 0};
		}));
		write_file(dir / "recipe.sh", script);
		std::vector<std::string> env = recipe_environment(dir.path);
		env.push_back(std::string("threshold=") + threshold);
		run_result r = run_program("/bin/sh", {"-e", "recipe.sh"}, dir.path, 0, env);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "3 fitted, 0 failed\n"
		                 "Created logo.dat\n"
		                 "Processing fitted/disc.png\n"
		                 "Processing fitted/halves.png\n"
		                 "Processing fitted/large.png\n"
		                 "Processed 3 files\n");
		bytes archive = read_file(dir / "logo.dat");
		ASSERT_EQ(archive.size(), 3u * 4703);

		for (int x : {0, 59})
			for (int y : {0, 37})
				EXPECT_FALSE(opaque(logo_word(archive, 0, x, y))) << "disc corner " << x << ", " << y;
		EXPECT_EQ(logo_word(archive, 0, 30, 19), 0x8000u | 0x001Fu) << "the disc";

		for (int x = 0; x < 60; x++) {
			EXPECT_FALSE(opaque(logo_word(archive, 1, x, 0))) << "gif, padding at column " << x;
			EXPECT_FALSE(opaque(logo_word(archive, 1, x, 37))) << "gif, padding at column " << x;
		}
		EXPECT_EQ(logo_word(archive, 1, 10, 19), 0x8000u | 0x7C00u) << "gif, red half";
		EXPECT_EQ(logo_word(archive, 1, 50, 19), 0x8000u | 0x03E0u) << "gif, green half";

		bool low = std::string(threshold) == "25%";
		EXPECT_EQ(opaque_in(archive, 2, 28, 0, 33, 38), low ? 38 : 0) << "the stroke";
		EXPECT_EQ(opaque_in(archive, 2, 9, 14, 15, 21) == 6 * 7, low) << "the shadow";
		EXPECT_EQ(opaque_in(archive, 2, 0, 0, 26, 38) == 0, !low) << "the shadow";
		EXPECT_EQ(logo_word(archive, 2, 47, 17), 0x8000u | 0x7C00u) << "the red square";
	}
}

// Two files whose names are the same in their first 23 bytes, and two that
// differ only in their extension, among names that do not clash (one a byte
// shorter than the field): the recipe lists exactly the four, a group at a
// time.
TEST(Recipe, ClashingNamesAreListedBeforeABuild)
{
	std::string script = readme_recipe("clashing-names");
	ASSERT_NE(script, "") << "no clashing-names recipe in the README";
	temp_dir dir;
	ASSERT_EQ(mkdir((dir / "logos").c_str(), 0777), 0);
	for (const char *name : {"abcdefghijklmnopqrstuvwxyz-1.png", "abcdefghijklmnopqrstuvwxyz-2.png",
	                         "abcdefghijklmnopqrstuv.png", "same.png", "same.gif", "short.png",
	                         "zz.png"})
		write_file(dir / (std::string("logos/") + name), "");
	run_result r = run_recipe(script, dir.path);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "logos/abcdefghijklmnopqrstuvwxyz-1.png\n"
	                 "logos/abcdefghijklmnopqrstuvwxyz-2.png\n"
	                 "logos/same.gif\n"
	                 "logos/same.png\n");
	EXPECT_EQ(r.err, "");
}

// Whether the sheet's pixel at (x, y) is the background grey.
bool background(FIBITMAP *sheet, unsigned x, unsigned y)
{
	RGBQUAD c;
	FreeImage_GetPixelColor(sheet, x, FreeImage_GetHeight(sheet) - 1 - y, &c);
	return c.rgbRed == 0xC0 && c.rgbGreen == 0xC0 && c.rgbBlue == 0xC0;
}

using bitmap = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;

bitmap load_sheet(const std::string &path)
{
	return bitmap(FreeImage_ConvertTo24Bits(bitmap(FreeImage_Load(FIF_PNG, path.c_str(), 0),
	                                               FreeImage_Unload).get()),
	              FreeImage_Unload);
}

// Every logo of the archive on the sheet, six to a row, each name within
// its own cell, the longest (23 wide letters) included; run again on a
// smaller archive, only that archive's logos, and no folder left behind.
TEST(Recipe, ContactSheetShowsEveryLogoOfAnArchiveWithItsName)
{
	if (!have_imagemagick())
		SKIP_FOR_WANT_OF("ImageMagick (convert and montage) and the DejaVu fonts");
	std::string script = readme_recipe("contact-sheet");
	ASSERT_NE(script, "") << "no contact-sheet recipe in the README";
	temp_dir dir;
	std::vector<std::string> names = {"WWWWWWWWWWWWWWWWWWWWWWW", "MMMMMMMMMMMMMMMMMMMMMMM",
	                                  "c", "d", "e", "f", "g"};
	std::vector<bytes> records;
	for (const std::string &n : names)
		records.push_back(make_record(n, expected_pixel_block(gradient)));
	write_file(dir / "logo.dat", archive_of(records));
	std::string tmp = dir / "tmp";
	ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
	std::vector<std::string> env = {"PATH=" + crestpack_dir + ":/usr/bin:/bin", "TMPDIR=" + tmp};

	write_file(dir / "recipe.sh", script);
	run_result r = run_program("/bin/sh", {"-e", "recipe.sh"}, dir.path, 0, env);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "Processed 1 files\n");
	bitmap sheet = load_sheet(dir / "sheet.png");
	ASSERT_TRUE(sheet);
	unsigned width = FreeImage_GetWidth(sheet.get()), height = FreeImage_GetHeight(sheet.get());
	ASSERT_EQ(width % 6, 0u);
	unsigned cell = width / 6, row = height / 2;
	ASSERT_EQ(height % 2, 0u);
	EXPECT_GE(cell, 120u);
	// No ink where two cells meet, or at the sheet's edges: a name wider
	// than its cell would spill there.
	std::string spilled;
	for (unsigned y = 0; y < height; y++)
		for (unsigned x : {0u, 1u, 2u, cell - 2, cell - 1, cell, cell + 1, 2 * cell - 1, width - 1})
			if (!background(sheet.get(), x, y))
				spilled += " (" + std::to_string(x) + ", " + std::to_string(y) + ")";
	EXPECT_EQ(spilled, "") << "ink between cells: a name wider than its cell";
	// A name under each logo of the first row.
	for (unsigned i = 0; i < 6; i++) {
		bool ink = false;
		for (unsigned y = 80; y < row; y++)
			for (unsigned x = i * cell; x < (i + 1) * cell; x++)
				ink = ink || !background(sheet.get(), x, y);
		EXPECT_TRUE(ink) << "no name under logo " << i;
	}

	write_file(dir / "logo.dat", archive_of({records[2], records[3]}));
	r = run_program("/bin/sh", {"-e", "recipe.sh"}, dir.path, 0, env);
	ASSERT_EQ(r.status, 0) << r.err;
	sheet = load_sheet(dir / "sheet.png");
	ASSERT_TRUE(sheet);
	EXPECT_EQ(FreeImage_GetHeight(sheet.get()), row) << "pictures of the earlier archive on the sheet";
	EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the recipe left its folder behind";
}

} // namespace
