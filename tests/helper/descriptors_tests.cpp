// A helper holds no descriptor of the program's: /dev/null on 0 to 2, its
// socket and the file in hand.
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

// Descriptors the program inherited without close-on-exec (low, next to
// the helper's socket, and high) never reach a helper, neither the first
// nor one started after a crash freed descriptors below them: it holds
// /dev/null on 0 to 2, its socket and the file in hand, nothing else.
class Descriptors : public testing::TestWithParam<bool> {};

TEST_P(Descriptors, AreOnlyItsSocketAndTheFileInHand)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to find the helper");
	bool after_a_crash = GetParam();
	temp_dir dir;
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::vector<std::string> files = {"a.ppm", "loop.xbm"};
	if (after_a_crash) {
		std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
		files.insert(files.begin(), "crash.psd");
	}
	write_file(dir / "inherited.txt", std::string("held by the program\n"));
	std::vector<std::string> args = {"-c",
	                                  "exec 4<inherited.txt 5</dev/null 200<inherited.txt; "
	                                  "exec \"$0\" \"$@\"",
	                                  crestpack};
	args.insert(args.end(), files.begin(), files.end());
	// bash: a POSIX shell need not redirect a descriptor above 9.
	int pid = start_program("/bin/bash", args, dir.path, dir / "out", dir / "err");
	ASSERT_GT(pid, 0);
	std::vector<std::string> fds;
	for (int i = 0; i < 500 && fds.empty(); i++) {
		for (int child : child_processes(pid)) {
			// Confined, so past its start (a forked helper starts with
			// the program's descriptors).
			if (proc_line(child, "status", "NoNewPrivs:") != "NoNewPrivs:\t1")
				continue;
			// On the looping file, the good one before it answered.
			std::vector<std::string> held = descriptors_of(child);
			bool looping = false, earlier = false;
			for (const std::string &d : held) {
				looping = looping || (d.size() > 9 && d.compare(d.size() - 9, 9, "/loop.xbm") == 0);
				earlier = earlier || d.find("/a.ppm") != std::string::npos ||
				          d.find("/crash.psd") != std::string::npos;
			}
			if (looping && !earlier)
				fds = held;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ(wait_program(pid), 0);
	ASSERT_EQ(fds.size(), 5u) << testing::PrintToString(fds);
	EXPECT_EQ(fds[0], "0 /dev/null");
	EXPECT_EQ(fds[1], "1 /dev/null");
	EXPECT_EQ(fds[2], "2 /dev/null");
	EXPECT_EQ(fds[3].substr(0, 10), "3 socket:[");
	EXPECT_EQ(fds[4].substr(fds[4].size() - 9), "/loop.xbm");
	EXPECT_EQ(text_of(read_file(dir / "err")),
	          std::string(after_a_crash ? "crash.psd could not be loaded\n" : "") +
	              "loop.xbm could not be loaded\nProcessed 1 files\n");
}

INSTANTIATE_TEST_SUITE_P(Inherited, Descriptors, testing::Bool(),
                         [](const auto &info) { return info.param ? "AfterACrash" : "First"; });

} // namespace
