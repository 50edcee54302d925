// The program's channel to a running helper: send, wait, take, stop.
#include "program/helpers/channel.h"
#include "program/helpers/child_process.h"
#include "program/helpers/watch.h"
#include "shared/descriptor_passing.h"
#include "shared/byte_order.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Takes what the helper's socket holds: wake-up bytes, one a request at
// most. Marks the helper gone when it has closed its end, broken when it
// wrote more than that. Returns the wake-up bytes taken.
int take_wake_ups(helper_process *h)
{
	unsigned char buf[HELPER_SLOTS + 1];
	ssize_t n = recv(h->sock, buf, sizeof buf, MSG_DONTWAIT);
	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
		h->gone = 1;
	if (n <= 0)
		return 0;
	if ((uint32_t)n > h->requests - h->wake_ups) {
		h->broke = 1;
		return 0;
	}
	h->wake_ups += (uint32_t)n;
	return (int)n;
}

} // namespace

void helper_kill(helper_process *h)
{
	if (h->pid > 0 && !h->reaped) {
		signal_child(h->pidfd, h->pid, SIGKILL);
		h->killed = 1;
	}
}

int helper_send(helper_process *h, const int *fds, const long *sizes, int n)
{
	// The slots are what bounds the files in flight: no request past them.
	if (n < 1 || n > HELPER_BATCH_FILES || h->sent - h->taken + (uint32_t)n > HELPER_SLOTS) {
		errno = EINVAL;
		return 0;
	}
	unsigned char msg[HELPER_REQUEST_BYTES] = {};
	put_le64(msg, (uint64_t)n);
	for (int i = 0; i < n; i++)
		put_le64(msg + 8 + 8 * i, (uint64_t)sizes[i]);
	ssize_t sent = send_with_descriptors(h->sock, msg, sizeof msg, fds, n);
	if (sent != (ssize_t)sizeof msg) {
		if (sent >= 0)
			errno = EPIPE;   // a request cut short: the stream is lost
		return 0;
	}
	// Holding nothing unanswered when last seen: these files' charge
	// starts now.
	{
		watchers_held held;
		charge_handed_files(h);
		h->sent += (uint32_t)n;
		h->last_request_files = (uint32_t)n;
		h->idle_cpu_ns = -1;
	}
	h->requests++;
	return 1;
}

