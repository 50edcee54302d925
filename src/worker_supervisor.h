// The decoding worker's life as the build pass sees it: starting one
// (trying again when the system is short of resources), handing it the
// queue's files a batch at a time, retiring it before its lifetime CPU
// limit, and ending it, with what is known of how it failed.
#ifndef CRESTPACK_WORKER_SUPERVISOR_H
#define CRESTPACK_WORKER_SUPERVISOR_H

#include "blame.h"
#include "decode_worker.h"
#include "file_queue.h"

// A worker that cannot be started for want of descriptors, processes or
// memory is tried again, waiting 10 ms, 20 ms, ... in between.
constexpr int WORKER_START_TRIES = 8;

struct worker_supervisor {
	const char *helper = nullptr; // the helper program; null: the program's own
	decode_worker worker;
	int have_worker = 0;
	int retiring = 0;             // the worker gets no more files
	long retire_cpu_ms = 0;       // from this much CPU time on
	int said_unfiltered = 0;
	int failed_sends = 0;         // in a row, with nothing in flight
};

// Readies `s` for a pass: no worker yet.
void supervisor_init(worker_supervisor *s);

// Starts a worker, trying again a few times when the system is short of
// descriptors (giving back half of `q`'s files first), processes or
// memory. Says once when the system has no system call filter. Returns
// 1, or 0 with errno set.
int supervisor_start(worker_supervisor *s, file_queue *q);

// Ends the worker, if any; none of `q`'s files is then handed over.
void supervisor_stop(worker_supervisor *s, file_queue *q);

// Hands the files of `q` the worker does not have yet over, a batch at a
// time, as far as it has room for their answers; stops handing over once
// the worker has used half its lifetime CPU, and ends it once it has
// answered what it has (have_worker is then 0). Returns 0 when a request
// could not be sent to a worker that has nothing in hand (for want of
// buffers, or too many descriptors in flight), so that waiting for it
// would be in vain; 1 otherwise, a worker that has gone included, which
// its wait finds.
int supervisor_send(worker_supervisor *s, file_queue *q);

// When the oldest file of `q` is a pipe and the worker has nothing in
// hand, reads the pipe (within a wall allowance and the size the worker
// would read of it) into a sealed memory file, which takes its place, so
// that the worker never holds a live pipe; at most one pipe at a time.
// Returns 0 when the pipe did not end in time or could not be read: that
// file is then not loadable. Returns 1 otherwise, also when there was
// nothing to do.
int supervisor_buffer_pipe(worker_supervisor *s, file_queue *q);

// Ends a worker that failed with `event` (`busy` as worker_wait() gave
// it) and says what is known of the failure.
worker_failure supervisor_failed(worker_supervisor *s, file_queue *q, worker_event event, int busy);

#endif
