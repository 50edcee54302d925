// A decoding helper's life as a pass sees it.
#include "program/pass/supervisor.h"
#include "program/helpers/watch.h"
#include "shared/sanitizer_build.h"
#include "program/pass/pipe_buffer.h"
#include "program/helpers/bounds.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

void supervisor_init(helper_supervisor *s, int id)
{
	*s = helper_supervisor{};
	s->id = id;
	s->retire_cpu_ms = (long)helper_cpu_limit() * 1000 / 2;
	s->receivable = helper_receivable_files();
}

int supervisor_launch(helper_supervisor *s, file_queue *q, int tries)
{
	for (int attempt = 0;; attempt++) {
		if (helper_launch(&s->helper, s->program, s->program_arg, s->kind, s->answer_bytes,
		                  s->slots))
			return 1;
		int err = errno;
		if ((err != EMFILE && err != ENFILE && err != EAGAIN && err != ENOMEM) ||
		    attempt + 1 >= tries)
			return 0;
		if (err == EMFILE || err == ENFILE)
			queue_shrink(q);
		usleep(10000u << attempt);
		errno = err;
	}
}

int supervisor_ready(helper_supervisor *s)
{
	static bool said_unfiltered = false;
	if (!helper_await_ready(&s->helper))
		return 0;
	s->have_helper = 1;
	s->retiring = 0;
	// Sanitizer builds run their helper without the filter on purpose.
	if (!s->helper.filtered && !SANITIZER_BUILD && !said_unfiltered) {
		fputs("No system call filter on this system: images are decoded in a bounded "
		      "process without it\n",
		      stderr);
		said_unfiltered = true;
	}
	return 1;
}

int supervisor_start(helper_supervisor *s, file_queue *q, int tries)
{
	return supervisor_launch(s, q, tries) && supervisor_ready(s);
}

void supervisor_stop(helper_supervisor *s, file_queue *q)
{
	if (s->have_helper)
		helper_stop(&s->helper);
	s->have_helper = 0;
	queue_unsend(q, s->id);
	s->after_last = 0;
	s->next_answer = 0;
}

namespace {

// A retired helper with nothing left to answer is ended at once, not
// waited on: waiting would cost its whole idle allowance and then blame
// the next file for its silence.
void retire_if_done(helper_supervisor *s, file_queue *q)
{
	if (s->helper.sent == s->helper.taken)
		supervisor_stop(s, q);
}

} // namespace

void supervisor_take_back_if_slow(helper_supervisor *s, file_queue *q)
{
	helper_process &h = s->helper;
	if (!s->have_helper || !helper_slow_on_one(&h))
		return;
	// Moved on since it was last looked at: the file it is on now may be
	// one of those behind, which would then go to another helper too. Its
	// next look decides.
	if (h.shared->started.load(std::memory_order_acquire) != h.started_seen)
		return;
	h.taken_back = h.started_seen;
	queue_unsend(q, s->id, (int)(h.started_seen - h.taken));
}

void supervisor_retire_if_due(helper_supervisor *s, file_queue *q)
{
	if (!s->have_helper)
		return;
	const helper_process &h = s->helper;
	if ((h.slow_mark != 0 && h.taken >= (uint32_t)h.slow_mark) || (h.failed && h.sent == h.taken) ||
	    (h.taken_back != 0 && h.taken >= h.taken_back))
		supervisor_stop(s, q);
}

