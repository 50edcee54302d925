// crestpack-fit, the real binary in temporary folders: its options, the
// pictures it writes (exact pixels where the picture says what they must
// be, librsvg's own rendering within a stated tolerance for drawings),
// hostile drawings and pictures, the names it reports, and the same bytes
// on one helper and on many.
#include "shared/sanitizer_build.h"
#include "support/picture_files.h"
#include "support/test_support.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>

namespace {

[[maybe_unused]] testing::Environment *const needs_proc =
	testing::AddGlobalTestEnvironment(program_needs_proc());

const std::string fit = CRESTPACK_FIT_BIN;
const std::string fixtures = FIXTURES_DIR;

constexpr int W = 60, H = 38;

// A fitted PNG's pixels, top row first, and its colour type; empty when
// it cannot be read.
struct fitted {
	std::vector<rgba> pixels;
	int colour_type = -1;
	rgba at(int x, int y) const { return pixels.at((size_t)y * W + x); }
};

fitted read_fitted(const std::string &path)
{
	fitted f;
	bytes png = read_file(path);
	if (png.size() < 26)
		return f;
	f.colour_type = png[25];
	std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)> dib(
		FreeImage_Load(FIF_PNG, path.c_str(), PNG_DEFAULT), FreeImage_Unload);
	if (!dib || FreeImage_GetWidth(dib.get()) != W || FreeImage_GetHeight(dib.get()) != H ||
	    FreeImage_GetBPP(dib.get()) != 32)
		return f;
	for (int y = 0; y < H; y++) {
		const BYTE *p = FreeImage_GetScanLine(dib.get(), H - 1 - y);
		for (int x = 0; x < W; x++, p += 4)
			f.pixels.push_back({p[FI_RGBA_RED], p[FI_RGBA_GREEN], p[FI_RGBA_BLUE], p[FI_RGBA_ALPHA]});
	}
	return f;
}

const rgba clear = {0, 0, 0, 0};
const rgba red = {255, 0, 0, 255};
const rgba blue = {0, 0, 255, 255};
const rgba white = {255, 255, 255, 255};

// Whether every pixel of `f` in [x0, x1) x [y0, y1) is `c`.
bool all_are(const fitted &f, int x0, int y0, int x1, int y1, rgba c)
{
	for (int y = y0; y < y1; y++)
		for (int x = x0; x < x1; x++)
			if (!(f.at(x, y) == c))
				return false;
	return true;
}

run_result run_fit(const temp_dir &dir, const std::vector<std::string> &args)
{
	return run_program(fit, args, dir.path);
}

// The options, and the output folder that cannot be used: a message that
// names what was wrong, status 2, nothing written.
TEST(Fit, OptionsAndUnusableFoldersSayWhatWasWrong)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(10, 10, [](int, int) { return red; }));
	write_file(dir / "file", std::string("not a folder"));
	const std::string more = "Try 'crestpack-fit --help' for more information.\n";
	struct row {
		std::vector<std::string> args;
		std::string err;
	} rows[] = {
		{{"-x", "a.ppm"}, "crestpack-fit: unknown option -x\n" + more},
		{{"--colour", "a.ppm"}, "crestpack-fit: unknown option --colour\n" + more},
		{{"a.ppm", "-o"}, "crestpack-fit: -o needs a value\n" + more},
		{{"-t", "101", "a.ppm"},
		 "crestpack-fit: the threshold must be a percentage from 0 to 100, not 101\n" + more},
		{{"--threshold=half", "a.ppm"},
		 "crestpack-fit: the threshold must be a percentage from 0 to 100, not half\n" + more},
		{{"-j", "0", "a.ppm"}, "crestpack-fit: the jobs must be a number from 1 to 16, not 0\n" + more},
		{{"--jobs=-3", "a.ppm"},
		 "crestpack-fit: the jobs must be a number from 1 to 16, not -3\n" + more},
		{{"-jx", "a.ppm"}, "crestpack-fit: the jobs must be a number from 1 to 16, not x\n" + more},
		{{"-j", "+2", "a.ppm"},
		 "crestpack-fit: the jobs must be a number from 1 to 16, not +2\n" + more},
		{{"-j", " 2", "a.ppm"},
		 "crestpack-fit: the jobs must be a number from 1 to 16, not  2\n" + more},
		{{"--jobs=2x", "a.ppm"},
		 "crestpack-fit: the jobs must be a number from 1 to 16, not 2x\n" + more},
		{{"--jobs=17", "a.ppm"},
		 "crestpack-fit: the jobs must be a number from 1 to 16, not 17\n" + more},
		{{"--jobs=", "a.ppm"}, "crestpack-fit: the jobs must be a number from 1 to 16, not \n" + more},
		{{"--output="}, "crestpack-fit: the output folder is empty\n" + more},
		{{"-o", "out"}, "crestpack-fit: no pictures were named\n" + more},
		{{"-o", "file", "a.ppm"},
		 "crestpack-fit: cannot use the output folder file: Not a directory\n"},
		{{"-o", "missing/out", "a.ppm"},
		 "crestpack-fit: cannot make the output folder missing/out: No such file or directory\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
		run_result got = run_fit(dir, r.args);
		EXPECT_EQ(got.status, 2);
		EXPECT_EQ(got.err, r.err);
		EXPECT_EQ(got.out, "");
	}
	EXPECT_FALSE(file_exists(dir / "fitted"));
	EXPECT_FALSE(file_exists(dir / "out"));

	run_result help = run_fit(dir, {"--help"});
	EXPECT_EQ(help.status, 0);
	EXPECT_EQ(help.out.rfind("Usage: crestpack-fit [OPTION]... PICTURE...\n", 0), 0u) << help.out;
	EXPECT_EQ(run_fit(dir, {"-h"}).out, help.out);
	run_result version = run_fit(dir, {"--version"});
	EXPECT_EQ(version.status, 0);
	EXPECT_EQ(version.out.rfind("crestpack-fit ", 0), 0u);
	EXPECT_EQ(run_fit(dir, {"-V"}).out, version.out);
}

