// The charge: a helper's CPU and wall time against each file's
// allowance, from the moment it holds a file to its answer, whatever its
// counters say; its retirement before its lifetime limit.
#include "program/helpers/bounds.h"
#include "program/pass/supervisor.h"
#include "program/helpers/watch.h"
#include "support/helper_runs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

// Files handed to a helper that has held nothing for long start their
// charge then, not when it last answered.
TEST(Charge, StartsAgainWhenAnIdleHelperIsHandedFiles)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	helper_process h;
	h.sock = sv[0];
	h.cpu_clock = CLOCK_MONOTONIC;   // a clock that runs: the charge is taken from it
	h.sent = h.answered = h.taken = 5;
	h.continued = helper_continues();
	int64_t long_ago = clock_ns(CLOCK_MONOTONIC) - 60000 * MS;
	h.charge_cpu_ns = h.seen_cpu_ns = h.charge_wall_ns = long_ago;
	int fd = open("/dev/null", O_RDONLY);
	long size = 0;
	ASSERT_EQ(helper_send(&h, &fd, &size, 1), 1);
	close(fd);
	int64_t now = clock_ns(CLOCK_MONOTONIC);
	EXPECT_GT(h.charge_wall_ns, long_ago + 50000 * MS);
	EXPECT_GT(h.charge_cpu_ns, long_ago + 50000 * MS);
	EXPECT_EQ(update_charge(&h, 5, helper_continues(), now, now, 0), 0);
	close(sv[0]);
	close(sv[1]);
}

// The program's own look ends a helper whose charge runs over, with the
// backstop out of the way (its signal ignored, as when the program could
// not set a timer): the helper would otherwise spin to its lifetime limit.
TEST(Charge, OwnLookEndsAnOverrunWithoutTheBackstop)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process h;
	ASSERT_EQ(helper_start(&h, hostile_helper.c_str(), "spinner"), 1);
	struct sigaction ignore = {}, backstop;
	ignore.sa_handler = SIG_IGN;
	ASSERT_EQ(sigaction(helper_timer_signal(), &ignore, &backstop), 0);
	auto begin = std::chrono::steady_clock::now();
	ASSERT_EQ(send_to_each(dir / "a.ppm", {&h}), 1);
	int busy;
	helper_event e = helper_wait(&h, &busy);
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	double cpu = helper_cpu_ms(&h) / 1000.0;
	helper_stop(&h);
	sigaction(helper_timer_signal(), &backstop, nullptr);
	EXPECT_EQ(e, HELPER_OVERRAN);
	// Its whole CPU allowance, or its whole wall allowance where the
	// machine is too busy to give it the CPU time first.
	EXPECT_TRUE(cpu >= HELPER_FILE_CPU_MS / 1000.0 || wall >= HELPER_FILE_WALL_MS / 1000.0)
		<< cpu << " s of CPU in " << wall << " s";
	EXPECT_LE(cpu, (HELPER_FILE_CPU_MS + HELPER_BACKSTOP_MS) / 1000.0 + 0.4);
}

// A helper seen holding nothing, then handed a file that it decodes and
// answers before the program looks again: the CPU time of that file is
// not idle time, and the helper is not ended for it.
TEST(Charge, FileAnsweredBetweenTwoLooksIsNotIdleTime)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process h;
	ASSERT_EQ(helper_start(&h, hostile_helper.c_str(), "decodes_in_70_ms"), 1);
	unsigned char answer[HELPER_ANSWER_BYTES];
	int busy;
	for (int file = 0; file < 2; file++) {
		ASSERT_EQ(send_to_each(dir / "a.ppm", {&h}), 1);
		// The second time, answered before the program looks.
		if (file == 1)
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
		ASSERT_EQ(helper_wait(&h, &busy), HELPER_ANSWERED);
		ASSERT_EQ(helper_take(&h, answer), 1);
		EXPECT_EQ(answer[0], LOGO_BUILT);
	}
	EXPECT_EQ(h.failed, 0) << "ended for the CPU time of a file it was handed";
	helper_stop(&h);
}

