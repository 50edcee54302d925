// The helpers' system call filters, and the template's: what a confined
// process may do, what fails harmlessly, and what kills it.
#include "helper/confine.h"
#include "support/helper_runs.h"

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

// What the filter lets a confined process do, tried in a child, whether
// the filter is built there (an exec'd helper) or made ahead in another
// process (the template, for the helpers it forks): calls a library may
// try harmlessly fail, threads work, and a call no decoder makes ends the
// process.
enum filter_made {
	FILTER_IN_PLACE,   // built by the helper itself
	FILTER_AHEAD,      // made ahead in another process, as the template does
	FILTER_FORKED,     // made ahead, in a helper forked from a confined template
};

class Filter : public testing::TestWithParam<filter_made> {};

// The checks, in the confined process: each 1 when it holds.
constexpr int FILTER_CHECKS = 13;

void check_filter(unsigned char (&result)[FILTER_CHECKS])
{
	result[1] = open("/dev/null", O_RDONLY) < 0 && errno == EPERM;
	result[2] = write(1, "x", 1) < 0 && errno == EPERM;
	// No limit can be moved, up or down, its own or another's.
	struct rlimit none = {0, 0};
	result[3] = setrlimit(RLIMIT_CPU, &none) < 0 && errno == EPERM;
	result[4] = prlimit(getppid(), RLIMIT_CORE, &none, nullptr) < 0 && errno == EPERM;
	// No executable or locked memory, no advice but giving back.
	result[5] = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
	                MAP_FAILED && errno == EPERM;
	void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	result[6] = page != MAP_FAILED && mprotect(page, 4096, PROT_READ | PROT_EXEC) < 0 && errno == EPERM;
	result[7] = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED,
	                 -1, 0) == MAP_FAILED && errno == EPERM;
	result[8] = madvise(page, 4096, MADV_WILLNEED) < 0 && errno == EPERM &&
	            madvise(page, 4096, MADV_DONTNEED) == 0;
	// Signals at itself only: tgkill at its parent is refused, and the
	// SIGABRT of abort() reaches itself (held pending here).
	result[9] = syscall(SYS_tgkill, getppid(), getppid(), 0) < 0 && errno == EPERM;
	sigset_t abort_signal;
	sigemptyset(&abort_signal);
	sigaddset(&abort_signal, SIGABRT);
	sigprocmask(SIG_BLOCK, &abort_signal, nullptr);
	result[10] = syscall(SYS_tgkill, getpid(), getpid(), SIGABRT) == 0;
	// No other signal, even at itself: were one let through, it would
	// end this process before it reports.
	result[11] = syscall(SYS_tgkill, getpid(), getpid(), SIGKILL) < 0 && errno == EPERM;
	result[12] = syscall(SYS_tgkill, getpid(), getpid(), SIGUSR1) < 0 && errno == EPERM;
}

// What the checked process reports: its process id, then the checks.
struct filter_report {
	pid_t pid;
	unsigned char result[FILTER_CHECKS];
};

// In the process made to be checked: confines itself as `made` says,
// reports on `sock`, and starts a thread, which the filter ends it for. A
// forked one is made by a template, which then ends.
[[noreturn]] void confine_and_check(filter_made made, int sock)
{
	helper_filter prepared;
	if (made != FILTER_IN_PLACE && !helper_filter_prepare(&prepared, sock))
		_exit(1);
	if (made == FILTER_FORKED) {
		if (helper_confine_template(sock) != HELPER_FILTERED)
			_exit(1);
		if (syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0) != 0)
			_exit(0);
	}
	filter_report report = {getpid(), {}};
	if ((made == FILTER_IN_PLACE ? helper_confine(sock) : helper_confine_prepared(&prepared, sock)) ==
	    HELPER_FILTERED) {
		report.result[0] = 1;
		check_filter(report.result);
	}
	if (write(sock, &report, sizeof report) != (ssize_t)sizeof report)
		_exit(1);
	// No decoder starts a thread (its pools are at one thread): a
	// thread ends the helper. (The sanitizer's thread set-up gives
	// memory advice the filter refuses, which is why its builds run
	// the helper unfiltered.)
	std::thread t([] {});
	t.join();
	_exit(0);
}

