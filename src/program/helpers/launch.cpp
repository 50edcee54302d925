// Starting a decoding helper: its process, its socket, its answer region,
// its environment, and the wait for its ready message.
#include "program/helpers/launch.h"
#include "program/helpers/channel.h"
#include "shared/descriptor_passing.h"
#include "program/helpers/bounds.h"
#include "program/helpers/watch.h"
#include "shared/full_io.h"
#include "shared/sanitizer_build.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

// Reads the helper's first message, or the template's answer to a fork
// request (`answer`), waiting at most a wall allowance. Time the program
// spends stopped by job control is nobody's: after a continue the
// allowance starts afresh. Returns the bytes read.
ssize_t read_ready(int sock, unsigned char *buf, size_t size, bool answer = false)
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
		if (!answer && buf[0] == HELPER_EXEC_FAILED && got >= HELPER_EXEC_FAILED_BYTES)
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

namespace {

// Starts `program` with the one argument `arg` (none when null) by fork and
// exec, with the other end of a new socket, whose end is left in *sock.
// Returns its process id, or -1 with errno set.
pid_t exec_process(const char *program, const char *arg, int *sock)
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

// What a ready message of `n` bytes says: 0 when the process is confined
// and of this build (*filtered then tells whether with the filter), or
// the error to report: the exec's when it failed, EPROTO for a helper of
// another build, EPERM when it could not be confined.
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

// The template the helpers are forked from (helper_main.cpp): one at a
// time, started as the helper program `program` with `arg`, and started
// again when another program is asked for or when it has failed.
struct helper_template {
	pid_t pid = -1;
	int sock = -1;
	std::string program;
	std::string arg;
	bool has_arg = false;
	bool ready_due = false;   // started; its ready message not yet read
	bool unasked = false;     // it could not be asked to be the template
};
helper_template tmpl;

bool template_is(const char *program, const char *arg)
{
	return tmpl.pid > 0 && tmpl.program == program && tmpl.has_arg == (arg != nullptr) &&
	       (!arg || tmpl.arg == arg);
}

// Starts the template, and asks it to be one, without waiting for it.
// Returns 1, or 0 with errno set as for a process that cannot be had.
int template_exec(const char *program, const char *arg)
{
	helper_template_stop();
	int sock;
	pid_t pid = exec_process(program, arg, &sock);
	if (pid < 0)
		return 0;
	tmpl.pid = pid;
	tmpl.sock = sock;
	watch_template(pid);
	tmpl.program = program;
	tmpl.has_arg = arg != nullptr;
	tmpl.arg = arg ? arg : "";
	tmpl.ready_due = true;
	// Its first read: be the template. One whose exec failed left its
	// reason on the socket, where its ready message would be.
	int mode = HELPER_TEMPLATE_MODE;
	tmpl.unasked = write_all(sock, &mode, sizeof mode) != sizeof mode && errno != EPIPE &&
	               errno != ECONNRESET;
	return 1;
}

// Waits for the ready message of the template that template_exec()
// started, unless it was read already. Returns 1, or 0 with errno set as
// for a helper that cannot be started (the template is then stopped).
int template_await_ready(void)
{
	if (!tmpl.ready_due)
		return 1;
	tmpl.ready_due = false;
	unsigned char ready[HELPER_READY_BYTES] = {};
	ssize_t n = tmpl.unasked ? -1 : read_ready(tmpl.sock, ready, sizeof ready);
	int filtered;
	int err = ready_error(ready, n, &filtered);
	if (err != 0) {
		helper_template_stop();
		errno = err;
		return 0;
	}
	return 1;
}

// Starts the template. Returns 1, or 0 with errno set as for a helper that
// cannot be started.
int template_start(const char *program, const char *arg)
{
	return template_exec(program, arg) && template_await_ready();
}

// Asks the template for a helper on `sock`, the helper's end of its
// socket. Returns the helper's process id, or -1 with errno set: EAGAIN or
// ENOMEM when the template could not fork, the error of a request that
// could not be sent (ETOOMANYREFS, ENOBUFS: too many descriptors in
// flight), EPIPE when the template has failed (it is then stopped).
pid_t template_fork(int sock)
{
	const unsigned char byte = 'F';
	ssize_t sent = send_with_descriptors(tmpl.sock, &byte, 1, &sock, 1);
	if (sent < 0 && errno != EPIPE && errno != ECONNRESET)
		return -1;   // never seen by the template, which is as it was
	int answer[2] = {};
	if (sent == 1 &&
	    read_ready(tmpl.sock, (unsigned char *)answer, sizeof answer, true) == (ssize_t)sizeof answer) {
		// Its word on the new process is taken only for a child of the
		// program's own: the template cannot name another process.
		siginfo_t si;
		if (answer[0] > 0 &&
		    waitid(P_PID, (id_t)answer[0], &si, WEXITED | WNOHANG | WNOWAIT) == 0)
			return answer[0];
		if (answer[0] == -1 && (answer[1] == EAGAIN || answer[1] == ENOMEM)) {
			errno = answer[1];
			return -1;
		}
	}
	helper_template_stop();
	errno = EPIPE;
	return -1;
}

// Set once the template cannot serve: it could not fork for want of
// processes or memory (its own process slot is then better given to a
// helper), could not be started, or failed again once started anew. Every
// helper after is exec'd.
bool exec_from_now_on = false;

void give_up_template(void)
{
	exec_from_now_on = true;
	helper_template_stop();
}

// A new helper forked from the template for `program` and `arg`, which is
// started when there is none or it was started for another program, and
// once again when it fails. Returns its process id, with the program's end
// of its socket in *sock, or -1 with errno set; *exec_instead is set when
// the template cannot make it but an exec'd helper may start.
pid_t fork_helper(const char *program, const char *arg, int *sock, bool *exec_instead)
{
	*exec_instead = false;
	for (int attempt = 0; attempt < 2; attempt++) {
		if (template_is(program, arg) ? !template_await_ready() : !template_start(program, arg)) {
			// An exec'd helper may start where the template did not (a
			// descriptor short for it, say), and one that cannot says why.
			give_up_template();
			*exec_instead = true;
			return -1;
		}
		// A socket pair for each try: a template that fails after its
		// fork may leave a helper holding the other end, which must then
		// read nothing but the end of it.
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
			// Short of descriptors, the template's socket is better
			// given to an exec'd helper.
			if (errno == EMFILE || errno == ENFILE) {
				int err = errno;
				give_up_template();
				*exec_instead = true;
				errno = err;
			}
			return -1;
		}
		pid_t pid = template_fork(sv[1]);
		int saved = errno;
		close(sv[1]);
		if (pid > 0) {
			*sock = sv[0];
			return pid;
		}
		close(sv[0]);
		if (saved == EAGAIN || saved == ENOMEM)
			give_up_template();
		if (saved != EPIPE) {
			*exec_instead = true;
			errno = saved;
			return -1;
		}
	}
	// Failed again: the helpers are exec'd, which a template's failure
	// cannot stop.
	give_up_template();
	*exec_instead = true;
	return -1;
}

} // namespace

