// A run ended from outside at any moment (SIGINT to the job, as Ctrl-C
// sends it; SIGTERM, SIGHUP or SIGKILL to the program) leaves nothing: no
// process of it, no answer region.
#include "support/helper_runs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <sstream>

namespace {

// The processes of process group `group` that have not ended.
std::vector<int> live_processes_of_group(int group)
{
	std::vector<int> found;
	DIR *d = opendir("/proc");
	if (!d)
		return found;
	while (struct dirent *e = readdir(d)) {
		int pid = atoi(e->d_name);
		if (pid <= 0)
			continue;
		std::string text = proc_text(pid, "stat");
		size_t close = text.rfind(')');
		if (close == std::string::npos)
			continue;
		std::istringstream rest(text.substr(close + 2));
		std::string state;
		int ppid = 0, pgrp = 0;
		rest >> state >> ppid >> pgrp;
		if (pgrp == group && state != "Z" && state != "X")
			found.push_back(pid);
	}
	closedir(d);
	return found;
}

// Waits until no process of group `group` is left, for a while. Returns
// those left.
std::vector<int> wait_for_group_to_end(int group)
{
	std::vector<int> left;
	for (int i = 0; i < 1000; i++) {
		left = live_processes_of_group(group);
		if (left.empty())
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return left;
}

// The program in a process group of its own (as a shell's job), a file
// that loops its helper first and 100 good ones after (the template and
// forked helpers), ended once a helper holds the looping file: by SIGINT
// to the whole group, or by a signal to the program alone. Nothing of the
// run is left once it has ended, every time.
TEST(Interrupts, LeaveNoProcessAndNoRegion)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to look at the run's processes");
	temp_dir dir;
	std::vector<std::string> args = {"loop.xbm"};
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	std::vector<std::string> good = good_pictures(dir, 100);
	args.insert(args.end(), good.begin(), good.end());
	struct row {
		int signal;
		bool to_group;
		int runs;
	} rows[] = {{SIGINT, true, 200}, {SIGTERM, false, 20}, {SIGHUP, false, 20},
	            {SIGKILL, false, 20}};
	for (const row &r : rows) {
		SCOPED_TRACE(strsignal(r.signal));
		for (int run = 0; run < r.runs; run++) {
			int pid = start_program(crestpack, args, dir.path, dir / "out", dir / "err", true);
			ASSERT_GT(pid, 0);
			// Until a helper holds the looping file, however long the
			// machine takes.
			bool holds = false;
			while (!holds && !process_gone_now(pid)) {
				for (int helper : helpers_of(pid))
					for (const std::string &d : descriptors_of(helper))
						holds |= d.size() > 9 && d.compare(d.size() - 9, 9, "/loop.xbm") == 0;
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
			ASSERT_TRUE(holds) << "run " << run << ": " << text_of(read_file(dir / "err"));
			ASSERT_EQ(kill(r.to_group ? -pid : pid, r.signal), 0);
			EXPECT_EQ(wait_program(pid), 128 + r.signal);
			std::vector<int> left = wait_for_group_to_end(pid);
			ASSERT_TRUE(left.empty()) << "run " << run << ": " << left.size()
			                          << " processes left, the first " << left[0] << " "
			                          << proc_text(left[0], "comm");
			ASSERT_EQ(segments_made_by(pid), 0) << "run " << run;
		}
	}
}

} // namespace
