// Slow files among many: a file that sleeps on its helper for its whole
// wall allowance, and one whose helper closes its socket and lingers
// before it ends. Each costs only itself, the records are exact, and the
// other helpers are looked after and handed files while it ends.
#include "support/helper_runs.h"
#include "program/run/usable_cores.h"
#include "support/proc_readers.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

struct slow_case {
	const char *behaviour;
	int slow_files;
	int helpers;
	int good_files;
};

class SlowFiles : public testing::TestWithParam<slow_case> {};

// Slow files spread over good ones: each is reported, every good file
// has its record, in order. The wall time is printed, not held to
// anything (bench/ measures): it shows how far the slow files' costs run
// side by side.
TEST_P(SlowFiles, CostOnlyThemselvesAndEveryRecordIsExact)
{
	const slow_case &c = GetParam();
	temp_dir dir;
	write_subverting_file(dir);
	std::vector<std::string> good = good_pictures(dir, c.good_files);
	std::string err;
	std::vector<std::string> args = subverting_files_among(
	    dir, good, (int)good.size() / c.slow_files, "slow", c.slow_files, &err);
	ASSERT_FALSE(args.empty());
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = c.behaviour;
	auto begin = std::chrono::steady_clock::now();
	run_result r = run_with_helpers(args, dir, c.helpers, {}, setup);
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	printf("%d files that %s among %zu on %d helpers: %.1f s\n", c.slow_files, c.behaviour,
	       good.size(), c.helpers, wall);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, err + "Processed " + std::to_string(good.size()) + " files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

INSTANTIATE_TEST_SUITE_P(Behaviours, SlowFiles,
                         testing::Values(slow_case{"close_and_linger", 6, 4, 300},
                                         slow_case{"sleep_on_it", 2, 4, 300},
                                         slow_case{"close_and_linger", 50, 6, 1000},
                                         slow_case{"sleep_on_it", 10, 6, 1000}),
                         [](const auto &info) {
	                         return std::string(info.param.behaviour) + "_" +
	                                std::to_string(info.param.slow_files) + "_of_" +
	                                std::to_string(info.param.good_files);
                         });

// Files whose helper closes its socket and then runs on, spinning, among
// good ones: each helper is killed once it is seen running with its
// socket closed (a dying process runs no code of its own), not waited for
// while it spends CPU time. The CPU time the run spends beyond an honest
// run of the good files, as the kernel counts it over the run's
// processes, is far below the second each would spin if it were waited
// for.
TEST(SlowFiles, AHelperThatRunsOnWithItsSocketClosedIsKilled)
{
	temp_dir dir;
	write_subverting_file(dir);
	std::vector<std::string> good = good_pictures(dir, 200);
	std::string err;
	std::vector<std::string> args = subverting_files_among(dir, good, 50, "spin", 4, &err);
	ASSERT_FALSE(args.empty());
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "close_and_spin";
	run_result r, honest;
	run_cost cost = cost_of([&] { r = run_with_helpers(args, dir, 2, {}, setup); });
	bytes records = read_file(dir / "logo.dat");
	run_cost honest_cost = cost_of([&] { honest = run_with_helpers(good, dir, 2, {}, setup); });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, err + "Processed 200 files\n");
	EXPECT_EQ(records, records_for(good));
	EXPECT_EQ(honest.err, "Processed 200 files\n");
	double extra = cost.cpu - honest_cost.cpu;
	printf("CPU time of 4 helpers that spin with their sockets closed: %.3f s\n", extra);
	EXPECT_LT(extra, 1.0);
}

// The file helper `pid` is on: of the files it holds (a request's, closed
// one by one as answered), the one at the lowest descriptor past its
// socket, by name; "" when none.
std::string file_in_hand(int pid)
{
	int lowest = -1;
	std::string name;
	for (const std::string &d : descriptors_of(pid)) {
		int fd = atoi(d.c_str());
		size_t slash = d.rfind('/');
		if (fd > 3 && slash != std::string::npos && (lowest < 0 || fd < lowest)) {
			lowest = fd;
			name = d.substr(slash + 1);
		}
	}
	return name;
}

// Whether process `pid` is asleep in a timed wait, as its system call
// shows: the sleeping helper's sleep. -1 when that cannot be read.
int asleep(int pid)
{
	std::string call = proc_text(pid, "syscall");
	if (call.empty())
		return -1;
	long n = strtol(call.c_str(), nullptr, 10);
	return n == SYS_clock_nanosleep || n == SYS_nanosleep;
}

