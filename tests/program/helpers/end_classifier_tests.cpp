// Which end of a reaped helper was the kernel's at its lifetime CPU limit,
// and whether its oldest file had spent all the CPU time it could have:
// tables over the wait status, who killed it and the CPU time it had.
#include "program/helpers/bounds.h"
#include "program/helpers/charge.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

constexpr int signalled(int sig) { return sig; }            // as wait() gives a signal's end
constexpr int exited(int code) { return (code & 0xFF) << 8; }

TEST(EndClassifier, TellsTheKernelsEndAtTheLifetimeLimit)
{
	int64_t life = (int64_t)helper_cpu_limit() * 1000000000;
	struct {
		int status;
		bool killed_by_program;
		int64_t cpu_ns;
		bool at_limit;
	} cases[] = {
		{signalled(SIGKILL), false, life, true},
		{signalled(SIGKILL), false, life - 50 * MS, true},        // within the margin
		{signalled(SIGKILL), false, life - 200 * MS, false},      // a kill from outside
		{signalled(SIGKILL), true, life, false},                  // the program's own
		{signalled(SIGXCPU), false, life, true},                  // below a hard limit
		{signalled(SIGSEGV), false, life, false},
		{signalled(SIGABRT), false, life, false},
		{exited(0), false, life, false},
		{exited(1), false, life + 1000 * MS, false},
	};
	for (const auto &c : cases) {
		helper_process h;
		h.end_status = c.status;
		h.killed = c.killed_by_program;
		h.end_cpu_ns = c.cpu_ns;
		EXPECT_EQ(ended_at_lifetime_limit(&h), c.at_limit)
			<< "status " << c.status << ", killed " << c.killed_by_program << ", cpu "
			<< c.cpu_ns / MS << " ms of " << life / MS;
	}
}

TEST(EndClassifier, TellsAFileThatSpentItsAllowance)
{
	struct {
		uint32_t sent, answered;
		int64_t charge_from_ns, end_cpu_ns;
		bool spent;
	} cases[] = {
		{3, 2, 1000 * MS, 1000 * MS + HELPER_FILE_CPU_MS * MS, true},
		{3, 2, 1000 * MS, 1000 * MS + (HELPER_FILE_CPU_MS - 200) * MS, true},   // within the margin
		{3, 2, 1000 * MS, 1000 * MS + (HELPER_FILE_CPU_MS - 300) * MS, false},
		{3, 3, 0, HELPER_FILE_CPU_MS * MS, false},   // nothing was unanswered
		{1, 0, 0, 10 * MS, false},
	};
	for (const auto &c : cases) {
		helper_process h;
		h.sent = c.sent;
		h.answered = c.answered;
		h.charge_cpu_ns = c.charge_from_ns;
		h.end_cpu_ns = c.end_cpu_ns;
		EXPECT_EQ(spent_its_allowance(&h), c.spent)
			<< c.answered << " of " << c.sent << " answered, "
			<< (c.end_cpu_ns - c.charge_from_ns) / MS << " ms charged";
	}
}

} // namespace