namespace {

// A helper whose socket has closed is ending, or has closed it to look
// so. It is reaped once it has ended on its own, so that how it ended is
// the kernel's word (its lifetime CPU limit, a crash, a kill from
// outside) and not the program's kill. One still there after
// GONE_REAP_MS, or that spends GONE_RUNNING_CPU_MS of CPU time meanwhile
// (a dying process runs no code of its own), is alive: it is killed. A
// dying process that has not been given a core (every core busy) is
// waited for.
constexpr int GONE_REAP_MS = 1000;
constexpr int64_t GONE_RUNNING_CPU_MS = 5;

// The state letter of process `pid` (R, S, D, T, Z, ...), or 0 when it
// cannot be read (no /proc).
char process_state(pid_t pid)
{
	char path[32], buf[512];
	snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	const char *end = strrchr(buf, ')');
	return end && end[1] == ' ' ? end[2] : 0;
}

// Reaps helper `h` when it has ended, recording how. Returns whether it
// is reaped. A helper no longer the program's child (ECHILD: reaped by
// nobody but the kernel, were SIGCHLD ignored) counts as reaped, and is
// never waited for or signalled again.
bool reap_if_ended(helper_process *h)
{
	if (reap_child(h->pidfd, h->pid, false, &h->end_status, &h->end_cpu_ns) == 0)
		return false;
	h->reaped = 1;
	return true;
}

// Whether the end of gone helper `h` is decided: it was reaped, having
// ended on its own, or it was killed. One asleep with its socket closed
// is no dying process (a process on its way out never sleeps at will):
// it lingers, and is killed at once. Otherwise *ms is how long to wait
// before looking again, at most, its end shown by its pidfd meanwhile.
// Never blocks: the other helpers are looked after while it ends.
bool end_decided(helper_process *h, int *ms)
{
	if (h->reaped || h->killed || h->pid <= 0)
		return true;
	int64_t now = clock_ns(CLOCK_MONOTONIC);
	int64_t cpu = h->cpu_clock != 0 ? clock_ns(h->cpu_clock) : -1;
	if (h->gone_at_ns == 0) {
		h->gone_at_ns = now;
		h->gone_cpu_ns = cpu;
	}
	if (reap_if_ended(h))
		return true;
	if ((h->gone_cpu_ns >= 0 && cpu - h->gone_cpu_ns > GONE_RUNNING_CPU_MS * MS) ||
	    now - h->gone_at_ns >= (int64_t)GONE_REAP_MS * MS || process_state(h->pid) == 'S') {
		helper_kill(h);
		return true;
	}
	// Looked at again soon: one that runs on is caught after a few
	// milliseconds of its CPU time, not a look interval's.
	int64_t left = (int64_t)GONE_REAP_MS * MS - (now - h->gone_at_ns);
	*ms = (int)(left / MS) + 1;
	if (*ms > 2 * GONE_RUNNING_CPU_MS)
		*ms = 2 * GONE_RUNNING_CPU_MS;
	return false;
}

// Not an event: the helper is still at work, and the next look is due.
constexpr int STILL_WORKING = -1;

// Ends helper `h` for `event` and remembers it, so that a failure seen
// while another helper was waited on is told when this one's turn comes.
// One whose socket has closed is ending already: helper_stop() lets it
// end on its own, so that how it ended stays the kernel's word.
int end_helper(helper_process *h, helper_event event, int busy)
{
	if (!(event == HELPER_DIED && h->gone))
		helper_kill(h);
	h->failed = 1;
	h->failure = event;
	h->failure_busy = busy;
	return event;
}

// One look at helper `h`: its counters, its answers and its charge. For
// the helper waited on (`waited`), returns HELPER_ANSWERED while the answer
// to its oldest untaken file is there, also after it failed: the answers
// its counters showed finished are kept. For another, answers waiting to
// be taken are no event. Returns a failure (the helper ended), or
// STILL_WORKING with the milliseconds to the next look in *ms.
int look_at(helper_process *h, int *busy, int *ms, bool waited)
{
	*busy = 0;
	for (int changing = 0; !h->failed;) {
		// A consistent view: `started` the same before and after
		// `finished` was read. A helper changes them in turn, file by
		// file; one that keeps them moving without answering is broken.
		uint32_t started = h->shared->started.load(std::memory_order_acquire);
		uint32_t finished = h->shared->finished.load(std::memory_order_acquire);
		if (h->shared->started.load(std::memory_order_acquire) != started) {
			if (++changing > 100000)
				end_helper(h, HELPER_BROKE, 0);
			continue;
		}
		// Answers it claims within what it was handed, and forward only,
		// are taken, even from a helper found broken just now.
		bool finished_ok = finished >= h->finished_seen && finished <= h->sent;
		if (finished_ok)
			h->finished_seen = finished;
		// Forward only: a counter that goes down, `started` past what was
		// sent or two files ahead of `finished`, or more bytes on the
		// socket than requests, is a broken helper.
		if (!finished_ok || started > h->sent || finished > started || finished + 1 < started ||
		    started < h->started_seen || h->broke) {
			end_helper(h, HELPER_BROKE, 0);
			break;
		}
		h->started_seen = started;
		*busy = started > finished;
		int ended = h->backstop_ended;
		if (ended) {
			h->killed = 1;
			end_helper(h, (helper_event)ended, ended == HELPER_OVERRAN);
			break;
		}
		if (h->gone) {
			// Its end is watched from now on, whichever helper is
			// waited on: reaped once it has ended, killed once it
			// lingers (end_decided()).
			int next_ms;
			end_decided(h, &next_ms);
			if (!(waited && finished > h->taken))
				end_helper(h, HELPER_DIED, *busy);
			break;
		}

		// An answer the charge has counted already is taken as it is: the
		// clocks are read once for the answers a look finds, not once an
		// answer.
		if (waited && h->taken < h->answered)
			return HELPER_ANSWERED;
		// The charge, on clocks the helper cannot touch: its CPU time as
		// the kernel counts it, and the monotonic clock.
		int64_t now_wall = clock_ns(CLOCK_MONOTONIC);
		int64_t now_cpu = clock_ns(h->cpu_clock);
		if (now_cpu < 0) {
			h->gone = 1;
			continue;
		}
		int over;
		int64_t wall_left;
		{
			watchers_held held;
			over = update_charge(h, finished, helper_continues(), now_cpu, now_wall, 0);
			wall_left = HELPER_FILE_WALL_MS * MS - (now_wall - h->charge_wall_ns);
		}
		if (over) {
			end_helper(h, (helper_event)over, over == HELPER_OVERRAN);
			break;
		}
		if (waited && finished > h->taken)
			return HELPER_ANSWERED;
		*ms = LOOK_INTERVAL_MS;
		if (h->answered < h->sent && wall_left / MS + 1 < *ms)
			*ms = (int)(wall_left / MS + 1);
		return STILL_WORKING;
	}
	if (waited && h->finished_seen > h->taken)
		return HELPER_ANSWERED;
	*busy = h->failure_busy;
	return h->failure;
}

} // namespace

