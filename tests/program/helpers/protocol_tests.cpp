// The protocol held from the program's side: helpers that misbehave on
// purpose (a table of named bodies) are ended within their allowance,
// requests never wait on a helper that does not read, and every helper is
// looked after while one is waited on.
#include "program/pass/supervisor.h"
#include "support/helper_runs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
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
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

struct hostile_helper_case {
	const char *name;                     // the hostile helper's behaviour
	helper_event expected;
	double least_seconds, most_seconds;   // of the helper's CPU or of wall time
	bool cpu;
	int busy;                             // on the file when it failed
	int files = 1;                        // handed over in one request
};

void PrintTo(const hostile_helper_case &c, std::ostream *os) { *os << c.name; }

const hostile_helper_case hostile_helper_cases[] = {
	// Wall-time bounds leave room for a builder whose every core is busy:
	// the program may wait for a core after each look.
	{"spinner", HELPER_OVERRAN, 1.9, 2.6, true, 1},
	// Its request unread, it holds no file: it may spend its idle
	// allowance only, whatever `started` claims.
	{"unread_spinner", HELPER_RAN_IDLE, 0.04, 0.4, true, 0},
	{"sleeper", HELPER_OVERRAN, 9.9, 13, false, 1},
	// A request never read: its files are not in its hands, but it may
	// leave them unread for a wall allowance only.
	{"idle_sleeper", HELPER_RAN_IDLE, 9.9, 13, false, 0},
	// More than one wake-up byte a request is more than the protocol allows.
	{"dribbler", HELPER_BROKE, 0, 3, false, 1},
	{"idle_dribbler", HELPER_BROKE, 0, 3, false, 0},
	{"flooder", HELPER_BROKE, 0, 3, false, 0},
	{"toggler", HELPER_BROKE, 0, 3, false, 1},
	{"liar", HELPER_BROKE, 0, 3, false, 0},
	// One wake-up byte more than its one request allows.
	{"one_wake_up_too_many", HELPER_BROKE, 0, 3, false, 0},
	{"dies_between_files", HELPER_DIED, 0, 3, false, 0},
	{"crashes_on_a_file", HELPER_DIED, 0, 3, false, 1},
	// Two files handed over, both claimed at once.
	{"two_at_once", HELPER_BROKE, 0, 3, false, 0, 2},
	// A thread is the filter's to end (sanitizer builds have none).
	{"threads", SANITIZER_BUILD ? HELPER_OVERRAN : HELPER_DIED, 0, SANITIZER_BUILD ? 13 : 3, false, 1},
	{"main_thread_exits", SANITIZER_BUILD ? HELPER_OVERRAN : HELPER_DIED, 0,
	 SANITIZER_BUILD ? 13 : 3, false, 1},
};

class Protocol : public testing::TestWithParam<hostile_helper_case> {};

TEST_P(Protocol, IsEndedWithinItsAllowanceWhateverItSends)
{
	const hostile_helper_case &c = GetParam();
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process h;
	ASSERT_EQ(helper_start(&h, hostile_helper.c_str(), c.name), 1);
	int fd = open((dir / "a.ppm").c_str(), O_RDONLY);
	int fds[2] = {fd, fd};
	long sizes[2] = {};
	ASSERT_EQ(helper_send(&h, fds, sizes, c.files), 1);
	close(fd);
	auto begin = std::chrono::steady_clock::now();
	int busy = -1;
	helper_event e = helper_wait(&h, &busy);
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	double cpu = helper_cpu_ms(&h) / 1000.0;
	int pid = h.pid;
	helper_stop(&h);
	EXPECT_EQ(e, c.expected);
	if (e != HELPER_BROKE) {
		EXPECT_EQ(busy, c.busy);
	}
	double spent = c.cpu ? cpu : wall;
	// On a machine so busy that the helper got less than a fifth of a
	// core, the wall allowance ends a CPU-bound helper first, which is
	// right too.
	bool starved = c.cpu && e == HELPER_OVERRAN && wall >= 0.9 * HELPER_FILE_WALL_MS / 1000.0;
	if (!starved) {
		EXPECT_GE(spent, c.least_seconds);
	}
	EXPECT_LE(spent, c.most_seconds);
	EXPECT_TRUE(process_gone(pid));
}