// Raster pictures of every kind, fitted exactly: solid colours stay solid
// inside the box the aspect gives, centred, with transparent margins; the
// PNG is 8-bit RGBA even when every pixel is opaque.
TEST(Fit, RasterPicturesOfEveryKindAreFittedCentred)
{
	temp_dir dir;
	std::filesystem::create_directory(dir / "in");
	// 1 x 1: a square, 38 x 38, at x 11.
	write_file(dir / "in/dot.ppm", ppm_file(1, 1, [](int, int) { return red; }));
	// 300 x 100, wide: 60 x 20 at y 9.
	ASSERT_TRUE(save_picture(dir / "in/wide.png", FIF_PNG, 24, 300, 100,
	                         [](int, int) { return blue; }));
	// 120 x 76: the logo's aspect, the whole canvas, every pixel opaque.
	ASSERT_TRUE(save_picture(dir / "in/full.bmp", FIF_BMP, 24, 120, 76,
	                         [](int, int) { return white; }));
	// A palette picture with a transparent colour: its left half.
	ASSERT_TRUE(save_picture(dir / "in/palette.png", FIF_PNG, 8, 120, 76,
	                         [](int x, int) { return x < 60 ? rgba{0, 255, 0, 255} : red; }, 0));
	// Grey, and 16-bit grey.
	ASSERT_TRUE(save_picture(dir / "in/grey.png", FIF_PNG, 8, 120, 76,
	                         [](int, int) { return rgba{100, 100, 100, 255}; }));
	{
		std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)> g(
			FreeImage_AllocateT(FIT_UINT16, 120, 76), FreeImage_Unload);
		for (int y = 0; y < 76; y++) {
			uint16_t *p = reinterpret_cast<uint16_t *>(FreeImage_GetScanLine(g.get(), y));
			for (int x = 0; x < 120; x++)
				p[x] = 0xC8FF;   // 200 in its top eight bits
		}
		ASSERT_TRUE(FreeImage_Save(FIF_PNG, g.get(), (dir / "in/grey16.png").c_str(), 0));
	}
	// 16-bit RGBA, half transparent.
	{
		std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)> c(
			FreeImage_AllocateT(FIT_RGBA16, 120, 76), FreeImage_Unload);
		for (int y = 0; y < 76; y++) {
			FIRGBA16 *p = reinterpret_cast<FIRGBA16 *>(FreeImage_GetScanLine(c.get(), y));
			for (int x = 0; x < 120; x++)
				p[x] = {0xFFFF, 0, 0, (WORD)(x >= 60 ? 0xFFFF : 0)};
		}
		ASSERT_TRUE(FreeImage_Save(FIF_PNG, c.get(), (dir / "in/rgba16.png").c_str(), 0));
	}

	run_result r = run_fit(dir, {"-o", "out", "in/dot.ppm", "in/wide.png", "in/full.bmp",
	                             "in/palette.png", "in/grey.png", "in/grey16.png", "in/rgba16.png"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "7 fitted, 0 failed\n");

	fitted dot = read_fitted(dir / "out/dot.png");
	ASSERT_EQ(dot.pixels.size(), (size_t)W * H);
	EXPECT_TRUE(all_are(dot, 11, 0, 49, 38, red));
	EXPECT_TRUE(all_are(dot, 0, 0, 11, 38, clear));
	EXPECT_TRUE(all_are(dot, 49, 0, 60, 38, clear));

	fitted wide = read_fitted(dir / "out/wide.png");
	ASSERT_EQ(wide.pixels.size(), (size_t)W * H);
	EXPECT_TRUE(all_are(wide, 0, 9, 60, 29, blue));
	EXPECT_TRUE(all_are(wide, 0, 0, 60, 9, clear));
	EXPECT_TRUE(all_are(wide, 0, 29, 60, 38, clear));

	fitted full = read_fitted(dir / "out/full.png");
	ASSERT_EQ(full.pixels.size(), (size_t)W * H);
	EXPECT_TRUE(all_are(full, 0, 0, 60, 38, white));
	EXPECT_EQ(full.colour_type, 6) << "RGBA though every pixel is opaque";

	fitted palette = read_fitted(dir / "out/palette.png");
	ASSERT_EQ(palette.pixels.size(), (size_t)W * H);
	EXPECT_TRUE(all_are(palette, 0, 0, 29, 38, clear));
	EXPECT_TRUE(all_are(palette, 31, 0, 60, 38, red));

	EXPECT_TRUE(all_are(read_fitted(dir / "out/grey.png"), 0, 0, 60, 38, {100, 100, 100, 255}));
	EXPECT_TRUE(all_are(read_fitted(dir / "out/grey16.png"), 0, 0, 60, 38, {200, 200, 200, 255}));
	fitted rgba16 = read_fitted(dir / "out/rgba16.png");
	ASSERT_EQ(rgba16.pixels.size(), (size_t)W * H);
	EXPECT_TRUE(all_are(rgba16, 0, 0, 29, 38, clear));
	EXPECT_TRUE(all_are(rgba16, 31, 0, 60, 38, red));
}

