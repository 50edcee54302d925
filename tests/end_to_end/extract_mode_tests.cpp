// The real binary in extract mode: file names, decoded pixels, PNG colour
// types, messages, and archives that survive a round trip.
#include "support/test_support.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

const std::string crestpack = CRESTPACK_BIN;

std::string processed(int n)
{
	return "Processed " + std::to_string(n) + " files\n";
}

// A pixel block of one word everywhere but where `word_at` says otherwise.
bytes block_of(const std::function<unsigned(int x, int y)> &word_at)
{
	bytes b;
	for (int y = 0; y < 38; y++)
		for (int x = 0; x < 60; x++) {
			unsigned w = word_at(x, y);
			b.push_back((unsigned char)(w >> 8));
			b.push_back((unsigned char)w);
		}
	return b;
}

bytes uniform(unsigned word)
{
	return block_of([=](int, int) { return word; });
}

struct decoded {
	bool ok = false;
	int colour_type = -1;          // from the PNG header
	std::vector<rgba> pixels;      // row 0 on top
	rgba at(int x, int y) const { return pixels[y * 60 + x]; }
};

decoded decode_png(const std::string &path)
{
	decoded d;
	bytes file = read_file(path);
	if (file.size() < 26 || file[1] != 'P')
		return d;
	d.colour_type = file[25];
	FreeImage_Initialise(FALSE);
	FIBITMAP *dib = FreeImage_Load(FIF_PNG, path.c_str(), 0);
	if (!dib)
		return d;
	FIBITMAP *dib32 = FreeImage_ConvertTo32Bits(dib);
	d.ok = FreeImage_GetWidth(dib32) == 60 && FreeImage_GetHeight(dib32) == 38;
	for (int y = 0; d.ok && y < 38; y++)
		for (int x = 0; x < 60; x++) {
			RGBQUAD q;
			FreeImage_GetPixelColor(dib32, x, 37 - y, &q);
			d.pixels.push_back({q.rgbRed, q.rgbGreen, q.rgbBlue, q.rgbReserved});
		}
	FreeImage_Unload(dib32);
	FreeImage_Unload(dib);
	return d;
}

constexpr int RGB = 2, RGBA = 6;

TEST(ExtractMode, WordsBecomeColourAndAlphaTopRowFirst)
{
	// Row 0 red, column 0 of each other row pure blue, the rest mixed; the
	// alpha follows the same words as the colour.
	bytes block = block_of([](int x, int y) -> unsigned {
		if (y == 0)
			return 0xFC00;                 // opaque red
		if (x == 0)
			return 0x801F;                 // opaque blue
		if (y == 37 && x == 59)
			return 0x7C00;                 // transparent, keeps its red
		return 0x8000 | (unsigned)(x % 32) << 10 | (unsigned)(y % 32) << 5 | 16;
	});
	temp_dir dir;
	write_file(dir / "a.dat", make_record("mixed", block));

	run_result r = run_program(crestpack, {"-x", "a.dat"}, dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, processed(1));

	decoded png = decode_png(dir / "mixed.png");
	ASSERT_TRUE(png.ok);
	EXPECT_EQ(png.colour_type, RGBA);
	EXPECT_EQ(png.at(0, 0), (rgba{255, 0, 0, 255}));
	EXPECT_EQ(png.at(59, 0), (rgba{255, 0, 0, 255}));
	EXPECT_EQ(png.at(0, 1), (rgba{0, 0, 255, 255}));
	EXPECT_EQ(png.at(59, 37), (rgba{255, 0, 0, 0}));
	// c * 255 / 31, rounded down: 1 -> 8, 16 -> 131, 31 -> 255.
	EXPECT_EQ(png.at(1, 1), (rgba{8, 8, 131, 255}));
	EXPECT_EQ(png.at(31, 16), (rgba{255, 131, 131, 255}));
}

