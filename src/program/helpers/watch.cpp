// The watch over the running helpers: charges, the backstop on their CPU
// clocks, and job control.
#include "program/helpers/watch.h"
#include "program/helpers/child_process.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// The helpers the program is running, for the signal handlers: the
// backstop looks at each, and job control stops and continues each. The
// program changes an entry only with those signals blocked.
helper_process *volatile watched[MOST_HELPERS];


// Sends `sig` to every watched helper.
void signal_watched(int sig)
{
	for (helper_process *h : watched)
		if (h && h->pid > 0)
			signal_child(h->pidfd, h->pid, sig);
}

// Times the program was continued after a stop by job control (Ctrl-Z,
// SIGSTOP, a background read of the terminal), counted by the SIGCONT
// handler: the wall time that passed is nobody's.
volatile sig_atomic_t continued = 0;

// The template helpers are forked from, which a stop of the process group
// stops too: continued with the program. Its process id and pidfd.
volatile pid_t watched_template = -1;
volatile int watched_template_pidfd = -1;

void count_continue(int)
{
	int saved = errno;
	continued = continued + 1;
	signal_watched(SIGCONT);
	if (watched_template > 0)
		signal_child(watched_template_pidfd, watched_template, SIGCONT);
	errno = saved;
}

// Installs `handler` for `sig`, restarting the calls it interrupts.
bool install_handler(int sig, void (*handler)(int))
{
	struct sigaction sa = {};
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	return sigaction(sig, &sa, nullptr) == 0;
}

// A stop by job control is the program's: its helpers, which may block or
// catch the terminal's stop signals, are stopped with SIGSTOP (which they
// can do neither with) before the program stops itself, so that none runs
// while the program cannot look. SIGCONT continues them (count_continue).
void stop_with_helpers(int sig)
{
	int saved = errno;
	signal_watched(SIGSTOP);
	struct sigaction dfl = {}, mine;
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	sigaction(sig, &dfl, &mine);
	// The backstop's signal waits until the continue has been counted:
	// once continued, the kernel may hand over a timer's signal that came
	// before the stop ahead of SIGCONT, and the backstop would take the
	// time stopped for the helper's.
	sigset_t timer, set, old;
	sigemptyset(&timer);
	sigaddset(&timer, helper_timer_signal());
	sigprocmask(SIG_BLOCK, &timer, &old);
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	raise(sig);   // stops here until continued, and counts the continue
	sigprocmask(SIG_SETMASK, &old, nullptr);
	sigaction(sig, &mine, nullptr);
	errno = saved;
}

} // namespace

watchers_held::watchers_held()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, helper_timer_signal());
	sigaddset(&set, SIGTSTP);
	sigaddset(&set, SIGTTIN);
	sigaddset(&set, SIGTTOU);
	sigaddset(&set, SIGCONT);
	sigprocmask(SIG_BLOCK, &set, &was);
}

watchers_held::~watchers_held()
{
	sigprocmask(SIG_SETMASK, &was, nullptr);
}

// Installs the job-control handlers once, unless the program was started
// ignoring those signals (a shell without job control): SIGSTOP cannot be
// caught, so a stop is learnt of when it ends.
void watch_job_control(void)
{
	static bool installed = false;
	if (installed)
		return;
	installed = install_handler(SIGCONT, count_continue);
	for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
		struct sigaction was;
		if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
			install_handler(sig, stop_with_helpers);
	}
}

namespace {

// The backstop. The program checks each charge while it waits for an
// answer, but it may be blocked elsewhere (writing a message into a pipe
// nobody reads, or the archive) while a helper runs on. So a timer on each
// helper's CPU clock signals the program every LOOK_INTERVAL_MS of that
// helper's CPU time, whatever the program is doing, and its handler
// brings every charge up to date: a helper that has run HELPER_BACKSTOP_MS
// past what its charge allows, on a file or holding none, is ended there,
// through its pidfd, which a signal handler may do. A timer, not a thread: the
// signal also interrupts a blocked write (which then goes on, SA_RESTART).
void look_from_backstop(int)
{
	int saved = errno;
	for (helper_process *h : watched) {
		if (!h || h->pid <= 0 || h->backstop_ended)
			continue;
		int64_t now = clock_ns(h->cpu_clock);
		if (now < 0)
			continue;
		uint32_t finished = h->shared->finished.load(std::memory_order_acquire);
		int over = update_charge(h, finished, helper_continues(), now, clock_ns(CLOCK_MONOTONIC),
		                         HELPER_BACKSTOP_MS * MS);
		if (over == HELPER_OVERRAN || over == HELPER_RAN_IDLE) {
			signal_child(h->pidfd, h->pid, SIGKILL);
			h->backstop_ended = over;
		}
	}
	errno = saved;
}

} // namespace

// Watches helper `h`, a ready one: its charge starts idle, and a timer on
// its CPU clock sets off the backstop every look's interval of its CPU
// time. Without a place or a timer the program's own looks remain.
void start_watch(helper_process *h)
{
	static bool installed = false;
	if (!installed)
		installed = install_handler(helper_timer_signal(), look_from_backstop);
	int64_t now = clock_ns(h->cpu_clock);
	h->seen_cpu_ns = h->charge_cpu_ns = now;
	h->idle_cpu_ns = now;
	h->charge_wall_ns = clock_ns(CLOCK_MONOTONIC);
	int slot = 0;
	while (slot < MOST_HELPERS && watched[slot])
		slot++;
	if (slot == MOST_HELPERS)
		return;
	{
		watchers_held held;
		h->watch = slot;
		watched[slot] = h;
	}
	struct sigevent ev = {};
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = helper_timer_signal();
	if (!installed || timer_create(h->cpu_clock, &ev, &h->cpu_timer) != 0)
		return;
	h->has_timer = 1;
	struct itimerspec every = {};
	every.it_interval.tv_nsec = LOOK_INTERVAL_MS * MS;
	every.it_value = every.it_interval;
	timer_settime(h->cpu_timer, 0, &every, nullptr);
}

void stop_watch(helper_process *h)
{
	if (h->has_timer)
		timer_delete(h->cpu_timer);
	h->has_timer = 0;
	if (h->watch < 0)
		return;
	watchers_held held;
	watched[h->watch] = nullptr;
	h->watch = -1;
}

int helper_continues(void)
{
	return continued;
}

void watch_template(pid_t pid, int pidfd)
{
	// Never a pid beside another's pidfd, for the SIGCONT handler.
	watched_template = -1;
	watched_template_pidfd = pidfd;
	watched_template = pid;
}

int helper_timer_signal(void)
{
	return SIGRTMIN + 1;
}