// A helper past half its lifetime CPU gets no more files: it is retired,
// to be replaced once it has answered what it has, before the kernel's
// limit can end it on a file.
TEST(Charge, IsRetiredAtHalfItsLifetimeCpu)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::string file = "a.ppm";
	std::vector<std::string> args = {"crestpack", file, file, file};
	std::vector<char *> argv = argv_of(args);
	working_in in(dir.path);
	ASSERT_TRUE(in.entered);
	static file_queue q;   // large: not on the stack
	queue_start(&q, file_arguments{argv.data() + 1, (int)args.size() - 1});
	q.capacity = 1;
	queue_fill(&q);
	ASSERT_EQ(q.count, 1);
	helper_supervisor s;
	supervisor_init(&s);
	s.program = crestpack_helper.c_str();
	EXPECT_EQ(s.retire_cpu_ms, (long)helper_cpu_limit() * 1000 / 2);

	// With nothing in hand it is ended at once, not waited on.
	ASSERT_EQ(supervisor_start(&s, &q), 1);
	s.retire_cpu_ms = -1;   // as though it had used half its life already
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.helper.sent, 0u);
	EXPECT_EQ(s.have_helper, 0);

	// With a file in hand it keeps it, gets no more, and is ended once it
	// has answered.
	ASSERT_EQ(supervisor_start(&s, &q), 1);
	s.retire_cpu_ms = 1000000;
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.helper.sent, 1u);
	q.capacity = 3;
	queue_fill(&q);
	ASSERT_EQ(q.count, 3);
	s.retire_cpu_ms = -1;
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.retiring, 1);
	EXPECT_EQ(s.helper.sent, 1u);
	EXPECT_EQ(s.have_helper, 1);
	int busy;
	unsigned char answer[HELPER_ANSWER_BYTES];
	ASSERT_EQ(helper_wait(&s.helper, &busy), HELPER_ANSWERED);
	ASSERT_EQ(helper_take(&s.helper, answer), 1);
	EXPECT_EQ(answer[0], LOGO_BUILT);
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.have_helper, 0);
	EXPECT_EQ(queue_at(&q, 1).helper, -1);   // for the next helper
	supervisor_stop(&s, &q);
	while (q.count > 0)
		queue_pop(&q);
}

// A user's CPU time limit of one second: the helper gets no more than that
// for life, so it is replaced when it has used half, between files, and no
// file is blamed for the limit.
TEST(Charge, IsReplacedBeforeTheUsersCpuLimitBlamesAFile)
{
	if (sanitized)
		GTEST_SKIP() << "a sanitizer build needs more than a second for the program itself";
	temp_dir dir;
	// 97 numbered pictures under 20000 names: l<i>.ppm is picture i % 97,
	// so an answer that went to another file shows.
	constexpr int PICTURES = 97;
	std::vector<bytes> blocks;
	std::vector<std::string> pictures = good_pictures(dir, PICTURES);
	for (int n = 0; n < PICTURES; n++)
		blocks.push_back(expected_pixel_block(numbered(n)));
	std::vector<std::string> args;
	std::vector<bytes> records;
	for (int i = 0; i < 20000; i++) {
		std::string stem = "l" + std::to_string(i);
		args.push_back(stem + ".ppm");
		ASSERT_EQ(link((dir / pictures[i % PICTURES]).c_str(), (dir / args.back()).c_str()), 0);
		records.push_back(make_record(stem + '\0' + "ppm", blocks[i % PICTURES]));
	}
	run_result r = run_with_ulimit("-t 1", args, dir);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 20000 files\n");
	EXPECT_TRUE(read_file(dir / "logo.dat") == archive_of(records));
}

// A user's CPU limit of one second, shorter than a file's allowance: a
// looping file spends all the helper's life can give it and is given up,
// once, between good files that keep their records; the run ends.
TEST(Charge, LoopingFileUnderAShortCpuLimitIsGivenUp)
{
	if (sanitized)
		GTEST_SKIP() << "a sanitizer build needs more than a second for the program itself";
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 4);
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	run_result r = run_with_ulimit("-t 1", {good[0], good[1], "loop.xbm", good[2], good[3]}, dir);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "loop.xbm could not be loaded\nProcessed 4 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

class Charge : public testing::TestWithParam<int> {};

// Files that loop, in one batch with good ones: each costs its own CPU
// allowance once, and no good file is decoded again.
TEST_P(Charge, LoopingFilesCostTheirAllowanceOnceEach)
{
	int loops = GetParam();
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, loops + 1);
	std::vector<std::string> args;
	std::string err;
	for (int i = 0; i < loops; i++) {
		std::string name = "loop" + std::to_string(i) + ".xbm";
		std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / name);
		args.push_back(good[i]);
		args.push_back(name);
		err += name + " could not be loaded\n";
	}
	args.push_back(good.back());
	double before = children_cpu_seconds();
	auto begin = std::chrono::steady_clock::now();
	run_result r = run_program(crestpack, args, dir.path, 0, quiet_sanitizer(dir));
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	double cpu = children_cpu_seconds() - before;
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, err + "Processed " + std::to_string(loops + 1) + " files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	// Each looping file runs to its CPU allowance, unless the machine is so
	// busy that its wall allowance comes first, which is right too: one
	// helper has them all, one after the other, so each adds a whole
	// allowance of one or the other to the run's.
	EXPECT_GE(cpu / (0.95 * HELPER_FILE_CPU_MS / 1000.0) + wall / (0.95 * HELPER_FILE_WALL_MS / 1000.0),
	          loops)
		<< cpu << " s of CPU in " << wall << " s";
	// At most its allowance and the backstop's margin for each looping
	// file (the program may be slow to look on a busy builder), and the
	// helpers' starts and the program's own work: an allowance spent twice
	// would cost 1.9 s more.
	EXPECT_LE(cpu, loops * (HELPER_FILE_CPU_MS + HELPER_BACKSTOP_MS) / 1000.0 + 0.5);
}

INSTANTIATE_TEST_SUITE_P(InOneBatch, Charge, testing::Values(1, 4));

} // namespace
