// The real binary in build mode: exact output streams, exit status and
// archive bytes.
#include "support/test_support.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

// Runs the built crestpack program in build mode, mostly as a child process in a fresh temporary
// directory, and compares its exit status, output streams and archive bytes with exact
// expectations. Inputs are written byte by byte or saved through FreeImage, and the expected
// archive is put together separately from the same picture function that made the input. Three
// tables drive parametrised suites for row order, command lines and name fields; the remaining
// tests stage one situation at a time, such as a full disk, a closed pipe or a device. Size checks
// come before slices of an archive are compared, because the slices use fixed offsets into
// 4703-byte records.
[[maybe_unused]] testing::Environment *const needs_proc =
	testing::AddGlobalTestEnvironment(program_needs_proc());

const std::string crestpack = CRESTPACK_BIN;

// The summary line keeps the plural for one file too: processed(1) is "Processed 1 files\n".
std::string processed(int n)
{
	return "Processed " + std::to_string(n) + " files\n";
}

// `make` produces the input file's bytes when the test runs, and `pic` is the picture the record
// must then hold. Both are plain function pointers, so a lambda used here cannot capture anything.
struct fixture_case {
	const char *file;
	bytes (*make)();
	rgba (*pic)(int, int);
};

// The same picture goes in with its rows stored in either direction, so a decoder that ignored a
// format's row order would give an upside-down record for some of these. The two 32-bit Targa
// files differ only in that flag and must give the same pixel block.
const fixture_case fixture_cases[] = {
	{"top_down.ppm", [] { return ppm_file(60, 38, gradient); }, gradient},
	{"bottom_up.bmp", [] { return bmp24_file(60, 38, gradient); }, gradient},
	{"alpha_top_down.tga", [] { return tga32_file(60, 38, alpha_steps, true); }, alpha_steps},
	{"alpha_bottom_up.tga", [] { return tga32_file(60, 38, alpha_steps, false); }, alpha_steps},
};

// GoogleTest finds this overload by the argument's type and uses it to name the parameter in a
// failure; without it the struct would be printed as raw bytes.
void PrintTo(const fixture_case &c, std::ostream *os) { *os << c.file; }

class ByteWrittenImage : public testing::TestWithParam<fixture_case> {};

TEST_P(ByteWrittenImage, BecomesTheExactRecordTopRowFirst)
{
	const fixture_case &c = GetParam();
	temp_dir dir;
	write_file(dir / c.file, c.make());

	run_result r = run_program(crestpack, {c.file}, dir.path);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, processed(1));
	// For "top_down.ppm" the last dot is at 8, so the stem is "top_down" and the extension starts
	// at 9. Appending '\0' as a char keeps the NUL between them, which a C string literal would
	// lose.
	std::string name(c.file);
	name = name.substr(0, name.rfind('.'));
	bytes want = make_record(name + '\0' + std::string(c.file).substr(name.size() + 1),
	                         expected_pixel_block(c.pic));
	EXPECT_EQ(read_file(dir / "logo.dat"), want);
}

// GoogleTest does not accept a dot in a parameter's test name, so the name stops before it:
// "top_down.ppm" runs as "top_down".
INSTANTIATE_TEST_SUITE_P(RowOrders, ByteWrittenImage, testing::ValuesIn(fixture_cases),
                         [](const auto &info) {
	                         std::string n = info.param.file;
	                         return n.substr(0, n.find('.'));
                         });

// Defined ahead of command_cases, which copies it while static objects are being initialised:
// within one source file that happens in order of definition, so moving this below the table would
// copy a string not yet built.
const std::string usage =
	"Crestpack 1.3, a logo archive builder/extractor for Topfield TAPs\n"
	"Usage: crestpack <image filenames> [options]\n"
	"\t<image filenames> may contain wildcards\n"
	"\t-o\tSpecify an output filename for build mode (default: logo.dat)\n"
	"\t-d\tSpecify an output directory\n"
	"\t-v\tVerbose output\n"
	"\t-x\tExtract graphics\n";

// One command line with the two streams it must produce, byte for byte. `archive` tells runs that
// got as far as opening an archive from those that stopped at the usage text or went to extract
// instead.
struct command_case {
	const char *label;
	std::vector<std::string> args;
	std::string out, err;
	bool archive;           // whether logo.dat exists afterwards
};

