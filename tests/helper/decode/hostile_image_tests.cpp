// Damaged and hostile images cost only themselves: whatever a file makes
// the image library do (crash, loop, allocate without bound, print), the
// run goes on, the file is reported, and the archive holds whole records
// of the good images.
#include "support/helper_runs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

enum hostile_outcome {
	REFUSED,      // could not be loaded
	WRONG_SIZE,   // told from its header, without decoding
	BUILT,        // the good picture inside it still makes a record
};

struct hostile_case {
	const char *file;
	const char *what;
	hostile_outcome outcome;
};

void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.file; }

const hostile_case hostile_cases[] = {
	{"truncated.xbm", "60 x 38 XBM cut short after a comma: the decoder loops", REFUSED},
	{"zero-chunk.mng", "MNG ending in a zero-length chunk: the reader loops at the end", REFUSED},
	{"text-2gb.png", "43-byte PNG whose text chunk declares 2 GB", REFUSED},
	{"progressive-24000.jpg", "progressive JPEG declaring 24000 x 24000", WRONG_SIZE},
	{"huge-tile.tif", "60 x 38 TIFF in one tile declared 65536 x 32768", REFUSED},
	{"thumbnail-bomb.jpg", "60 x 38 JPEG whose thumbnail declares 16384 x 16384", BUILT},
	{"talkative.tif", "60 x 38 TIFF whose tags make the TIFF library print", BUILT},
};

class HostileImage : public testing::TestWithParam<hostile_case> {};

std::string pixels_of(const bytes &record)
{
	return std::string(record.begin() + 23, record.begin() + 23 + 4560);
}

TEST_P(HostileImage, EndsTheRunWithTheGoodRecordsExact)
{
	const hostile_case &c = GetParam();
	SCOPED_TRACE(c.what);
	bool built = c.outcome == BUILT;
	if (sanitized && built && std::string(c.file) == "thumbnail-bomb.jpg")
		GTEST_SKIP() << "the address space bound that refuses the thumbnail is off under sanitizers";
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	write_file(dir / "b.ppm", ppm_file(60, 38, gradient));
	std::filesystem::copy_file(fixtures + "/" + c.file, dir / c.file);

	run_result r = run_program(crestpack, {"-v", "a.ppm", c.file, "b.ppm"}, dir.path, 0,
	                           quiet_sanitizer(dir));

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	std::string f = c.file;
	std::string message = c.outcome == REFUSED      ? f + " could not be loaded\n"
	                      : c.outcome == WRONG_SIZE ? "ignoring " + f + ". Image is the wrong size\n"
	                                                : "";
	EXPECT_EQ(r.err, "Created logo.dat\nProcessing a.ppm\nProcessing " + f + "\n" + message +
	                     "Processing b.ppm\n" +
	                     (c.outcome == REFUSED ? "Processed 2 files\n" : "Processed 3 files\n"));
	bytes archive = read_file(dir / "logo.dat");
	if (!built) {
		EXPECT_EQ(archive, records_for({"a.ppm", "b.ppm"}));
		return;
	}
	ASSERT_EQ(archive.size(), 3u * 4703);
	bytes a = gradient_record("a.ppm");
	EXPECT_EQ(bytes(archive.begin(), archive.begin() + 4703), a);
	EXPECT_EQ(bytes(archive.begin() + 2 * 4703, archive.end()), gradient_record("b.ppm"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HostileImage, testing::ValuesIn(hostile_cases),
                         [](const auto &info) { return test_name_of(info.param.file); });

// The pictures inside the two hostile files that still make a record are
// the ones their clean forms give.
TEST(HostileImage, RecordsFromHostileFilesAreThoseOfTheirCleanForms)
{
	if (sanitized)
		GTEST_SKIP() << "the address space bound that refuses the thumbnail is off under sanitizers";
	temp_dir dir;
	for (const char *f : {"logo.jpg", "thumbnail-bomb.jpg", "talkative.tif"})
		std::filesystem::copy_file(fixtures + "/" + f, dir / f);
	run_result r = run_program(crestpack, {"logo.jpg", "thumbnail-bomb.jpg", "talkative.tif"},
	                           dir.path);
	EXPECT_EQ(r.err, "Processed 3 files\n");
	bytes archive = read_file(dir / "logo.dat");
	ASSERT_EQ(archive.size(), 3u * 4703);
	bytes jpeg(archive.begin(), archive.begin() + 4703);
	bytes bomb(archive.begin() + 4703, archive.begin() + 2 * 4703);
	EXPECT_EQ(pixels_of(bomb), pixels_of(jpeg));
	// The TIFF was written losslessly from a picture known by construction.
	bytes tiff(archive.begin() + 2 * 4703, archive.end());
	EXPECT_EQ(pixels_of(tiff), pixels_of(make_record("", expected_pixel_block([](int x, int y) {
		          return rgba{200, (unsigned char)((37 - y) * 6), (unsigned char)(x * 4), 255};
	          }))));
}

} // namespace
