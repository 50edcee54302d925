// Pipes given as files are read by the program, within a wall allowance
// and the helper's stream cap; the helper never holds a live pipe.
#include "helper/decode/image_source.h"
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

// A pipe whose writer never writes: the helper waits for ever, the program
// gives the file one wall-time allowance and goes on.
TEST(Pipes, SilentPipeCostsOneWallAllowance)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
	int writer = open((dir / "pipe").c_str(), O_RDWR);   // a writer that stays silent
	ASSERT_GE(writer, 0);
	auto begin = std::chrono::steady_clock::now();
	run_result r = run_program(crestpack, {"a.ppm", "pipe", "a.ppm"}, dir.path);
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	close(writer);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "pipe could not be loaded\nProcessed 2 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "a.ppm"}));
	EXPECT_GE(wall, HELPER_FILE_WALL_MS / 1000.0);
	EXPECT_LT(wall, 1.5 * HELPER_FILE_WALL_MS / 1000.0);
}

// A pipe is read by the program itself: the helper never holds it (its
// writer may be anything), and gets its bytes in a sealed memory file.
TEST(Pipes, PipesAreReadByTheProgramNotTheHelper)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to look at the helper");
	temp_dir dir;
	ASSERT_EQ(mkfifo((dir / "pipe.ppm").c_str(), 0600), 0);
	int pid = start_program(crestpack, {"pipe.ppm"}, dir.path, dir / "out", dir / "err");
	int writer = open((dir / "pipe.ppm").c_str(), O_WRONLY);   // once the program has opened it
	ASSERT_GE(writer, 0);
	int helper = wait_for_helper(pid);
	ASSERT_GT(helper, 0);
	// Once started and confined: until its exec, the child holds the
	// program's descriptors, and closes them.
	for (int i = 0; i < 500 && proc_line(helper, "status", "NoNewPrivs:") != "NoNewPrivs:\t1"; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_EQ(proc_line(helper, "status", "NoNewPrivs:"), "NoNewPrivs:\t1");
	std::string seen;
	for (int i = 0; i < 50; i++) {
		for (const std::string &d : descriptors_of(helper))
			if (d.find("pipe") != std::string::npos)
				seen += d + "\n";
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ(seen, "") << "the helper held the pipe";
	bytes ppm = ppm_file(60, 38, gradient);
	EXPECT_EQ(write(writer, ppm.data(), ppm.size()), (ssize_t)ppm.size());
	close(writer);
	EXPECT_EQ(wait_program(pid), 0);
	EXPECT_EQ(text_of(read_file(dir / "err")), "Processed 1 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), gradient_record("pipe.ppm"));
}

// A pipe that holds more than the memory a file may take, and whose writer
// does not close it: the program reads what the helper would read of it
// and goes on at once, without waiting for an end that does not come.
TEST(Pipes, PipeLargerThanTheMemoryCapIsReadToTheCap)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(mkfifo((dir / "pipe.ppm").c_str(), 0600), 0);
	std::atomic<bool> done{false};
	std::thread feed([&] {
		sigset_t pipe_signal;
		sigemptyset(&pipe_signal);
		sigaddset(&pipe_signal, SIGPIPE);
		pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
		int writer = open((dir / "pipe.ppm").c_str(), O_WRONLY);   // once the run opens it
		bytes chunk = ppm_file(60, 38, gradient);
		// Past the cap, then open and silent until the run is over.
		while (writer >= 0 && chunk.size() < (size_t)IMAGE_SOURCE_MEMORY_MAX + 65536)
			chunk.resize(chunk.size() * 2, 0);
		size_t sent = 0;
		while (writer >= 0 && sent < chunk.size()) {
			ssize_t n = write(writer, chunk.data() + sent, chunk.size() - sent);
			if (n <= 0)
				break;
			sent += (size_t)n;
		}
		while (!done)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (writer >= 0)
			close(writer);
	});
	auto begin = std::chrono::steady_clock::now();
	run_result r = run_program(crestpack, {"a.ppm", "pipe.ppm"}, dir.path);
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	done = true;
	feed.join();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 2 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "pipe.ppm"}));
	EXPECT_LT(wall, HELPER_FILE_WALL_MS / 1000.0 / 2);
}

} // namespace