// Large pictures: one of 6000 x 4000 is fitted like any other; one of
// 16000 x 12000 (a 1-bit PNG of 24 MB once decoded, 768 MB as the 32-bit
// picture scaling needs) meets the helper's memory bound and is told as
// not decoded, and the picture after it is fitted.
TEST(Fit, LargePicturesAreFittedWithinTheMemoryBound)
{
	temp_dir dir;
	ASSERT_TRUE(save_picture(dir / "large.png", FIF_PNG, 8, 6000, 4000,
	                         [](int, int) { return blue; }));
	{
		std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)> b(
			FreeImage_Allocate(16000, 12000, 1), FreeImage_Unload);
		ASSERT_TRUE(b);
		RGBQUAD *palette = FreeImage_GetPalette(b.get());
		palette[0] = {0, 0, 0, 0};
		palette[1] = {255, 255, 255, 0};
		ASSERT_TRUE(FreeImage_Save(FIF_PNG, b.get(), (dir / "vast.png").c_str(), 0));
	}
	write_file(dir / "after.ppm", ppm_file(12, 8, [](int, int) { return red; }));
	run_result r = run_fit(dir, {"-o", "out", "large.png", "vast.png", "after.ppm"});
	// Sanitizer builds set no memory bound: there only the CPU time's
	// holds it, if any.
	if (!SANITIZER_BUILD) {
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "vast.png could not be decoded\n2 fitted, 1 failed\n");
	}
	// 6000 x 4000 is 1.5: 57 x 38 at x 1.
	EXPECT_TRUE(all_are(read_fitted(dir / "out/large.png"), 1, 0, 58, 38, blue));
	EXPECT_TRUE(all_are(read_fitted(dir / "out/after.png"), 1, 0, 58, 38, red));
}

