// Who pays when a helper fails: the rule as a table.
#include "program/pass/blame.h"

#include <gtest/gtest.h>

namespace {

// Who pays when a helper fails, as a table of what happened.
TEST(Blame, FollowsWhatHappenedAlone)
{
	// failure: event, busy, fresh, lifetime limit, spent allowance, killed from outside
	struct {
		const char *what;
		helper_failure failure;
		blame_verdict verdict;
	} cases[] = {
		{"ran over its allowance", {HELPER_OVERRAN, true, false, false, true, false}, BLAME_GIVE_UP},
		{"ran over in a fresh helper", {HELPER_OVERRAN, true, true, false, true, false}, BLAME_GIVE_UP},
		{"crashed a fresh helper", {HELPER_DIED, true, true, false, false, false}, BLAME_GIVE_UP},
		{"crashed a helper that had decoded others", {HELPER_DIED, true, false, false, false, false}, BLAME_STRIKE},
		{"helper died between files", {HELPER_DIED, false, false, false, false, false}, BLAME_STRIKE},
		{"fresh helper died between files", {HELPER_DIED, false, true, false, false, false}, BLAME_STRIKE},
		// The charge runs per answer, whatever the counters claim.
		{"charge ran over, counters claiming no file", {HELPER_OVERRAN, false, false, false, false, false}, BLAME_GIVE_UP},
		{"charge ran over in a fresh helper sitting on its files", {HELPER_OVERRAN, false, true, false, false, false}, BLAME_GIVE_UP},
		{"ran while holding nothing unanswered", {HELPER_RAN_IDLE, false, false, false, false, false}, BLAME_NONE},
		{"ran holding nothing, claiming a file", {HELPER_RAN_IDLE, true, false, false, false, false}, BLAME_NONE},
		{"fresh helper that never read its files", {HELPER_RAN_IDLE, false, true, false, false, false}, BLAME_STRIKE},
		{"ran holding nothing at its lifetime limit", {HELPER_RAN_IDLE, false, false, true, false, false}, BLAME_NONE},
		// Its finished answers are taken first; the rest is the next file's.
		{"broke right after answering files", {HELPER_BROKE, false, false, false, false, false}, BLAME_STRIKE},
		{"broken counters on a file", {HELPER_BROKE, true, false, false, false, false}, BLAME_STRIKE},
		{"broken counters in a fresh helper", {HELPER_BROKE, true, true, false, false, false}, BLAME_GIVE_UP},
		{"lifetime limit, file barely started", {HELPER_DIED, true, false, true, false, false}, BLAME_NONE},
		{"lifetime limit in a fresh helper", {HELPER_DIED, true, true, true, false, false}, BLAME_NONE},
		{"lifetime limit between files", {HELPER_DIED, false, false, true, false, false}, BLAME_NONE},
		{"lifetime limit, file spent all it could", {HELPER_DIED, true, false, true, true, false}, BLAME_GIVE_UP},
		{"lifetime limit, fresh, file spent all", {HELPER_DIED, true, true, true, true, false}, BLAME_GIVE_UP},
		// A kill from outside (a user's, the OOM killer's) is no file's doing.
		{"killed from outside on a file, fresh", {HELPER_DIED, true, true, false, false, true}, BLAME_STRIKE},
		{"killed from outside on a file", {HELPER_DIED, true, false, false, false, true}, BLAME_STRIKE},
		{"killed from outside between files, fresh", {HELPER_DIED, false, true, false, false, true}, BLAME_STRIKE},
		{"killed from outside once its file spent all", {HELPER_DIED, true, true, false, true, true}, BLAME_GIVE_UP},
	};
	for (const auto &c : cases)
		EXPECT_EQ(blame_helper_failure(c.failure), c.verdict) << c.what;

	for (int n = 1; n <= FREE_FAILED_SENDS; n++)
		EXPECT_EQ(blame_failed_send(n), BLAME_NONE) << n;
	EXPECT_EQ(blame_failed_send(FREE_FAILED_SENDS + 1), BLAME_STRIKE);
	EXPECT_EQ(blame_failed_send(FREE_FAILED_SENDS + 5), BLAME_STRIKE);
}

} // namespace
