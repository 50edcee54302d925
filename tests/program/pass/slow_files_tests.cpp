// Slow files among many: a file that sleeps on its helper for its whole
// wall allowance, and one whose helper closes its socket and lingers
// before it ends. Each costs only itself, the records are exact, and the
// other helpers are looked after and handed files while it ends.
#include "support/helper_runs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

struct slow_case {
	const char *behaviour;
	int slow_files;
	int helpers;
};

class SlowFiles : public testing::TestWithParam<slow_case> {};

// Slow files spread over 300 good ones: each is reported, every good file
// has its record, in order. The wall time is printed, not held to
// anything (bench/ measures): it shows how far the slow files' costs run
// side by side.
TEST_P(SlowFiles, CostOnlyThemselvesAndEveryRecordIsExact)
{
	const slow_case &c = GetParam();
	temp_dir dir;
	write_subverting_file(dir);
	std::vector<std::string> good = good_pictures(dir, 300), args;
	std::string err;
	int every = (int)good.size() / c.slow_files;
	for (int i = 0, slow = 0; i < (int)good.size(); i++) {
		args.push_back(good[i]);
		if (i % every == every / 2 && slow < c.slow_files) {
			std::string name = "slow" + std::to_string(slow++) + ".img";
			ASSERT_EQ(link((dir / "subvert.img").c_str(), (dir / name).c_str()), 0);
			args.push_back(name);
			err += name + " could not be loaded\n";
		}
	}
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
                         testing::Values(slow_case{"close_and_linger", 6, 4},
                                         slow_case{"sleep_on_it", 2, 4}),
                         [](const auto &info) {
	                         return std::string(info.param.behaviour) + "_" +
	                                std::to_string(info.param.slow_files);
                         });

} // namespace