// An animated GIF gives its first frame; a CMYK JPEG its colour. Both made
// by ImageMagick, which writes them as real packs hold them.
TEST(Fit, AnimationsGiveTheirFirstFrameAndCmykItsColour)
{
	if (!have_command("convert"))
		SKIP_FOR_WANT_OF("ImageMagick's convert");
	temp_dir dir;
	run_result made = run_program("/bin/sh", {"-c",
		"convert -size 120x76 xc:red -size 120x76 xc:blue -loop 0 anim.gif && "
		"convert -size 120x76 xc:'#00ff00' -colorspace CMYK -quality 95 cmyk.jpg"},
		dir.path);
	ASSERT_EQ(made.status, 0) << made.err;
	run_result r = run_fit(dir, {"-o", ".", "anim.gif", "cmyk.jpg"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(all_are(read_fitted(dir / "anim.png"), 0, 0, 60, 38, red));
	fitted cmyk = read_fitted(dir / "cmyk.png");
	ASSERT_EQ(cmyk.pixels.size(), (size_t)W * H);
	rgba c = cmyk.at(30, 19);
	EXPECT_LE(c.r, 8);
	EXPECT_GE(c.g, 247);
	EXPECT_LE(c.b, 8);
	EXPECT_EQ(c.a, 255);
}

// The threshold: opaque from that much alpha on, any alpha at all for 0,
// and only full alpha for 100; what falls below is transparent black.
TEST(Fit, TheThresholdCutsAlphaWhereTheUserSays)
{
	temp_dir dir;
	// 120 x 76 (no scaling to speak of: each 2 x 2 block is one alpha):
	// alpha 0, 1, 127, 128, 254 and 255 in columns of 20.
	static const unsigned char alphas[] = {0, 1, 127, 128, 254, 255};
	ASSERT_TRUE(save_picture(dir / "steps.png", FIF_PNG, 32, 120, 76, [](int x, int) {
		return rgba{0, 0, 255, alphas[x / 20]};
	}));
	struct row {
		const char *threshold;
		bool opaque[6];
	} rows[] = {
		{"0", {false, true, true, true, true, true}},
		{"50", {false, false, false, true, true, true}},
		{"50%", {false, false, false, true, true, true}},
		{"100", {false, false, false, false, false, true}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.threshold);
		run_result got = run_fit(dir, {"-t", r.threshold, "-o", "out", "steps.png"});
		ASSERT_EQ(got.status, 0) << got.err;
		fitted f = read_fitted(dir / "out/steps.png");
		ASSERT_EQ(f.pixels.size(), (size_t)W * H);
		for (int k = 0; k < 6; k++) {
			// The middle of each band, away from the filter's reach.
			int x = k * 10 + 5;
			EXPECT_EQ(f.at(x, 19), r.opaque[k] ? blue : clear) << "alpha " << (int)alphas[k];
		}
	}
}

// Drawings as logo packs write them, each fitted as librsvg itself draws
// it (rsvg-convert at the logo's size), within a tolerance: at most 1% of
// the pixels differ in opacity, and where both are opaque the colour
// differs by at most 2 on average and 16 at most.
TEST(Fit, DrawingsAgreeWithLibrsvgsOwnRendering)
{
	if (!file_exists("/usr/bin/rsvg-convert"))
		SKIP_FOR_WANT_OF("rsvg-convert (librsvg2-bin)");
	const std::string head =
		"<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
		"width=\"240\" height=\"152\" viewBox=\"0 0 240 152\">";
	struct row {
		const char *name;
		std::string body;
	} rows[] = {
		{"gradient-by-id",
		 "<defs><linearGradient id=\"SVGID_1_\" x1=\"0\" x2=\"1\"><stop offset=\"0\" "
		 "stop-color=\"#ff0000\"/><stop offset=\"1\" stop-color=\"#0000ff\"/></linearGradient>"
		 "</defs><rect x=\"10\" y=\"10\" width=\"220\" height=\"132\" fill=\"url(#SVGID_1_)\"/>"},
		{"css-class",
		 "<style>.st0{fill:#00a0e0}.st1{fill:#ffffff}</style><rect class=\"st0\" width=\"240\" "
		 "height=\"152\"/><circle class=\"st1\" cx=\"120\" cy=\"76\" r=\"50\"/>"},
		{"use-of-defs",
		 "<defs><path id=\"p\" d=\"M0 0h60v60h-60z\" fill=\"#e00000\"/></defs>"
		 "<use xlink:href=\"#p\" x=\"20\" y=\"40\"/><use href=\"#p\" x=\"160\" y=\"40\"/>"},
		{"clip-path",
		 "<clipPath id=\"c\"><circle cx=\"120\" cy=\"76\" r=\"60\"/></clipPath>"
		 "<rect width=\"240\" height=\"152\" fill=\"#008000\" clip-path=\"url(#c)\"/>"},
		{"white-on-transparent",
		 "<path d=\"M20 20h200v20h-200zM20 70h200v20h-200zM20 120h200v20h-200z\" fill=\"#fff\"/>"},
		{"data-png",
		 "<image width=\"240\" height=\"152\" preserveAspectRatio=\"none\" href=\"data:image/png;"
		 "base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/"
		 "4iOeWQAAAABJRU5ErkJggg==\"/>"},
	};
	temp_dir dir;
	std::vector<std::string> args = {"-o", "out"};
	for (const row &r : rows) {
		write_file(dir / (std::string(r.name) + ".svg"), head + r.body + "</svg>\n");
		args.push_back(std::string(r.name) + ".svg");
	}
	run_result got = run_fit(dir, args);
	ASSERT_EQ(got.status, 0) << got.err;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string ref = dir / (std::string(r.name) + ".ref.png");
		run_result drawn = run_program("/usr/bin/rsvg-convert", {"-w", "60", "-h", "38", "-f", "png",
		                                                "-o", ref, std::string(r.name) + ".svg"},
		                               dir.path);
		ASSERT_EQ(drawn.status, 0) << drawn.err;
		// librsvg's own pixels, thresholded at 50% as the fitter does.
		std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)> png(
			FreeImage_Load(FIF_PNG, ref.c_str(), 0), FreeImage_Unload);
		ASSERT_TRUE(png);
		std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)> ref32(
			FreeImage_ConvertTo32Bits(png.get()), FreeImage_Unload);
		fitted f = read_fitted(dir / ("out/" + std::string(r.name) + ".png"));
		ASSERT_EQ(f.pixels.size(), (size_t)W * H);
		int opacity_differs = 0, both = 0, worst = 0;
		long sum = 0;
		bool any_opaque = false;
		for (int y = 0; y < H; y++) {
			const BYTE *p = FreeImage_GetScanLine(ref32.get(), H - 1 - y);
			for (int x = 0; x < W; x++, p += 4) {
				bool ref_opaque = p[FI_RGBA_ALPHA] >= 128;
				rgba c = f.at(x, y);
				any_opaque |= c.a == 255;
				if (ref_opaque != (c.a == 255)) {
					opacity_differs++;
					continue;
				}
				if (!ref_opaque)
					continue;
				both++;
				for (int d : {abs(c.r - p[FI_RGBA_RED]), abs(c.g - p[FI_RGBA_GREEN]),
				              abs(c.b - p[FI_RGBA_BLUE])}) {
					sum += d;
					worst = d > worst ? d : worst;
				}
			}
		}
		EXPECT_TRUE(any_opaque) << "a blank logo";
		EXPECT_LE(opacity_differs, W * H / 100);
		EXPECT_LE(both > 0 ? sum / (3 * both) : 0, 2);
		EXPECT_LE(worst, 16);
	}
	// The two that came out black or blank elsewhere: white stays white,
	// the gradient runs from red to blue.
	fitted light = read_fitted(dir / "out/white-on-transparent.png");
	ASSERT_EQ(light.pixels.size(), (size_t)W * H);
	EXPECT_EQ(light.at(30, 7), white);
	EXPECT_EQ(light.at(30, 0), clear);
	fitted gradient = read_fitted(dir / "out/gradient-by-id.png");
	ASSERT_EQ(gradient.pixels.size(), (size_t)W * H);
	EXPECT_GT(gradient.at(5, 19).r, 200);
	EXPECT_GT(gradient.at(54, 19).b, 200);
}

// Watches `paths` for being opened, by any process.
struct open_watch {
	int fd;
	explicit open_watch(const std::vector<std::string> &paths)
	{
		fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		for (const std::string &p : paths)
			inotify_add_watch(fd, p.c_str(), IN_OPEN | IN_ACCESS);
	}
	~open_watch() { close(fd); }
	// The events seen so far.
	int events() const
	{
		char buf[4096];
		int n = 0;
		ssize_t got;
		while ((got = read(fd, buf, sizeof buf)) > 0)
			for (char *p = buf; p < buf + got; p += sizeof(inotify_event) + ((inotify_event *)p)->len)
				n++;
		return n;
	}
};