void PrintTo(const command_case &c, std::ostream *os) { *os << c.label; }

class CommandLine : public testing::TestWithParam<command_case> {};

TEST_P(CommandLine, PrintsExactlyAndEndsWithStatusZero)
{
	const command_case &c = GetParam();
	temp_dir dir;
	// Present in every case, so that where the usage text is expected despite a file argument, a
	// missing file cannot be the cause.
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));

	run_result r = run_program(crestpack, c.args, dir.path);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(file_exists(dir / "logo.dat"), c.archive);
}

// A leading slash introduces an option just as a dash does, which is why absolute paths behave
// oddly: "/data/a.png" is read as -d with the directory "ata/a.png" and leaves no file names,
// while "/home/a.png" ends in the usage text as -h does. Options count wherever they stand, so -x
// after the file still selects extraction. Only the two cases that reach build mode leave a
// logo.dat.
const command_case command_cases[] = {
	{"NoArguments", {}, usage, "No filenames were specified\n", false},
	{"OnlyOptions", {"-x", "-v", "-dout"}, usage, "No filenames were specified\n", false},
	{"QuestionMarkAfterAFile", {"a.ppm", "-?"}, usage, "", false},
	{"SlashQuestionMark", {"/?", "a.ppm"}, usage, "", false},
	{"Help", {"-h"}, usage, "", false},
	{"LongHelp", {"--help", "a.ppm"}, usage, "", false},
	{"LoneDash", {"-"}, usage, "", false},
	{"LoneSlash", {"/"}, usage, "", false},
	{"AbsolutePathIsABadOption", {"a.ppm", "/home/a.png"}, usage, "", false},
	{"AbsolutePathSetsTheDirectory", {"/data/a.png"}, usage, "No filenames were specified\n", false},
	{"ExtractReadAfterTheFile", {"missing.dat", "-x", "-v"}, "",
	 "Processing missing.dat\nmissing.dat could not be opened\nProcessed 0 files\n", false},
	{"EmptyArgumentIsAFile", {""}, "", " is not an image or cannot be processed\nProcessed 0 files\n", true},
	{"UpperCaseLetters", {"-V", "/X", "-Ox.dat", "missing.dat"}, "",
	 "Processing missing.dat\nmissing.dat could not be opened\nProcessed 0 files\n", false},
	{"UnexpandedPatternIsAFile", {"-v", "*.png"}, "",
	 "Created logo.dat\nProcessing *.png\n*.png is not an image or cannot be processed\n"
	 "Processed 0 files\n", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(command_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(BuildMode, ReportsEveryKindOfFileInCommandLineOrder)
{
	temp_dir dir;
	// The wrong sizes are off by one in each direction, plus the two sides swapped: 38 x 60 has
	// the same 2280 pixels as a logo, so a check on the pixel count alone would let it through.
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	write_file(dir / "wide.ppm", ppm_file(61, 38, gradient));
	write_file(dir / "tall.ppm", ppm_file(60, 39, gradient));
	write_file(dir / "turned.ppm", ppm_file(38, 60, gradient));
	write_file(dir / "notes.txt", std::string("not a picture\n"));
	// A PNG signature in front of garbage: recognised, but not loadable.
	write_file(dir / "broken.png", bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13,
	                                     'I', 'H', 'D', 'R', 1, 2, 3});
	write_file(dir / "b.ppm", ppm_file(60, 38, alpha_steps));

	run_result r = run_program(crestpack,
	                           {"-v", "a.ppm", "wide.ppm", "tall.ppm", "turned.ppm", "notes.txt",
	                            "missing.png", "broken.png", "", "b.ppm", "a.ppm"},
	                           dir.path);

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	// The count of 6 is the three records (a, b, a) plus the three images of the wrong size. The
	// text file, the missing file, the broken PNG and the empty name are reported but not counted.
	EXPECT_EQ(r.err, "Created logo.dat\n"
	                 "Processing a.ppm\n"
	                 "Processing wide.ppm\n"
	                 "ignoring wide.ppm. Image is the wrong size\n"
	                 "Processing tall.ppm\n"
	                 "ignoring tall.ppm. Image is the wrong size\n"
	                 "Processing turned.ppm\n"
	                 "ignoring turned.ppm. Image is the wrong size\n"
	                 "Processing notes.txt\n"
	                 "notes.txt is not an image or cannot be processed\n"
	                 "Processing missing.png\n"
	                 "missing.png is not an image or cannot be processed\n"
	                 "Processing broken.png\n"
	                 "broken.png could not be loaded\n"
	                 "Processing \n"
	                 " is not an image or cannot be processed\n"
	                 "Processing b.ppm\n"
	                 "Processing a.ppm\n"
	                 "Processed 6 files\n");
	// A PPM has no alpha: every pixel of b.ppm is opaque.
	auto opaque = [](int x, int y) { rgba c = alpha_steps(x, y); c.a = 255; return c; };
	// The length 5 is needed because a string built from the literal alone would end at the NUL
	// and lose "ppm".
	bytes a = make_record(std::string("a\0ppm", 5), expected_pixel_block(gradient));
	bytes b = make_record(std::string("b\0ppm", 5), expected_pixel_block(opaque));
	// a.ppm was named twice and must appear twice: records follow the command line, and duplicates
	// are kept.
	EXPECT_EQ(read_file(dir / "logo.dat"), archive_of({a, b, a}));
}

// Every build-mode message names its file on a terminal with the file
// name's control characters shown as '?', as extract's do, and byte for
// byte into a file or a pipe.
TEST(BuildMode, MessagesOnATerminalShowNoControlCharacters)
{
	temp_dir dir;
	// The names carry an escape sequence, a title sequence ended by BEL, a C1 control encoded in
	// two bytes, and a three-byte UTF-8 character that reorders text. The last name has no file
	// behind it.
	const std::string good = "\x1b[1mgood.ppm", wide = "\x1b]0;t\x07wide.ppm",
	                  text = "\xc2\x9bnotes.txt", broken = "\xe2\x80\xae" "gnp.broken",
	                  missing = "\x1b[2Jmissing";
	write_file(dir / good, ppm_file(60, 38, gradient));
	write_file(dir / wide, ppm_file(61, 38, gradient));
	write_file(dir / text, std::string("not a picture\n"));
	write_file(dir / broken, bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13,
	                                'I', 'H', 'D', 'R', 1, 2, 3});
	std::vector<std::string> args = {"-v", good, wide, text, broken, missing};

	run_result tty = run_on_terminal(crestpack, args, dir.path);
	if (tty.status == -1)
		SKIP_FOR_WANT_OF("a pseudo-terminal (/dev/ptmx and /dev/pts)");
	EXPECT_EQ(tty.status, 0);
	// One '?' stands for a whole character, not for a byte: the two bytes C2 9B become a single
	// '?'. Only the control itself is replaced, so the printable rest of a sequence, such as
	// "[1m", stays.
	EXPECT_EQ(tty.err, "Created logo.dat\n"
	                   "Processing ?[1mgood.ppm\n"
	                   "Processing ?]0;t?wide.ppm\n"
	                   "ignoring ?]0;t?wide.ppm. Image is the wrong size\n"
	                   "Processing ?notes.txt\n"
	                   "?notes.txt is not an image or cannot be processed\n"
	                   "Processing ?gnp.broken\n"
	                   "?gnp.broken could not be loaded\n"
	                   "Processing ?[2Jmissing\n"
	                   "?[2Jmissing is not an image or cannot be processed\n" +
	                       processed(2));

	// The same directory is used again, so logo.dat is already there from the terminal run; the
	// message still says it was created.
	run_result piped = run_program(crestpack, args, dir.path);
	EXPECT_EQ(piped.err, "Created logo.dat\nProcessing " + good + "\nProcessing " + wide +
	                         "\nignoring " + wide + ". Image is the wrong size\nProcessing " + text +
	                         "\n" + text + " is not an image or cannot be processed\nProcessing " +
	                         broken + "\n" + broken + " could not be loaded\nProcessing " + missing +
	                         "\n" + missing + " is not an image or cannot be processed\n" + processed(2));
}

TEST(BuildMode, QuietRunPrintsOnlyProblemsAndTheCount)
{
	temp_dir dir;
	write_file(dir / "wide.ppm", ppm_file(61, 38, gradient));
	run_result r = run_program(crestpack, {"wide.ppm", "missing"}, dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "ignoring wide.ppm. Image is the wrong size\n"
	                 "missing is not an image or cannot be processed\n"
	                 "Processed 1 files\n");
	// Created (or emptied) before the first file, even when nothing is added.
	EXPECT_TRUE(file_exists(dir / "logo.dat"));
	// An archive without records is an empty file: there is no header or trailer to find in it.
	EXPECT_EQ(read_file(dir / "logo.dat").size(), 0u);
}

TEST(BuildMode, EmptiesAnExistingArchive)
{
	temp_dir dir;
	// Longer than two records, so an archive that was opened without being truncated would keep
	// some of the old bytes.
	write_file(dir / "logo.dat", std::string(10000, 'x'));
	run_result r = run_program(crestpack, {"missing"}, dir.path);
	EXPECT_EQ(r.err, "missing is not an image or cannot be processed\nProcessed 0 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat").size(), 0u);
}

