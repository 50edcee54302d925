// A damaged image that crashes the image library costs only that image:
// the run goes on, the archive holds whole records of the accepted images,
// and the messages stay in command-line order.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

const std::string crestpack = CRESTPACK_BIN;
const std::string crestpack_hooked = CRESTPACK_HOOKED_BIN;
const std::string fixtures = FIXTURES_DIR;

rgba gradient(int x, int y)
{
	return {(unsigned char)(x * 4), (unsigned char)(y * 6), 99, 255};
}

bytes record_for(const std::string &file)
{
	std::string stem = file.substr(0, file.rfind('.'));
	return make_record(stem + '\0' + file.substr(stem.size() + 1), expected_pixel_block(gradient));
}

bytes records_for(const std::vector<std::string> &files)
{
	std::vector<bytes> records;
	for (const std::string &f : files)
		records.push_back(record_for(f));
	return archive_of(records);
}

// Sanitizer builds report the library's faults; keep them off stderr.
std::vector<std::string> quiet_sanitizer(const temp_dir &dir)
{
	return {"ASAN_OPTIONS=handle_segv=0:log_path=" + dir / "sanitizer.log"};
}

TEST(Crash, DamagedImagesCostOnlyThemselves)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	write_file(dir / "b.ppm", ppm_file(60, 38, gradient));
	// Damaged copies of valid logos: PSD files that overrun a buffer, a
	// Targa file that writes out of bounds, one that asks for 2^64 bytes.
	for (const char *f : {"damaged-1.psd", "damaged-2.psd", "damaged-3.tga", "damaged-4.tga"})
		std::filesystem::copy_file(fixtures + "/" + f, dir / f);
	std::vector<std::string> files = {"a.ppm", "damaged-1.psd", "b.ppm", "damaged-2.psd",
	                                  "damaged-3.tga", "damaged-4.tga", "a.ppm"};

	std::vector<std::string> args = {"-v"};
	args.insert(args.end(), files.begin(), files.end());
	run_result r = run_program(crestpack, args, dir.path, 0, quiet_sanitizer(dir));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Created logo.dat\n"
	                 "Processing a.ppm\n"
	                 "Processing damaged-1.psd\n"
	                 "damaged-1.psd could not be loaded\n"
	                 "Processing b.ppm\n"
	                 "Processing damaged-2.psd\n"
	                 "damaged-2.psd could not be loaded\n"
	                 "Processing damaged-3.tga\n"
	                 "damaged-3.tga could not be loaded\n"
	                 "Processing damaged-4.tga\n"
	                 "damaged-4.tga could not be loaded\n"
	                 "Processing a.ppm\n"
	                 "Processed 3 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "b.ppm", "a.ppm"}));

	r = run_program(crestpack, files, dir.path, 0, quiet_sanitizer(dir));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "damaged-1.psd could not be loaded\n"
	                 "damaged-2.psd could not be loaded\n"
	                 "damaged-3.tga could not be loaded\n"
	                 "damaged-4.tga could not be loaded\n"
	                 "Processed 3 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "b.ppm", "a.ppm"}));
}

// 70 images: more than one batch of records, so a crash finds some records
// written to the file and others still waiting.
std::vector<std::string> seventy_images(const temp_dir &dir)
{
	std::vector<std::string> files;
	bytes ppm = ppm_file(60, 38, gradient);
	for (int i = 0; i < 70; i++) {
		char name[16];
		snprintf(name, sizeof name, "p%02d.ppm", i);
		write_file(dir / name, ppm);
		files.push_back(name);
	}
	return files;
}

struct crash_point {
	const char *label;
	const char *at;        // CRESTPACK_CRASH_AT
	int files;             // how many images are given
	int lost;              // index of the file reported as not loadable, or -1
};

void PrintTo(const crash_point &c, std::ostream *os) { *os << c.label; }

class CrashPoint : public testing::TestWithParam<crash_point> {};

TEST_P(CrashPoint, ArchiveHoldsTheWholeRecordsOfEveryOtherImage)
{
	const crash_point &c = GetParam();
	temp_dir dir;
	std::vector<std::string> files = seventy_images(dir);
	files.resize(c.files);

	run_result r = run_program(crestpack_hooked, files, dir.path, 0,
	                           {std::string("CRESTPACK_CRASH_AT=") + c.at});

	EXPECT_EQ(r.status, 0);
	if (c.lost < 0) {
		EXPECT_EQ(r.err, "Processed " + std::to_string(c.files) + " files\n");
	} else {
		EXPECT_EQ(r.err, files[c.lost] + " could not be loaded\nProcessed " +
		                     std::to_string(c.files - 1) + " files\n");
		files.erase(files.begin() + c.lost);
	}
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(files));
}

const crash_point crash_points[] = {
	// Decoding the 67th image: 64 records written, two waiting.
	{"WhileDecoding", "p66.ppm", 70, 66},
	// Half-way through writing the first 64 records, on the 65th image.
	{"WhileWriting", "first-flush", 70, 64},
	// Half-way through writing the last records, after the last image.
	{"WhileWritingTheEnd", "first-flush", 3, -1},
};

INSTANTIATE_TEST_SUITE_P(Points, CrashPoint, testing::ValuesIn(crash_points),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(Crash, ExtractGoesOnWithTheNextArchive)
{
	temp_dir dir;
	bytes block(4560, 0xFF);
	write_file(dir / "a.dat", archive_of({make_record("one", block), make_record("two", block),
	                                      make_record("three", block)}));
	write_file(dir / "b.dat", make_record("four", block));

	run_result r = run_program(crestpack_hooked, {"-x", "a.dat", "b.dat"}, dir.path, 0,
	                           {"CRESTPACK_CRASH_AT=two.png"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "two.png cannot be saved\nProcessed 2 files\n");
	EXPECT_TRUE(file_exists(dir / "one.png"));
	EXPECT_FALSE(file_exists(dir / "two.png"));
	EXPECT_TRUE(file_exists(dir / "four.png"));

	r = run_program(crestpack_hooked, {"-x", "a.dat", "b.dat"}, dir.path, 0,
	                {"CRESTPACK_CRASH_AT=a.dat"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "a.dat could not be opened\nProcessed 1 files\n");
}

} // namespace