INSTANTIATE_TEST_SUITE_P(Bodies, Protocol, testing::ValuesIn(hostile_helper_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// While one helper is waited on, the others are looked at as often: one
// that breaks the protocol is ended then and its failure told on its
// turn, and one that has answered and waits for its answers to be taken
// is left alone.
TEST(Protocol, OthersAreLookedAfterWhileOneIsWaitedOn)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process spinner, toggler, good;
	ASSERT_EQ(helper_start(&spinner, hostile_helper.c_str(), "spinner"), 1);
	ASSERT_EQ(helper_start(&toggler, hostile_helper.c_str(), "toggler"), 1);
	ASSERT_EQ(helper_start(&good, crestpack_helper.c_str()), 1);
	ASSERT_EQ(send_to_each(dir / "a.ppm", {&spinner, &toggler, &good}), 1);
	helper_process *all[] = {&spinner, &toggler, &good};
	int busy;
	EXPECT_EQ(helper_wait(&spinner, &busy, all, 3), HELPER_OVERRAN);
	EXPECT_EQ(toggler.failed, 1);
	EXPECT_EQ(toggler.failure, HELPER_BROKE);
	EXPECT_TRUE(process_gone(toggler.pid));
	EXPECT_EQ(good.failed, 0);
	EXPECT_EQ(helper_wait(&toggler, &busy), HELPER_BROKE);
	ASSERT_EQ(helper_wait(&good, &busy), HELPER_ANSWERED);
	unsigned char answer[HELPER_ANSWER_BYTES];
	ASSERT_EQ(helper_take(&good, answer), 1);
	EXPECT_EQ(answer[0], LOGO_BUILT);
	for (helper_process *h : all)
		helper_stop(h);
}

// Asked to, the wait for one helper ends when another has answered its
// request whole, so that the other can be handed more files while the
// first is still on its file; the first is not blamed for it.
TEST(Protocol, WaitEndsWhenAnotherHasAnsweredItsRequest)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process sleeper, good;
	ASSERT_EQ(helper_start(&sleeper, hostile_helper.c_str(), "sleeper"), 1);
	ASSERT_EQ(helper_start(&good, crestpack_helper.c_str()), 1);
	ASSERT_EQ(send_to_each(dir / "a.ppm", {&sleeper, &good}), 1);
	helper_process *all[] = {&sleeper, &good};
	int busy;
	EXPECT_EQ(helper_wait(&sleeper, &busy, all, 2, true), HELPER_OTHER_READY);
	EXPECT_EQ(sleeper.failed, 0);
	ASSERT_EQ(helper_wait(&good, &busy, all, 2, true), HELPER_ANSWERED);
	unsigned char answer[HELPER_ANSWER_BYTES];
	ASSERT_EQ(helper_take(&good, answer), 1);
	EXPECT_EQ(answer[0], LOGO_BUILT);
	for (helper_process *h : all)
		helper_stop(h);
}

// A helper that never reads its requests: sending never waits, it fails
// with EAGAIN once the socket is full, and the slots bound what is in
// flight.
TEST(Protocol, RequestsNeverWaitForAHelperThatDoesNotRead)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process h;
	ASSERT_EQ(helper_start(&h, hostile_helper.c_str(), "idle_sleeper"), 1);
	int fd = open((dir / "a.ppm").c_str(), O_RDONLY);
	long size = 0;
	int sent = 0;
	errno = 0;
	for (int i = 0; i < 100000 && helper_send(&h, &fd, &size, 1); i++) {
		sent++;
		h.taken = h.sent;   // as though answered, so that the slots never run out
	}
	int err = errno;
	close(fd);
	helper_stop(&h);
	EXPECT_GT(sent, 0);
	EXPECT_LT(sent, 100000);
	EXPECT_EQ(err, EAGAIN);

	ASSERT_EQ(helper_start(&h, hostile_helper.c_str(), "idle_sleeper"), 1);
	fd = open((dir / "a.ppm").c_str(), O_RDONLY);
	int fds[HELPER_BATCH_FILES];
	long sizes[HELPER_BATCH_FILES] = {};
	std::fill(fds, fds + HELPER_BATCH_FILES, fd);
	for (int i = 0; i < HELPER_SLOTS / HELPER_BATCH_FILES; i++)
		EXPECT_EQ(helper_send(&h, fds, sizes, HELPER_BATCH_FILES), 1);
	EXPECT_EQ(helper_send(&h, fds, sizes, 1), 0) << "more files in flight than slots";
	EXPECT_EQ(errno, EINVAL);
	close(fd);
	helper_stop(&h);
}

