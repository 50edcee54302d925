// The user's limits (descriptors, file size) and closed descriptors: the
// run goes on within them, with every record it can make.
#include "program/pass/helper_pass.h"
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

struct descriptor_case {
	int limit, files;
	bool pipe = false;   // a pipe among them, which needs a memory file
};

void PrintTo(const descriptor_case &c, std::ostream *os) { *os << c.limit << "_" << c.files; }

class Limits : public testing::TestWithParam<descriptor_case> {};

// A file that crashes the helper and one that loops, among many good ones,
// and a pipe after the crash (the program reads it into a memory file),
// with few descriptors: every new helper can still be started while the
// queue is full, and no image is ever decoded in the program.
TEST_P(Limits, FewDescriptorsLeaveCrashingAndLoopingFilesCostingOnlyThemselves)
{
	const descriptor_case &c = GetParam();
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, c.files);
	std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	std::vector<std::string> args = good, built = good;
	args.insert(args.begin() + 40, "crash.psd");
	if (c.pipe) {
		ASSERT_EQ(mkfifo((dir / "pipe.ppm").c_str(), 0600), 0);
		args.insert(args.begin() + 41, "pipe.ppm");
		built.insert(built.begin() + 40, "pipe.ppm");
	}
	args.insert(args.begin() + 100, "loop.xbm");
	std::thread feed;
	if (c.pipe)
		feed = std::thread([&] {
			int writer = open((dir / "pipe.ppm").c_str(), O_WRONLY);   // once the run opens it
			bytes ppm = ppm_file(60, 38, gradient);
			if (writer >= 0 && write(writer, ppm.data(), ppm.size()) == (ssize_t)ppm.size())
				close(writer);
		});

	run_result r = run_with_ulimit("-n " + std::to_string(c.limit), args, dir);
	if (feed.joinable())
		feed.join();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "crash.psd could not be loaded\nloop.xbm could not be loaded\n"
	                 "Processed " + std::to_string(built.size()) + " files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(built));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, Limits,
                         testing::Values(descriptor_case{32, 160}, descriptor_case{100, 200},
                                         descriptor_case{20, 160, true},
                                         descriptor_case{32, 160, true},
                                         // Room for a file or two: the opening
                                         // thread and the queue share it.
                                         descriptor_case{10, 200},
                                         descriptor_case{12, 200, true}),
                         [](const auto &info) {
	                         return "nofile_" + std::to_string(info.param.limit) + "_files_" +
	                                std::to_string(info.param.files) +
	                                (info.param.pipe ? "_pipe" : "");
                         });

// With no descriptor to spare at all, a file cannot be opened while the
// queue is empty (nothing it holds could be closed to make room): that is
// the run's shortage, never the file's. The run says so and ends 1, and
// no file is "not an image".
TEST(Limits, FilesThatCannotBeOpenedForWantOfDescriptorsAreTheRunsShortage)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	// 0 to 2 and the archive: a limit of 4 leaves none (once descriptors
	// this process may have left open below it are closed).
	run_result r = run_with_ulimit("-n 4", {"a.ppm", "a.ppm", "a.ppm"}, dir, true);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Can't start the decoding helper: Too many open files\n"
	                 "a.ppm could not be loaded\na.ppm could not be loaded\n"
	                 "a.ppm could not be loaded\nProcessed 0 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), bytes{});
}

// The descriptor limit from the least up, with 1, 32, 33 (the template
// and a forked helper) and 200 files (the opening thread), with and
// without descriptors inherited from the caller: every record, or the
// records before the shortage and then the named message, status 1, and
// each file after it "could not be loaded"; never "not an image".
TEST(Limits, EveryDescriptorLimitGivesEveryRecordOrSaysWhy)
{
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 200);
	const std::string shortage = "Can't start the decoding helper: Too many open files\n";
	for (int inherited : {0, 3})
		for (int limit : {5, 6, 7, 8, 9, 12, 20})
			for (int files : {1, 32, 33, 200}) {
				// The loader itself needs a descriptor past those held.
				if (limit < 5 + inherited)
					continue;
				SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(files) +
				             " files, " + std::to_string(inherited) + " inherited");
				std::vector<std::string> args(good.begin(), good.begin() + files);
				std::string open_more;
				for (int fd = 3; fd < 3 + inherited; fd++)
					open_more += "exec " + std::to_string(fd) + "</dev/null; ";
				std::vector<std::string> all = {
					"-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; " + open_more + "ulimit -n " +
					          std::to_string(limit) + " && exec \"$0\" \"$@\"",
					crestpack};
				all.insert(all.end(), args.begin(), args.end());
				run_result r = run_program("/bin/sh", all, dir.path, 0, quiet_sanitizer(dir));
				EXPECT_EQ(r.err.find("not an image"), std::string::npos) << r.err;
				if (r.status == 0) {
					EXPECT_EQ(r.err, "Processed " + std::to_string(files) + " files\n");
					EXPECT_EQ(read_file(dir / "logo.dat"), records_for(args));
					continue;
				}
				EXPECT_EQ(r.status, 1) << r.err;
				size_t at = r.err.find(shortage);
				ASSERT_NE(at, std::string::npos) << r.err;
				// Nothing but the message before it; each file after it
				// not loaded, in order; the count of those before.
				EXPECT_EQ(at, 0u) << r.err;
				bytes archive = read_file(dir / "logo.dat");
				size_t built = archive.size() / 4703;
				ASSERT_EQ(archive.size() % 4703, 0u);
				ASSERT_LE(built, args.size());
				EXPECT_EQ(archive, records_for(std::vector<std::string>(args.begin(),
				                                                        args.begin() + built)));
				std::string expected = shortage;
				for (size_t i = built; i < args.size(); i++)
					expected += args[i] + " could not be loaded\n";
				expected += "Processed " + std::to_string(built) + " files\n";
				EXPECT_EQ(r.err, expected);
			}
}

