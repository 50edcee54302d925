// The watch over the running helpers: each one's charge against a file's
// allowance, the backstop that holds those bounds while the program is
// busy elsewhere, and job control, which stops and continues the helpers
// with the program.
//
// The bounds rest on what the kernel measures of a helper, never on what
// it writes. The charge: from the moment it holds a file it has not
// answered (handed over while it held none, or its previous answer) to its
// next answer, its CPU time (the kernel's clock for the process) and the
// monotonic clock run against one file's allowance. An honest helper
// answers its files in order, so a charge that runs over is its oldest
// unanswered file's, whatever `started` says. A helper that runs while it
// holds nothing unanswered (files in a request it has not read, as the
// kernel counts its socket, are not in its hands) is broken: it gets
// HELPER_IDLE_CPU_MS, then it is ended; so is one that leaves a request
// unread for a wall allowance. `started` only tells a crash on a file from
// one between files.
// Its requests never wait: a helper that does not drain its socket has its
// files' allowances run all the same.
#ifndef CRESTPACK_HELPER_WATCH_H
#define CRESTPACK_HELPER_WATCH_H

#include "helper_process.h"

#include <signal.h>

#include <cstdint>
#include <ctime>

// How often the program looks at a busy helper's clocks.
constexpr int LOOK_INTERVAL_MS = 100;
constexpr int64_t MS = 1000000;   // nanoseconds

// The clock's time in nanoseconds, or -1 when it cannot be read (the
// CPU clock of a process that is gone).
int64_t clock_ns(clockid_t clock);

// How many times the program has been continued after a stop by job
// control, as the SIGCONT handler counts them.
int helper_continues(void);

// The signal of the timer on the helper's CPU clock, which ends a helper
// that overruns a file's allowance by HELPER_BACKSTOP_MS whatever the
// program is doing (blocked writing a message into a pipe nobody reads,
// say). Callers that block signals leave it unblocked.
int helper_timer_signal(void);
constexpr long HELPER_BACKSTOP_MS = 200;

// Holds off the signals whose handlers look at the watched helpers while
// what they look at changes, and lets them in again as they were.
struct watchers_held {
	sigset_t was;
	watchers_held();
	~watchers_held();
	watchers_held(const watchers_held &) = delete;
	watchers_held &operator=(const watchers_held &) = delete;
};

// Installs the job-control handlers once, unless the program was started
// ignoring those signals (a shell without job control).
void watch_job_control(void);

// Whether the helper has yet to read its last request, as the kernel
// counts what waits on its socket. Async-signal-safe.
bool last_request_unread(const helper_process *w);

// Brings helper `w`'s charge up to its CPU clock `now_cpu` and the
// monotonic clock `now_wall`, given the answers its counter `finished`
// claims (taken only within what it was handed and moving forward), and
// says whether it has run over: HELPER_OVERRAN when the charge of its
// oldest unanswered file passed an allowance, HELPER_RAN_IDLE when it ran
// while it held nothing unanswered, or left its request unread for a wall
// allowance, 0 otherwise; `margin_ns` more is allowed on the CPU clock.
// Async-signal-safe: the backstop calls it too. Called with the watchers
// held.
int update_charge(helper_process *w, uint32_t finished, int64_t now_cpu, int64_t now_wall,
                  int64_t margin_ns);

// The template helpers are forked from (its process id, or -1 for none),
// continued with the program after a stop.
void watch_template(pid_t pid);

// Watches helper `w`, a ready one, and stops watching it.
void start_watch(helper_process *w);
void stop_watch(helper_process *w);

#endif
