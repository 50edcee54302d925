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
// sitting idle until `h` answers.
helper_event helper_wait(helper_process *h, int *busy, helper_process *const *others = nullptr,
                         int nothers = 0, bool wake_for_others = false);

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