TEST(ExtractMode, ColourTypeFollowsTheOpaqueFlags)
{
	struct {
		const char *name;
		bytes block;
		int colour_type;
		rgba first;
	} cases[] = {
		{"white", uniform(0xFFFF), RGB, {255, 255, 255, 255}},
		{"clear", uniform(0x0000), RGBA, {0, 0, 0, 0}},
		{"blue", uniform(0x801F), RGB, {0, 0, 255, 255}},
		// One transparent word: an alpha channel in which only it is 0.
		{"onehole", block_of([](int x, int y) { return x == 7 && y == 3 ? 0x0000u : 0x8000u; }),
		 RGBA, {0, 0, 0, 255}},
	};
	temp_dir dir;
	std::vector<bytes> records;
	for (const auto &c : cases)
		records.push_back(make_record(c.name, c.block));
	write_file(dir / "a.dat", archive_of(records));
	ASSERT_EQ(run_program(crestpack, {"-x", "a.dat"}, dir.path).err, processed(1));

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		decoded png = decode_png(dir / (std::string(c.name) + ".png"));
		ASSERT_TRUE(png.ok);
		EXPECT_EQ(png.colour_type, c.colour_type);
		EXPECT_EQ(png.at(0, 0), c.first);
	}
	decoded hole = decode_png(dir / "onehole.png");
	int transparent = 0;
	for (const rgba &p : hole.pixels)
		transparent += p.a == 0;
	EXPECT_EQ(transparent, 1);
	EXPECT_EQ(hole.at(7, 3).a, 0);
}

TEST(ExtractMode, NamesAndMessagesRecordByRecord)
{
	bytes white = uniform(0xFFFF), red = uniform(0xFC00);
	std::string name23 = "abcdefghijklmnopqrstuvw";
	std::vector<bytes> records = {
		make_record(name23, white),                           // no NUL at all
		make_record(std::string("", 0), white),               // empty name
		make_record("\\lead", white),                         // backslash is a character
		make_record(std::string("tail\0junk", 9), white),     // bytes behind the NUL
		make_record("twice", white),
		make_record("sub/evil", white),                       // refused
		make_record("twice", red),                            // the later one wins
	};
	bytes archive = archive_of(records);
	archive.resize(archive.size() + 22, 0x41);                // ignored
	temp_dir dir;
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "out/sub").c_str(), 0755), 0);
	write_file(dir / "a.dat", archive);
	write_file(dir / "out/tail.png", std::string("old"));

	run_result r = run_program(crestpack, {"-v", "-x", "-dout", "-oignored.dat", "a.dat"}, dir.path);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processing a.dat\n" + name23 + "\n\n\\lead\ntail\ntwice\nsub/evil\n"
	                 "sub/evil.png cannot be saved\ntwice\n" + processed(1));
	for (const char *f : {"abcdefghijklmnopqrstuvw.png", ".png", "\\lead.png", "tail.png"}) {
		SCOPED_TRACE(f);
		decoded png = decode_png(dir / (std::string("out/") + f));
		ASSERT_TRUE(png.ok);
		EXPECT_EQ(png.at(0, 0), (rgba{255, 255, 255, 255}));
	}
	EXPECT_EQ(decode_png(dir / "out/twice.png").at(0, 0), (rgba{255, 0, 0, 255}));
	EXPECT_FALSE(file_exists(dir / "out/sub/evil.png"));
	EXPECT_FALSE(file_exists(dir / "ignored.dat"));
	EXPECT_FALSE(file_exists(dir / "out/ignored.dat"));
}

TEST(ExtractMode, EmptyAndMissingArchives)
{
	temp_dir dir;
	write_file(dir / "empty.dat", bytes{});
	write_file(dir / "short.dat", bytes(22, 'n'));   // less than a name field

	run_result r = run_program(crestpack, {"-x", "-v", "empty.dat", "missing.dat", "short.dat"},
	                           dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processing empty.dat\n"
	                 "Processing missing.dat\n"
	                 "missing.dat could not be opened\n"
	                 "Processing short.dat\n" + processed(2));
	EXPECT_FALSE(file_exists(dir / "logo.dat"));
	for (const auto &entry : std::filesystem::directory_iterator(dir.path))
		EXPECT_NE(entry.path().extension(), ".png") << entry.path();
}

