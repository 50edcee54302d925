// The charge of a helper against a file's allowance, and what it tells
// of a helper that failed.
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
#ifndef CRESTPACK_HELPER_CHARGE_H
#define CRESTPACK_HELPER_CHARGE_H

#include "program/helpers/process.h"

#include <cstdint>
#include <ctime>

constexpr int64_t MS = 1000000;   // nanoseconds

// The clock's time in nanoseconds, or -1 when it cannot be read (the
// CPU clock of a process that is gone).
int64_t clock_ns(clockid_t clock);

// Whether the helper has yet to read its last request, as the kernel
// counts what waits on its socket. Async-signal-safe.
bool last_request_unread(const helper_process *h);

// Files handed to helper `h` while it held none unanswered start their
// charge now. Called with the watchers held (program/helpers/watch.h).
void charge_handed_files(helper_process *h);

// Brings helper `h`'s charge up to its CPU clock `now_cpu` and the
// monotonic clock `now_wall`, given the answers its counter `finished`
// claims (taken only within what it was handed and moving forward) and
// `continues`, the program's count of continues after a stop by job
// control (a new one gives the file in hand a fresh wall allowance), and
// says whether it has run over: HELPER_OVERRAN when the charge of its
// oldest unanswered file passed an allowance, HELPER_RAN_IDLE when it ran
// while it held nothing unanswered, or left its request unread for a wall
// allowance, 0 otherwise; `margin_ns` more is allowed on the CPU clock.
// Async-signal-safe: the backstop calls it too. Called with the watchers
// held.
int update_charge(helper_process *h, uint32_t finished, int continues, int64_t now_cpu,
                  int64_t now_wall, int64_t margin_ns);

// A helper that ended by SIGKILL or SIGXCPU within this much of its
// lifetime CPU limit was ended by the kernel there.
constexpr int64_t LIFETIME_LIMIT_MARGIN_MS = 100;
// A file whose charge came within this much of all the CPU time it could
// have (its allowance, or a whole life when that is shorter) spent it.
constexpr int64_t SPENT_ALLOWANCE_MARGIN_MS = 250;

// Whether the kernel ended the reaped helper `h` at its lifetime CPU
// limit, not the program nor anybody else.
bool ended_at_lifetime_limit(const helper_process *h);

// Whether the oldest unanswered file of the reaped helper `h` had spent
// all the CPU time it could have.
bool spent_its_allowance(const helper_process *h);

#endif
