// The program signals its own helpers and no other process: started by a
// parent that ignores SIGCHLD (so that the kernel would reap an ended
// helper at once and free its process id), neither program kills the
// process that takes that id next.
#include "support/helper_runs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// How a try in a pid namespace of its own ended.
enum stranger_fate {
	STRANGER_LIVED = 0,
	STRANGER_KILLED = 1,
	NOT_STEERED = 2,     // the freed process id went to another process first
	NO_NAMESPACE = 3,    // a pid namespace and /proc of its own could not be had
	NO_HELPER_SEEN = 4,
};

// Whether /proc shows process `pid` (a zombie included).
bool listed(int pid)
{
	return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// In the namespace's first process: runs `argv` with SIGCHLD ignored as
// its parent left it, waits until its first helper has ended and been
// reaped, steers the next process id onto the helper's and starts a
// stranger there, then waits for the run and tells whether the stranger
// lived.
stranger_fate steer_a_stranger(char *const *argv, const std::string &cwd)
{
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
		return NO_NAMESPACE;
	pid_t run = fork();
	if (run == 0) {
		int null = open("/dev/null", O_RDWR);
		if (null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(null, 2) != 2 ||
		    chdir(cwd.c_str()) != 0)
			_exit(100);
		signal(SIGCHLD, SIG_IGN);
		execv(argv[0], argv);
		_exit(101);
	}
	if (run < 0)
		return NO_NAMESPACE;
	int helper = -1;
	while (helper < 0 && listed(run) && !process_gone_now(run)) {
		std::vector<int> children = child_processes(run);
		if (!children.empty())
			helper = children[0];
		else
			std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	stranger_fate fate = NO_HELPER_SEEN;
	pid_t stranger = -1;
	if (helper > 0) {
		// Reaped: by the kernel at once were SIGCHLD left ignored, by
		// the program otherwise.
		while (listed(helper))
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		int steer = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
		std::string last = std::to_string(helper - 1);
		bool steered = steer >= 0 && write(steer, last.data(), last.size()) == (ssize_t)last.size();
		if (steer >= 0)
			close(steer);
		stranger = steered ? fork() : -1;
		if (stranger == 0) {
			for (;;)
				pause();
		}
		fate = stranger == helper ? STRANGER_LIVED : NOT_STEERED;
	}
	int status;
	while (waitpid(run, &status, 0) < 0 && errno == EINTR)
		;
	if (stranger > 0) {
		if (fate == STRANGER_LIVED && waitpid(stranger, &status, WNOHANG) == stranger)
			fate = STRANGER_KILLED;
		kill(stranger, SIGKILL);
		waitpid(stranger, &status, 0);
	}
	return fate;
}

// steer_a_stranger() in a pid namespace of its own.
stranger_fate in_a_pid_namespace(const std::vector<std::string> &args, const std::string &cwd)
{
	std::vector<std::string> all = args;
	std::vector<char *> argv;
	for (std::string &a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t outer = fork();
	if (outer == 0) {
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
			_exit(NO_NAMESPACE);
		pid_t first = fork();
		if (first == 0)
			_exit(steer_a_stranger(argv.data(), cwd));
		int status = 0;
		if (first < 0 || waitpid(first, &status, 0) != first || !WIFEXITED(status))
			_exit(NO_NAMESPACE);
		_exit(WEXITSTATUS(status));
	}
	int status = 0;
	if (outer < 0 || waitpid(outer, &status, 0) != outer || !WIFEXITED(status))
		return NO_NAMESPACE;
	return (stranger_fate)WEXITSTATUS(status);
}

struct program_case {
	const char *name;
	const std::string &program;
	std::vector<std::string> args;
};

void PrintTo(const program_case &c, std::ostream *os)
{
	*os << c.name;
}

class OwnChildren : public testing::TestWithParam<program_case> {};

// A file that crashes the helper (a damaged PSD), with SIGCHLD ignored by
// the parent: the process that takes the helper's freed id lives.
TEST_P(OwnChildren, AParentIgnoringChildSignalsLetsNoStrangerBeKilled)
{
	if (geteuid() != 0)
		SKIP_FOR_WANT_OF("root, for a pid namespace whose next process id can be steered");
	temp_dir dir;
	std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "damaged-1.psd");
	std::vector<std::string> args = {GetParam().program};
	args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
	stranger_fate fate = NOT_STEERED;
	// The freed id may go to a process the run starts meanwhile: tried
	// again then.
	for (int attempt = 0; attempt < 5 && fate == NOT_STEERED; attempt++)
		fate = in_a_pid_namespace(args, dir.path);
	if (fate == NO_NAMESPACE)
		SKIP_FOR_WANT_OF("a pid namespace and a /proc of its own");
	EXPECT_NE(fate, NO_HELPER_SEEN) << "no helper was seen";
	EXPECT_NE(fate, NOT_STEERED) << "the helper's process id could not be steered";
	EXPECT_EQ(fate, STRANGER_LIVED) << "the program killed the process on its helper's old id";
}

INSTANTIATE_TEST_SUITE_P(Programs, OwnChildren,
                         testing::Values(program_case{"crestpack", crestpack, {"damaged-1.psd"}},
                                         program_case{"crestpack_fit", crestpack_fit,
                                                      {"-o", "fitted", "damaged-1.psd"}}),
                         [](const testing::TestParamInfo<program_case> &info) {
	                         return std::string(info.param.name);
                         });

} // namespace