TEST(ExtractMode, MissingOutputDirectoryFailsEveryRecordButCountsTheArchive)
{
	temp_dir dir;
	write_file(dir / "a.dat", archive_of({make_record("one", uniform(0)), make_record("two", uniform(0))}));
	run_result r = run_program(crestpack, {"-x", "-dnowhere", "a.dat"}, dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "one.png cannot be saved\ntwo.png cannot be saved\n" + processed(1));
}

TEST(ExtractMode, ShortLastRecordIsPaddedWithTransparentBlack)
{
	// The first record is all white; the second stops after 50 words. Its
	// other words must not be the first record's white.
	bytes archive = make_record("full", uniform(0xFFFF));
	bytes second = make_record("short", uniform(0xFC00));
	archive.insert(archive.end(), second.begin(), second.begin() + 23 + 100);
	temp_dir dir;
	write_file(dir / "a.dat", archive);

	run_result r = run_program(crestpack, {"-x", "a.dat"}, dir.path);
	EXPECT_EQ(r.err, processed(1));
	decoded png = decode_png(dir / "short.png");
	ASSERT_TRUE(png.ok);
	EXPECT_EQ(png.at(49, 0), (rgba{255, 0, 0, 255}));
	EXPECT_EQ(png.at(50, 0), (rgba{0, 0, 0, 0}));
	EXPECT_EQ(png.at(59, 37), (rgba{0, 0, 0, 0}));
}

// Past two full batches of records (128 each, read into two batches by
// turns): a short last record that lands in a slot an earlier record used
// has transparent black where the file gave no words, never the earlier
// record's; and a name written in record order in the batch before (it
// appears twice there) is written in order in the next as well, so that
// the last record of it is the picture left.
TEST(ExtractMode, LaterBatchesKeepOrderAndNoStaleWords)
{
	temp_dir dir;
	bytes archive;
	for (int i = 0; i < 256; i++) {
		bytes r = make_record(i == 200 || i == 255 ? "dup" : "w" + std::to_string(i),
		                      uniform(i == 200 ? 0x801F : i == 255 ? 0x83E0 : 0xFFFF));
		archive.insert(archive.end(), r.begin(), r.end());
	}
	bytes later = make_record("dup", uniform(0xFC00));   // opaque red, the last "dup"
	archive.insert(archive.end(), later.begin(), later.end());
	bytes cut = make_record("short", uniform(0xFC00));   // where white record 1 was read
	archive.insert(archive.end(), cut.begin(), cut.begin() + 23 + 100);
	write_file(dir / "a.dat", archive);

	run_result r = run_program(crestpack, {"-x", "a.dat"}, dir.path);
	EXPECT_EQ(r.err, processed(1));
	decoded dup = decode_png(dir / "dup.png");
	ASSERT_TRUE(dup.ok);
	EXPECT_EQ(dup.at(30, 19), (rgba{255, 0, 0, 255})) << "an earlier record's picture was left";
	decoded shorter = decode_png(dir / "short.png");
	ASSERT_TRUE(shorter.ok);
	EXPECT_EQ(shorter.at(49, 0), (rgba{255, 0, 0, 255}));
	EXPECT_EQ(shorter.at(50, 0), (rgba{0, 0, 0, 0})) << "words of the slot's earlier record";
	EXPECT_EQ(shorter.at(59, 37), (rgba{0, 0, 0, 0}));
}

// Makes `path` a device node for the same device as `existing` (root
// only, since a link in a picture's place is refused).
bool device_like(const char *existing, const std::string &path)
{
	struct stat st;
	return stat(existing, &st) == 0 && mknod(path.c_str(), S_IFCHR | 0666, st.st_rdev) == 0;
}

TEST(ExtractMode, PictureThatCannotBeWrittenWholeIsAFailure)
{
	temp_dir dir;
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	if (!device_like("/dev/full", dir / "out/full.png"))
		SKIP_FOR_WANT_OF("root, to make a device node");
	write_file(dir / "a.dat", archive_of({make_record("full", uniform(0xFFFF)),
	                                      make_record("next", uniform(0xFFFF))}));

	run_result r = run_program(crestpack, {"-x", "-dout", "a.dat"}, dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "full.png cannot be saved\n" + processed(1));
	EXPECT_TRUE(decode_png(dir / "out/next.png").ok);
}

