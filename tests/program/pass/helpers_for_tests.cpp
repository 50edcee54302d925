// How many of crestpack's helpers a run of so many files on so many cores
// starts: about the square root of a 33rd of the files, within five cores
// in six, at its boundaries.
#include "program/pass/helper_pass.h"

#include <gtest/gtest.h>

namespace {

TEST(HelpersFor, GrowsWithTheSquareRootOfTheFilesWithinTheCores)
{
	struct {
		int cores, files, helpers;
	} cases[] = {
		{15, 0, 1},    {15, 1, 1},     {15, 131, 1},   {15, 132, 2},   {15, 296, 2},
		{15, 297, 3},  {15, 1000, 5},  {15, 2672, 8},  {15, 2673, 9},  {15, 3000, 9},
		{15, 100000, 13},
		{1, 3000, 1},  {2, 3000, 2},   {5, 3000, 5},   {6, 3000, 5},   {7, 3000, 6},
		{0, 3000, 1},  {64, 1000000, 16},
	};
	for (const auto &c : cases)
		EXPECT_EQ(helpers_for(c.cores, c.files), c.helpers)
			<< c.cores << " cores, " << c.files << " files";
}

} // namespace
