// The option pass: every argument read by its first characters.
#include "program/options.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

// Runs the option reader over a table of command lines and compares the flags, the two text values
// and the file list with what each row expects. Each row becomes one test, which builds an argv
// behind a program name, fills the options with junk, resets them and then reads. A row that
// expects -1 ends at the return value, so its other fields are never compared.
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
	// The pointers lead into the strings of args, which must not grow or change from here on. No
	// null pointer ends argv, so the count alone bounds it.
	for (std::string &a : args)
		argv.push_back(a.data());
	// Whatever the buffers held before: a value cut to 255 characters
	// must still end in a NUL.
	run_options opts;
	memset(&opts, 'z', sizeof opts);
	reset_options(&opts);

	file_arguments files;
	EXPECT_EQ(read_options((int)argv.size(), argv.data(), &opts, &files), c.files);
	if (c.files < 0)
		return;
	// The file arguments, in their order, and nothing else.
	std::vector<std::string> want, got;
	// Worked out from the arguments rather than listed in the table: {"-d", "out"} gives just
	// "out", as a value must be glued to its letter.
	for (const std::string &a : c.args)
		if (a.empty() || (a[0] != '-' && a[0] != '/'))
			want.push_back(a);
	for (int i = 0; i < files.count; i++)
		got.push_back(files.names[i]);
	EXPECT_EQ(got, want);
	EXPECT_EQ(opts.extract, c.extract);
	EXPECT_EQ(opts.verbose, c.verbose);
	EXPECT_EQ(opts.output_dir, c.output_dir);
	EXPECT_EQ(opts.archive_name, c.archive_name);
}

// Defined ahead of the table, which copies it while being initialised in order.
const std::string long_value(300, 'q');

// The second character picks the option and the rest is its value: "-dir" gives the directory
// "ir", while "-xyz" sets extract alone.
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
	{"FilesAnywhere", {"a", "-x", "b", "-v", "", "c"}, 4, 1, 1, "", "logo.dat"},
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

// Labels become test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OptionPass, testing::ValuesIn(options_cases),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
