// The memory a helper answers in: a memory file sealed at its size
// wherever the file size limit lets it be made (its soft limit raised for
// it alone), System V memory only where the hard limit refuses it, and no
// segment left behind either way.
#include "program/helpers/launch.h"
#include "support/helper_runs.h"
#include "support/proc_readers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace {

// What the answer region of process `pid` is, as its mappings show: "memfd",
// "sysv", or "" when neither is there.
std::string region_kind(int pid)
{
	std::string maps = proc_text(pid, "maps");
	if (maps.find("/memfd:crestpack-answers") != std::string::npos)
		return "memfd";
	if (maps.find("/SYSV") != std::string::npos)
		return "sysv";
	return "";
}

struct fsize_case {
	const char *name;
	long soft, hard;      // the run's file size limit, bytes (0: none)
	const char *kind;     // the region its helpers answer in
	bool interrupted;     // stopped by SIGTERM while a helper works
};

void PrintTo(const fsize_case &c, std::ostream *os)
{
	*os << c.name;
}

class AnswerRegion : public testing::TestWithParam<fsize_case> {};

// A run whose archive goes to /dev/null (no file size limit holds there),
// its helper watched from outside: the region is of the kind the limit
// allows, and once the run has ended, by itself or by SIGTERM, no segment
// it made is left.
TEST_P(AnswerRegion, IsTheKindTheFileSizeLimitAllowsAndLeavesNothing)
{
	const fsize_case &c = GetParam();
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to see the helper's mappings and the segments");
	temp_dir dir;
	std::vector<std::string> args = {"-d/dev", "-onull"};
	for (const std::string &f : good_pictures(dir, 40))
		args.push_back(f);
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "decodes_in_70_ms";
	setup.file_size_soft = c.soft;
	setup.file_size_hard = c.hard;
	std::string seen;
	int run = -1;
	run_result r = run_with_helpers(args, dir, 1, [&](int pid) {
		run = pid;
		int helper = wait_for_helper(pid);
		// Mapped once the helper has its first files.
		for (int i = 0; i < 500 && helper > 0 && seen.empty() && !process_gone_now(helper); i++) {
			seen = region_kind(helper);
			usleep(2000);
		}
		if (c.interrupted)
			kill(pid, SIGTERM);
	}, setup);
	EXPECT_EQ(seen, c.kind);
	if (c.interrupted) {
		EXPECT_EQ(r.status, 128 + SIGTERM);
	} else {
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "Processed 40 files\n");
	}
	EXPECT_EQ(segments_made_by(run, true), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, AnswerRegion,
    testing::Values(fsize_case{"no_limit", 0, 0, "memfd", false},
                    fsize_case{"soft_1_hard_none", 1024, (long)RLIM_INFINITY, "memfd", false},
                    fsize_case{"soft_1_hard_64m", 1024, 64L << 20, "memfd", false},
                    fsize_case{"hard_1", 1024, 1024, "sysv", false},
                    fsize_case{"hard_1_interrupted", 1024, 1024, "sysv", true}),
    [](const auto &info) { return std::string(info.param.name); });

// The region's seals, read back from the program's own mapping of it: a
// helper can neither shrink the file under the program, nor grow it, nor
// take the seals off.
TEST(AnswerRegion, IsSealedAtItsSize)
{
	if (geteuid() != 0)
		SKIP_FOR_WANT_OF("root, to open a mapping's file through /proc/self/map_files");
	helper_process h;
	ASSERT_EQ(helper_start(&h, crestpack_helper.c_str()), 1) << strerror(errno);
	ASSERT_TRUE(h.region_is_file);
	uintptr_t at = (uintptr_t)h.shared;
	std::ifstream maps("/proc/self/maps");
	std::string line, range;
	while (std::getline(maps, line) && range.empty()) {
		uintptr_t start = 0, end = 0;
		if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2 && start == at)
			range = line.substr(0, line.find(' '));
	}
	ASSERT_FALSE(range.empty());
	int fd = open(("/proc/self/map_files/" + range).c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
	close(fd);
	helper_stop(&h);
}

} // namespace