// Drawings that name other files (a picture beside them, one by its
// absolute path, as a file: URL, a stylesheet, an external entity) get
// none of them: the logo holds none of their pixels, and no process opened
// them. Bombs (entity expansion, a vast viewBox, a path of millions of
// points) are each bounded, and the good picture after them is fitted.
TEST(Fit, DrawingsReachNoOtherFileAndBombsAreBounded)
{
	temp_dir dir;
	std::filesystem::create_directory(dir / "pack");
	std::filesystem::create_directory(dir / "elsewhere");
	ASSERT_TRUE(save_picture(dir / "pack/secret.png", FIF_PNG, 24, 60, 38,
	                         [](int, int) { return red; }));
	ASSERT_TRUE(save_picture(dir / "elsewhere/secret.png", FIF_PNG, 24, 60, 38,
	                         [](int, int) { return red; }));
	write_file(dir / "elsewhere/style.css", std::string("rect { fill: #ff0000 }\n"));
	const std::string outside = dir / "elsewhere/secret.png";
	const std::string head =
		"<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
		"width=\"120\" height=\"76\">";
	auto image = [&](const std::string &href) {
		return head + "<image width=\"120\" height=\"76\" xlink:href=\"" + href + "\"/></svg>\n";
	};
	write_file(dir / "pack/beside.svg", image("secret.png"));
	write_file(dir / "pack/absolute.svg", image(outside));
	write_file(dir / "pack/url.svg", image("file://" + outside));
	write_file(dir / "pack/stylesheet.svg",
	           "<?xml-stylesheet type=\"text/css\" href=\"" + dir / "elsewhere/style.css" +
	               "\"?>" + head + "<style>@import url(\"file://" + dir / "elsewhere/style.css" +
	               "\");</style><rect width=\"120\" height=\"76\" fill=\"none\"/></svg>\n");
	write_file(dir / "pack/entity.svg",
	           "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY x SYSTEM \"file://" + outside +
	               "\">]>" + head + "<text y=\"40\">&x;</text></svg>\n");
	// Each entity ten of the one before: &k; is 10^10 bytes of text.
	std::string lol = "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"lollollollol\">";
	for (char c = 'b'; c <= 'k'; c++) {
		lol += std::string("<!ENTITY ") + c + " \"";
		for (int i = 0; i < 10; i++)
			lol += std::string("&") + (char)(c - 1) + ";";
		lol += "\">";
	}
	lol += "]>" + head + "<text y=\"40\">&k;</text></svg>\n";
	write_file(dir / "pack/laughs.svg", lol);
	write_file(dir / "pack/vast.svg",
	           "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100000 100000\">"
	           "<circle cx=\"50000\" cy=\"50000\" r=\"50000\" fill=\"#0000ff\"/></svg>\n");
	std::string path = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"76\">"
	                   "<path fill=\"#00ff00\" d=\"M0 0";
	for (int i = 0; i < 2000000; i++)
		path += i % 2 ? " L120 76" : " L0 76";
	path += "z\"/></svg>\n";
	write_file(dir / "pack/points.svg", path);
	ASSERT_TRUE(save_picture(dir / "pack/good.png", FIF_PNG, 24, 120, 76,
	                         [](int, int) { return blue; }));

	open_watch watch({dir / "pack/secret.png", outside, dir / "elsewhere/style.css"});
	run_result r = run_fit(dir, {"-o", "out", "pack/beside.svg", "pack/absolute.svg",
	                             "pack/url.svg", "pack/stylesheet.svg", "pack/entity.svg",
	                             "pack/laughs.svg", "pack/vast.svg", "pack/points.svg",
	                             "pack/good.png"});
	EXPECT_EQ(watch.events(), 0) << "a file the drawings name was opened";
	EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
	EXPECT_NE(r.err.find(" fitted, "), std::string::npos) << r.err;
	// Each is fitted without what it names, or refused whole (librsvg
	// refuses a drawing whose entity it cannot load).
	for (const char *name : {"beside", "absolute", "url", "stylesheet", "entity"}) {
		SCOPED_TRACE(name);
		fitted f = read_fitted(dir / "out/" + name + ".png");
		bool told = r.err.find(std::string("pack/") + name + ".svg could not be decoded\n") !=
		            std::string::npos;
		EXPECT_NE(f.pixels.empty(), !told) << r.err;
		for (const rgba &c : f.pixels)
			ASSERT_FALSE(c.a != 0 && c.r > 128 && c.g < 64) << "a pixel of the file it names";
	}
	// Each bomb is fitted or told as not decoded, and bounded either way.
	for (const char *name : {"laughs", "vast", "points"}) {
		SCOPED_TRACE(name);
		bool told = r.err.find(std::string("pack/") + name + ".svg could not be decoded\n") !=
		            std::string::npos;
		EXPECT_NE(file_exists(dir / "out/" + name + ".png"), told) << r.err;
	}
	fitted vast = read_fitted(dir / "out/vast.png");
	if (!vast.pixels.empty()) {
		EXPECT_EQ(vast.at(30, 19), blue);
	}
	EXPECT_TRUE(all_are(read_fitted(dir / "out/good.png"), 0, 0, 60, 38, blue));
}

// The raster pictures that are hostile to the build (a tile of gigapixels,
// a progressive JPEG of 24,000 scans, a text chunk of 2 GB, a thumbnail
// bomb, damaged files) are bounded in the fitter as there: each fitted or
// told, and the good picture after them fitted.
TEST(Fit, HostileRasterPicturesAreBounded)
{
	temp_dir dir;
	std::vector<std::string> args = {"-o", "out"};
	for (const char *f : {"huge-tile.tif", "progressive-24000.jpg", "text-2gb.png",
	                      "thumbnail-bomb.jpg", "damaged-1.psd", "damaged-3.tga", "zero-chunk.mng",
	                      "truncated.xbm"})
		args.push_back(fixtures + "/" + f);
	ASSERT_TRUE(save_picture(dir / "good.png", FIF_PNG, 24, 120, 76, [](int, int) { return red; }));
	args.push_back("good.png");
	run_result r = run_fit(dir, args);
	EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
	EXPECT_TRUE(all_are(read_fitted(dir / "out/good.png"), 0, 0, 60, 38, red)) << r.err;
	EXPECT_NE(r.err.find(" fitted, "), std::string::npos) << r.err;
}

