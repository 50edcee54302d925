// Failures that blame no file for certain leave a good file its record.
#include "support/helper_runs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each good file after the first is the oldest unanswered file through
// two failures that blame no file for certain (a helper that had decoded
// dying between files, crashing on it or breaking its counters, then a
// fresh one dying before it or breaking): two strikes of three, so every
// file still gets its record, and no message is printed.
class BlameRuns : public testing::TestWithParam<const char *> {};

TEST_P(BlameRuns, UncertainFailuresLeaveAGoodFileItsRecord)
{
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 6);
	run_result r = run_with_helpers(good, dir, 1, {}, {hostile_helper.c_str(), GetParam()});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 6 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

INSTANTIATE_TEST_SUITE_P(Twice, BlameRuns,
                         testing::Values("die_then_die", "crash_then_die", "break_then_break"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
