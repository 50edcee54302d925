// The charge as a rule over a helper's clocks and counters, on synthetic
// clocks: no process runs.
#include "program/helpers/charge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The charge over a helper's clocks and counters, look by look, on
// synthetic clocks (milliseconds from when its files were handed over):
// where the next file's charge starts, that the wall allowance is each
// file's, that a second slow answer leaves the retirement mark where the
// first put it, and that a continue after a stop gives the file in hand a
// fresh wall allowance but no CPU time.
TEST(ChargeRule, FollowsTheAnswersLookByLook)
{
	struct look {
		uint32_t finished;       // the helper's counter
		long cpu_ms, wall_ms;    // its CPU clock, the monotonic clock
		int over;                // what update_charge() says
		long charge_cpu_ms;      // where the charge of the oldest unanswered file stands
		long charge_wall_ms;
		uint32_t slow_mark;
		int continues = 0;       // the program's continues after a stop, as counted then
	};
	struct {
		const char *what;
		uint32_t sent;
		std::vector<look> looks;
	} cases[] = {
		// Answered between two looks: the next file's CPU charge runs
		// from the earlier look (it may have started just after it), its
		// wall charge from this one.
		{"answer between two looks", 3, {
			{0, 40, 40, 0, 0, 0, 0},
			{1, 90, 90, 0, 40, 90, 0},
			{1, 2040, 1500, 0, 40, 90, 0},
			{1, 2041, 1600, HELPER_OVERRAN, 40, 90, 0},
		}},
		// Each file of a request has a whole wall allowance of its own.
		{"two files each taking most of the wall allowance", 2, {
			{0, 10, 9000, 0, 0, 0, 0},
			{1, 20, 9500, 0, 10, 9500, 0},
			{1, 30, 18000, 0, 10, 9500, 0},
			{2, 40, 18500, 0, 30, 18500, 0},
		}},
		{"a file past its wall allowance", 2, {
			{0, 10, 9000, 0, 0, 0, 0},
			{0, 20, 10001, HELPER_OVERRAN, 0, 0, 0},
		}},
		// The first slow answer marks where the helper retires; a later
		// one does not move it.
		{"two slow answers in a row", 3, {
			{1, 300, 400, 0, 0, 400, 1},
			{2, 600, 800, 0, 300, 800, 1},
		}},
		// Stopped for job control with a file in hand: after the continue
		// its wall allowance starts again, its CPU charge does not.
		{"a continue while a file is in hand", 1, {
			{0, 10, 9000, 0, 0, 0, 0, 0},
			{0, 20, 9500, 0, 0, 9500, 0, 1},
			{0, 30, 19000, 0, 0, 9500, 0, 1},
			{0, 2001, 19100, HELPER_OVERRAN, 0, 9500, 0, 1},
		}},
		{"a continue, then the wall allowance spent", 1, {
			{0, 10, 9000, 0, 0, 0, 0, 0},
			{0, 20, 9500, 0, 0, 9500, 0, 1},
			{0, 30, 19501, HELPER_OVERRAN, 0, 9500, 0, 1},
		}},
		// All answered: the charge rests, and running on is idle time.
		{"all answered, then running", 1, {
			{1, 30, 40, 0, 0, 40, 0},
			{1, 30 + HELPER_IDLE_CPU_MS, 50, 0, 0, 40, 0},
			{1, 31 + HELPER_IDLE_CPU_MS, 60, HELPER_RAN_IDLE, 0, 40, 0},
		}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		helper_process h;
		h.sent = c.sent;
		h.last_request_files = c.sent;
		for (size_t i = 0; i < c.looks.size(); i++) {
			const look &l = c.looks[i];
			SCOPED_TRACE("look " + std::to_string(i));
			EXPECT_EQ(update_charge(&h, l.finished, l.continues, l.cpu_ms * MS, l.wall_ms * MS, 0), l.over);
			EXPECT_EQ(h.charge_cpu_ns, l.charge_cpu_ms * MS);
			EXPECT_EQ(h.charge_wall_ns, l.charge_wall_ms * MS);
			EXPECT_EQ((uint32_t)h.slow_mark, l.slow_mark);
		}
	}
}

} // namespace
