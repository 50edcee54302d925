// Exec'ing a helper program: its process, its socket, its environment,
// and the reading of what it says first.
#include "program/helpers/exec.h"
#include "program/helpers/bounds.h"
#include "program/helpers/charge.h"
#include "program/helpers/watch.h"
#include "shared/sanitizer_build.h"

#include <linux/limits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The helper's environment: its decoders' thread pools at one thread (the
// filter ends a helper that starts one; a renderer's pool, which its
// helper may start, keeps to one), and in sanitizer builds the
// sanitizers' own settings. Nothing else of the user's.
struct helper_environment {
	std::string vars[6];
	char *envp[7] = {};
	helper_environment()
	{
		int n = 0;
		vars[n++] = "OMP_NUM_THREADS=1";
		vars[n++] = "OMP_THREAD_LIMIT=1";
		vars[n++] = "RAYON_NUM_THREADS=1";
		if (SANITIZER_BUILD)
			for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
				if (const char *v = getenv(name))
					vars[n++] = std::string(name) + "=" + v;
		for (int i = 0; i < n; i++)
			envp[i] = vars[i].data();
	}
};

// In the child: tells the program on `sock` why it could not exec the
// helper (errno), and ends.
[[noreturn]] void exec_failed(int sock)
{
	unsigned char failed[HELPER_EXEC_FAILED_BYTES] = {HELPER_EXEC_FAILED};
	int err = errno;
	memcpy(failed + 1, &err, sizeof err);
	if (write(sock, failed, sizeof failed) < 0)
		_exit(127);
	_exit(127);
}

// In the child: the socket at its fixed place, nothing
// else of the program's, the bounds set, then the helper. Tells the
// program why when the exec fails.
[[noreturn]] void exec_helper(int sock, pid_t parent, const char *program, const char *arg,
                              char **envp)
{
	// Dies with the program; and if the program is already gone, so is
	// the reason to run. The signal survives the exec.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent)
		_exit(0);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	// In place at once, taking no descriptor more: the program may have
	// none to spare.
	if (sock != HELPER_SOCKET_FD && dup2(sock, HELPER_SOCKET_FD) < 0)
		exec_failed(sock);
	helper_isolate_descriptors(HELPER_SOCKET_FD);
	helper_set_bounds();
	char name[] = "crestpack-decode";
	char *argv[] = {name, const_cast<char *>(arg), nullptr};
	execve(program, argv, envp);
	exec_failed(HELPER_SOCKET_FD);
}

// Reads `size` bytes of a first message or an answer into `buf`, waiting
// at most a wall allowance (afresh after each continue from a stop by job
// control); with `exec_failure_ends`, stops early at an exec's failure
// message. Returns the bytes read.
ssize_t read_within_allowance(int sock, unsigned char *buf, size_t size, bool exec_failure_ends)
{
	size_t got = 0;
	int continued = helper_continues();
	int64_t deadline = clock_ns(CLOCK_MONOTONIC) + HELPER_FILE_WALL_MS * MS;
	while (got < size) {
		if (helper_continues() != continued) {
			continued = helper_continues();
			deadline = clock_ns(CLOCK_MONOTONIC) + HELPER_FILE_WALL_MS * MS;
		}
		int64_t left = deadline - clock_ns(CLOCK_MONOTONIC);
		if (left <= 0)
			break;
		struct pollfd p = {sock, POLLIN, 0};
		int polled = poll(&p, 1, (int)(left / MS) + 1);
		if (polled < 0 && errno == EINTR)
			continue;
		if (polled <= 0)
			break;
		ssize_t n = recv(sock, buf + got, size - got, MSG_DONTWAIT);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
		if (exec_failure_ends && buf[0] == HELPER_EXEC_FAILED && got >= HELPER_EXEC_FAILED_BYTES)
			break;
	}
	return (ssize_t)got;
}

} // namespace

namespace {

// The helper program at `relative` from the directory of the program's
// own executable into `path`, or `installed` where /proc cannot say
// where that is.
const char *locate_helper(const char *relative, const char *installed,
                          char (&path)[PATH_MAX + 64])
{
	ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
	if (n <= 0 || n >= PATH_MAX)
		return installed;
	path[n] = '\0';
	char *slash = strrchr(path, '/');
	if (!slash)
		return installed;
	snprintf(slash + 1, sizeof path - (size_t)(slash + 1 - path), "%s", relative);
	return path;
}

} // namespace

const char *helper_path(void)
{
	static char path[PATH_MAX + 64];
	return locate_helper(CRESTPACK_HELPER_RELATIVE, CRESTPACK_HELPER_INSTALLED, path);
}

const char *fit_helper_path(void)
{
	static char path[PATH_MAX + 64];
	return locate_helper(CRESTPACK_FIT_HELPER_RELATIVE, CRESTPACK_FIT_HELPER_INSTALLED, path);
}

pid_t exec_helper_process(const char *program, const char *arg, int *sock)
{
	helper_environment env;
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
		return -1;
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0)
		exec_helper(sv[1], parent, program, arg, env.envp);
	int saved = errno;
	close(sv[1]);
	if (pid < 0) {
		close(sv[0]);
		errno = saved;
		return -1;
	}
	*sock = sv[0];
	return pid;
}

ssize_t read_ready_message(int sock, unsigned char (&ready)[HELPER_READY_BYTES])
{
	return read_within_allowance(sock, ready, sizeof ready, true);
}

int read_fork_answer(int sock, helper_fork_answer *answer)
{
	unsigned char bytes[sizeof *answer];
	if (read_within_allowance(sock, bytes, sizeof bytes, false) != (ssize_t)sizeof bytes)
		return 0;
	memcpy(answer, bytes, sizeof bytes);
	return 1;
}

int ready_error(const unsigned char *ready, ssize_t n, int *filtered)
{
	bool confined = n == HELPER_READY_BYTES &&
	                (ready[0] == HELPER_READY || ready[0] == HELPER_READY_UNFILTERED);
	int err = EPERM;
	if (n >= HELPER_EXEC_FAILED_BYTES && ready[0] == HELPER_EXEC_FAILED)
		memcpy(&err, ready + 1, sizeof err);
	else if (confined && memcmp(ready + 1, CRESTPACK_BUILD_ID, HELPER_BUILD_ID_BYTES) != 0)
		err = EPROTO;
	else if (confined)
		err = 0;
	*filtered = ready[0] == HELPER_READY;
	return err;
}