// `file` may itself contain backslashes, which are ordinary characters in a file name on Linux.
// `field` is compared at its full width, padding included.
struct name_case {
	const char *label;
	const char *dir;      // created under the run's folder, or ""
	std::string file;
	std::string field;    // the 23 bytes of the name field
};

// Pads with NULs to the field's width: "logo" gives 4 letters and 19 NULs. The callers pass
// explicit lengths for names with an embedded NUL.
std::string field(const std::string &bytes23)
{
	std::string f = bytes23;
	f.resize(23, '\0');
	return f;
}

void PrintTo(const name_case &c, std::ostream *os) { *os << c.label; }

class NameField : public testing::TestWithParam<name_case> {};

TEST_P(NameField, ComesFromTheBaseNameWithoutItsExtension)
{
	const name_case &c = GetParam();
	temp_dir dir;
	std::string rel = c.dir[0] ? std::string(c.dir) + "/" + c.file : c.file;
	if (c.dir[0]) {
		ASSERT_EQ(mkdir((dir / c.dir).c_str(), 0755), 0);
	}
	write_file(dir / rel, ppm_file(60, 38, gradient));

	run_result r = run_program(crestpack, {rel}, dir.path);

	ASSERT_EQ(r.err, processed(1));
	bytes archive = read_file(dir / "logo.dat");
	// Stops the test on a wrong size, since the next line reads 23 bytes from the start and would
	// run past the end of an empty archive.
	ASSERT_EQ(archive.size(), 4703u);
	EXPECT_EQ(std::string(archive.begin(), archive.begin() + 23), c.field);
}