// Descriptors in flight on Unix sockets are counted per user, against each
// sender's own descriptor limit. With another process of the same user
// holding more in flight than the program's limit, no request can be sent
// (ETOOMANYREFS): no helper ever has a file, so none is waited on for its
// allowance, and the shortage is the run's, never a file's: after a few
// tries the run says why, every file "could not be loaded", status 1. (As
// root, both run as a user of their own, whom no other test's run shares:
// descriptors held in flight for nobody would refuse another run's.)
TEST(Protocol, RequestsThatCannotBeSentAreTheRunsShortage)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
	reachable_copy copy(crestpack, crestpack_helper);
	ASSERT_NE(copy.program, "");
	bool root = geteuid() == 0;   // root is not held to the count: both run as another
	constexpr int user = 61423;
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t holder = fork();
	if (holder == 0) {
		if (root && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
			_exit(1);
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
			_exit(1);
		int null = open("/dev/null", O_RDONLY);
		for (int batch = 0; batch < 8; batch++) {
			// 16 descriptors a message, never received.
			union {
				char buf[CMSG_SPACE(sizeof(int) * 16)];
				struct cmsghdr align;
			} control = {};
			int fds[16];
			std::fill(fds, fds + 16, null);
			char byte = 0;
			struct iovec iov = {&byte, 1};
			struct msghdr mh = {};
			mh.msg_iov = &iov;
			mh.msg_iovlen = 1;
			mh.msg_control = control.buf;
			mh.msg_controllen = sizeof control.buf;
			struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
			c->cmsg_level = SOL_SOCKET;
			c->cmsg_type = SCM_RIGHTS;
			c->cmsg_len = CMSG_LEN(sizeof fds);
			memcpy(CMSG_DATA(c), fds, sizeof fds);
			if (sendmsg(sv[0], &mh, 0) != 1)
				_exit(1);
		}
		if (write(ready[1], "r", 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char byte;
	ASSERT_EQ(read(ready[0], &byte, 1), 1) << "no descriptors put in flight";
	close(ready[0]);

	// 128 in flight; the program may have 64 descriptors.
	std::vector<std::string> args = {"--nofile=64", copy.program, "a.ppm", "a.ppm"};
	std::string program = "/usr/bin/prlimit";
	if (root) {
		args.insert(args.begin(), {"--reuid=" + std::to_string(user),
		                           "--regid=" + std::to_string(user), "--clear-groups", program});
		program = "/usr/bin/setpriv";
	}
	auto begin = std::chrono::steady_clock::now();
	run_result r = run_program(program, args, dir.path, 0, {"ASAN_OPTIONS=detect_leaks=0"});
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Can't start the decoding helper: Too many references: cannot splice\n"
	                 "a.ppm could not be loaded\na.ppm could not be loaded\nProcessed 0 files\n");
	EXPECT_LT(wall, HELPER_FILE_WALL_MS / 1000.0 / 2);
}

// A helper that does not read its requests is handed no second one: with
// two unread, a helper that spins instead of reading would be taken to
// hold the files of the first, and one of them would pay for its spin.
TEST(Protocol, NoRequestWhileTheLastWaitsUnread)
{
	temp_dir dir;
	std::vector<std::string> args = good_pictures(dir, 100);
	args.insert(args.begin(), "crestpack");
	std::vector<char *> argv = argv_of(args);
	working_in in(dir.path);
	ASSERT_TRUE(in.entered);
	static file_queue q;   // large: not on the stack
	queue_start(&q, file_arguments{argv.data() + 1, (int)args.size() - 1}, 1);
	queue_fill(&q);
	helper_supervisor s;
	supervisor_init(&s);
	s.program = hostile_helper.c_str();
	s.program_arg = "idle_sleeper";   // never reads its socket
	ASSERT_EQ(supervisor_start(&s, &q), 1);
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.helper.sent, (uint32_t)HELPER_BATCH_FILES);
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.helper.sent, (uint32_t)HELPER_BATCH_FILES);
	supervisor_stop(&s, &q);
	while (q.count > 0)
		queue_pop(&q);
}

} // namespace
