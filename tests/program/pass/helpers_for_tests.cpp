// How many of crestpack's helpers a run of so many files on so many cores
// starts: about the square root of a 25th of the files, within five cores
// in six, at its boundaries.
#include "program/pass/helper_pass.h"

#include <gtest/gtest.h>

namespace {

TEST(HelpersFor, GrowsWithTheSquareRootOfTheFilesWithinTheCores)
{
	struct {
		int cores, files, helpers;
	} cases[] = {
		{15, 0, 1},    {15, 1, 1},     {15, 99, 1},    {15, 100, 2},   {15, 224, 2},
		{15, 225, 3},  {15, 2499, 9},  {15, 2500, 10}, {15, 3024, 10}, {15, 3025, 11},
		{15, 100000, 13},
		{1, 3000, 1},  {2, 3000, 2},   {5, 3000, 5},   {6, 3000, 5},   {7, 3000, 6},
		{12, 3000, 10}, {64, 1000000, 54},
	};
	for (const auto &c : cases)
		EXPECT_EQ(helpers_for(c.cores, c.files), c.helpers)
			<< c.cores << " cores, " << c.files << " files";
}

} // namespace
