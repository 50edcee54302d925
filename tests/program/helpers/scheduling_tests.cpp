// Several helpers at once: batches alternate, none runs far ahead, and
// the bytes are the same on one core and on all.
#include "program/pass/supervisor.h"
#include "program/helpers/watch.h"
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
#include <sched.h>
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

// Good, wrong-sized, damaged, looping, crashing and missing files and a
// pipe, interleaved among numbered pictures: the same messages, status
// and archive with one helper and with several, up to the most a run has.
TEST(Scheduling, MixedRunIsTheSameWithOneOrSeveral)
{
	temp_dir dir;
	// Enough that each of the most helpers a run has gets a batch and more.
	constexpr int good = (MOST_HELPERS + 4) * HELPER_BATCH_FILES;
	std::vector<std::string> args = good_pictures(dir, good);
	write_file(dir / "wide.ppm", ppm_file(61, 38, gradient));
	std::filesystem::copy_file(fixtures + "/damaged-3.tga", dir / "damaged.tga");
	std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	args.insert(args.begin() + 10, "wide.ppm");
	args.insert(args.begin() + 33, "damaged.tga");
	args.insert(args.begin() + 45, "crash.psd");
	args.insert(args.begin() + 70, "missing.ppm");
	args.insert(args.begin() + 90, "loop.xbm");
	args.insert(args.begin() + 120, "pipe.ppm");
	args.insert(args.begin() + 121, "crash.psd");
	args.insert(args.begin(), "-v");
	bytes ppm = ppm_file(60, 38, gradient);
	auto feed_the_pipe = [&](int) {
		int writer = open((dir / "pipe.ppm").c_str(), O_WRONLY);   // once the run has opened it
		if (writer >= 0) {
			EXPECT_EQ(write(writer, ppm.data(), ppm.size()), (ssize_t)ppm.size());
			close(writer);
		}
	};
	run_result one;
	bytes one_archive;
	for (int helpers : {1, 2, 4, 8, MOST_HELPERS}) {
		SCOPED_TRACE(helpers);
		std::filesystem::remove(dir / "pipe.ppm");
		ASSERT_EQ(mkfifo((dir / "pipe.ppm").c_str(), 0600), 0);
		run_result r = run_with_helpers(args, dir, helpers, feed_the_pipe);
		bytes archive = read_file(dir / "logo.dat");
		if (helpers == 1) {
			one = r;
			one_archive = archive;
			continue;
		}
		EXPECT_EQ(r.status, one.status);
		EXPECT_EQ(r.err, one.err);
		EXPECT_EQ(archive, one_archive);
	}
	EXPECT_EQ(one.status, 0);
	EXPECT_NE(one.err.find("Processing loop.xbm\nloop.xbm could not be loaded\n"), std::string::npos);
	EXPECT_NE(one.err.find("Processing wide.ppm\nignoring wide.ppm. Image is the wrong size\n"),
	          std::string::npos);
	EXPECT_NE(one.err.find("Processing pipe.ppm\nProcessing crash.psd\ncrash.psd could not"),
	          std::string::npos);
	EXPECT_NE(one.err.find("missing.ppm is not an image or cannot be processed\n"),
	          std::string::npos);
	// The numbered pictures and the pipe's, in their places.
	std::vector<std::string> built = good_pictures(dir, good);
	built.insert(built.begin() + 115, "pipe.ppm");
	EXPECT_EQ(one_archive.size(), built.size() * LOGO_RECORD_BYTES);
	EXPECT_EQ(one_archive, records_for(built));
}