// Under a low descriptor limit no more helpers run than have a batch of
// the queue each to decode; under the usual one, several. The output is
// the same either way, so the helpers alive are counted from outside.
TEST(Limits, LowDescriptorLimitRunsOneHelper)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to count the helpers");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 400);
	// 60 descriptors leave the queue fewer files than two batches.
	for (int nofile : {60, 0}) {
		SCOPED_TRACE(nofile);
		size_t most_alive = 0;
		run_result r = run_with_helpers(good, dir, 4, [&](int pid) {
			for (int i = 0; i < 20000 && !process_gone_now(pid); i++) {
				most_alive = std::max(most_alive, helpers_of(pid).size());
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			}
		}, {nullptr, nullptr, -1, false, -1, nofile});
		EXPECT_EQ(r.err, "Processed 400 files\n");
		EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
		if (nofile > 0) {
			EXPECT_EQ(most_alive, 1u);
		} else {
			EXPECT_GE(most_alive, 2u);
		}
	}
}

// Under a descriptor limit that the queue fills up to (more files than it
// may hold open), the descriptors kept for the helpers' sockets are there
// when each starts: no start meets the limit and shrinks the queue (it
// holds more than half the limit's files open throughout), and the second
// helper runs beside the first.
TEST(Limits, QueueFilledToTheLimitLeavesRoomForEachHelper)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to count the helpers and the open files");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 120);
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "decodes_in_70_ms";
	setup.nofile = 100;
	size_t most_alive = 0, least_open = 1000;
	bool saw_two = false;
	run_result r = run_with_helpers(good, dir, 2, [&](int pid) {
		while (!saw_two && !process_gone_now(pid)) {
			size_t alive = helpers_of(pid).size();
			most_alive = std::max(most_alive, alive);
			saw_two = alive == 2;
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		// Once both run, the queue is as large as it ever is.
		size_t open = 0;
		for (const std::string &d : descriptors_of(pid))
			open += d.size() > 4 && d.compare(d.size() - 4, 4, ".ppm") == 0;
		least_open = open;
	}, setup);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 120 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	EXPECT_EQ(most_alive, 2u);
	EXPECT_GT(least_open, 50u) << "the queue was shrunk";
}

// Descriptors for the program's own (0 to 2, the archive, a file in hand)
// and one helper's socket and pidfd: seven are the least a run can have,
// whether it has one helper (one request, or too few files for a second)
// or would start the template for more, which so few descriptors leave
// no room for: nothing starts before the archive and the first file are
// open. With one fewer the run fails and says why.
TEST(Limits, LeastDescriptorsForAHelperRunOrSayWhy)
{
	temp_dir dir;
	std::vector<std::string> many = good_pictures(dir, 200);
	std::vector<std::string> some(many.begin(), many.begin() + 40);
	std::vector<std::string> one = {"g0.ppm"};
	struct {
		int descriptors;
		const std::vector<std::string> &files;
	} least[] = {{7, one}, {7, some}, {7, many}};
	for (const auto &c : least) {
		SCOPED_TRACE(c.descriptors);
		run_result r = run_with_ulimit("-n " + std::to_string(c.descriptors), c.files, dir, true);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "Processed " + std::to_string(c.files.size()) + " files\n");
		EXPECT_EQ(read_file(dir / "logo.dat"), records_for(c.files));

		r = run_with_ulimit("-n " + std::to_string(c.descriptors - 1), c.files, dir, true);
		std::string lost;
		for (const std::string &f : c.files)
			lost += f + " could not be loaded\n";
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "Can't start the decoding helper: Too many open files\n" + lost +
		                     "Processed 0 files\n");
	}
}

// A file-size limit as `ulimit -f` sets it, without the test ignoring
// SIGXFSZ: the archive keeps the records that fit whole.
TEST(Limits, FileSizeLimitCutsTheArchiveBackToWholeRecords)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	run_result r = run_program(crestpack, {"a.ppm", "a.ppm", "a.ppm"}, dir.path, 0, {},
	                           2 * 4703 + 100);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Can't write output file logo.dat\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "a.ppm"}));
}

// Started with standard error closed, the program must not write its
// messages into the archive, which would otherwise get descriptor 2.
TEST(Limits, ClosedStandardErrorKeepsMessagesOutOfTheArchive)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	run_result r = run_program(crestpack, {"-v", "a.ppm", "missing.png", "a.ppm"}, dir.path, 0,
	                           {}, 0, true);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "a.ppm"}));
}

// Under an address space limit too low for the helper (its libraries, or
// its start), the run says it is memory, never "Operation not permitted";
// each limit of a ladder either starts no program at all, runs, or says
// that, and some limit of it says that.
TEST(Limits, AnAddressSpaceTooSmallForTheHelperIsSaid)
{
	if (sanitized)
		GTEST_SKIP() << "sanitizer builds reserve vast shadow memory";
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 1);
	const std::string memory = "Can't start the decoding helper: Cannot allocate memory\n"
	                           "g0.ppm could not be loaded\nProcessed 0 files\n";
	int said = 0;
	for (int kib = 4000; kib <= 40000; kib += 2000) {
		SCOPED_TRACE(kib);
		run_result r = run_with_ulimit("-v " + std::to_string(kib), good, dir);
		if (r.status == 127)
			continue;   // the program itself could not be loaded
		if (r.status == 0) {
			EXPECT_EQ(r.err, "Processed 1 files\n");
			continue;
		}
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, memory);
		said++;
	}
	EXPECT_GT(said, 0) << "no limit of the ladder was too small for the helper alone";
}

} // namespace