// "LongerThanTheField" keeps a to w, exactly 23 bytes, with no terminating NUL and no room for the
// extension. In the last case the part before ".ppm" is 116 bytes long, so a cut at 99 removes
// that extension and the dot after "ab" becomes the last one: 2 letters, a NUL and the 20 letters
// c to v fill the field. "NoExtension" puts a dot in the directory's name, which must not be taken
// for the file's.
const name_case name_cases[] = {
	{"DirectoryAndDots", "logos", "news.hd.ppm", field(std::string("news.hd\0ppm", 11))},
	{"BackslashSeparator", "", "logos\\news.hd.ppm", field(std::string("news.hd\0ppm", 11))},
	{"NoExtension", "my.dir", "logo", field("logo")},
	{"OnlyExtension", "", ".ppm", field(std::string("\0ppm", 4))},
	{"LeadingDot", "", ".hidden.ppm", field(std::string(".hidden\0ppm", 11))},
	{"LeadingBackslash", "", "\\news.ppm", field(std::string("\\news\0ppm", 9))},
	{"LongerThanTheField", "", "abcdefghijklmnopqrstuvwxyz0.ppm", "abcdefghijklmnopqrstuvw"},
	// The name is cut to 99 bytes before its extension is sought.
	{"CutBeforeTheExtensionIsSought", "", "ab.cdefghijklmnopqrstuvwxyz" + std::string(89, 'x') + ".ppm",
	 std::string("ab\0cdefghijklmnopqrstuv", 23)},
};