void helper_template_stop(void)
{
	watch_template(-1);
	if (tmpl.sock >= 0)
		close(tmpl.sock);
	if (tmpl.pid > 0) {
		kill(tmpl.pid, SIGKILL);
		while (waitpid(tmpl.pid, nullptr, 0) < 0 && errno == EINTR)
			;
	}
	tmpl = helper_template{};
}

void helper_template_prepare(const char *program, const char *arg)
{
	if (!program)
		program = helper_path();
	if (!exec_from_now_on && !template_is(program, arg))
		template_exec(program, arg);
}

int helper_launch(helper_process *h, const char *program, const char *arg, helper_kind kind)
{
	*h = helper_process{};
	watch_job_control();
	h->continued = helper_continues();
	if (!program)
		program = helper_path();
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
	// Mapped whole now, in one call, rather than a page at a time as
	// answers are first read (kernels before 5.14 refuse it: no matter).
	madvise(mem, sizeof(helper_shared), MADV_POPULATE_READ);
	h->shared = new (mem) helper_shared;
	pid_t pid = -1;
	bool exec_instead = kind == HELPER_EXECED || exec_from_now_on;
	if (!exec_instead)
		pid = fork_helper(program, arg, &h->sock, &exec_instead);
	if (exec_instead)
		pid = exec_process(program, arg, &h->sock);
	if (pid < 0) {
		saved = errno;
		helper_stop(h);
		errno = saved;
		return 0;
	}
	h->pid = pid;
	// The region's id, the helper's first read. A helper that has gone
	// already (its exec failed) left its reason on the socket, where the
	// wait for its ready message finds it.
	if (write_all(h->sock, &region, sizeof region) != sizeof region && errno != EPIPE &&
	    errno != ECONNRESET) {
		helper_stop(h);
		errno = EPERM;
		return 0;
	}
	// Requests never wait for a helper that does not read them.
	if (fcntl(h->sock, F_SETFL, O_NONBLOCK) != 0) {
		helper_stop(h);
		errno = EPERM;
		return 0;
	}
	return 1;
}

int helper_await_ready(helper_process *h)
{
	unsigned char ready[HELPER_READY_BYTES] = {};
	ssize_t n = read_ready(h->sock, ready, sizeof ready);
	int err = ready_error(ready, n, &h->filtered);
	if (err == 0 && clock_getcpuclockid(h->pid, &h->cpu_clock) != 0)
		err = EPERM;
	if (err != 0) {
		helper_stop(h);
		errno = err;
		return 0;
	}
	start_watch(h);
	return 1;
}

int helper_start(helper_process *h, const char *program, const char *arg, helper_kind kind)
{
	return helper_launch(h, program, arg, kind) && helper_await_ready(h);
}