// A picture's name that leads to something other than a file: a FIFO,
// whether or not anyone reads it, and a terminal are refused at once, never
// waited on; a null device takes the picture.
TEST(ExtractMode, PicturesGoToFilesAndQuietDevicesOnly)
{
	temp_dir dir;
	ASSERT_EQ(mkfifo((dir / "unread.png").c_str(), 0600), 0);
	ASSERT_EQ(mkfifo((dir / "read.png").c_str(), 0600), 0);
	int reader = open((dir / "read.png").c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	if (!device_like("/dev/null", dir / "null.png"))
		SKIP_FOR_WANT_OF("root, to make a device node");
	std::vector<std::string> names = {"unread", "read", "null", "after"};
	int master = -1, slave = -1;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
		ASSERT_TRUE(device_like(ttyname(slave), dir / "tty.png"));
		names.insert(names.begin() + 3, "tty");
	}
	std::vector<bytes> records;
	for (const std::string &n : names)
		records.push_back(make_record(n, uniform(0xFFFF)));
	write_file(dir / "a.dat", archive_of(records));

	run_result r = run_program(crestpack, {"-x", "a.dat"}, dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, std::string("unread.png cannot be saved\nread.png cannot be saved\n") +
	                     (slave >= 0 ? "tty.png cannot be saved\n" : "") + processed(1));
	char byte;
	EXPECT_LE(read(reader, &byte, 1), 0) << "a picture went into the FIFO";
	EXPECT_TRUE(decode_png(dir / "after.png").ok);
	close(reader);
	if (slave >= 0) {
		close(slave);
		close(master);
	}
}

// A symbolic link standing in a picture's place, wherever it leads, is
// never followed: the picture cannot be saved, and the link and what it
// leads to stay as they were.
TEST(ExtractMode, LinksInAPicturesPlaceAreNeverFollowed)
{
	temp_dir dir, elsewhere;
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	write_file(elsewhere / "victim", bytes{'k', 'e', 'e', 'p'});
	const struct {
		const char *name;
		std::string target;
	} links[] = {
		{"victim", elsewhere / "victim"},
		{"missing", elsewhere / "missing"},
		{"null", "/dev/null"},
	};
	std::vector<bytes> records = {make_record("before", uniform(0xFFFF))};
	for (const auto &l : links) {
		ASSERT_EQ(symlink(l.target.c_str(), (dir / ("out/" + std::string(l.name) + ".png")).c_str()), 0);
		records.push_back(make_record(l.name, uniform(0xFFFF)));
	}
	records.push_back(make_record("after", uniform(0x8000)));
	write_file(dir / "a.dat", archive_of(records));

	run_result r = run_program(crestpack, {"-x", "-dout", "a.dat"}, dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "victim.png cannot be saved\nmissing.png cannot be saved\n"
	                 "null.png cannot be saved\n" + processed(1));
	for (const auto &l : links) {
		char target[4096];
		ssize_t n = readlink((dir / ("out/" + std::string(l.name) + ".png")).c_str(), target,
		                     sizeof target);
		EXPECT_EQ(std::string(target, n > 0 ? (size_t)n : 0), l.target) << l.name;
	}
	EXPECT_EQ(read_file(elsewhere / "victim"), (bytes{'k', 'e', 'e', 'p'}));
	EXPECT_FALSE(file_exists(elsewhere / "missing"));
	EXPECT_TRUE(decode_png(dir / "out/before.png").ok);
	EXPECT_TRUE(decode_png(dir / "out/after.png").ok);
}

