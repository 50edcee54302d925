// The program's channel to a running helper: handing it files, waiting
// for its answers while the watch holds every helper to its bounds
// (program/helpers/watch.h), taking them, and ending it.
#ifndef CRESTPACK_HELPER_CHANNEL_H
#define CRESTPACK_HELPER_CHANNEL_H

#include "program/helpers/process.h"

// Hands the helper `n` open files (at most HELPER_BATCH_FILES, and no more
// than HELPER_SLOTS unanswered in all: a request past that is refused with
// EINVAL, never sent) with their sizes (-1 for other than
// regular files). The helper gets copies of the descriptors. Returns 1, or
// 0 with errno set: EPIPE or ECONNRESET when the helper is gone; EAGAIN
// when its socket is full (it does not read); another value (ENOBUFS,
// ETOOMANYREFS: too many descriptors in flight for the user) when the
// request could not be sent and the helper never saw it.
int helper_send(helper_process *h, const int *fds, const long *sizes, int n);


// Waits until the answer to the oldest unanswered file is there or the
// helper fails. Time the program spends stopped by job control does not
// count: after a SIGCONT, the file in hand gets a fresh wall allowance.
// On a failure, *busy tells whether the helper was on that file (started
// it and did not finish it).
//
// The `nothers` helpers of `others` (`h` may be among them) are looked at
// as often, so that their deadlines hold while `h` is waited on: one that
// fails is ended at once, and its failure told when it is waited on,
// after the answers it had given. With `wake_for_others`, the wait also
// ends, giving HELPER_OTHER_READY, when one of them has answered a
// request whole, so that it can be handed more files at once instead of
// sitting idle until `h` answers, or has failed and its end is known
// (helper_end_known()), so that its failure can be told at once; and when
// `h` or one of them is slow on one file (helper_slow_on_one()).
helper_event helper_wait(helper_process *h, int *busy, helper_process *const *others = nullptr,
                         int nothers = 0, bool wake_for_others = false);

// A helper on one file for this long (on the monotonic clock) is slow on
// it: the files it holds behind that one go to others meanwhile.
constexpr int HELPER_SLOW_FILE_WALL_MS = 250;

// Whether the helper has been on one file for HELPER_SLOW_FILE_WALL_MS,
// as last seen, with files behind it that were not taken back yet.
bool helper_slow_on_one(const helper_process *h);

// Whether the helper holds up its oldest unanswered file: it has been on
// it for HELPER_SLOW_FILE_WALL_MS as last seen, has had files taken back,
// or has failed.
bool helper_holds_up(const helper_process *h);

// Whether what became of a failed helper is known, so that it can be
// stopped without a wait: it was killed, or its socket closed and it has
// ended (or was found lingering, and killed). Never blocks.
bool helper_end_known(helper_process *h);

// Copies out the answer to file number `taken` (h->answer_bytes) and
// counts it taken.
// Returns 0, killing the helper, when its outcome is not one the helper
// can give.
int helper_take(helper_process *h, unsigned char *answer);


// The helper's CPU time so far, in milliseconds, or -1 when it is gone.
long helper_cpu_ms(const helper_process *h);

// Kills the helper, leaving helper_stop() to reap it: several helpers
// killed first die together, and are reaped one after the other after.
void helper_kill(helper_process *h);

// Unmaps the helper's answer region (a memory file's mapping, or System V
// memory), which its launch mapped.
void helper_unmap_region(helper_process *h);

// Ends the helper, reaps it and releases its memory, recording how it
// ended (end_status, killed, end_cpu_ns). A helper whose socket has closed
// is given a moment to end on its own first, so that the kernel's ending
// (its lifetime CPU limit, say) is told from the program's.
void helper_stop(helper_process *h);


#endif