INSTANTIATE_TEST_SUITE_P(Paths, NameField, testing::ValuesIn(name_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(BuildMode, MissingOutputDirectoryIsReportedWithTheArchiveName)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	run_result r = run_program(crestpack, {"-v", "-dnowhere", "a.ppm"}, dir.path);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	// The message gives the archive's name without the directory, and despite -v neither "Created"
	// nor "Processing" comes before it.
	EXPECT_EQ(r.err, "Can't open output file logo.dat\n");
}

TEST(BuildMode, ArchivePathJoinsDirectoryAndName)
{
	temp_dir dir;
	ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir / "out/sub").c_str(), 0755), 0);
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));

	// -v and -dout follow the file and still apply to it. The archive goes to out/sub/x.dat, while
	// the message shows just the name given with -o.
	run_result r = run_program(crestpack, {"-osub/x.dat", "a.ppm", "-v", "-dout"}, dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Created sub/x.dat\nProcessing a.ppm\nProcessed 1 files\n");
	EXPECT_EQ(read_file(dir / "out/sub/x.dat").size(), 4703u);

	r = run_program(crestpack, {"-dout/", "a.ppm"}, dir.path);   // out//logo.dat
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir / "out/logo.dat").size(), 4703u);
}

TEST(BuildMode, WriteFailureIsAnErrorNotACount)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));

	// One record: the failure shows when the archive is flushed at the end.
	run_result r = run_program(crestpack, {"-o/dev/full", "a.ppm"}, dir.path);
	EXPECT_EQ(r.status, 1);
	// No "Processed" line precedes the error here, although the one image was accepted: the count
	// is printed only after the flush has succeeded.
	EXPECT_EQ(r.err, "Can't write output file /dev/full\n");

	// Many records: the run stops at the file whose record cannot be written.
	std::vector<std::string> args = {"-v", "-o/dev/full"};
	args.insert(args.end(), 100, "a.ppm");
	r = run_program(crestpack, args, dir.path);
	EXPECT_EQ(r.status, 1);
	std::string want = "Created /dev/full\n";
	// Writes to /dev/full fail with "no space left", so the first 63 records (63 x 4703 = 296289
	// bytes) can only have been buffered. The 64th file is announced before its record fails,
	// hence 64 lines for 100 arguments. A change to how the archive is buffered changes this
	// number.
	for (int i = 0; i < 64; i++)
		want += "Processing a.ppm\n";
	want += "Can't write output file /dev/full\n";
	EXPECT_EQ(r.err, want);

	// A regular file on a disk that fills up after two records.
	r = run_program(crestpack, {"a.ppm", "a.ppm", "a.ppm"}, dir.path, 0, {}, 2 * 4703);
	// The last argument is the limit in bytes, 2 x 4703 = 9406: two of the three records fit, and
	// the third must turn the run into a failure.
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Can't write output file logo.dat\n");
}

// A write error that shows only when the archive is closed (as a file
// system that reports a lost write there does) fails the run all the same.
TEST(BuildMode, ErrorAtTheArchivesCloseIsAFailure)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	run_result r = run_program(crestpack, {"a.ppm"}, dir.path, 0, late_errors("LATE_CLOSE_FAILS=/logo.dat"));
	EXPECT_EQ(r.status, 1);
	// Unlike a failed flush, a failed close comes after the count has been printed, so both lines
	// appear and the status alone tells the run from a good one.
	EXPECT_EQ(r.err, "Processed 1 files\nCan't write output file logo.dat\n");
}

// The CRC that PNG puts at the end of a chunk, worked out bit by bit with the reflected
// polynomial, starting from all ones and inverted at the end. For n = 0 nothing is read and the
// result is 0.
uint32_t crc32(const unsigned char *p, size_t n)
{
	uint32_t crc = 0xFFFFFFFF;
	while (n--) {
		crc ^= *p++;
		for (int k = 0; k < 8; k++)
			crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
	}
	return ~crc;
}

// Appends one PNG chunk: length, type, data, CRC. `type` must point to at least four characters,
// of which exactly four are used.
void put_chunk(bytes &png, const char *type, const bytes &data)
{
	// PNG numbers are big-endian, so the high byte goes first: 13 becomes 0, 0, 0, 13.
	auto put32 = [&](uint32_t v) {
		for (int s = 24; s >= 0; s -= 8)
			png.push_back((unsigned char)(v >> s));
	};
	put32((uint32_t)data.size());
	// Taken after the length has been written, because the CRC covers the type and the data but
	// not the length.
	size_t start = png.size();
	png.insert(png.end(), type, type + 4);
	png.insert(png.end(), data.begin(), data.end());
	// The CRC is finished before put32 appends anything, so the pointer into `png` is not used
	// after the vector may have moved.
	put32(crc32(png.data() + start, png.size() - start));
}