TEST(ExtractMode, PictureCutShortIsNotLeftBehind)
{
	// Every file may hold 100 bytes, less than any of these PNG files.
	temp_dir dir;
	bytes mixed = block_of([](int x, int y) { return (unsigned)(x * 517 + y * 9973) & 0xFFFF; });
	write_file(dir / "a.dat", archive_of({make_record("one", mixed), make_record("two", mixed)}));

	run_result r = run_program(crestpack, {"-x", "a.dat"}, dir.path, 0, {}, 100);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "one.png cannot be saved\ntwo.png cannot be saved\n" + processed(1));
	EXPECT_FALSE(file_exists(dir / "one.png"));
	EXPECT_FALSE(file_exists(dir / "two.png"));
}

TEST(ExtractMode, RoundTripGivesTheSameArchive)
{
	// Opaque, transparent and palette sources, built, extracted and built
	// again from the pictures in the same order.
	temp_dir dir;
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	auto alpha = [](int x, int y) {
		return rgba{(unsigned char)(x * 4), (unsigned char)(y * 6), 77,
		            (unsigned char)((x + y) % 3 ? 255 : 0)};
	};
	write_file(dir / "opaque.bmp", bmp24_file(60, 38, [](int x, int y) {
		return rgba{(unsigned char)(y * 6), 200, (unsigned char)(x * 4), 255};
	}));
	write_file(dir / "alpha.tga", tga32_file(60, 38, alpha, false));
	FreeImage_Initialise(FALSE);
	FIBITMAP *pal = FreeImage_Allocate(60, 38, 8);
	for (int i = 0; i < 256; i++)
		FreeImage_GetPalette(pal)[i] = RGBQUAD{(BYTE)i, (BYTE)(255 - i), (BYTE)(i / 2), 0};
	for (int y = 0; y < 38; y++)
		for (int x = 0; x < 60; x++) {
			BYTE i = (BYTE)(x * y % 7);
			FreeImage_SetPixelIndex(pal, x, y, &i);
		}
	FreeImage_SetTransparentIndex(pal, 3);
	ASSERT_TRUE(FreeImage_Save(FIF_PNG, pal, (dir / "palette.png").c_str(), 0));
	FreeImage_Unload(pal);

	ASSERT_EQ(run_program(crestpack, {"opaque.bmp", "alpha.tga", "palette.png"}, dir.path).err,
	          processed(3));
	ASSERT_EQ(run_program(crestpack, {"-x", "-dout", "logo.dat"}, dir.path).err, processed(1));
	// Rename the pictures so the rebuilt names keep the same extensions.
	for (const char *n : {"opaque.bmp", "alpha.tga", "palette.png"}) {
		std::string stem = std::string(n).substr(0, std::string(n).find('.'));
		ASSERT_EQ(rename((dir / "out/" + stem + ".png").c_str(), (dir / "out/" + n).c_str()), 0);
	}
	ASSERT_EQ(run_program(crestpack, {"-oagain.dat", "out/opaque.bmp", "out/alpha.tga",
	                                  "out/palette.png"}, dir.path).err,
	          processed(3));
	bytes first = read_file(dir / "logo.dat");
	EXPECT_EQ(first.size(), 3u * 4703);
	EXPECT_EQ(read_file(dir / "again.dat"), first);
}

// No picture is written over an archive of the run, whatever path leads to
// it: the one being read, one still to come, through a hard or a symbolic
// link. Each such record is reported, and the rest goes on.
TEST(ExtractMode, ArchivesOfTheRunAreNeverWrittenOver)
{
	temp_dir dir;
	bytes white = uniform(0xFFFF);
	bytes self = archive_of({make_record("a", white), make_record("x", white), make_record("b", white)});
	bytes second = archive_of({make_record("c", white)});
	bytes first = archive_of({make_record("two", white), make_record("hard", white),
	                          make_record("soft", white), make_record("d", white)});
	write_file(dir / "x.png", self);
	write_file(dir / "two.png", second);
	write_file(dir / "first.dat", first);
	ASSERT_EQ(link((dir / "first.dat").c_str(), (dir / "hard.png").c_str()), 0);
	ASSERT_EQ(symlink("two.png", (dir / "soft.png").c_str()), 0);
	// An archive named through a symbolic link: the file it leads to is
	// the archive.
	bytes aliased = archive_of({make_record("real", white)});
	write_file(dir / "real.png", aliased);
	ASSERT_EQ(symlink("real.png", (dir / "alias.dat").c_str()), 0);

	run_result r = run_program(crestpack, {"-x", "x.png", "first.dat", "two.png", "alias.dat"},
	                           dir.path);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "x.png cannot be saved\n"
	                 "two.png cannot be saved\nhard.png cannot be saved\nsoft.png cannot be saved\n"
	                 "real.png cannot be saved\n" +
	                     processed(4));
	EXPECT_EQ(read_file(dir / "x.png"), self);
	EXPECT_EQ(read_file(dir / "two.png"), second);
	EXPECT_EQ(read_file(dir / "first.dat"), first);
	EXPECT_EQ(read_file(dir / "real.png"), aliased);
	for (const char *f : {"a.png", "b.png", "c.png", "d.png"})
		EXPECT_TRUE(decode_png(dir / f).ok) << f;
}