send_result supervisor_send(helper_supervisor *s, file_queue *q)
{
	if (!s->have_helper)
		return SEND_DONE;
	helper_process &h = s->helper;
	// One to be retired, or ended already, gets no more.
	if (h.slow_mark != 0 || h.failed || h.taken_back != 0)
		return SEND_DONE;
	if (s->retiring) {
		retire_if_done(s, q);
		return SEND_DONE;
	}
	// A helper answers in the order it was handed files, and answers are
	// taken in queue order: it gets only files after the last it has, and
	// the first no helper has at the earliest. Both are places kept as the
	// pass goes, so that no look walks the queue. One with nothing left to
	// answer may take any.
	int i = queue_first_free(q);
	if (h.sent != h.taken && s->after_last - q->popped > i)
		i = (int)(s->after_last - q->popped);
	while (i < q->count && (queue_at(q, i).helper >= 0 || queue_at(q, i).fd < 0))
		i++;
	if (i == q->count)
		return SEND_DONE;
	// Whole batches, which wake each side once; a smaller one only when
	// the helper would otherwise sit idle, or when the oldest file waits
	// for a helper.
	int room = HELPER_SLOTS - (int)(h.sent - h.taken);
	if (room == 0 ||
	    (room < HELPER_BATCH_FILES && h.sent != h.taken && queue_at(q, 0).helper >= 0))
		return SEND_DONE;
	// No more while it has much left to answer: a helper slowed down (on
	// a slower core, or sharing its core with the program) then does not
	// hold files that another would answer sooner.
	if ((int)(h.sent - h.finished_seen) > HELPER_AHEAD_FILES)
		return SEND_DONE;
	// A helper that has used half its CPU time for life gets no more
	// files, and is replaced once it has answered those it has.
	if (helper_cpu_ms(&h) > s->retire_cpu_ms) {
		s->retiring = 1;
		retire_if_done(s, q);
		return SEND_DONE;
	}
	// No more while its last request waits unread: whether the files of the
	// last request are in its hands is all the kernel can tell, so that
	// no more than one request waits (a helper that answered its files and
	// spins instead of reading is then seen holding nothing, not holding
	// the files of a request it never read).
	if (h.sent != h.taken && last_request_unread(&h))
		return SEND_DONE;
	int fds[HELPER_BATCH_FILES];
	long sizes[HELPER_BATCH_FILES];
	int taken[HELPER_BATCH_FILES];
	int most = room < HELPER_BATCH_FILES ? room : HELPER_BATCH_FILES;
	if (most > s->receivable)
		most = s->receivable;
	int n = 0;
	for (; i < q->count && n < most; i++) {
		if (queue_at(q, i).fd < 0 || queue_at(q, i).helper >= 0)
			continue;   // not loadable, or another helper's
		if (queue_at(q, i).size < 0)
			break;   // a pipe: the program reads it first (supervisor_buffer_pipe)
		fds[n] = queue_at(q, i).fd;
		sizes[n] = queue_at(q, i).size;
		taken[n++] = i;
	}
	if (n == 0)
		return SEND_DONE;
	if (!helper_send(&h, fds, sizes, n)) {
		if (h.sent != h.taken)
			return SEND_DONE;   // its wait finds out what became of it
		return errno == EPIPE || errno == ECONNRESET ? SEND_GONE : SEND_REFUSED;
	}
	for (int k = 0; k < n; k++)
		queue_at(q, taken[k]).helper = s->id;
	// Files before the last it had, when it had none left to answer:
	// its oldest is among these.
	if (q->popped + taken[0] < s->next_answer)
		s->next_answer = q->popped + taken[0];
	s->after_last = q->popped + taken[n - 1] + 1;
	return SEND_DONE;
}

int supervisor_buffer_pipe(helper_supervisor *s, file_queue *q)
{
	if (!s->have_helper || s->helper.sent != s->helper.taken || q->count == 0)
		return 1;
	pending_file &f = queue_at(q, 0);
	if (f.fd < 0 || f.helper >= 0 || f.size >= 0)
		return 1;
	long size = 0;
	int memory = buffer_pipe(f.fd, HELPER_STREAM_BYTES, HELPER_FILE_WALL_MS, &size);
	close(f.fd);
	f.fd = memory;
	f.size = size;
	return memory >= 0;
}

helper_failure supervisor_failed(helper_supervisor *s, file_queue *q, helper_event event, int busy)
{
	helper_process &h = s->helper;
	helper_failure f = {event, busy != 0, h.taken == 0, false, false, false};
	supervisor_stop(s, q);   // reaps it: how it ended is known from here
	f.lifetime_limit = ended_at_lifetime_limit(&h);
	f.spent_allowance = spent_its_allowance(&h);
	int sig = WIFSIGNALED(h.end_status) ? WTERMSIG(h.end_status) : 0;
	f.killed_outside = !h.killed && sig == SIGKILL && !f.lifetime_limit;
	return f;
}