TEST(BuildMode, HugeDeclaredSizeIsRefusedBeforeDecoding)
{
	// 30000 x 30000 RGB: 2.7 GB once decoded. Refused from its header within
	// a 64 MiB address space, which a decoder could never work in.
	bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
	// 0x7530 is 30000, for width and height; 8 and 2 then stand for 8 bits per channel and RGB.
	put_chunk(png, "IHDR", {0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 8, 2, 0, 0, 0});
	put_chunk(png, "IDAT", {0x78, 0x9C, 0x63, 0, 0, 0, 1, 0, 1});
	put_chunk(png, "IEND", {});
	temp_dir dir;
	write_file(dir / "bomb.png", png);

	run_result r = run_program(crestpack, {"bomb.png"}, dir.path, 64ULL << 20);
	EXPECT_EQ(r.status, 0);
	// Counted like other images of the wrong size: the file was recognised, and its header alone
	// was enough to turn it down.
	EXPECT_EQ(r.err, "ignoring bomb.png. Image is the wrong size\nProcessed 1 files\n");
}

TEST(BuildMode, LargeFileIsReadAsAStream)
{
	// A logo carrying 5 MiB of private data: too big to be read whole, so
	// it is recognised and decoded through the open file instead.
	FreeImage_Initialise(FALSE);
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	FIBITMAP *dib = FreeImage_Load(FIF_PPM, (dir / "a.ppm").c_str(), 0);
	ASSERT_TRUE(FreeImage_Save(FIF_PNG, dib, (dir / "small.png").c_str(), 0));
	FreeImage_Unload(dib);
	bytes png = read_file(dir / "small.png");
	// 8 bytes of signature, then the IHDR chunk: 4 for its length, 4 for its type, 13 of data and
	// 4 of CRC, 33 in all. The new chunk must come after it because IHDR has to be the first.
	bytes big(png.begin(), png.begin() + 33);   // signature and IHDR
	// The lowercase first letter marks the chunk as ancillary, so a decoder that does not know it
	// skips it instead of refusing the file. The parentheses matter: braces would make a list of
	// two bytes rather than 5242880 copies of 0x5A.
	put_chunk(big, "zzZz", bytes(5 << 20, 0x5A));
	big.insert(big.end(), png.begin() + 33, png.end());
	write_file(dir / "big.png", big);

	run_result r = run_program(crestpack, {"small.png", "big.png"}, dir.path);
	EXPECT_EQ(r.err, processed(2));
	bytes archive = read_file(dir / "logo.dat");
	ASSERT_EQ(archive.size(), 2u * 4703);
	// Compares the two records from byte 23 on, past the name fields, which differ ("small" and
	// "big"). The next check pins the first record's pixels, and so the second's as well.
	EXPECT_TRUE(std::equal(archive.begin() + 23, archive.begin() + 4703, archive.begin() + 4703 + 23));
	// The pixel block is 60 x 38 x 2 = 4560 bytes and follows the 23 bytes of the name, so it ends
	// at 4583.
	EXPECT_EQ(bytes(archive.begin() + 23, archive.begin() + 4583), expected_pixel_block(gradient));
}

// Saves a 60 x 38 picture with 16 bits per channel through FreeImage.
void save_16bit(const std::string &path, FREE_IMAGE_TYPE type, FREE_IMAGE_FORMAT fif,
                const picture &pic)
{
	FIBITMAP *dib = FreeImage_AllocateT(type, 60, 38);
	for (int y = 0; y < 38; y++) {
		BYTE *line = FreeImage_GetScanLine(dib, 37 - y);
		for (int x = 0; x < 60; x++) {
			rgba c = pic(x, y);
			// Low bytes that must not matter.
			auto wide = [](unsigned char v) { return (unsigned short)(v << 8 | 0xA5); };
			// A grey image has one sample per pixel, taken from green, so the picture passed in
			// must have equal channels or the expected block would not match. With `wide`, 0x12 is
			// stored as 0x12A5.
			if (type == FIT_UINT16) {
				unsigned short v = wide(c.g);
				memcpy(line + 2 * x, &v, 2);
			} else if (type == FIT_RGB16) {
				FIRGB16 v = {wide(c.r), wide(c.g), wide(c.b)};
				memcpy(line + 6 * x, &v, 6);
			} else {
				// Alpha gets a zero low byte instead of 0xA5, so a transparent pixel is exactly 0,
				// and an opaque one is 0xFF00.
				FIRGBA16 v = {wide(c.r), wide(c.g), wide(c.b), (unsigned short)(c.a << 8)};
				memcpy(line + 8 * x, &v, 8);
			}
		}
	}
	ASSERT_TRUE(FreeImage_Save(fif, dib, path.c_str(), 0));
	FreeImage_Unload(dib);
}

