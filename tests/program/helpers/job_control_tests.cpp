// Job control: a stop is the program's, and its helpers'; the time
// stopped costs no file and no start, whoever sends the continue.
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

// Stopped by job control for longer than a wall allowance while the
// helper waits on a pipe, then continued: the time stopped is nobody's,
// and the pipe's picture, written after, is built.
TEST(JobControl, TimeStoppedByJobControlCostsNoFile)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(mkfifo((dir / "pipe.ppm").c_str(), 0600), 0);
	int pid = start_program(crestpack, {"a.ppm", "pipe.ppm", "a.ppm"}, dir.path, dir / "out", dir / "err",
	                        true);
	ASSERT_GT(pid, 0);
	int writer = open((dir / "pipe.ppm").c_str(), O_WRONLY);   // once the program has opened it
	ASSERT_GE(writer, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	ASSERT_EQ(kill(-pid, SIGTSTP), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(HELPER_FILE_WALL_MS + 1000));
	ASSERT_EQ(kill(-pid, SIGCONT), 0);
	bytes ppm = ppm_file(60, 38, gradient);
	EXPECT_EQ(write(writer, ppm.data(), ppm.size()), (ssize_t)ppm.size());
	close(writer);
	EXPECT_EQ(wait_program(pid), 0);
	EXPECT_EQ(text_of(read_file(dir / "err")), "Processed 3 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "pipe.ppm", "a.ppm"}));
}

// Stopped by job control for longer than a wall allowance while a helper
// is on an ordinary file that takes it a second of CPU time: the time
// stopped is nobody's, and the file, continued, gets its record.
TEST(JobControl, StopOnAnOrdinaryFileCostsItNothing)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to read the helper's CPU time");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 3);
	run_result r = run_with_helpers(good, dir, 1, [&](int pid) {
		stop_the_job_while_the_helper_works(pid, HELPER_FILE_WALL_MS + 2000);
	}, {hostile_helper.c_str(), "slow_honest", -1, true});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 3 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// Ctrl-Z for longer than a wall allowance while a helper is on a file,
// then a continue sent to the program alone (a user's kill -CONT PID), with
// a backstop signal already waiting in the program when it comes: the
// program continues its helper and the template itself, counts the
// continue before the backstop looks, and then starts a new helper (after
// a crash) as ever. No file pays for the stop.
TEST(JobControl, ContinueOfTheProgramAloneContinuesItsHelpersAndCostsNothing)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to see the run stopped");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 4);
	std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
	std::vector<std::string> args = good;
	args.insert(args.begin() + 2, "crash.psd");
	bool stopped = false;
	run_result r = run_with_helpers(args, dir, 1, [&](int pid) {
		int helper = wait_for_helper(pid);
		while (cpu_seconds_of(helper) < 0.3 && !process_gone_now(helper))
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		stopped = stop_the_job(pid, SIGTSTP);
		std::this_thread::sleep_for(std::chrono::milliseconds(HELPER_FILE_WALL_MS + 2000));
		kill(pid, helper_timer_signal());
		kill(pid, SIGCONT);
	}, {hostile_helper.c_str(), "slow_honest", -1, true});
	EXPECT_TRUE(stopped);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "crash.psd could not be loaded\nProcessed 4 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// Ctrl-Z for 12 s, longer than a file's wall allowance, while the program
// is blocked writing its progress lines into a pipe nobody reads and a
// helper is on a file that takes it 1 s of CPU: once continued, the file
// has a fresh wall allowance at whichever look comes first, here the
// backstop's, since the program is still blocked.
TEST(JobControl, StopWhileTheProgramIsBlockedWritingCostsNothing)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to read the helper's CPU time");
	temp_dir dir;
	std::vector<std::string> args;
	ASSERT_NO_FATAL_FAILURE(progress_filling_run(dir, &args));
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	std::string err;
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "slow_on_it";
	setup.err_fd = p[1];
	setup.own_group = true;
	run_result r = run_with_helpers(args, dir, 1, [&](int pid) {
		close(p[1]);
		stop_the_job_while_the_helper_works(pid, HELPER_FILE_WALL_MS + 2000);
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		err = text_of(read_to_end(p[0]));
	}, setup);
	close(p[0]);
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(err.find("\nProcessing subvert.img\nsubvert.img is not an image or cannot be processed\n"),
	          std::string::npos)
	    << err.substr(err.find("Processing subvert.img"), 300);
	EXPECT_NE(err.find("Processed 400 files\n"), std::string::npos);
}

// Ctrl-Z for 15 s while a helper that blocks the stop signals spins on a
// file: the program stops it before stopping itself, so it spends no CPU
// time while stopped, and the file, continued, costs its allowance once.
TEST(JobControl, StopByJobControlStopsAHelperThatBlocksIt)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to read the helper's CPU time");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 20);
	write_subverting_file(dir);
	std::vector<std::string> args = good;
	args.insert(args.begin() + 10, "subvert.img");
	double spent_while_stopped = -1;
	run_result r = run_with_helpers(args, dir, 1, [&](int pid) {
		spent_while_stopped = stop_the_job_while_the_helper_works(pid, 15000);
	}, {hostile_helper.c_str(), "spin_on_it", -1, true});
	EXPECT_GE(spent_while_stopped, 0);
	EXPECT_LT(spent_while_stopped, 0.05);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "subvert.img could not be loaded\nProcessed 20 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// The job stopped, for longer than a wall allowance, while the program
// waits for the template to be ready (forked helpers), or for an exec'd
// helper to be: the time stopped is nobody's. No process is started
// again (one arrives at the gate), and every record is there.
class JobControl : public testing::TestWithParam<bool> {};

TEST_P(JobControl, StopWhileAHelperStartsCostsNothingAndStartsNothingAgain)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to see the run stopped");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 41);
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "gated_start";
	setup.own_group = true;
	setup.exec_each = GetParam();
	setup.fork_each = !GetParam();
	bool stopped = false;
	run_result r = run_with_helpers(good, dir, 1, [&](int pid) {
		// Its first child waits at the gate: the program waits for it.
		while (!file_exists(dir / "arrivals") && !process_gone_now(pid))
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		stopped = stop_the_job(pid, SIGSTOP);
		std::this_thread::sleep_for(std::chrono::milliseconds(HELPER_FILE_WALL_MS + 2000));
		write_file(dir / "start-gate", "");
		kill(-pid, SIGCONT);
	}, setup);
	EXPECT_TRUE(stopped);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 41 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	std::string arrivals = text_of(read_file(dir / "arrivals"));
	EXPECT_EQ(std::count(arrivals.begin(), arrivals.end(), '\n'), 1) << arrivals;
}

INSTANTIATE_TEST_SUITE_P(Kinds, JobControl, testing::Bool(),
                         [](const auto &info) { return info.param ? "Execd" : "Forked"; });

} // namespace