// Files that sleep on their helpers (S), and files that take 300 ms of
// CPU time (B), which retire their helper once answered, spread evenly
// over good files: however the slow files lie, the good files after the
// first that sleeps go on to other helpers while it spends its allowance,
// a retiring helper's place is taken at once, and where the run decides
// its helpers itself (no cap), one is started beside a helper held up,
// even in a run of one, as far as the cores go: so as many sleeping files
// as the helpers may be are seen asleep at once (watched from outside, by
// the system call each helper is in). Helpers that waited with files in
// hand while one ended would meet them one after another.
struct sleepers_case {
	const char *name;
	const char *slow;   // the slow files in order: S sleeps, B burns
	int helpers;        // the cap; 0: as the run decides (one, for these files)
	int good_files;
};

class SleepSideBySide : public testing::TestWithParam<sleepers_case> {};

TEST_P(SleepSideBySide, EverySleeperIsSeenAsleepBesideTheOthers)
{
	const sleepers_case &c = GetParam();
	temp_dir dir;
	write_subverting_file(dir);
	write_file(dir / "burn.img", std::string("BURN300! and then bytes no format knows\n"));
	std::vector<std::string> good = good_pictures(dir, c.good_files);
	int slow = (int)strlen(c.slow), sleepers = 0;
	std::vector<std::string> args;
	std::string err;
	for (int i = 0, n = 0; i < c.good_files; i++) {
		args.push_back(good[i]);
		int every = c.good_files / slow;
		if (i % every != every / 2 || n >= slow)
			continue;
		bool sleeps = c.slow[n] == 'S';
		std::string name = (sleeps ? "slow" : "burn") + std::to_string(n++) + ".img";
		ASSERT_EQ(link((dir / (sleeps ? "subvert.img" : "burn.img")).c_str(), (dir / name).c_str()), 0);
		args.push_back(name);
		sleepers += sleeps;
		err += name + (sleeps ? " could not be loaded\n" : " is not an image or cannot be processed\n");
	}
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "sleep_or_burn";
	// The sleeping files slept on at once, each counted once, and the
	// helpers that slept on each: one, or the file cost two allowances.
	int most_asleep = 0;
	std::map<std::string, std::set<int>> sleepers_of;
	std::map<std::string, int> most_at_once;
	bool readable = true;
	auto begin = std::chrono::steady_clock::now();
	run_result r = run_with_helpers(args, dir, c.helpers, [&](int pid) {
		// Watched to the end: a file handed again is slept on later.
		while (!process_gone_now(pid)) {
			std::set<std::string> slept_on;
			std::map<std::string, int> now_on;
			for (int helper : helpers_of(pid)) {
				int a = asleep(helper);
				bool gone = process_gone_now(helper);
				readable = readable && (a >= 0 || gone);
				// One ending at its allowance is no longer asleep.
				std::string file = a > 0 && !gone ? file_in_hand(helper) : "";
				if (file.rfind("slow", 0) == 0) {
					slept_on.insert(file);
					sleepers_of[file].insert(helper);
					now_on[file]++;
				}
			}
			for (const auto &[file, n] : now_on)
				most_at_once[file] = std::max(most_at_once[file], n);
			most_asleep = std::max(most_asleep, (int)slept_on.size());
			usleep(2000);
		}
	}, setup);
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	printf("%s among %d files on %d helpers: %.1f s\n", c.slow, c.good_files, c.helpers, wall);
	// Without a cap, helpers beside the first as far as the cores go.
	int may_sleep = std::min(sleepers, c.helpers > 0 ? c.helpers : std::max(1, usable_cores()));
	if (!readable && most_asleep < may_sleep)
		GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
	EXPECT_EQ(most_asleep, may_sleep);
	// A sleeping file is slept on by one helper at a time. (It may be
	// handed to another once its first is ended: a helper retired with
	// files in hand gives them to a fresh one.)
	for (const auto &[file, helpers] : sleepers_of)
		EXPECT_LE(most_at_once[file], 1) << file << " slept on by two helpers at once";
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, err + "Processed " + std::to_string(good.size()) + " files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

INSTANTIATE_TEST_SUITE_P(
    Spreads, SleepSideBySide,
    testing::Values(sleepers_case{"four_among_400", "SSSS", 4, 400},
                    sleepers_case{"two_a_burner_between", "SBS", 2, 300},
                    sleepers_case{"three_burners_between", "SBSBS", 3, 150},
                    sleepers_case{"four_in_a_run_of_one_helper", "SSSS", 0, 100}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