TEST_P(Filter, RefusesWhatDecodingNeedsNotAndKillsOnTheRest)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	filter_made made = GetParam();
	helper_filter prepared;
	if (made != FILTER_IN_PLACE && !helper_filter_prepare(&prepared, sv[1]))
		SKIP_FOR_WANT_OF("a system call filter to make");
	if (made == FILTER_FORKED && sanitized)
		GTEST_SKIP() << "a sanitizer build's runtime is refused by the template's filter";
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[0]);
		confine_and_check(made, sv[1]);
	}
	close(sv[1]);
	if (made == FILTER_FORKED) {
		EXPECT_EQ(wait_program(pid), 0) << "the template could not fork";
	}
	filter_report report = {-1, {}};
	EXPECT_EQ(recv(sv[0], &report, sizeof report, MSG_WAITALL), (ssize_t)sizeof report);
	const unsigned char *result = report.result;
	int status = report.pid > 0 ? wait_program(report.pid) : -1;
	close(sv[0]);
	if (!sanitized) {
		EXPECT_EQ(status, 128 + SIGSYS);
	}
	const char *what[] = {"filter installed", "open refused", "write elsewhere refused",
	                      "own CPU limit fixed", "parent's limits out of reach",
	                      "no executable mapping", "no executable protection",
	                      "no locked memory", "only MADV_DONTNEED", "no signals at others",
	                      "SIGABRT at itself", "no SIGKILL at itself", "no SIGUSR1 at itself"};
	for (int i = 0; i < FILTER_CHECKS; i++)
		EXPECT_EQ(result[i], 1) << what[i];
}

std::string filter_made_name(const testing::TestParamInfo<filter_made> &info)
{
	switch (info.param) {
	case FILTER_IN_PLACE:
		return "InPlace";
	case FILTER_AHEAD:
		return "Ahead";
	case FILTER_FORKED:
		break;
	}
	return "Forked";
}

INSTANTIATE_TEST_SUITE_P(Made, Filter,
                         testing::Values(FILTER_IN_PLACE, FILTER_AHEAD, FILTER_FORKED),
                         filter_made_name);

// The template's filter lets it fork only as a template does (the program
// made the parent, SIGCHLD at the end): any other clone kills it, rather
// than failing, since only a subverted template would try one.
TEST(Filter, OfTheTemplateKillsACloneWithOtherFlags)
{
	if (sanitized)
		GTEST_SKIP() << "sanitizer builds run the template without its filter";
	for (unsigned long flags : {(unsigned long)SIGCHLD, (unsigned long)CLONE_PARENT,
	                            (unsigned long)(CLONE_PARENT | SIGCHLD | CLONE_FILES)}) {
		SCOPED_TRACE(flags);
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		pid_t pid = fork();
		if (pid == 0) {
			if (helper_confine_template(sv[1]) != HELPER_FILTERED)
				_exit(2);
			long made = syscall(SYS_clone, flags, 0, 0, 0, 0);
			_exit(made == 0 ? 0 : 3);   // a clone that was let through, or refused
		}
		close(sv[0]);
		close(sv[1]);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
			<< "ended with status " << status;
	}
}

// A renderer's helper (the fitter's) may start threads, which the filter
// holds as it holds the helper, and one running before it was confined
// is held too; it may not start a process. Every question whether a file
// may be read is answered yes, and no file opens.
TEST(Filter, OfARendererLetsThreadsAndNothingElse)
{
	if (sanitized)
		GTEST_SKIP() << "sanitizer builds run the helper without its filter";
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[0]);
		// A thread from before the filter, which tries to open a file
		// once the filter is in place.
		std::atomic<int> stage{0};
		std::atomic<int> early_open{-2};
		std::thread early([&] {
			while (stage.load() == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			int fd = open("/dev/null", O_RDONLY);
			early_open = fd < 0 && errno == EPERM ? 1 : 0;
		});
		unsigned char result[6] = {};
		result[0] = helper_confine(sv[1], true, true) == HELPER_FILTERED;
		stage = 1;
		early.join();
		result[1] = early_open == 1;
		std::atomic<int> late_open{-2};
		std::thread late([&] {
			int fd = open("/dev/null", O_RDONLY);
			late_open = fd < 0 && errno == EPERM ? 1 : 0;
		});
		late.join();
		result[2] = late_open == 1;
		result[3] = access("/nowhere/at/all", R_OK) == 0 && open("/nowhere/at/all", O_RDONLY) < 0;
		unsigned char random[8];
		result[4] = syscall(SYS_getrandom, random, sizeof random, 0) == (long)sizeof random;
		result[5] = 1;
		if (write(sv[1], result, sizeof result) != (ssize_t)sizeof result)
			_exit(1);
		// A process: the end of it.
		syscall(SYS_clone, (unsigned long)SIGCHLD, 0, 0, 0, 0);
		_exit(0);
	}
	close(sv[1]);
	unsigned char result[6] = {};
	EXPECT_EQ(recv(sv[0], result, sizeof result, MSG_WAITALL), (ssize_t)sizeof result);
	close(sv[0]);
	EXPECT_EQ(wait_program(pid), 128 + SIGSYS);
	const char *what[] = {"filter installed", "a thread from before is held",
	                      "a new thread is held", "access answered yes, open refused",
	                      "random numbers", "reported"};
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(result[i], 1) << what[i];
}

} // namespace
