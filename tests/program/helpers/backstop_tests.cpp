// The backstop: the bounds hold while the program is blocked elsewhere
// (writing its messages or the archive), over every watched helper.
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

// The backstop looks at every watched helper, past a slot whose helper it
// has ended already and past an empty one: with nobody else looking (as
// when the program is blocked writing), a later helper that runs over is
// ended too.
TEST(Backstop, LooksPastEndedAndEmptySlots)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	for (bool empty : {false, true}) {
		SCOPED_TRACE(empty ? "an empty slot first" : "an ended helper first");
		helper_process first, later;
		// Ended by the backstop for running while it holds nothing, and
		// left in its place; or an idle helper whose place is freed.
		ASSERT_EQ(helper_start(&first, empty ? crestpack_helper.c_str() : hostile_helper.c_str(),
		                       empty ? nullptr : "unread_spinner"), 1);
		ASSERT_EQ(helper_start(&later, hostile_helper.c_str(), "spinner"), 1);
		ASSERT_EQ(later.watch, first.watch + 1);
		if (empty) {
			helper_stop(&first);
		} else {
			while (!first.backstop_ended && helper_cpu_ms(&first) < 3000)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			ASSERT_EQ(first.backstop_ended, HELPER_RAN_IDLE);
		}
		ASSERT_EQ(send_to_each(dir / "a.ppm", {&later}), 1);
		long most_ms = HELPER_FILE_CPU_MS + HELPER_BACKSTOP_MS + 2000;
		long cpu_ms = 0;
		while (!later.backstop_ended && (cpu_ms = helper_cpu_ms(&later)) >= 0 && cpu_ms < most_ms)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_EQ(later.backstop_ended, HELPER_OVERRAN) << "spun for " << cpu_ms << " ms of CPU";
		helper_stop(&later);
		if (!empty)
			helper_stop(&first);
	}
}

// The program blocked for 15 s writing its progress lines into a pipe
// nobody reads, while the helper, files ahead, loops on one: the bounds
// do not wait for the program, and that file costs its allowance and the
// backstop's margin, not the time the program was blocked.
TEST(Backstop, BoundsHoldWhileTheProgramIsBlockedWriting)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	// About 300 progress lines of 200 bytes fill the pipe; the looping
	// file comes 50 files later, within what the helper has in hand.
	std::vector<std::string> args = {"-v"};
	for (int i = 0; i < 400; i++) {
		std::string name = std::string(190, 'n') + std::to_string(i) + ".ppm";
		ASSERT_EQ(link((dir / "a.ppm").c_str(), (dir / name).c_str()), 0);
		args.push_back(name);
		if (i == 350)
			args.push_back("loop.xbm");
	}
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	double before = children_cpu_seconds();
	int pid = start_program_into(crestpack, args, dir.path, dir / "out", p[1]);
	close(p[1]);
	std::this_thread::sleep_for(std::chrono::seconds(15));
	std::string err;
	char buf[65536];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			err.append(buf, (size_t)n);
	close(p[0]);
	EXPECT_EQ(wait_program(pid), 0);
	double cpu = children_cpu_seconds() - before;
	EXPECT_NE(err.find("\nloop.xbm could not be loaded\n"), std::string::npos);
	EXPECT_NE(err.find("Processed 400 files\n"), std::string::npos);
	EXPECT_LE(cpu, (HELPER_FILE_CPU_MS + HELPER_BACKSTOP_MS) / 1000.0 + 0.8);
}

// The archive written into a pipe nobody reads for 15 s, so that the
// program is blocked writing records while a helper, files ahead, loops on
// one: the backstop ends it at its allowance and the backstop's margin.
TEST(Backstop, BoundsHoldWhileTheProgramIsBlockedWritingTheArchive)
{
	temp_dir dir;
	std::vector<std::string> args = {"-o/dev/stdout"};
	std::vector<std::string> good = good_pictures(dir, 200);
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	args.insert(args.end(), good.begin(), good.end());
	// The program writes records 64 at a time, into a pipe that holds 14:
	// the looping file comes after it is blocked, within what the helper
	// has in hand.
	args.insert(args.begin() + 1 + 70, "loop.xbm");
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	bytes archive;
	run_result r;
	run_cost cost = cost_of([&] {
		r = run_with_helpers(args, dir, 1, [&](int) {
			close(p[1]);
			std::this_thread::sleep_for(std::chrono::seconds(15));
			archive = read_to_end(p[0]);
		}, {nullptr, nullptr, -1, false, p[1]});
	});
	close(p[0]);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "loop.xbm could not be loaded\nProcessed 200 files\n");
	EXPECT_EQ(archive, records_for(good));
	EXPECT_LE(cost.cpu, (HELPER_FILE_CPU_MS + HELPER_BACKSTOP_MS) / 1000.0 + 0.8);
}

// A subverted helper that spins holding nothing, while the program is
// blocked writing its progress lines into a pipe nobody reads for 5 s:
// the backstop ends it after its idle allowance and the backstop's
// margin, whatever the program's output is doing.
TEST(Backstop, IdleSpinIsEndedWhileTheProgramIsBlockedWriting)
{
	temp_dir dir;
	std::vector<std::string> args;
	ASSERT_NO_FATAL_FAILURE(progress_filling_run(dir, &args));
	for (int helpers : {1, 2}) {
		SCOPED_TRACE(helpers);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		std::string err;
		run_result r;
		run_cost cost = cost_of([&] {
			r = run_with_helpers(args, dir, helpers, [&](int) {
				close(p[1]);
				std::this_thread::sleep_for(std::chrono::seconds(5));
				err = text_of(read_to_end(p[0]));
			}, {hostile_helper.c_str(), "answer_then_spin", p[1]});
		});
		close(p[0]);
		EXPECT_EQ(r.status, 0);
		EXPECT_NE(err.find("\nProcessing subvert.img\n" + not_an_image), std::string::npos);
		EXPECT_NE(err.find("Processed 400 files\n"), std::string::npos) << messages_but_progress(err);
		// Its idle allowance and the backstop's margin, and the honest
		// work of the run (the decodes and helper starts; more under the
		// sanitizers), against 5 s had it spun until the program looked.
		EXPECT_LE(cost.cpu, (HELPER_IDLE_CPU_MS + HELPER_BACKSTOP_MS) / 1000.0 + 1.0);
	}
}

} // namespace
