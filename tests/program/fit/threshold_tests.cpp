// The alpha threshold: opaque from that share of full alpha on, any alpha
// at all at 0, only full alpha at 100; what falls below is transparent
// black, what stays keeps its colour.
#include "program/fit/fit_pass.h"
#include "shared/helper_protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Threshold, CutsAlphaAtTheShareTheUserSays)
{
	static const unsigned char alphas[] = {0, 1, 2, 3, 127, 128, 191, 192, 254, 255};
	struct row {
		int threshold;
		unsigned char least_opaque;   // the least alpha that stays
	} rows[] = {{0, 1}, {1, 3}, {50, 128}, {75, 192}, {99, 253}, {100, 255}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.threshold);
		unsigned char picture[FIT_PICTURE_BYTES] = {};
		for (int i = 0; i < (int)sizeof alphas; i++) {
			unsigned char *p = picture + 4 * i;
			p[0] = 10, p[1] = 20, p[2] = 30, p[3] = alphas[i];
		}
		threshold_alpha(picture, r.threshold);
		for (int i = 0; i < (int)sizeof alphas; i++) {
			SCOPED_TRACE((int)alphas[i]);
			const unsigned char *p = picture + 4 * i;
			if (alphas[i] >= r.least_opaque) {
				const unsigned char kept[4] = {10, 20, 30, 255};
				EXPECT_EQ(memcmp(p, kept, 4), 0);
			} else {
				const unsigned char none[4] = {0, 0, 0, 0};
				EXPECT_EQ(memcmp(p, none, 4), 0);
			}
		}
	}
}

} // namespace
