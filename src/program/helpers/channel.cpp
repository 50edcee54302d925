// The program's channel to a running helper: send, wait, take, stop.
#include "program/helpers/channel.h"
#include "program/helpers/watch.h"
#include "shared/descriptor_passing.h"
#include "shared/byte_order.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// Takes what the helper's socket holds: wake-up bytes, one a request at
// most. Marks the helper gone when it has closed its end, broken when it
// wrote more than that. Returns the wake-up bytes taken.
int take_wake_ups(helper_process *w)
{
	unsigned char buf[HELPER_SLOTS + 1];
	ssize_t n = recv(w->sock, buf, sizeof buf, MSG_DONTWAIT);
	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
		w->gone = 1;
	if (n <= 0)
		return 0;
	if ((uint32_t)n > w->requests - w->wake_ups) {
		w->broke = 1;
		return 0;
	}
	w->wake_ups += (uint32_t)n;
	return (int)n;
}

void kill_helper(helper_process *w)
{
	if (w->pid > 0) {
		kill(w->pid, SIGKILL);
		w->killed = 1;
	}
}

} // namespace

int helper_send(helper_process *w, const int *fds, const long *sizes, int n)
{
	// The slots are what bounds the files in flight: no request past them.
	if (n < 1 || n > HELPER_BATCH_FILES || w->sent - w->taken + (uint32_t)n > HELPER_SLOTS) {
		errno = EINVAL;
		return 0;
	}
	unsigned char msg[HELPER_REQUEST_BYTES] = {};
	put_le64(msg, (uint64_t)n);
	for (int i = 0; i < n; i++)
		put_le64(msg + 8 + 8 * i, (uint64_t)sizes[i]);
	ssize_t sent = send_with_descriptors(w->sock, msg, sizeof msg, fds, n);
	if (sent != (ssize_t)sizeof msg) {
		if (sent >= 0)
			errno = EPIPE;   // a request cut short: the stream is lost
		return 0;
	}
	// Holding nothing unanswered when last seen: these files' charge
	// starts now.
	{
		watchers_held held;
		charge_handed_files(w);
		w->sent += (uint32_t)n;
		w->last_request_files = (uint32_t)n;
		w->idle_cpu_ns = -1;
	}
	w->requests++;
	return 1;
}

namespace {

// Not an event: the helper is still at work, and the next look is due.
constexpr int STILL_WORKING = -1;

// Ends helper `w` for `event` and remembers it, so that a failure seen
// while another helper was waited on is told when this one's turn comes.
// One whose socket has closed is ending already: helper_stop() lets it
// end on its own, so that how it ended stays the kernel's word.
int end_helper(helper_process *w, helper_event event, int busy)
{
	if (!(event == HELPER_DIED && w->gone))
		kill_helper(w);
	w->failed = 1;
	w->failure = event;
	w->failure_busy = busy;
	return event;
}

// One look at helper `w`: its counters, its answers and its charge. For
// the helper waited on (`waited`), returns HELPER_ANSWERED while the answer
// to its oldest untaken file is there, also after it failed: the answers
// its counters showed finished are kept. For another, answers waiting to
// be taken are no event. Returns a failure (the helper ended), or
// STILL_WORKING with the milliseconds to the next look in *ms.
int look_at(helper_process *w, int *busy, int *ms, bool waited)
{
	*busy = 0;
	for (int changing = 0; !w->failed;) {
		// A consistent view: `started` the same before and after
		// `finished` was read. A helper changes them in turn, file by
		// file; one that keeps them moving without answering is broken.
		uint32_t started = w->shared->started.load(std::memory_order_acquire);
		uint32_t finished = w->shared->finished.load(std::memory_order_acquire);
		if (w->shared->started.load(std::memory_order_acquire) != started) {
			if (++changing > 100000)
				end_helper(w, HELPER_BROKE, 0);
			continue;
		}
		// Answers it claims within what it was handed, and forward only,
		// are taken, even from a helper found broken just now.
		bool finished_ok = finished >= w->finished_seen && finished <= w->sent;
		if (finished_ok)
			w->finished_seen = finished;
		// Forward only: a counter that goes down, `started` past what was
		// sent or two files ahead of `finished`, or more bytes on the
		// socket than requests, is a broken helper.
		if (!finished_ok || started > w->sent || finished > started || finished + 1 < started ||
		    started < w->started_seen || w->broke) {
			end_helper(w, HELPER_BROKE, 0);
			break;
		}
		w->started_seen = started;
		*busy = started > finished;
		int ended = w->backstop_ended;
		if (ended) {
			w->killed = 1;
			end_helper(w, (helper_event)ended, ended == HELPER_OVERRAN);
			break;
		}
		if (w->gone) {
			if (!(waited && finished > w->taken))
				end_helper(w, HELPER_DIED, *busy);
			break;
		}

		// An answer the charge has counted already is taken as it is: the
		// clocks are read once for the answers a look finds, not once an
		// answer.
		if (waited && w->taken < w->answered)
			return HELPER_ANSWERED;
		// The charge, on clocks the helper cannot touch: its CPU time as
		// the kernel counts it, and the monotonic clock.
		int64_t now_wall = clock_ns(CLOCK_MONOTONIC);
		int64_t now_cpu = clock_ns(w->cpu_clock);
		if (now_cpu < 0) {
			w->gone = 1;
			continue;
		}
		int over;
		int64_t wall_left;
		{
			watchers_held held;
			over = update_charge(w, finished, now_cpu, now_wall, 0);
			wall_left = HELPER_FILE_WALL_MS * MS - (now_wall - w->charge_wall_ns);
		}
		if (over) {
			end_helper(w, (helper_event)over, over == HELPER_OVERRAN);
			break;
		}
		if (waited && finished > w->taken)
			return HELPER_ANSWERED;
		*ms = LOOK_INTERVAL_MS;
		if (w->answered < w->sent && wall_left / MS + 1 < *ms)
			*ms = (int)(wall_left / MS + 1);
		return STILL_WORKING;
	}
	if (waited && w->finished_seen > w->taken)
		return HELPER_ANSWERED;
	*busy = w->failure_busy;
	return w->failure;
}

} // namespace

