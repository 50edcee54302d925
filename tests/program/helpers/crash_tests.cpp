// A helper that crashes on a file, or is killed from outside, costs only
// that file, once at most: the run goes on with a new helper, the good
// files keep their records.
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

// A helper killed from outside in the middle of a run among several: its
// files go to another, and every record is there once, in order.
// A helper killed from outside (a user's kill -9, the OOM killer) the
// moment it holds its first files: its file takes a strike, not the blame,
// and every record is there. The real helper, and one that lingers on its
// first file, so that the kill lands while a fresh helper is on it.
class Crash : public testing::TestWithParam<const char *> {};

TEST_P(Crash, KilledFromOutsideCostsNoRecord)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to find the helpers");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 1500);
	bool killed = false;
	run_setup setup;
	if (std::string(GetParam()) != "real") {
		setup.helper = hostile_helper.c_str();
		setup.helper_arg = GetParam();
	}
	run_result r = run_with_helpers(good, dir, 3, [&](int pid) {
		while (!killed && !process_gone_now(pid)) {
			std::vector<int> helpers = helpers_of(pid);
			bool holds_files = false;
			if (helpers.size() >= 2)
				for (const std::string &d : descriptors_of(helpers[1]))
					holds_files = holds_files || d.find(".ppm") != std::string::npos;
			if (holds_files)
				killed = kill(helpers[1], SIGKILL) == 0;
			else
				std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	}, setup);
	EXPECT_TRUE(killed) << "the run ended before a second helper held files";
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 1500 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

INSTANTIATE_TEST_SUITE_P(Kills, Crash, testing::Values("real", "slow_first_file"));

// A file that crashes its helper, 50 times among 500 good files: each
// crash costs a fresh helper, and a retry on one that crashes too; every
// good record is exact. The cost per restart is reported (the benchmark
// measures it too), not judged.
TEST(Crash, FiftyCrashesAmongGoodFilesCostNoGoodRecord)
{
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 500);
	std::vector<std::string> args = good;
	std::string expected;
	for (int i = 0; i < 50; i++) {
		std::string crash = "crash" + std::to_string(i) + ".psd";
		std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / crash);
		args.insert(args.begin() + 11 * i + 5, crash);
		expected += crash + " could not be loaded\n";
	}
	run_result r, honest;
	run_cost cost = cost_of([&] { r = run_with_helpers(args, dir, 1); });
	bytes records = read_file(dir / "logo.dat");
	run_cost honest_cost = cost_of([&] { honest = run_with_helpers(good, dir, 1); });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, expected + "Processed 500 files\n");
	EXPECT_EQ(records, records_for(good));
	EXPECT_EQ(honest.err, "Processed 500 files\n");
	// Two helpers end on each crash file: the one that met it, and the
	// fresh one it is tried again on.
	double per_restart_ms = (cost.cpu - honest_cost.cpu) / 100 * 1000;
	RecordProperty("cpu_ms_per_restart", std::to_string(per_restart_ms));
	printf("CPU time per helper restart: %.2f ms\n", per_restart_ms);
}

} // namespace
