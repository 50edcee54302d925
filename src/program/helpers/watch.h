// The watch over the running helpers: the backstop that holds each one's
// charge (program/helpers/charge.h) while the program is busy elsewhere,
// and job control, which stops and continues the helpers with the program.
#ifndef CRESTPACK_HELPER_WATCH_H
#define CRESTPACK_HELPER_WATCH_H

#include "program/helpers/charge.h"

#include <signal.h>

#include <cstdint>
#include <ctime>

// How often the program looks at a busy helper's clocks.
constexpr int LOOK_INTERVAL_MS = 100;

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

// The template helpers are forked from (its process id and pidfd, or -1
// for none), continued with the program after a stop.
void watch_template(pid_t pid, int pidfd = -1);

// Watches helper `h`, a ready one, and stops watching it.
void start_watch(helper_process *h);
void stop_watch(helper_process *h);

#endif
