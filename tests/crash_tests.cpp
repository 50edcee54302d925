// A damaged image that crashes the image library costs only that image:
// the run goes on, the archive holds whole records of the accepted images,
// and the messages stay in command-line order.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

const std::string crestpack = CRESTPACK_BIN;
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

} // namespace