TEST(BuildMode, SixteenBitsPerChannelGiveTheirEightBitRecord)
{
	FreeImage_Initialise(FALSE);
	// Copies green into the three colours, to agree with the single sample save_16bit() writes for
	// this type.
	auto grey = [](int x, int y) { rgba c = gradient(x, y); return rgba{c.g, c.g, c.g, 255}; };
	auto opaque = [](int x, int y) { return gradient(x, y); };
	struct {
		const char *file;
		FREE_IMAGE_TYPE type;
		FREE_IMAGE_FORMAT fif;
		picture pic;
	} cases[] = {
		{"rgb16.png", FIT_RGB16, FIF_PNG, opaque},
		{"rgba16.png", FIT_RGBA16, FIF_PNG, alpha_steps},
		{"grey16.png", FIT_UINT16, FIF_PNG, grey},
		{"rgb16.tif", FIT_RGB16, FIF_TIFF, opaque},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		// A new directory for each case, so an archive left by the one before cannot satisfy the
		// checks.
		temp_dir dir;
		save_16bit(dir / c.file, c.type, c.fif, c.pic);
		run_result r = run_program(crestpack, {c.file}, dir.path);
		// The system's TIFF library prints its own complaints about EXIF
		// tags; only our own last line is ours to check.
		EXPECT_TRUE(r.err.ends_with(processed(1))) << r.err;
		bytes archive = read_file(dir / "logo.dat");
		ASSERT_EQ(archive.size(), 4703u);
		EXPECT_EQ(bytes(archive.begin() + 23, archive.begin() + 4583), expected_pixel_block(c.pic));
	}
}

TEST(BuildMode, PaletteTransparencyClearsTheOpaqueFlag)
{
	FreeImage_Initialise(FALSE);
	// Index 0 transparent, the others opaque; colours from the palette.
	FIBITMAP *dib = FreeImage_Allocate(60, 38, 8);
	RGBQUAD *pal = FreeImage_GetPalette(dib);
	// The members of RGBQUAD are in the order blue, green, red, so entry i is red i, green 3i and
	// blue 255 - i, as `pic` below gives them. Green wraps at 256 in both places: 96 x 3 = 288
	// becomes 32.
	for (int i = 0; i < 256; i++)
		pal[i] = RGBQUAD{(BYTE)(255 - i), (BYTE)(i * 3), (BYTE)i, 0};
	for (int y = 0; y < 38; y++)
		for (int x = 0; x < 60; x++) {
			// Index 0 is used only where 7x + y is a multiple of 5; elsewhere the index is x + y +
			// 1, from 1 to 96, and so opaque. The formula is repeated in `pic` and the two must
			// stay alike.
			BYTE i = (BYTE)((x * 7 + y) % 5 == 0 ? 0 : x + y + 1);
			FreeImage_SetPixelIndex(dib, x, 37 - y, &i);
		}
	BYTE table[256];
	memset(table, 255, sizeof table);
	table[0] = 0;
	FreeImage_SetTransparencyTable(dib, table, 256);
	auto pic = [](int x, int y) {
		int i = (x * 7 + y) % 5 == 0 ? 0 : x + y + 1;
		return rgba{(unsigned char)i, (unsigned char)(i * 3), (unsigned char)(255 - i),
		            (unsigned char)(i == 0 ? 0 : 255)};
	};
	temp_dir dir;
	ASSERT_TRUE(FreeImage_Save(FIF_PNG, dib, (dir / "pal.png").c_str(), 0));
	// GIF can mark just one palette index as transparent, which is why a single entry of the table
	// is 0: both formats can then carry the same picture.
	ASSERT_TRUE(FreeImage_Save(FIF_GIF, dib, (dir / "pal.gif").c_str(), 0));
	FreeImage_Unload(dib);

	run_result r = run_program(crestpack, {"pal.png", "pal.gif"}, dir.path);
	EXPECT_EQ(r.err, processed(2));
	// The pixel blocks must be equal; the records differ in the extension kept after the NUL.
	EXPECT_EQ(read_file(dir / "logo.dat"),
	          archive_of({make_record(std::string("pal\0png", 7), expected_pixel_block(pic)),
	                      make_record(std::string("pal\0gif", 7), expected_pixel_block(pic))}));
}

