// A file that subverts its helper costs one allowance at most, and no
// good record: a table of the ways a subverted helper can misbehave.
#include "support/helper_runs.h"
#include "support/proc_readers.h"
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

// A file that subverts its helper, whatever the helper then does (each
// behaviour models a subverted decoder), costs one allowance at most: 2.5 s
// of CPU time and 12 s of wall time past an honest run, over the program
// and all its helpers. Every good file, answered before the helper broke,
// after it by a fresh helper, or by another helper, gets its exact record.
struct subverted_case {
	const char *behaviour;
	bool given_up;   // the file "could not be loaded"; else its helper answered it
};

const subverted_case subverted_cases[] = {
	// It answers its files, holding nothing, and spins: ended at once,
	// no file pays.
	{"answer_then_spin", false},
	// It hides that it is on the file, then spins or sleeps: the charge
	// runs per answer whatever `started` says, and the file is given up
	// once.
	{"hide_and_spin", true},
	{"hide_and_sleep", true},
	// Every later file costs it 1.5 s of CPU: the first such answer
	// retires it, and the files after meet a fresh helper.
	{"slow_later", false},
	// It breaks the protocol right after answering good files: those keep
	// their answers, and the file is struck until it is given up.
	{"counters_ahead", true},
	{"finished_past_started", true},
	{"extra_wake_ups", true},
	{"flood", true},
};

void PrintTo(const subverted_case &c, std::ostream *os) { *os << c.behaviour; }

class Subversion : public testing::TestWithParam<std::tuple<subverted_case, int>> {};

TEST_P(Subversion, CostsOneAllowanceAndNoGoodRecord)
{
	const subverted_case &c = std::get<0>(GetParam());
	int helpers = std::get<1>(GetParam());
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 60);
	write_subverting_file(dir);
	std::vector<std::string> args = good;
	args.insert(args.begin() + 30, "subvert.img");

	run_result honest;
	run_cost base = cost_of([&] {
		honest = run_with_helpers(args, dir, helpers, {}, {hostile_helper.c_str(), "serve"});
	});
	ASSERT_EQ(honest.err, not_an_image + "Processed 60 files\n");
	run_result r;
	run_cost cost = cost_of([&] {
		r = run_with_helpers(args, dir, helpers, {}, {hostile_helper.c_str(), c.behaviour});
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, (c.given_up ? "subvert.img could not be loaded\n" : not_an_image) +
	                     "Processed 60 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	EXPECT_LE(cost.cpu - base.cpu, 2.5);
	EXPECT_LE(cost.wall - base.wall, 12.0);
}

INSTANTIATE_TEST_SUITE_P(Behaviours, Subversion,
                         testing::Combine(testing::ValuesIn(subverted_cases), testing::Values(1, 2)),
                         [](const auto &info) {
	                         return std::string(std::get<0>(info.param).behaviour) + "_" +
	                                std::to_string(std::get<1>(info.param));
                         });

// Helpers broken by files spread among many are ended, never kept beside
// the helpers that take their places: watched from outside, no more
// helpers than the run's two are ever alive at once (each broken one
// sleeps for ever unless it is killed), and every good record is exact.
TEST(Subversion, BrokenHelpersAreEndedNotKeptBesideOthers)
{
	temp_dir dir;
	write_subverting_file(dir);
	std::vector<std::string> good = good_pictures(dir, 300);
	std::string err;
	std::vector<std::string> args = subverting_files_among(dir, good, 50, "broken", 6, &err);
	ASSERT_FALSE(args.empty());
	size_t most_alive = 0;
	std::set<int> seen;
	run_result r = run_with_helpers(args, dir, 2, [&](int pid) {
		while (!process_gone_now(pid)) {
			size_t alive = 0;
			for (int helper : helpers_of(pid))
				if (!process_gone_now(helper)) {
					alive++;
					seen.insert(helper);
				}
			most_alive = std::max(most_alive, alive);
			usleep(1000);
		}
	}, {hostile_helper.c_str(), "counters_ahead"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, err + "Processed 300 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	EXPECT_LE(most_alive, 2u);
	EXPECT_GT(seen.size(), 2u) << "no broken helper was seen";
}

} // namespace
