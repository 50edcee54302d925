// The decoding worker's life as the build pass sees it.
#include "worker_supervisor.h"
#include "sanitizer_build.h"
#include "pipe_buffer.h"
#include "logo/image_source.h"
#include "worker_confine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

void supervisor_init(worker_supervisor *s)
{
	*s = worker_supervisor{};
	s->retire_cpu_ms = (long)worker_cpu_limit() * 1000 / 2;
}

int supervisor_start(worker_supervisor *s, file_queue *q)
{
	for (int attempt = 0;; attempt++) {
		if (worker_start(&s->worker, s->helper))
			break;
		int err = errno;
		if ((err != EMFILE && err != ENFILE && err != EAGAIN && err != ENOMEM) ||
		    attempt + 1 == WORKER_START_TRIES)
			return 0;
		if (err == EMFILE || err == ENFILE)
			queue_shrink(q);
		usleep(10000u << attempt);
		errno = err;
	}
	s->have_worker = 1;
	s->retiring = 0;
	// Sanitizer builds run their worker without the filter on purpose.
	if (!s->worker.filtered && !SANITIZER_BUILD && !s->said_unfiltered) {
		fputs("No system call filter on this system: images are decoded in a bounded "
		      "process without it\n",
		      stderr);
		s->said_unfiltered = 1;
	}
	return 1;
}

void supervisor_stop(worker_supervisor *s, file_queue *q)
{
	if (s->have_worker)
		worker_stop(&s->worker);
	s->have_worker = 0;
	queue_unsend(q);
}

namespace {

// A retired worker with nothing left to answer is ended at once, not
// waited on: waiting would cost its whole idle allowance and then blame
// the next file for its silence.
void retire_if_done(worker_supervisor *s, file_queue *q)
{
	if (s->worker.sent == s->worker.taken)
		supervisor_stop(s, q);
}

} // namespace

int supervisor_send(worker_supervisor *s, file_queue *q)
{
	if (!s->have_worker)
		return 1;
	decode_worker &w = s->worker;
	if (s->retiring) {
		retire_if_done(s, q);
		return 1;
	}
	int i = 0;
	while (i < q->count && (queue_at(q, i).sent || queue_at(q, i).fd < 0))
		i++;
	while (i < q->count) {
		int fds[WORKER_BATCH_FILES];
		long sizes[WORKER_BATCH_FILES];
		// Whole batches, which wake each side once; a smaller one only
		// when the worker would otherwise sit idle.
		int room = WORKER_SLOTS - (int)(w.sent - w.taken);
		if (room < WORKER_BATCH_FILES && w.sent != w.taken)
			return 1;
		// A worker that has used half its CPU time for life gets no
		// more files, and is replaced once it has answered those it has.
		if (worker_cpu_ms(&w) > s->retire_cpu_ms) {
			s->retiring = 1;
			retire_if_done(s, q);
			return 1;
		}
		int most = room < WORKER_BATCH_FILES ? room : WORKER_BATCH_FILES;
		int n = 0, first = i;
		for (; i < q->count && n < most; i++) {
			if (queue_at(q, i).fd < 0)
				continue;
			if (queue_at(q, i).size < 0)
				break;   // a pipe: the program reads it first (supervisor_buffer_pipe)
			fds[n] = queue_at(q, i).fd;
			sizes[n++] = queue_at(q, i).size;
		}
		if (n == 0)
			return 1;
		if (!worker_send(&w, fds, sizes, n))
			return w.sent != w.taken || errno == EPIPE || errno == ECONNRESET;
		for (int k = first; k < i; k++)
			queue_at(q, k).sent = 1;
		if (i < q->count && queue_at(q, i).size < 0)
			return 1;
	}
	return 1;
}

int supervisor_buffer_pipe(worker_supervisor *s, file_queue *q)
{
	if (!s->have_worker || s->worker.sent != s->worker.taken || q->count == 0)
		return 1;
	pending_file &f = queue_at(q, 0);
	if (f.fd < 0 || f.sent || f.size >= 0)
		return 1;
	long size = 0;
	int memory = buffer_pipe(f.fd, IMAGE_SOURCE_MEMORY_MAX, WORKER_FILE_WALL_MS, &size);
	close(f.fd);
	f.fd = memory;
	f.size = size;
	return memory >= 0;
}

worker_failure supervisor_failed(worker_supervisor *s, file_queue *q, worker_event event, int busy)
{
	decode_worker &w = s->worker;
	worker_failure f = {event, busy != 0, w.taken == 0, false, false};
	supervisor_stop(s, q);   // reaps it: how it ended is known from here
	// The kernel ends a worker at its lifetime CPU limit with SIGKILL
	// (SIGXCPU below a hard limit); the CPU time it had tells that from
	// any other SIGKILL. The file in hand had all it could have when it
	// spent its allowance, or a whole life shorter than that.
	int64_t life_ns = (int64_t)worker_cpu_limit() * 1000000000;
	int sig = WIFSIGNALED(w.end_status) ? WTERMSIG(w.end_status) : 0;
	f.lifetime_limit = !w.killed && (sig == SIGKILL || sig == SIGXCPU) &&
	                   w.end_cpu_ns >= life_ns - 100000000;
	int64_t allowance_ns = (int64_t)WORKER_FILE_CPU_MS * 1000000;
	int64_t most_ns = life_ns < allowance_ns ? life_ns : allowance_ns;
	f.spent_allowance = busy && !w.idle && w.end_cpu_ns - w.since_cpu_ns >= most_ns - 250000000;
	return f;
}
