// The program signals its own helpers and no other process. Started by a
// parent that ignores SIGCHLD, which would have the kernel reap an ended
// helper at once and free its process id for anyone, each program keeps
// its ended helpers until it reaps them; and a helper is signalled through
// its pidfd, so that a signal meant for one the kernel has reaped reaches
// nobody, whoever holds its old process id.
#include "program/helpers/channel.h"
#include "program/helpers/launch.h"
#include "support/helper_runs.h"
#include "support/proc_readers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether /proc shows process `pid`, a zombie included.
bool listed(int pid)
{
	return std::filesystem::exists("/proc/" + std::to_string(pid));
}

void wait_until(const std::function<bool()> &done)
{
	while (!done())
		std::this_thread::sleep_for(std::chrono::microseconds(200));
}

struct program_case {
	const char *name;
	const std::string &program;
	std::vector<std::string> options;
	int status;   // how the run of an empty picture ends
};

void PrintTo(const program_case &c, std::ostream *os)
{
	*os << c.name;
}

class OwnChildren : public testing::TestWithParam<program_case> {};

// The program, started with SIGCHLD ignored, on a named pipe that gives
// nothing yet (it reads it while its helper waits), is stopped; its helper
// is then killed from outside. Until the program runs again and reaps it,
// the helper stays, a zombie: its process id is nobody else's. Then the
// run ends as it would for a helper killed from outside.
TEST_P(OwnChildren, AnEndedHelperStaysTheProgramsUntilReaped)
{
	temp_dir dir;
	ASSERT_EQ(mkfifo((dir / "in.ppm").c_str(), 0600), 0);
	// A writer from the start: the program waits for the pipe's end.
	int writer = open((dir / "in.ppm").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	std::vector<std::string> all = {GetParam().program};
	all.insert(all.end(), GetParam().options.begin(), GetParam().options.end());
	all.push_back("in.ppm");
	std::vector<char *> argv;
	for (std::string &a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t run = fork();
	if (run == 0) {
		int null = open("/dev/null", O_RDWR);
		if (null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(null, 2) != 2 ||
		    chdir(dir.path.c_str()) != 0)
			_exit(100);
		signal(SIGCHLD, SIG_IGN);
		execv(argv[0], argv.data());
		_exit(101);
	}
	ASSERT_GT(run, 0);
	int helper = wait_for_helper(run);
	ASSERT_GT(helper, 0);
	ASSERT_EQ(kill(run, SIGSTOP), 0);
	wait_until([&] { return proc_line(run, "status", "State:").find('T') != std::string::npos; });
	ASSERT_EQ(kill(helper, SIGKILL), 0);
	// Ended: a zombie, or (reaped by the kernel) gone.
	wait_until([&] { return process_gone_now(helper); });
	bool kept = listed(helper);
	kill(run, SIGCONT);
	close(writer);
	int status = wait_program(run);
	EXPECT_TRUE(kept) << "the kernel reaped the helper: its process id was free for anyone";
	EXPECT_FALSE(listed(helper));
	EXPECT_EQ(status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Programs, OwnChildren,
                         testing::Values(program_case{"crestpack", crestpack, {}, 0},
                                         program_case{"crestpack_fit", crestpack_fit,
                                                      {"-o", "fitted"}, 1}),
                         [](const testing::TestParamInfo<program_case> &info) {
	                         return std::string(info.param.name);
                         });

// How a try in a pid namespace of its own ended.
enum stranger_fate {
	STRANGER_LIVED = 0,
	STRANGER_KILLED = 1,
	NOT_STEERED = 2,     // the freed process id could not be given to the stranger
	NO_NAMESPACE = 3,    // a pid namespace and /proc of its own could not be had
	NO_HELPER = 4,
};

// The state letter of process `pid` as /proc shows it, or 0 when gone.
char state_of(int pid)
{
	std::string state = proc_line(pid, "status", "State:");
	return state.size() > 7 ? state[7] : 0;
}

// In a process of the namespace that ignores SIGCHLD, as a careless parent
// would: a helper is started, killed from outside and reaped by the
// kernel at once; a stranger (no child of this process: the namespace's
// first process adopts it) is steered onto its process id; then the
// program's own kill and stop of the helper, which must reach nobody.
stranger_fate kill_after_the_kernel_reaped(const char *helper_program)
{
	signal(SIGCHLD, SIG_IGN);
	helper_process h;
	if (!helper_start(&h, helper_program, nullptr, HELPER_EXECED))
		return NO_HELPER;
	pid_t helper = h.pid;
	// The strangers' parent, made first, starts one each time it is told
	// to, and ends when the pipe does: the strangers are then the
	// namespace's first process's.
	int go[2], told[2];
	if (pipe(go) != 0 || pipe(told) != 0)
		return NOT_STEERED;
	if (fork() == 0) {
		close(go[1]);
		char byte;
		while (read(go[0], &byte, 1) == 1) {
			pid_t stranger = fork();
			if (stranger == 0) {
				for (;;)
					pause();
			}
			if (write(told[1], &stranger, sizeof stranger) != sizeof stranger)
				_exit(1);
		}
		_exit(0);
	}
	close(go[0]);
	kill(helper, SIGKILL);
	wait_until([&] { return !listed(helper); });
	// Steered onto the helper's id; where the kernel has not freed it for
	// a new process yet, the stranger goes and the steer is tried again.
	pid_t stranger = -1;
	for (int attempt = 0; attempt < 200 && stranger != helper; attempt++) {
		if (stranger > 0)
			kill(stranger, SIGKILL);
		int steer = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
		std::string last = std::to_string(helper - 1);
		bool steered = steer >= 0 && write(steer, last.data(), last.size()) == (ssize_t)last.size();
		if (steer >= 0)
			close(steer);
		if (!steered || write(go[1], "x", 1) != 1 ||
		    read(told[0], &stranger, sizeof stranger) != sizeof stranger)
			return NOT_STEERED;
		if (stranger != helper)
			usleep(1000);
	}
	close(go[1]);
	if (stranger != helper) {
		kill(stranger, SIGKILL);
		return NOT_STEERED;
	}
	wait_until([&] { return state_of(stranger) == 'S'; });
	helper_kill(&h);
	helper_stop(&h);
	// A signal would have been taken by now: the stranger is then a
	// zombie of the namespace's first process, which reaps it last.
	stranger_fate fate = state_of(stranger) == 'S' ? STRANGER_LIVED : STRANGER_KILLED;
	kill(stranger, SIGKILL);
	return fate;
}

// The namespace's first process: mounts a /proc of its own, runs the test
// in a child and reaps every process it adopts.
int namespace_init(const char *helper_program)
{
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
		return NO_NAMESPACE;
	pid_t body = fork();
	if (body == 0)
		_exit(kill_after_the_kernel_reaped(helper_program));
	int fate = NO_NAMESPACE, status;
	for (pid_t got; (got = wait(&status)) > 0;)
		if (got == body && WIFEXITED(status))
			fate = WEXITSTATUS(status);
	return fate;
}

// A helper the kernel has reaped (its parent ignored SIGCHLD), its process
// id steered to a stranger in a pid namespace of the test's own: the
// program's kill and stop of the helper leave the stranger alive, and the
// stop waits for no process.
TEST(OwnChildren, AHelperIsSignalledThroughItsPidfdAlone)
{
	if (geteuid() != 0)
		SKIP_FOR_WANT_OF("root, for a pid namespace whose next process id can be steered");
	pid_t outer = fork();
	if (outer == 0) {
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
			_exit(NO_NAMESPACE);
		pid_t first = fork();
		if (first == 0)
			_exit(namespace_init(crestpack_helper.c_str()));
		int status = 0;
		if (first < 0 || waitpid(first, &status, 0) != first || !WIFEXITED(status))
			_exit(NO_NAMESPACE);
		_exit(WEXITSTATUS(status));
	}
	ASSERT_GT(outer, 0);
	int status = 0;
	ASSERT_EQ(waitpid(outer, &status, 0), outer);
	ASSERT_TRUE(WIFEXITED(status));
	stranger_fate fate = (stranger_fate)WEXITSTATUS(status);
	if (fate == NO_NAMESPACE)
		SKIP_FOR_WANT_OF("a pid namespace and a /proc of its own");
	EXPECT_EQ(fate, STRANGER_LIVED) << (fate == STRANGER_KILLED ? "the stranger was killed"
	                                    : fate == NOT_STEERED   ? "the id could not be steered"
	                                                            : "no helper started");
}

} // namespace
