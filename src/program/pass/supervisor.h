// A decoding helper's life as a pass sees it: starting one
// (trying again when the system is short of resources), handing it the
// queue's files a batch at a time, retiring it before its lifetime CPU
// limit, and ending it, with what is known of how it failed.
#ifndef CRESTPACK_HELPER_SUPERVISOR_H
#define CRESTPACK_HELPER_SUPERVISOR_H

#include "program/pass/blame.h"
#include "program/helpers/channel.h"
#include "program/helpers/launch.h"
#include "program/pass/file_queue.h"

// A helper that cannot be started for want of descriptors, processes or
// memory is tried again, waiting 10 ms, 20 ms, ... in between.
constexpr int HELPER_START_TRIES = 8;

// One helper's place in a pass; a pass may run several at once, each
// with its own files.
struct helper_supervisor {
	const char *program = nullptr;  // the helper program; null: the program's own
	const char *program_arg = nullptr; // its one argument, if any
	helper_kind kind = HELPER_FORKED;
	size_t answer_bytes = HELPER_ANSWER_BYTES;   // its kind of answer's
	int slots = HELPER_SLOTS;     // answer slots the run can use
	int id = 0;                   // which of the pass's helpers: the queue's mark
	helper_process helper;
	int have_helper = 0;
	int retiring = 0;             // the helper gets no more files
	long retire_cpu_ms = 0;       // from this much CPU time on
	int receivable = HELPER_BATCH_FILES;   // files a request may hand it
	int failed_sends = 0;         // in a row, with nothing in flight
	long after_last = 0;          // the queue's place (file_queue::popped's count)
	                              // after the last file the helper has
	long next_answer = 0;         // the queue's place at or before the oldest
	                              // file it has not answered
};

// Readies `s` for a pass as helper `id`: no helper yet.
void supervisor_init(helper_supervisor *s, int id = 0);

// Starts a helper, trying again a few times (`tries` in all) when the
// system is short of descriptors (giving back half of `q`'s files first),
// processes or memory. Says once a run when the system has no system call
// filter. Returns 1, or 0 with errno set.
int supervisor_start(helper_supervisor *s, file_queue *q, int tries = HELPER_START_TRIES);

// supervisor_start() in two steps, so that several helpers load at once:
// the launch, tried again as above, and the wait until it is ready. A
// launched helper that is not awaited is ended with helper_stop().
int supervisor_launch(helper_supervisor *s, file_queue *q, int tries = HELPER_START_TRIES);
int supervisor_ready(helper_supervisor *s);

// Ends the helper, if any; none of the files of `q` it had is then
// handed over.
void supervisor_stop(helper_supervisor *s, file_queue *q);

enum send_result {
	SEND_DONE,      // handed over what it could, or nothing was due
	SEND_REFUSED,   // a helper with nothing in hand could not be sent a request
	                // (for want of buffers, or too many descriptors in flight)
	SEND_GONE,      // a helper with nothing in hand has gone
};

// A helper with more files than this left to answer is handed no more.
constexpr int HELPER_AHEAD_FILES = HELPER_BATCH_FILES * 3 / 2;

// Hands the helper the next batch of files of `q` that no helper has, in
// queue order, as far as it has room for their answers (a smaller batch
// when it would sit idle, or when the oldest file waits) and no more than
// HELPER_AHEAD_FILES left to answer: one batch a call, so that the
// helpers' batches alternate in the queue and none waits long for the
// others' answers to be taken. Stops handing over once the helper has
// used half its lifetime CPU, and ends it once it has answered what it has
// (have_helper is then 0). A helper that fails with files in hand gives
// SEND_DONE: its wait finds that out.
send_result supervisor_send(helper_supervisor *s, file_queue *q);

// Ends the helper when it is due to go with no file to blame: once the
// answers up to one that was slow (HELPER_SLOW_ANSWER_CPU_MS) are taken,
// so that the files it still holds, which a file that subverted it could
// answer as it liked, go to a fresh helper with no strike; and once a
// helper ended while it held nothing unanswered has had its answers taken.
void supervisor_retire_if_due(helper_supervisor *s, file_queue *q);

// When the helper has been slow on one file (helper_slow_on_one()), takes
// back the files it holds behind that one, for other helpers: it gets no
// more, and is ended once it has answered that file (or is ended at its
// allowance, the file paying as ever).
void supervisor_take_back_if_slow(helper_supervisor *s, file_queue *q);

// When the oldest file of `q` is a pipe and the helper has nothing in
// hand, reads the pipe (within a wall allowance and the size the helper
// would read of it) into a sealed memory file, which takes its place, so
// that the helper never holds a live pipe; at most one pipe at a time.
// Returns 0 when the pipe did not end in time or could not be read: that
// file is then not loadable. Returns 1 otherwise, also when there was
// nothing to do.
int supervisor_buffer_pipe(helper_supervisor *s, file_queue *q);

// Ends a helper that failed with `event` (`busy` as helper_wait() gave
// it) and says what is known of the failure.
helper_failure supervisor_failed(helper_supervisor *s, file_queue *q, helper_event event, int busy);

#endif
