// The template helpers are forked from: its process and socket, its
// ready message, the requests for helpers and what it answers, and when
// it is started again or given up.
#include "program/helpers/template.h"
#include "program/helpers/child_process.h"
#include "program/helpers/exec.h"
#include "program/helpers/watch.h"
#include "shared/descriptor_passing.h"
#include "shared/full_io.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace {

// The template the helpers are forked from (helper/start.cpp): one at a
// time, started as the helper program `program` with `arg`, and started
// again when another program is asked for or when it has failed.
struct helper_template {
	pid_t pid = -1;
	int pidfd = -1;           // signalled through it, never by its process id
	int sock = -1;
	std::string program;
	std::string arg;
	bool has_arg = false;
	bool ready_due = false;   // started; its ready message not yet read
	bool unasked = false;     // it could not be asked to be the template
};
// The template's whole state: the one running, and whether it is given up
// (it could not fork for want of processes or memory, its own process slot
// then better given to a helper; it could not be started; or it failed
// again once started anew), after which every helper is exec'd.
helper_template tmpl;
bool given_up = false;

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
	pid_t pid = exec_helper_process(program, arg, &sock);
	if (pid < 0)
		return 0;
	int pidfd;
	if (!hold_child(pid, &pidfd)) {
		int err = errno;
		close(sock);
		errno = err;
		return 0;
	}
	tmpl.pid = pid;
	tmpl.pidfd = pidfd;
	tmpl.sock = sock;
	watch_template(pid, pidfd);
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
	ssize_t n = tmpl.unasked ? -1 : read_ready_message(tmpl.sock, ready);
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
	ssize_t sent = send_with_descriptors(tmpl.sock, &HELPER_FORK_REQUEST, 1, &sock, 1);
	if (sent < 0 && errno != EPIPE && errno != ECONNRESET)
		return -1;   // never seen by the template, which is as it was
	helper_fork_answer answer;
	if (sent == 1 && read_fork_answer(tmpl.sock, &answer)) {
		// Its word on the new process is taken only for a child of the
		// program's own: the template cannot name another process.
		siginfo_t si;
		if (answer.pid > 0 &&
		    waitid(P_PID, (id_t)answer.pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0)
			return answer.pid;
		if (answer.pid == -1 && (answer.err == EAGAIN || answer.err == ENOMEM)) {
			errno = answer.err;
			return -1;
		}
	}
	helper_template_stop();
	errno = EPIPE;
	return -1;
}

void give_up_template(void)
{
	given_up = true;
	helper_template_stop();
}

} // namespace

pid_t template_fork_helper(const char *program, const char *arg, int *sock, bool *exec_instead)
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

bool template_given_up(void)
{
	return given_up;
}

void helper_template_kill(void)
{
	if (tmpl.pid > 0)
		signal_child(tmpl.pidfd, tmpl.pid, SIGKILL);
}

void helper_template_stop(void)
{
	watch_template(-1);
	if (tmpl.sock >= 0)
		close(tmpl.sock);
	if (tmpl.pid > 0) {
		signal_child(tmpl.pidfd, tmpl.pid, SIGKILL);
		int status;
		int64_t cpu_ns;
		reap_child(tmpl.pidfd, tmpl.pid, true, &status, &cpu_ns);
	}
	if (tmpl.pidfd >= 0)
		close(tmpl.pidfd);
	tmpl = helper_template{};
}

void helper_template_prepare(const char *program, const char *arg)
{
	if (!program)
		program = helper_path();
	if (!given_up && !template_is(program, arg))
		template_exec(program, arg);
}
