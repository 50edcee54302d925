// The usable cores: the cgroup's CPU quota rounded up and capped.
#include "program/run/usable_cores.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

// A cgroup's CPU quota in whole cores, rounded up, and what is no quota.
TEST(Cores, CpuMaxQuotaRoundsUpAndCaps)
{
	struct {
		const char *text;
		int cores;
	} cases[] = {
		{"max 100000\n", 0},     {"150000 100000\n", 2}, {"100000 100000\n", 1},
		{"50000 100000\n", 1},   {"16000000 100000", MOST_CORES},
		{"", 0},                   {"garbage", 0},          {"0 100000", 0},
		{"100000 0", 0},           {"-5 100000", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cores_of_cpu_max(c.text), c.cores) << c.text;
	int cores = usable_cores();
	cpu_set_t set;
	ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
	EXPECT_GE(cores, 1);
	EXPECT_LE(cores, std::min(CPU_COUNT(&set), MOST_CORES));
}

} // namespace
