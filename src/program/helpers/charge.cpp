// The charge of a helper against a file's allowance.
#include "program/helpers/charge.h"
#include "program/helpers/bounds.h"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <linux/sockios.h>

#include <csignal>

int64_t clock_ns(clockid_t clock)
{
	struct timespec ts;
	if (clock_gettime(clock, &ts) != 0)
		return -1;
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Whether the helper has yet to read its last request, as the kernel
// counts what waits on its socket: files it has not received are not in
// its hands, whatever it does meanwhile. Async-signal-safe.
bool last_request_unread(const helper_process *h)
{
	int queued = 0;
	return ioctl(h->sock, SIOCOUTQ, &queued) == 0 && queued > 0;
}

void charge_handed_files(helper_process *h)
{
	if (h->answered >= h->sent) {
		h->charge_cpu_ns = h->seen_cpu_ns = clock_ns(h->cpu_clock);
		h->charge_wall_ns = clock_ns(CLOCK_MONOTONIC);
	}
}

int update_charge(helper_process *h, uint32_t finished, int continues, int64_t now_cpu,
                  int64_t now_wall, int64_t margin_ns)
{
	// After a stop by job control, the file in hand gets a fresh wall
	// allowance (its CPU time did not run while stopped), whichever look
	// comes first: the program's, or the backstop's while the program is
	// blocked elsewhere.
	if (continues != h->continued) {
		h->continued = continues;
		h->charge_wall_ns = now_wall;
	}
	if (finished > h->answered && finished <= h->sent) {
		// Answers came since the last look: the next file's charge
		// runs from that look on the CPU clock, which can only charge it
		// more, and from now on the wall clock (the program may have been
		// busy elsewhere since, which is not the helper's time).
		if (now_cpu - h->charge_cpu_ns > HELPER_SLOW_ANSWER_CPU_MS * MS && h->slow_mark == 0)
			h->slow_mark = (sig_atomic_t)finished;
		h->answered = finished;
		h->charge_cpu_ns = h->seen_cpu_ns;
		h->charge_wall_ns = now_wall;
		h->idle_cpu_ns = -1;   // any time idle runs from this look on
	}
	h->seen_cpu_ns = now_cpu;
	uint32_t received = h->sent;
	if (h->answered < h->sent && last_request_unread(h))
		received -= h->last_request_files;
	if (h->answered >= received) {
		// Nothing in hand: an honest helper is blocked reading its socket.
		if (h->idle_cpu_ns < 0)
			h->idle_cpu_ns = now_cpu;
		if (now_cpu - h->idle_cpu_ns > HELPER_IDLE_CPU_MS * MS + margin_ns ||
		    (h->answered < h->sent && now_wall - h->charge_wall_ns > HELPER_FILE_WALL_MS * MS))
			return HELPER_RAN_IDLE;
		return 0;
	}
	h->idle_cpu_ns = -1;
	if (now_cpu - h->charge_cpu_ns > HELPER_FILE_CPU_MS * MS + margin_ns ||
	    now_wall - h->charge_wall_ns > HELPER_FILE_WALL_MS * MS)
		return HELPER_OVERRAN;
	return 0;
}

bool ended_at_lifetime_limit(const helper_process *h)
{
	// The kernel ends a helper at its lifetime CPU limit with SIGKILL
	// (SIGXCPU below a hard limit); the CPU time it had tells that from
	// any other SIGKILL.
	int64_t life_ns = (int64_t)helper_cpu_limit() * 1000000000;
	int sig = WIFSIGNALED(h->end_status) ? WTERMSIG(h->end_status) : 0;
	return !h->killed && (sig == SIGKILL || sig == SIGXCPU) &&
	       h->end_cpu_ns >= life_ns - LIFETIME_LIMIT_MARGIN_MS * MS;
}

bool spent_its_allowance(const helper_process *h)
{
	int64_t life_ns = (int64_t)helper_cpu_limit() * 1000000000;
	int64_t allowance_ns = (int64_t)HELPER_FILE_CPU_MS * MS;
	int64_t most_ns = life_ns < allowance_ns ? life_ns : allowance_ns;
	return h->answered < h->sent &&
	       h->end_cpu_ns - h->charge_cpu_ns >= most_ns - SPENT_ALLOWANCE_MARGIN_MS * MS;
}
