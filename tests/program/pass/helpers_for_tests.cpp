// How many of crestpack's helpers a run of so many files on so many cores
// starts: one for every 75 files, eight at most, within five cores in six,
// at its boundaries.
#include "program/pass/helper_pass.h"

#include <gtest/gtest.h>

namespace {

TEST(HelpersFor, OneForEverySeventyFiveFilesWithinTheCores)
{
	struct {
		int cores, files, helpers;
	} cases[] = {
		{15, 0, 1},    {15, 1, 1},     {15, 149, 1},   {15, 150, 2},   {15, 299, 3},
		{15, 300, 4},  {15, 599, 7},   {15, 600, 8},   {15, 3000, 8},  {15, 100000, 8},
		{1, 3000, 1},  {2, 3000, 2},   {5, 3000, 5},   {6, 3000, 5},   {7, 3000, 6},
		{7, 150, 2},   {0, 3000, 1},   {64, 1000000, 8},
	};
	for (const auto &c : cases)
		EXPECT_EQ(helpers_for(c.cores, c.files), c.helpers)
			<< c.cores << " cores, " << c.files << " files";
}

} // namespace
