// The helpers as the program's own children.
#include "program/helpers/child_process.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

// Keeps a child's process id from passing to another process while the program may still use it:
// with SIGCHLD at its default an ended child stays a zombie, signals go through its pidfd, and
// wait4() frees the id last.
void keep_children_until_reaped(void)
{
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	sigaction(SIGCHLD, &dfl, nullptr);
}

bool hold_child(pid_t pid, int *pidfd)
{
	*pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
	// ENOSYS counts as success with *pidfd at -1, which sends signal_child() and reap_child() down
	// their process id path.
	if (*pidfd >= 0 || errno == ENOSYS) {
		*pidfd = *pidfd >= 0 ? *pidfd : -1;
		return true;
	}
	// Saved first, since kill() and waitpid() can overwrite errno.
	int err = errno;
	kill(pid, SIGKILL);
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
		;
	errno = err == EMFILE || err == ENFILE || err == ENOMEM ? err : EPERM;
	return false;
}

int signal_child(int pidfd, pid_t pid, int sig)
{
	if (pidfd >= 0)
		return (int)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
	// kill() would take 0 or a negative pid as a process group or every process.
	if (pid <= 0) {
		errno = ESRCH;
		return -1;
	}
	return kill(pid, sig);
}

int reap_child(int pidfd, pid_t pid, bool block, int *status, int64_t *cpu_ns)
{
	*status = 0;
	*cpu_ns = 0;
	if (pidfd >= 0) {
		// Looked at through the pidfd first, left as it is: ended and
		// still the program's, its process id is its own until reaped.
		siginfo_t info = {};
		int got;
		while ((got = waitid(P_PIDFD, (id_t)pidfd, &info,
		                     WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) < 0 &&
		       errno == EINTR)
			;
		if (got < 0)
			return -1;
		// With WNOHANG, waitid() also returns 0 while the child runs, and si_pid stays 0.
		if (info.si_pid == 0)
			return 0;
	}
	struct rusage ru = {};
	pid_t got;
	while ((got = wait4(pid, status, block ? 0 : WNOHANG, &ru)) < 0 && errno == EINTR)
		;
	if (got < 0)
		return -1;
	if (got == 0)
		return 0;
	*cpu_ns = ((int64_t)ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000 +
	          ((int64_t)ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000;
	return 1;
}