// An archive written into a pipe whose reader has gone fails like a full
// disk, with whole records and a message; messages that cannot be written
// are lost and the run goes on.
TEST(BuildMode, ArchiveIntoAClosedPipeFailsLikeAFullDisk)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, behind /dev/stdout");
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	// The two flags choose the stream whose reader has gone: standard output here, standard error
	// in the next test. Getting a status and a message back requires the program to outlive
	// SIGPIPE, whose default action would end it at the write.
	run_result r = run_into_closed_pipes(crestpack, {"-o/dev/stdout", "a.ppm", "a.ppm"}, dir.path,
	                                     true, false);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Can't write output file /dev/stdout\n");
}

TEST(BuildMode, MessagesIntoAClosedPipeAreLostAndTheRunGoesOn)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::vector<std::string> args = {"-v"};
	for (int i = 0; i < 100; i++)
		args.push_back("a.ppm");
	run_result r = run_into_closed_pipes(crestpack, args, dir.path, false, true);
	EXPECT_EQ(r.status, 0);
	// With no one reading the messages, the archive is the evidence: 100 whole records, so no lost
	// message cost a file.
	EXPECT_EQ(read_file(dir / "logo.dat").size(), 100u * 4703);
}

// File arguments that lead to views of processes (the program's own live
// memory and environment), to the terminal or to a device are not images,
// and are never handed to the helper.
TEST(BuildMode, ProcessViewsAndDevicesAreNotImages)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::vector<std::string> args = {"-v"};
	std::string err = "Created logo.dat\n";
	// The links have image-like names, so the refusal has to come from what they lead to and not
	// from the extension.
	for (auto [name, target] : {std::pair{"mem.png", "/proc/self/mem"},
	                            std::pair{"environ.png", "/proc/self/environ"},
	                            std::pair{"tty.png", "/dev/tty"}, std::pair{"zero.png", "/dev/zero"}}) {
		ASSERT_EQ(symlink(target, (dir / name).c_str()), 0);
		args.push_back(name);
		err += std::string("Processing ") + name + "\n" + name +
		       " is not an image or cannot be processed\n";
	}
	args.push_back("a.ppm");
	run_result r = run_program(crestpack, args, dir.path);
	EXPECT_EQ(r.status, 0);
	// The four links are reported but not counted, and the real image after them still gets its
	// record.
	EXPECT_EQ(r.err, err + "Processing a.ppm\nProcessed 1 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), gradient_record("a.ppm"));
}

// A FIFO that no writer ever opens is opened without waiting for one (an
// open that waited would wait for ever), and costs one wall allowance.
TEST(BuildMode, FifoWithoutAWriterCostsOneWallAllowance)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(mkfifo((dir / "fifo.ppm").c_str(), 0600), 0);
	// The FIFO stands between two good files, so the run must both give up on it and carry on. It
	// is reported as not loadable and left out of the count.
	run_result r = run_program(crestpack, {"a.ppm", "fifo.ppm", "a.ppm"}, dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "fifo.ppm could not be loaded\nProcessed 2 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), archive_of({gradient_record("a.ppm"), gradient_record("a.ppm")}));
}

// With standard error closed and no /dev/null to put on it, the archive
// still never takes descriptor 2, so no message lands in it.
TEST(BuildMode, ArchiveNeverTakesAStandardDescriptor)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	// The missing file makes the program print a message between the two records, and -v adds more
	// around them: if the archive had descriptor 2, that text would end up inside it.
	run_result r = run_without_dev(crestpack, {"-v", "a.ppm", "missing.ppm", "a.ppm"}, dir.path);
	if (r.status == 125)
		SKIP_FOR_WANT_OF("a mount namespace of the test's own (root)");
	EXPECT_EQ(r.status, 0);
	bytes archive = read_file(dir / "logo.dat");
	ASSERT_EQ(archive.size(), 2u * 4703);
	// Both records come from a.ppm, so the halves must be identical; together with the exact size
	// this rules out stray text in the archive.
	EXPECT_EQ(bytes(archive.begin(), archive.begin() + 4703),
	          bytes(archive.begin() + 4703, archive.end()));
}

} // namespace