// Two helpers are handed a batch each in turn, so that their batches
// alternate in the queue; one with more than HELPER_AHEAD_FILES left to
// answer, as far as the program has seen, gets no more. (A helper gets no
// request while its last one waits unread: each round waits until both
// have read theirs.)
TEST(Scheduling, BatchesAlternateAndOneFarAheadOfItsAnswersGetsNoMore)
{
	temp_dir dir;
	std::vector<std::string> args = good_pictures(dir, 200);
	args.insert(args.begin(), "crestpack");
	std::vector<char *> argv = argv_of(args);
	working_in in(dir.path);
	ASSERT_TRUE(in.entered);
	static file_queue q;   // large: not on the stack
	queue_start(&q, file_arguments{argv.data() + 1, (int)args.size() - 1}, 2);
	queue_fill(&q);
	ASSERT_GE(q.count, 4 * HELPER_BATCH_FILES + 1);
	helper_supervisor helpers[2];
	for (int k = 0; k < 2; k++) {
		supervisor_init(&helpers[k], k);
		helpers[k].program = crestpack_helper.c_str();
		ASSERT_EQ(supervisor_start(&helpers[k], &q), 1);
	}
	for (int round = 0; round < 3; round++)
		for (helper_supervisor &s : helpers) {
			for (int i = 0; i < 1000 && last_request_unread(&s.helper); i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
		}
	// Nothing has been seen answered: two batches each (more than
	// HELPER_AHEAD_FILES), and the third round hands over nothing.
	static_assert(2 * HELPER_BATCH_FILES > HELPER_AHEAD_FILES);
	for (int i = 0; i < q.count; i++) {
		int batch = i / HELPER_BATCH_FILES;
		EXPECT_EQ(queue_at(&q, i).helper, batch < 4 ? batch % 2 : -1) << "file " << i;
	}
	for (helper_supervisor &s : helpers)
		supervisor_stop(&s, &q);
	while (q.count > 0)
		queue_pop(&q);
}

// The first 1, 2 and 4 of the cores this process may use, as taskset
// takes them, and all of them (""), as far as there are so many.
std::vector<std::string> some_core_lists()
{
	cpu_set_t allowed;
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
		for (int c = 0; c < CPU_SETSIZE; c++)
			if (CPU_ISSET(c, &allowed))
				cpus.push_back(c);
	std::vector<std::string> lists;
	for (size_t n : {1, 2, 4})
		if (n < cpus.size()) {
			std::string list;
			for (size_t i = 0; i < n; i++)
				list += (i ? "," : "") + std::to_string(cpus[i]);
			lists.push_back(list);
		}
	lists.push_back("");
	return lists;
}

// On one core, two, four and all of them, the same bytes: build messages
// and archive, and extracted pictures, duplicates and names that cannot
// be saved among them.
TEST(Scheduling, AnyNumberOfCoresGivesTheSameBytes)
{
	if (!have_command("taskset"))
		SKIP_FOR_WANT_OF("taskset");
	std::vector<std::string> core_lists = some_core_lists();
	temp_dir dir;
	std::vector<std::string> args = good_pictures(dir, 400);
	write_file(dir / "wide.ppm", ppm_file(61, 38, gradient));
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
	args.insert(args.begin() + 37, "wide.ppm");
	args.insert(args.begin() + 100, "crash.psd");
	args.insert(args.begin() + 200, "missing.ppm");
	args.insert(args.begin() + 300, "loop.xbm");
	struct outcome {
		run_result build, extract;
		bytes archive;
		std::map<std::string, bytes> pictures;
	};
	std::vector<outcome> runs;
	for (const std::string &cores : core_lists) {
		SCOPED_TRACE(cores);
		outcome o;
		auto on_the_cores = [&](std::vector<std::string> a) {
			if (!cores.empty())
				a.insert(a.begin(), {"-c", cores, crestpack});
			return a;
		};
		std::string program = cores.empty() ? crestpack : "/usr/bin/taskset";
		std::vector<std::string> build = args;
		build.insert(build.begin(), "-v");
		o.build = run_program(program, on_the_cores(build), dir.path, 0, quiet_sanitizer(dir));
		o.archive = read_file(dir / "logo.dat");
		// Each record twice, the later copy the one that stays, and a
		// name that reaches outside the folder.
		bytes twice = o.archive;
		twice.insert(twice.end(), o.archive.begin(), o.archive.end());
		bytes odd = make_record("a/b", expected_pixel_block(gradient));
		twice.insert(twice.end(), odd.begin(), odd.end());
		write_file(dir / "twice.dat", twice);
		std::string out = "out" + std::to_string(runs.size());
		std::filesystem::create_directory(dir / out);
		o.extract = run_program(program, on_the_cores({"-x", "-v", "-d" + out, "twice.dat"}),
		                        dir.path);
		for (const auto &e : std::filesystem::directory_iterator(dir / out))
			o.pictures[e.path().filename()] = read_file(e.path());
		runs.push_back(o);
	}
	const outcome &one = runs[0];
	EXPECT_EQ(one.build.status, 0);
	EXPECT_EQ(one.archive.size(), 400u * LOGO_RECORD_BYTES);
	EXPECT_NE(one.build.err.find("crash.psd could not be loaded\n"), std::string::npos);
	EXPECT_EQ(one.extract.status, 0);
	EXPECT_NE(one.extract.err.find("a/b.png cannot be saved\n"), std::string::npos);
	EXPECT_EQ(one.pictures.size(), 400u);
	for (size_t i = 1; i < runs.size(); i++) {
		SCOPED_TRACE(core_lists[i]);
		EXPECT_EQ(runs[i].build.status, one.build.status);
		EXPECT_EQ(runs[i].build.err, one.build.err);
		EXPECT_EQ(runs[i].archive, one.archive);
		EXPECT_EQ(runs[i].extract.status, 0);
		EXPECT_EQ(runs[i].extract.err, one.extract.err);
		EXPECT_TRUE(runs[i].pictures == one.pictures);
	}
}

// Runs of the sizes where the start changes: one file; 32, which fit in
// one request and exec their helper; 33, the first to fork helpers from
// the template; 100 and 1,000, with more helpers on more cores. Among
// them a crash as the first file (a helper fails while the others are
// still being started), a loop and a missing file. On one core, two, four
// and all of them: the same messages, status and archive, and every good
// file's record.
class StartSizes : public testing::TestWithParam<int> {};

TEST_P(StartSizes, GiveTheSameBytesOnAnyNumberOfCores)
{
	if (!have_command("taskset"))
		SKIP_FOR_WANT_OF("taskset");
	int files = GetParam();
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, files == 1 ? 1 : files - 3);
	std::vector<std::string> args = good;
	std::string expected;
	if (files > 1) {
		std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
		std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
		args.insert(args.begin(), "crash.psd");
		args.insert(args.begin() + args.size() / 2, "loop.xbm");
		args.insert(args.end() - 1, "missing.ppm");
		expected = "crash.psd could not be loaded\nloop.xbm could not be loaded\n"
		           "missing.ppm is not an image or cannot be processed\n";
	}
	ASSERT_EQ((int)args.size(), files);
	std::vector<std::string> core_lists = some_core_lists();
	for (const std::string &cores : core_lists) {
		SCOPED_TRACE(cores.empty() ? "all cores" : cores);
		std::vector<std::string> a = args;
		if (!cores.empty())
			a.insert(a.begin(), {"-c", cores, crestpack});
		std::filesystem::remove(dir / "logo.dat");
		run_result r = run_program(cores.empty() ? crestpack : "/usr/bin/taskset", a, dir.path, 0,
		                           quiet_sanitizer(dir));
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, expected + "Processed " + std::to_string(good.size()) + " files\n");
		EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	}
}

INSTANTIATE_TEST_SUITE_P(Files, StartSizes, testing::Values(1, 32, 33, 100, 1000),
                         [](const auto &info) { return std::to_string(info.param); });

} // namespace
