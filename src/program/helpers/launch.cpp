// Launching a decoding helper: its answer region, its process (forked
// from the template or exec'd), the region's id sent, and the wait for
// its ready message.
#include "program/helpers/launch.h"
#include "program/helpers/channel.h"
#include "program/helpers/exec.h"
#include "program/helpers/template.h"
#include "program/helpers/watch.h"
#include "shared/full_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <cerrno>
#include <new>

int helper_launch(helper_process *h, const char *program, const char *arg, helper_kind kind,
                  size_t answer_bytes)
{
	*h = helper_process{};
	h->answer_bytes = answer_bytes;
	watch_job_control();
	h->continued = helper_continues();
	if (!program)
		program = helper_path();
	// The answer region: System V shared memory, which the helper attaches
	// by its id, as no file size limit of the user's can refuse it (a memory
	// file's size counts against RLIMIT_FSIZE). It is marked for removal at
	// once, so it goes with the last process that holds it, whatever ends
	// them.
	int region = shmget(IPC_PRIVATE, helper_region_bytes(answer_bytes), IPC_CREAT | 0600);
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
	madvise(mem, helper_region_bytes(answer_bytes), MADV_POPULATE_READ);
	h->shared = new (mem) helper_shared;
	pid_t pid = -1;
	bool exec_instead = kind == HELPER_EXECED || template_given_up();
	if (!exec_instead)
		pid = template_fork_helper(program, arg, &h->sock, &exec_instead);
	if (exec_instead)
		pid = exec_helper_process(program, arg, &h->sock);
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
	ssize_t n = read_ready_message(h->sock, ready);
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

int helper_start(helper_process *h, const char *program, const char *arg, helper_kind kind,
                 size_t answer_bytes)
{
	return helper_launch(h, program, arg, kind, answer_bytes) && helper_await_ready(h);
}