// Each kind of input a pack holds, fitted with the default threshold,
// placed exactly: inside its box every pixel is the picture's colour
// (within `tolerance` a channel, for JPEG), outside it every pixel clear.
struct placement_case {
	const char *file;
	std::function<bool(const std::string &path)> make;
	int x0, y0, x1, y1;
	rgba colour;
	int tolerance;
};

bool near(rgba a, rgba b, int tolerance)
{
	return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
	       std::abs(a.b - b.b) <= tolerance && a.a == b.a;
}

bool write_text(const std::string &path, const std::string &text)
{
	write_file(path, text);
	return file_exists(path);
}

TEST(Fit, EachKindOfInputIsPlacedExactly)
{
	const std::string wide_svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" "
	                             "height=\"76\"><rect width=\"120\" height=\"76\" "
	                             "fill=\"#00ff00\"/></svg>\n";
	const placement_case cases[] = {
	    // A 32-bit BMP whose alpha is all 0, as many writers leave it:
	    // opaque.
	    {"unused-alpha.bmp",
	     [](const std::string &path) {
		     return save_picture(path, FIF_BMP, 32, 120, 76,
		                         [](int, int) { return rgba{255, 255, 255, 0}; });
	     },
	     0, 0, 60, 38, white, 0},
	    // A drawing with a viewBox alone, of another aspect than the
	    // canvas's: 2:1, so 60 x 30 at y 4.
	    {"viewbox-only.svg",
	     [](const std::string &path) {
		     return write_text(path, "<svg xmlns=\"http://www.w3.org/2000/svg\" "
		                             "viewBox=\"0 0 100 50\"><rect width=\"100\" "
		                             "height=\"50\" fill=\"#0000ff\"/></svg>\n");
	     },
	     0, 4, 60, 34, blue, 0},
	    // Taller than wide: 20 x 38 at x 20.
	    {"tall.svg",
	     [](const std::string &path) {
		     return write_text(path, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" "
		                             "height=\"76\"><rect width=\"40\" height=\"76\" "
		                             "fill=\"#ff0000\"/></svg>\n");
	     },
	     20, 0, 40, 38, red, 0},
	    // A compressed drawing.
	    {"drawing.svgz",
	     [wide_svg](const std::string &path) {
		     std::string plain = path + ".plain";
		     write_file(plain, wide_svg);
		     return std::system(("gzip -9 -n -c '" + plain + "' > '" + path + "'").c_str()) == 0;
	     },
	     0, 0, 60, 38, {0, 255, 0, 255}, 0},
	    // Half alpha 127 (below the default 50 %), half 128 (at it): the
	    // right half alone, away from where the halves meet.
	    {"half-alpha.png",
	     [](const std::string &path) {
		     return save_picture(path, FIF_PNG, 32, 120, 76, [](int x, int) {
			     return rgba{255, 0, 0, (unsigned char)(x < 60 ? 127 : 128)};
		     });
	     },
	     32, 0, 60, 38, red, 0},
	    // A JPEG of 76 x 24 whose EXIF orientation turns it a quarter
	    // clockwise: shown 24 x 76, so 12 x 38 at x 24.
	    {"turned.jpg",
	     [](const std::string &path) {
		     if (!save_picture(path, FIF_JPEG, 24, 76, 24, [](int, int) { return red; }))
			     return false;
		     // An Exif segment after the start of image: one entry,
		     // Orientation (0x0112) = 6, big-endian.
		     const unsigned char exif[] = {
			     0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
			     0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0};
		     bytes jpeg = read_file(path);
		     jpeg.insert(jpeg.begin() + 2, exif, exif + sizeof exif);
		     write_file(path, jpeg);
		     return true;
	     },
	     24, 0, 36, 38, red, 8},
	};
	temp_dir dir;
	std::filesystem::create_directory(dir / "in");
	std::vector<std::string> args = {"-o", "out"};
	for (const placement_case &c : cases) {
		ASSERT_TRUE(c.make(dir / (std::string("in/") + c.file))) << c.file;
		args.push_back(std::string("in/") + c.file);
	}
	run_result r = run_fit(dir, args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, std::to_string(std::size(cases)) + " fitted, 0 failed\n");
	for (const placement_case &c : cases) {
		SCOPED_TRACE(c.file);
		std::string name = c.file;
		fitted f = read_fitted(dir / ("out/" + name.substr(0, name.rfind('.')) + ".png"));
		ASSERT_EQ(f.pixels.size(), (size_t)W * H);
		int wrong = 0;
		for (int y = 0; y < H; y++)
			for (int x = 0; x < W; x++) {
				bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
				// The half-alpha picture's left edge of its box is where
				// the halves meet: only its inside is held.
				if (!inside && c.x0 == 32 && x >= 28)
					continue;
				wrong += inside ? !near(f.at(x, y), c.colour, c.tolerance) : !(f.at(x, y) == clear);
			}
		EXPECT_EQ(wrong, 0);
	}
}