// A read error part-way through an archive (the storage failing under it)
// is reported, not taken for its end: the records before it are
// extracted, and the archive is not counted.
TEST(ExtractMode, ReadErrorPartWayIsReportedNotTakenForTheEnd)
{
	temp_dir dir;
	std::vector<bytes> records;
	for (const char *n : {"one", "two", "three", "four"})
		records.push_back(make_record(n, uniform(0xFFFF)));
	write_file(dir / "a.dat", archive_of(records));

	run_result r = run_program(crestpack, {"-x", "a.dat"}, dir.path, 0,
	                           late_errors("LATE_READ_FAILS=/a.dat:" + std::to_string(2 * 4703)));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "a.dat could not be read to its end\n" + processed(0));
	EXPECT_TRUE(decode_png(dir / "one.png").ok);
	EXPECT_TRUE(decode_png(dir / "two.png").ok);
	EXPECT_FALSE(file_exists(dir / "four.png"));
}

TEST(ExtractMode, DirectoryIsNotAnArchive)
{
	temp_dir dir;
	ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
	write_file(dir / "a.dat", make_record("a", uniform(0xFFFF)));
	run_result r = run_program(crestpack, {"-x", "-v", "folder", "a.dat"}, dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processing folder\nfolder could not be opened\nProcessing a.dat\na\n" +
	                     processed(1));
	EXPECT_TRUE(decode_png(dir / "a.png").ok);
}