helper_event helper_wait(helper_process *w, int *busy, helper_process *const *others, int nothers,
                         bool wake_for_others)
{
	for (;;) {
		int ms = LOOK_INTERVAL_MS;
		int e = look_at(w, busy, &ms, true);
		if (e != STILL_WORKING)
			return (helper_event)e;
		struct pollfd p[1 + MOST_HELPERS];
		helper_process *polled[1 + MOST_HELPERS];
		p[0] = {w->sock, POLLIN, 0};
		polled[0] = w;
		int np = 1;
		// The others' deadlines run too; a failure there is told when
		// that helper is waited on.
		for (int i = 0; i < nothers; i++) {
			int other_busy, other_ms = LOOK_INTERVAL_MS;
			if (others[i] == w || others[i]->pid <= 0 || others[i]->failed ||
			    look_at(others[i], &other_busy, &other_ms, false) != STILL_WORKING)
				continue;
			if (other_ms < ms)
				ms = other_ms;
			if (wake_for_others && np < 1 + MOST_HELPERS) {
				p[np] = {others[i]->sock, POLLIN, 0};
				polled[np++] = others[i];
			}
		}
		if (poll(p, np, ms) <= 0)
			continue;
		bool other_woke = false;
		for (int k = 0; k < np; k++)
			if (p[k].revents != 0 && take_wake_ups(polled[k]) > 0 && k > 0)
				other_woke = true;
		if (other_woke)
			return HELPER_OTHER_READY;
	}
}

int helper_take(helper_process *w, unsigned char *answer)
{
	// Copied out first: the helper may still be writing the slot.
	memcpy(answer, w->shared->slots[w->taken % HELPER_SLOTS], HELPER_ANSWER_BYTES);
	if (answer[0] < LOGO_BUILT || answer[0] > LOGO_NOT_LOADABLE) {
		kill_helper(w);
		return 0;
	}
	w->taken++;
	return 1;
}

namespace {

// A helper whose socket has closed is ending, or has closed it to look
// so. Reaps it once it has ended on its own, so that how it ended is the
// kernel's word (its lifetime CPU limit, a crash, a kill from outside)
// and not the program's kill. One still there after GONE_REAP_MS, or
// that spends GONE_RUNNING_CPU_MS of CPU time meanwhile (a dying process
// runs no code of its own), is alive: returns 0, and it is killed. A dying
// process that has not been given a core (every core busy) is waited for.
constexpr int GONE_REAP_MS = 1000;
constexpr int64_t GONE_RUNNING_CPU_MS = 5;

pid_t reap_if_ending(helper_process *w, int *status, struct rusage *ru)
{
	// Its CPU clock is known once it was ready.
	int64_t cpu_was = w->cpu_clock != 0 ? clock_ns(w->cpu_clock) : -1;
	for (int waited_ms = 0; waited_ms < GONE_REAP_MS; waited_ms += 5) {
		pid_t got = wait4(w->pid, status, WNOHANG, ru);
		if (got != 0)
			return got;
		if (cpu_was >= 0 && clock_ns(w->cpu_clock) - cpu_was > GONE_RUNNING_CPU_MS * MS)
			return 0;
		usleep(5000);
	}
	return 0;
}

} // namespace

long helper_cpu_ms(const helper_process *w)
{
	int64_t ns = w->pid > 0 ? clock_ns(w->cpu_clock) : -1;
	return ns < 0 ? -1 : (long)(ns / MS);
}

void helper_stop(helper_process *w)
{
	bool overran = w->backstop_ended != 0;
	stop_watch(w);
	if (w->sock >= 0)
		close(w->sock);
	if (w->pid > 0) {
		int status = 0;
		struct rusage ru = {};
		pid_t got = w->gone && !w->killed && !overran ? reap_if_ending(w, &status, &ru) : 0;
		if (got != w->pid) {
			kill_helper(w);
			while ((got = wait4(w->pid, &status, 0, &ru)) < 0 && errno == EINTR)
				;
		}
		w->end_status = status;
		w->end_cpu_ns = ((int64_t)ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000 +
		                ((int64_t)ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000;
	}
	if (w->shared) {
		w->shared->~helper_shared();
		shmdt(w->shared);
	}
	w->pid = -1;
	w->sock = -1;
	w->shared = nullptr;
}