// The names: two files of one NAME (the later is kept), two whose first
// 23 bytes are the same, and one whose 23 bytes end in a dot; a picture is
// never written over one of the run's own pictures.
TEST(Fit, NamesAnArchiveWouldNotKeepApartAreReported)
{
	temp_dir dir;
	std::filesystem::create_directory(dir / "in");
	picture pic = [](int, int) { return red; };
	for (const char *name : {"abc.ppm", "abc.pgm.ppm", "a-very-long-channel-name-one.ppm",
	                         "a-very-long-channel-name-two.ppm", "twenty-two-bytes-names.hd.ppm"})
		write_file(dir / (std::string("in/") + name), ppm_file(12, 8, pic));
	write_file(dir / "in/abc.tga", tga32_file(12, 8, [](int, int) { return blue; }, true));
	run_result r = run_fit(dir, {"-o", "out", "in/abc.ppm", "in/a-very-long-channel-name-one.ppm",
	                             "in/abc.tga", "in/a-very-long-channel-name-two.ppm",
	                             "in/twenty-two-bytes-names.hd.ppm", "in/abc.pgm.ppm"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "in/abc.ppm and in/abc.tga are both fitted to abc.png: the later is kept\n"
	                 "in/a-very-long-channel-name-one.ppm and in/a-very-long-channel-name-two.ppm "
	                 "have the same name in an archive (a-very-long-channel-nam)\n"
	                 "in/twenty-two-bytes-names.hd.ppm: its name in an archive "
	                 "(twenty-two-bytes-names.) ends in a dot\n"
	                 "6 fitted, 0 failed\n");
	// 12 x 8: 57 x 38 at x 1.
	EXPECT_TRUE(all_are(read_fitted(dir / "out/abc.png"), 1, 0, 58, 38, blue));

	// Into the pictures' own folder: abc.png there is one of them.
	ASSERT_TRUE(save_picture(dir / "in/abc.png", FIF_PNG, 24, 12, 8, pic));
	bytes before = read_file(dir / "in/abc.png");
	r = run_fit(dir, {"-o", "in", "in/abc.png", "in/abc.tga"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "in/abc.png: abc.png cannot be written: it is one of the pictures being fitted\n"
	                 "in/abc.tga: abc.png cannot be written: it is one of the pictures being fitted\n"
	                 "0 fitted, 2 failed\n");
	EXPECT_EQ(read_file(dir / "in/abc.png"), before);
}

// The names report over runs of its own: three files of one name (each
// later one is kept, and said so), a picture that fails before a clash (it
// is no party to it), names of 100 bytes and more (the output's name is
// their first 99, so two that differ only past that clash, and are said
// to), and the run's own output folder holding a picture of the run last.
TEST(Fit, TheNamesReportCoversEveryClash)
{
	temp_dir dir;
	std::filesystem::create_directory(dir / "in");
	for (const char *name : {"abc.ppm", "abc.pgm", "abc.pnm", "x.ppm"})
		write_file(dir / (std::string("in/") + name), ppm_file(12, 8, [](int, int) { return red; }));
	write_file(dir / "in/bad.ppm", std::string("no picture at all\n"));
	const std::string longer(104, 'L');
	for (const char *tail : {"one", "two"})
		write_file(dir / ("in/" + longer + tail + ".ppm"), ppm_file(12, 8, [](int, int) { return red; }));
	const std::string kept = std::string(99, 'L') + ".png";
	struct row {
		std::vector<std::string> args;
		std::string err;
		int status;
	} rows[] = {
		{{"-o", "out", "in/abc.ppm", "in/abc.pgm", "in/abc.pnm"},
		 "in/abc.ppm and in/abc.pgm are both fitted to abc.png: the later is kept\n"
		 "in/abc.ppm and in/abc.pnm are both fitted to abc.png: the later is kept\n"
		 "3 fitted, 0 failed\n",
		 0},
		{{"-o", "out", "in/bad.ppm", "in/x.ppm", "in/abc.ppm", "in/abc.pgm"},
		 "in/bad.ppm is not a picture\n"
		 "in/abc.ppm and in/abc.pgm are both fitted to abc.png: the later is kept\n"
		 "3 fitted, 1 failed\n",
		 1},
		{{"-o", "out", "in/" + longer + "one.ppm", "in/" + longer + "two.ppm"},
		 "in/" + longer + "one.ppm and in/" + longer + "two.ppm are both fitted to " + kept +
		     ": the later is kept\n"
		     "2 fitted, 0 failed\n",
		 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.args[2]);
		std::filesystem::remove_all(dir / "out");
		run_result got = run_fit(dir, r.args);
		EXPECT_EQ(got.status, r.status);
		EXPECT_EQ(got.err, r.err);
	}
	EXPECT_TRUE(file_exists(dir / ("out/" + kept)));

	// The run's own picture last: in/abc.png is fitted into in/, which
	// the earlier pictures' outputs must not overwrite.
	ASSERT_TRUE(save_picture(dir / "in/abc.png", FIF_PNG, 24, 12, 8, [](int, int) { return blue; }));
	bytes before = read_file(dir / "in/abc.png");
	run_result last = run_fit(dir, {"-o", "in", "in/x.ppm", "in/abc.ppm", "in/abc.png"});
	EXPECT_EQ(last.status, 1);
	EXPECT_EQ(last.err, "in/abc.ppm: abc.png cannot be written: it is one of the pictures being fitted\n"
	                    "in/abc.png: abc.png cannot be written: it is one of the pictures being fitted\n"
	                    "1 fitted, 2 failed\n");
	EXPECT_EQ(read_file(dir / "in/abc.png"), before);
}

// A picture whose PNG cannot be written whole (past `ulimit -f`) is told
// with the reason, and leaves nothing in the folder: neither its name nor
// a temporary file; the pictures after it are fitted. An output folder the
// user may not write to is refused before anything is fitted (as a user
// other than root, whom permissions do not hold).
TEST(Fit, WritesThatFailAreToldAndLeaveNothing)
{
	temp_dir dir;
	// Noise, which no PNG compresses below the limit's 1 KiB.
	bytes noise = {'P', '6', '\n', '6', '0', ' ', '3', '8', '\n', '2', '5', '5', '\n'};
	for (unsigned i = 0, v = 12345; i < 60 * 38 * 3; i++) {
		v = v * 1103515245 + 12345;
		noise.push_back((unsigned char)(v >> 16));
	}
	write_file(dir / "noise.ppm", noise);
	write_file(dir / "small.ppm", ppm_file(12, 8, [](int, int) { return red; }));
	run_result r = run_program(fit, {"-o", "out", "noise.ppm", "small.ppm"}, dir.path, 0, {}, 1024);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "noise.ppm: noise.png cannot be written: File too large\n1 fitted, 1 failed\n");
	std::vector<std::string> left;
	for (const auto &e : std::filesystem::directory_iterator(dir / "out"))
		left.push_back(e.path().filename().string());
	EXPECT_EQ(left, std::vector<std::string>{"small.png"});

	if (geteuid() != 0)
		SKIP_FOR_WANT_OF("root, to run the fitter as another user");
	reachable_copy copy(fit, CRESTPACK_FIT_HELPER);
	ASSERT_NE(copy.program, "");
	ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
	std::filesystem::create_directory(dir / "shut");
	ASSERT_EQ(chmod((dir / "shut").c_str(), 0555), 0);
	r = run_program("/usr/bin/setpriv",
	                {"--reuid=65534", "--regid=65534", "--clear-groups", copy.program, "-o", "shut",
	                 "small.ppm"},
	                dir.path);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "crestpack-fit: cannot use the output folder shut: Permission denied\n");
	EXPECT_TRUE(std::filesystem::is_empty(dir / "shut"));
}