namespace {

// How long until the charge of helper `h` (its oldest unanswered file's)
// has run HELPER_SLOW_FILE_WALL_MS; 0 once it has.
int64_t ns_until_charge_slow(const helper_process *h)
{
	int64_t left = (int64_t)HELPER_SLOW_FILE_WALL_MS * MS -
	               (clock_ns(CLOCK_MONOTONIC) - h->charge_wall_ns);
	return left > 0 ? left : 0;
}

// Lowers `ms` to `left` nanoseconds, rounded up; true when none are left.
bool lower_to(int *ms, int64_t left)
{
	if (left > 0 && left / MS + 1 < *ms)
		*ms = (int)(left / MS + 1);
	return left == 0;
}

// How long until helper `h`, on one file, is slow on it; 0 when it is,
// -1 when it is not on one with files behind it.
int64_t ns_until_slow(const helper_process *h)
{
	if (h->taken_back != 0 || h->failed || h->started_seen != h->finished_seen + 1 ||
	    h->finished_seen != h->answered || h->sent <= h->started_seen)
		return -1;
	return ns_until_charge_slow(h);
}

// Lowers `ms` to the time until `h` is slow on its file; true when it is.
bool slow_now(const helper_process *h, int *ms)
{
	int64_t left = ns_until_slow(h);
	return left >= 0 && lower_to(ms, left);
}

// Whether helper `h` has held up its oldest unanswered file for
// HELPER_SLOW_FILE_WALL_MS since this was last told for its charge: told
// once, so that the pass can keep the others' answers from then on, and
// once (`told` the other mark) while another helper is waited on, so that
// the pass starts a helper beside it. Lowers `ms` to the time until then.
bool newly_held_up(helper_process *h, int *ms,
                   int64_t helper_process::*told = &helper_process::held_up_told_ns)
{
	if (h->answered >= h->sent || h->*told == h->charge_wall_ns ||
	    !lower_to(ms, ns_until_charge_slow(h)))
		return false;
	h->*told = h->charge_wall_ns;
	return true;
}

} // namespace

