// Starting a decoding helper: its process, its socket, its answer region,
// its environment, and the wait for its ready message.
#include "helper_launch.h"
#include "helper_channel.h"
#include "helper_confine.h"
#include "helper_watch.h"
#include "logo/full_io.h"
#include "sanitizer_build.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// The helper's environment: its decoders' thread pools at one thread (the
// filter ends a helper that starts one), and in sanitizer builds the
// sanitizers' own settings. Nothing else of the user's.
struct helper_environment {
	std::string vars[5];
	char *envp[6] = {};
	helper_environment()
	{
		int n = 0;
		vars[n++] = "OMP_NUM_THREADS=1";
		vars[n++] = "OMP_THREAD_LIMIT=1";
		if (SANITIZER_BUILD)
			for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
				if (const char *v = getenv(name))
					vars[n++] = std::string(name) + "=" + v;
		for (int i = 0; i < n; i++)
			envp[i] = vars[i].data();
	}
};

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
	if (sock != HELPER_SOCKET_FD) {
		int s = fcntl(sock, F_DUPFD, HELPER_SOCKET_FD + 1);
		if (s < 0 || dup2(s, HELPER_SOCKET_FD) < 0)
			_exit(127);
	}
	helper_isolate_descriptors(HELPER_SOCKET_FD);
	helper_set_bounds();
	char name[] = "crestpack-decode";
	char *argv[] = {name, const_cast<char *>(arg), nullptr};
	execve(program, argv, envp);
	unsigned char failed[HELPER_EXEC_FAILED_BYTES] = {HELPER_EXEC_FAILED};
	int err = errno;
	memcpy(failed + 1, &err, sizeof err);
	if (write(HELPER_SOCKET_FD, failed, sizeof failed) < 0)
		_exit(127);
	_exit(127);
}

// Reads the helper's first message, waiting at most a wall allowance.
// Returns the bytes read.
ssize_t read_ready(int sock, unsigned char *buf, size_t size)
{
	size_t got = 0;
	int64_t deadline = clock_ns(CLOCK_MONOTONIC) + HELPER_FILE_WALL_MS * MS;
	while (got < size) {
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
		if (buf[0] == HELPER_EXEC_FAILED && got >= HELPER_EXEC_FAILED_BYTES)
			break;
	}
	return (ssize_t)got;
}

} // namespace

const char *helper_path(void)
{
	static char path[PATH_MAX + 64];
	ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
	if (n <= 0 || n >= PATH_MAX)
		return CRESTPACK_HELPER_INSTALLED;
	path[n] = '\0';
	char *slash = strrchr(path, '/');
	if (!slash)
		return CRESTPACK_HELPER_INSTALLED;
	snprintf(slash + 1, sizeof path - (size_t)(slash + 1 - path), "%s", CRESTPACK_HELPER_RELATIVE);
	return path;
}

int helper_launch(helper_process *w, const char *program, const char *arg)
{
	*w = helper_process{};
	watch_job_control();
	w->continued = helper_continues();
	if (!program)
		program = helper_path();
	helper_environment env;
	// The answer region: System V shared memory, which the helper attaches
	// by its id, as no file size limit of the user's can refuse it (a memory
	// file's size counts against RLIMIT_FSIZE). It is marked for removal at
	// once, so it goes with the last process that holds it, whatever ends
	// them.
	int region = shmget(IPC_PRIVATE, sizeof(helper_shared), IPC_CREAT | 0600);
	if (region < 0)
		return 0;
	void *mem = shmat(region, nullptr, 0);
	int saved = errno;
	shmctl(region, IPC_RMID, nullptr);
	if (mem == (void *)-1) {
		errno = saved;
		return 0;
	}
	w->shared = new (mem) helper_shared();
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
		saved = errno;
		helper_stop(w);
		errno = saved;
		return 0;
	}
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid < 0) {
		saved = errno;
		close(sv[0]);
		close(sv[1]);
		helper_stop(w);
		errno = saved;
		return 0;
	}
	if (pid == 0)
		exec_helper(sv[1], parent, program, arg, env.envp);
	close(sv[1]);
	w->pid = pid;
	w->sock = sv[0];
	// The region's id, the helper's first read. A helper that has gone
	// already (its exec failed) left its reason on the socket, where the
	// wait for its ready message finds it.
	if (write_all(w->sock, &region, sizeof region) != sizeof region && errno != EPIPE &&
	    errno != ECONNRESET) {
		helper_stop(w);
		errno = EPERM;
		return 0;
	}
	// Requests never wait for a helper that does not read them.
	if (fcntl(w->sock, F_SETFL, O_NONBLOCK) != 0) {
		helper_stop(w);
		errno = EPERM;
		return 0;
	}
	return 1;
}

int helper_await_ready(helper_process *w)
{
	unsigned char ready[HELPER_READY_BYTES] = {};
	ssize_t n = read_ready(w->sock, ready, sizeof ready);
	bool confined = n == HELPER_READY_BYTES &&
	                (ready[0] == HELPER_READY || ready[0] == HELPER_READY_UNFILTERED);
	int err = EPERM;   // it could not be confined
	if (n >= HELPER_EXEC_FAILED_BYTES && ready[0] == HELPER_EXEC_FAILED)
		memcpy(&err, ready + 1, sizeof err);
	else if (confined && memcmp(ready + 1, CRESTPACK_BUILD_ID, HELPER_BUILD_ID_BYTES) != 0)
		err = EPROTO;     // a helper of another build
	else if (confined && clock_getcpuclockid(w->pid, &w->cpu_clock) == 0)
		err = 0;
	if (err != 0) {
		helper_stop(w);
		errno = err;
		return 0;
	}
	w->filtered = ready[0] == HELPER_READY;
	start_watch(w);
	return 1;
}

int helper_start(helper_process *w, const char *program, const char *arg)
{
	return helper_launch(w, program, arg) && helper_await_ready(w);
}