// Files that are no pictures, or cannot be opened: told by name, the run
// goes on, status 1; and no temporary file is left in the folder.
TEST(Fit, FilesThatCannotBeFittedAreToldAndTheRunGoesOn)
{
	temp_dir dir;
	write_file(dir / "text.svg", std::string("plain text, not a drawing\n"));
	write_file(dir / "broken.svg", std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"><rect"));
	write_file(dir / "empty", std::string());
	write_file(dir / "good.ppm", ppm_file(60, 38, [](int, int) { return red; }));
	run_result r = run_fit(dir, {"-o", "out", "text.svg", "missing.png", "broken.svg", "empty",
	                             "good.ppm"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "text.svg is not a picture\n"
	                 "missing.png cannot be opened\n"
	                 "broken.svg could not be decoded\n"
	                 "empty is not a picture\n"
	                 "1 fitted, 4 failed\n");
	std::vector<std::string> left;
	for (const auto &e : std::filesystem::directory_iterator(dir / "out"))
		left.push_back(e.path().filename());
	EXPECT_EQ(left, std::vector<std::string>{"good.png"});
}

// The same pictures, byte for byte, with one helper and with many, among
// drawings and pictures of every size.
TEST(Fit, TheSameBytesOnOneHelperAndOnMany)
{
	temp_dir dir;
	std::filesystem::create_directory(dir / "in");
	std::vector<std::string> names;
	for (int i = 0; i < 80; i++) {
		std::string name = "in/p" + std::to_string(i);
		if (i % 2) {
			write_file(dir / (name + ".svg"),
			           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(50 + i) +
			               "\" height=\"30\"><circle cx=\"20\" cy=\"15\" r=\"" +
			               std::to_string(5 + i % 10) + "\" fill=\"#" +
			               std::to_string(100000 + i * 1111) + "\"/><text x=\"1\" y=\"28\" "
			               "font-family=\"sans-serif\" font-size=\"12\">TV" + std::to_string(i) +
			               "</text></svg>\n");
			names.push_back(name + ".svg");
		} else {
			write_file(dir / (name + ".ppm"), ppm_file(20 + i * 3, 10 + i, gradient));
			names.push_back(name + ".ppm");
		}
	}
	std::vector<std::string> one = {"-j", "1", "-o", "one"}, many = {"-j", "16", "-o", "many"};
	one.insert(one.end(), names.begin(), names.end());
	many.insert(many.end(), names.begin(), names.end());
	run_result a = run_fit(dir, one), b = run_fit(dir, many);
	EXPECT_EQ(a.status, 0) << a.err;
	EXPECT_EQ(a.err, "80 fitted, 0 failed\n");
	EXPECT_EQ(b.err, a.err);
	for (int i = 0; i < 80; i++) {
		std::string png = "/p" + std::to_string(i) + ".png";
		ASSERT_EQ(read_file(dir / ("many" + png)), read_file(dir / ("one" + png))) << png;
	}
}

// On a terminal, a progress line from the first picture on, cleared
// before each message and at the end; into a file, none.
TEST(Fit, AProgressLineOnATerminalOnly)
{
	temp_dir dir;
	for (const char *name : {"a.ppm", "b.ppm", "c.ppm"})
		write_file(dir / name, ppm_file(12, 8, [](int, int) { return red; }));
	run_result term = run_on_terminal(fit, {"-o", "out", "a.ppm", "missing.ppm", "b.ppm", "c.ppm"},
	                                  dir.path);
	if (term.status < 0)
		SKIP_FOR_WANT_OF("a pseudo-terminal");
	EXPECT_EQ(term.status, 1);
	EXPECT_EQ(term.err.rfind("\rfitting 1 of 4\r\033[Kmissing.ppm cannot be opened\n"
	                         "\rfitting 2 of 4",
	                         0),
	          0u)
		<< term.err;
	const std::string end = "\r\033[K3 fitted, 1 failed\n";
	ASSERT_GE(term.err.size(), end.size());
	EXPECT_EQ(term.err.substr(term.err.size() - end.size()), end) << term.err;
	run_result file = run_fit(dir, {"-o", "out", "a.ppm", "missing.ppm", "b.ppm", "c.ppm"});
	EXPECT_EQ(file.err, "missing.ppm cannot be opened\n3 fitted, 1 failed\n");
}

} // namespace