helper_event helper_wait(helper_process *h, int *busy, helper_process *const *others, int nothers,
                         bool wake_for_others)
{
	for (;;) {
		int ms = LOOK_INTERVAL_MS;
		int e = look_at(h, busy, &ms, true);
		// A helper gone without its answer ends while the others are
		// looked after, and handed files, as they would be were it still
		// at work.
		bool ending = e == HELPER_DIED && h->gone && !end_decided(h, &ms);
		if (e != STILL_WORKING && !ending)
			return (helper_event)e;
		struct pollfd p[1 + MOST_HELPERS];
		helper_process *polled[1 + MOST_HELPERS];
		int np = 0;
		if (!ending || h->pidfd >= 0) {
			p[0] = {ending ? h->pidfd : h->sock, POLLIN, 0};
			polled[0] = h;
			np = 1;
		}
		// The others' deadlines run too; a failure there is told when
		// that helper is waited on, or, waiting for the others too, as
		// soon as its end is known: the wait ends then, for the pass to
		// hand its files to another helper at once, as it does when a
		// helper is slow on one file. A gone one's end is watched
		// meanwhile, by its pidfd.
		bool for_the_pass = wake_for_others && e == STILL_WORKING &&
		                    (slow_now(h, &ms) || newly_held_up(h, &ms));
		bool end_entry[1 + MOST_HELPERS] = {};
		for (int i = 0; i < nothers; i++) {
			helper_process *o = others[i];
			if (o == h || o->pid <= 0)
				continue;
			int other_busy, other_ms = LOOK_INTERVAL_MS;
			if (!o->failed && look_at(o, &other_busy, &other_ms, false) == STILL_WORKING) {
				if (other_ms < ms)
					ms = other_ms;
				// One that comes to hold up its file while another is
				// waited on has a helper started beside it.
				if (wake_for_others &&
				    (slow_now(o, &ms) ||
				     newly_held_up(o, &ms, &helper_process::held_up_told_beside_ns)))
					for_the_pass = true;
				if (wake_for_others && np < 1 + MOST_HELPERS) {
					p[np] = {o->sock, POLLIN, 0};
					polled[np++] = o;
				}
				continue;
			}
			if (!wake_for_others)
				continue;
			other_ms = LOOK_INTERVAL_MS;
			if (!o->gone || end_decided(o, &other_ms)) {
				for_the_pass = true;
				continue;
			}
			if (other_ms < ms)
				ms = other_ms;
			if (o->pidfd >= 0 && np < 1 + MOST_HELPERS) {
				end_entry[np] = true;
				p[np] = {o->pidfd, POLLIN, 0};
				polled[np++] = o;
			}
		}
		if (for_the_pass)
			return HELPER_OTHER_READY;
		if (poll(p, np, ms) <= 0)
			continue;
		bool other_woke = false;
		for (int k = 0; k < np; k++) {
			// An ending helper's entry is its pidfd: nothing to take.
			if (p[k].revents == 0 || (polled[k] == h && ending) || end_entry[k])
				continue;
			if (take_wake_ups(polled[k]) > 0 && polled[k] != h) {
				// Its counters as they are now that it says it has
				// answered a request: the pass decides from them.
				int other_busy, other_ms;
				if (!polled[k]->failed)
					look_at(polled[k], &other_busy, &other_ms, false);
				other_woke = true;
			}
		}
		if (other_woke)
			return HELPER_OTHER_READY;
	}
}

bool helper_holds_up(const helper_process *h)
{
	return h->taken_back != 0 || h->failed ||
	       (h->answered < h->sent && ns_until_charge_slow(h) == 0);
}

bool helper_slow_on_one(const helper_process *h)
{
	return ns_until_slow(h) == 0;
}

bool helper_end_known(helper_process *h)
{
	int ms;
	return !h->failed || !h->gone || end_decided(h, &ms);
}

int helper_take(helper_process *h, unsigned char *answer)
{
	// Copied out first: the helper may still be writing the slot.
	memcpy(answer, helper_slot(h->shared, h->taken, h->answer_bytes), h->answer_bytes);
	if (answer[0] < LOGO_BUILT || answer[0] > LOGO_NOT_LOADABLE) {
		helper_kill(h);
		return 0;
	}
	h->taken++;
	return 1;
}

namespace {

// Waits until the end of gone helper `h` is decided, as end_decided()
// decides it: for a helper stopped without its wait (the pass ends, or
// retires it).
void wait_for_end(helper_process *h)
{
	for (int ms; !end_decided(h, &ms);)
		usleep(5000);
}

} // namespace

void helper_unmap_region(helper_process *h)
{
	if (h->region_is_file)
		munmap(h->shared, helper_region_bytes(h->answer_bytes));
	else
		shmdt(h->shared);
	h->shared = nullptr;
	h->region_is_file = false;
}

long helper_cpu_ms(const helper_process *h)
{
	int64_t ns = h->pid > 0 ? clock_ns(h->cpu_clock) : -1;
	return ns < 0 ? -1 : (long)(ns / MS);
}

void helper_stop(helper_process *h)
{
	bool overran = h->backstop_ended != 0;
	stop_watch(h);
	if (h->sock >= 0)
		close(h->sock);
	if (h->pid > 0) {
		if (h->gone && !h->killed && !overran)
			wait_for_end(h);
		if (!h->reaped) {
			helper_kill(h);
			reap_child(h->pidfd, h->pid, true, &h->end_status, &h->end_cpu_ns);
			h->reaped = 1;
		}
	}
	if (h->pidfd >= 0)
		close(h->pidfd);
	h->pidfd = -1;
	if (h->shared) {
		h->shared->~helper_shared();
		helper_unmap_region(h);
	}
	h->pid = -1;
	h->sock = -1;
	h->shared = nullptr;
}
