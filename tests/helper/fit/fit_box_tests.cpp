// Where a picture goes on the canvas: the largest box of its aspect,
// centred, every side at least one pixel.
#include "helper/fit/fit_box.h"

#include <gtest/gtest.h>

namespace {

TEST(FitBox, KeepsTheAspectAndCentres)
{
	struct row {
		double width, height;
		fit_box box;
	} rows[] = {
		{60, 38, {0, 0, 60, 38}},         // the logo itself
		{120, 76, {0, 0, 60, 38}},        // twice it
		{1, 1, {11, 0, 38, 38}},          // a square, enlarged
		{300, 100, {0, 9, 60, 20}},       // wide: rows left above and below
		{100, 300, {23, 0, 13, 38}},      // tall: 12.67 rounds to 13, centred
		{12, 8, {1, 0, 57, 38}},          // 1.5: height bound
		{100000, 1, {0, 18, 60, 1}},      // a line: one row, never none
		{1, 100000, {29, 0, 1, 38}},      // one column
		{61, 38, {0, 0, 60, 37}},         // 37.38 rounds down
		{0.5, 0.25, {0, 4, 60, 30}},      // units smaller than a pixel
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.height));
		fit_box b = fit_picture_box(r.width, r.height, 60, 38);
		EXPECT_EQ(b.x, r.box.x);
		EXPECT_EQ(b.y, r.box.y);
		EXPECT_EQ(b.width, r.box.width);
		EXPECT_EQ(b.height, r.box.height);
	}
}

} // namespace