// Names from an archive reach a terminal with their control characters
// shown as '?'; the files keep the names byte for byte, and so does what
// goes to a file or a pipe. Each rule at its boundaries: every character
// that reorders text and its neighbours, both ends of the C1 controls, DEL,
// and ill-formed UTF-8 after each kind of lead byte.
TEST(ExtractMode, NamesOnATerminalShowNoControlCharacters)
{
	temp_dir dir;
	bytes white = uniform(0xFFFF);
	const std::pair<std::string, std::string> names[] = {
		// as stored, as shown
		{"\x1b]0;title\x07", "?]0;title?"},
		{"\x1b[2Jclear", "?[2Jclear"},
		{"caf\xc3\xa9", "caf\xc3\xa9"},
		{"\x7f" "del~", "?del~"},
		{"\xc2\x9b" "31m", "?31m"},
		{"\xc2\x80" "c1\xc2\x9f", "?c1?"},                      // U+0080, U+009F
		{"\xc2\xa0" "nbsp", "\xc2\xa0" "nbsp"},                  // U+00A0
		{"\x9b" "1m", "?1m"},
		{"\xd8\x9b\xd8\x9c\xd8\x9d", "\xd8\x9b?\xd8\x9d"},       // U+061B to U+061D
		{"\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\x90",     // U+200D to U+2010
		 "\xe2\x80\x8d??\xe2\x80\x90"},
		{"\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac",     // U+2029 to U+202C
		 "\xe2\x80\xa9???"},
		{"\xe2\x80\xad\xe2\x80\xae\xe2\x80\xaf", "??\xe2\x80\xaf"}, // U+202D to U+202F
		{"\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa7",                 // U+2065 to U+2067
		 "\xe2\x81\xa5??"},
		{"\xe2\x81\xa8\xe2\x81\xa9\xe2\x81\xaa", "??\xe2\x81\xaa"}, // U+2068 to U+206A
		{"gpj.\xe2\x80\xae" "exe", "gpj.?exe"},
		// Ill-formed: overlong forms, surrogates, past U+10FFFF, cut short.
		{"\xc0\x80\xc1\xbf" "2", "????2"},
		{"\xe0\x82\x9b" "2J", "???2J"},
		{"\xe0\x9f\xbf\xe0\xa0\x80", "???\xe0\xa0\x80"},         // U+0800 is well formed
		{"\xed\x9f\xbf\xed\xa0\x80" "s", "\xed\x9f\xbf???s"},     // U+D7FF, then a surrogate
		{"\xf0\x8f\xbf\xbf\xf0\x90\x80\x80", "????\xf0\x90\x80\x80"}, // overlong, U+10000
		{"\xf4\x8f\xbf\xbf\xf4\x90\x80\x80", "\xf4\x8f\xbf\xbf????"}, // U+10FFFF, past it
		{"\xf5\x80\x80\x80\xff" "big", "?????big"},
		{"\xe2\x80" "cut", "??cut"},
		{"\xf0\x9f\x93\xba" "tv\xe2\x80\x8b", "\xf0\x9f\x93\xba" "tv\xe2\x80\x8b"}, // U+1F4FA, U+200B
		{"\x1b[1A/up", "?[1A/up"},
	};
	std::vector<bytes> records;
	for (const auto &n : names)
		records.push_back(make_record(n.first, white));
	write_file(dir / "a.dat", archive_of(records));

	run_result tty = run_on_terminal(crestpack, {"-x", "-v", "a.dat"}, dir.path);
	if (tty.status == -1)
		SKIP_FOR_WANT_OF("a pseudo-terminal (/dev/ptmx and /dev/pts)");
	EXPECT_EQ(tty.status, 0);
	std::string shown = "Processing a.dat\n";
	for (const auto &n : names)
		shown += n.second + "\n";
	EXPECT_EQ(tty.err, shown + "?[1A/up.png cannot be saved\n" + processed(1));
	for (size_t i = 0; i + 1 < std::size(names); i++)
		EXPECT_TRUE(decode_png(dir / (names[i].first + ".png")).ok) << i;

	run_result piped = run_program(crestpack, {"-x", "-v", "a.dat"}, dir.path);
	std::string raw = "Processing a.dat\n";
	for (const auto &n : names)
		raw += n.first + "\n";
	EXPECT_EQ(piped.err, raw + names[std::size(names) - 1].first + ".png cannot be saved\n" + processed(1));

	// A file name longer than the terminal's buffer is cut with a mark.
	std::string longest(3000, 'n');
	run_result cut = run_on_terminal(crestpack, {"-x", longest}, dir.path);
	EXPECT_EQ(cut.err, longest.substr(0, 1020) + "... could not be opened\n" + processed(0));
}

// Extract mode loads the image library when it starts: where it cannot
// (here a damaged copy found first), it says so, extracts nothing and
// fails, instead of the loader ending the program before it could say a
// word.
TEST(ExtractMode, ImageLibraryThatCannotBeLoadedIsReported)
{
	temp_dir dir;
	std::filesystem::create_directory(dir / "lib");
	write_file(dir / "lib/libfreeimage.so.3", std::string("not a library\n"));
	write_file(dir / "a.dat", make_record("a", bytes(60 * 38 * 2, 0)));
	run_result r = run_program(crestpack, {"-x", "a.dat"}, dir.path, 0,
	                           {"LD_LIBRARY_PATH=" + (dir / "lib")});
	EXPECT_EQ(r.status, 1);
	// The loader's reason, which names the library it could not load.
	const std::string said = "Can't load the image library: ";
	EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
	EXPECT_NE(r.err.find("libfreeimage.so.3: ", said.size()), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
	EXPECT_EQ(r.err.find("Processed"), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(dir / "a.png"));
}

} // namespace
