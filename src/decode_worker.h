// The decoding worker: a helper program of its own (crestpack-decode) that
// turns image files into pixel blocks and can do nothing else.
//
// Every image a user hands crestpack may be damaged or hostile, and the
// image library crashes, loops and allocates without bound on some. So the
// program opens each file itself and passes the open descriptor to the
// worker, which recognises, checks and decodes it, confined
// (worker_confine.h). The worker is started with exec, fresh: it shares
// none of the program's memory, environment or arguments, only its socket
// and its answer region. The program prints every message and writes every
// output, and it enforces each file's bounds itself, from outside: the
// worker is treated as already subverted.
//
// Protocol:
//   region   the answer region's System V shared memory id, an int, from
//            the program, once, first
//   ready    WORKER_READY_BYTES over the socket, once, when the worker is
//            confined: whether it is filtered, and the build id of the
//            sources it was built from, which must be the program's
//            (before the exec, a failure is 'X' and the errno instead)
//   request  over the socket, WORKER_REQUEST_BYTES: a count n (1 to
//            WORKER_BATCH_FILES) and n file sizes, with n descriptors
//   answer   in memory shared with the program: the worker's k-th file
//            (counted from 0 over its life) is answered in slot
//            k % WORKER_SLOTS, an outcome byte and the pixel block. Before
//            it starts file k it stores `started` = k + 1; once the slot is
//            written it stores `finished` = k + 1.
//   wake-up  one byte over the socket after the last file of a request
//
// Everything the worker writes is untrusted: the program copies an answer
// out before it looks at it, keeps the counters within what it handed over
// and moving forward only (`started` never goes down, never passes what was
// sent, never runs two files ahead of `finished`), takes no more wake-up
// bytes than it sent requests, and ends a worker that breaks any of this
// at once, after taking the answers its counters had shown finished.
//
// Its bounds rest on what the kernel measures of it, never on what it
// writes. The charge: from the moment it holds a file it has not answered
// (handed over while it held none, or its previous answer) to its next
// answer, its CPU time (the kernel's clock for the process) and the
// monotonic clock run against one file's allowance. An honest worker
// answers its files in order, so a charge that runs over is its oldest
// unanswered file's, whatever `started` says. A worker that runs while it
// holds nothing unanswered (files in a request it has not read, as the
// kernel counts its socket, are not in its hands) is broken: it gets
// WORKER_IDLE_CPU_MS, then it is ended; so is one that leaves a request
// unread for a wall allowance. `started` only tells a crash on a file from
// one between files.
// Its requests never wait: a worker that does not drain its socket has its
// files' allowances run all the same.
#ifndef CRESTPACK_DECODE_WORKER_H
#define CRESTPACK_DECODE_WORKER_H

#include "logo/logo_archive.h"

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>

// The helper's one descriptor past 0 to 2 (which hold /dev/null): its
// socket. The first thing it reads there is the id of the shared memory
// its answers go to.
constexpr int HELPER_SOCKET_FD = 3;
constexpr int WORKER_BUILD_ID_BYTES = 16;
constexpr int WORKER_READY_BYTES = 1 + WORKER_BUILD_ID_BYTES;
constexpr unsigned char WORKER_READY = 0x52;             // confined, with the filter
constexpr unsigned char WORKER_READY_UNFILTERED = 0x55;  // the system has no filter
constexpr unsigned char WORKER_EXEC_FAILED = 'X';        // then the errno
constexpr int WORKER_EXEC_FAILED_BYTES = 1 + sizeof(int);

constexpr int WORKER_BATCH_FILES = 32;                        // files per request
constexpr int WORKER_SLOTS = 3 * WORKER_BATCH_FILES;          // files handed over, unanswered
constexpr int WORKER_REQUEST_BYTES = 8 + 8 * WORKER_BATCH_FILES;
constexpr int WORKER_ANSWER_BYTES = 1 + LOGO_PIXEL_BYTES;
// Each file's allowance, charged from the moment it is the oldest file the
// worker has not answered: CPU time (all threads) and wall time.
constexpr long WORKER_FILE_CPU_MS = 2000;
constexpr long WORKER_FILE_WALL_MS = 10000;
// The CPU time a worker may spend while it holds nothing unanswered (an
// honest one is then blocked reading its socket).
constexpr long WORKER_IDLE_CPU_MS = 50;
// An answer whose charge took more CPU time than any honest decode needs:
// the worker is retired once that answer is taken, so that the files after
// a file that may have subverted it meet a fresh worker.
constexpr long WORKER_SLOW_ANSWER_CPU_MS = 250;
// Workers running at once, at most.
constexpr int MOST_WORKERS = 8;

// The memory the program and its worker share. Lock-free atomics work
// across processes.
struct worker_shared {
	std::atomic<uint32_t> started{0};
	std::atomic<uint32_t> finished{0};
	unsigned char slots[WORKER_SLOTS][WORKER_ANSWER_BYTES];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

struct decode_worker {
	pid_t pid = -1;
	int sock = -1;
	worker_shared *shared = nullptr;
	clockid_t cpu_clock = 0;
	int filtered = 0;            // confined with the system call filter
	uint32_t sent = 0;           // files handed over
	uint32_t taken = 0;          // answers taken
	uint32_t requests = 0;       // requests handed over
	uint32_t wake_ups = 0;       // wake-up bytes received: one a request at most
	uint32_t started_seen = 0;   // the counters as last seen: they only grow
	uint32_t finished_seen = 0;
	int gone = 0;                // its socket has closed
	int broke = 0;               // it wrote more than the protocol allows
	// The charge (see above), kept by the program's looks and by the
	// backstop's signal handler, which the program blocks while it
	// changes these itself.
	uint32_t answered = 0;       // answers the charge has counted
	uint32_t last_request_files = 0;
	int64_t charge_cpu_ns = 0;   // when the oldest unanswered file's charge began
	int64_t charge_wall_ns = 0;
	int64_t idle_cpu_ns = -1;    // when it was first seen holding nothing unanswered
	int64_t seen_cpu_ns = 0;     // its CPU clock at the last look
	// The answer count up to which the worker's answers are kept when one
	// of them was slow; 0 when none was. It is retired once they are taken.
	volatile sig_atomic_t slow_mark = 0;
	volatile sig_atomic_t backstop_ended = 0;   // a worker_event, or 0
	int continued = 0;           // job control continues seen
	timer_t cpu_timer{};         // the backstop on its CPU clock
	int has_timer = 0;
	int watch = -1;              // its place among the watched workers, or -1
	// A failure found while another worker was waited on: the worker was
	// ended then, and this is told once its oldest file's turn comes.
	int failed = 0;
	int failure = 0;             // a worker_event
	int failure_busy = 0;
	int killed = 0;              // the program killed it
	// How it ended, once worker_stop() has reaped it: its wait status,
	// whether the program killed it, and its CPU time in all.
	int end_status = 0;
	int64_t end_cpu_ns = 0;
};

// What a worker does once it is confined and has said so: serve requests
// on `sock` until the program goes. The tests' helper does something else
// in its place (decode_helper.h).
using worker_body = void (*)(int sock, worker_shared *shared);
void worker_serve(int sock, worker_shared *shared);

// The worker's side of a request: receives one on `sock`, fills `fds` and
// `sizes` (WORKER_BATCH_FILES each) and returns the count, or 0 when the
// program has gone or sent something malformed.
int worker_receive_request(int sock, int *fds, long *sizes);

// The program's helper: beside the program's own executable, as the build
// tree and an installation lay them out; the installed path where /proc
// cannot say where the program is. Never found through PATH or the
// environment.
const char *worker_helper_path(void);

// Starts the helper program `helper` (the program's own when null) with
// the one argument `arg` (none when null) and waits until it is confined.
// Returns 1, or 0 with errno set: the exec's error when the helper cannot
// be run (ENOENT when it is missing), EPROTO when it comes from another
// build, EPERM when it could not be confined, and the error when no
// process, socket or memory can be had.
int worker_start(decode_worker *w, const char *helper = nullptr, const char *arg = nullptr);

// worker_start() in two steps, so that several helpers load at once:
// worker_launch() starts the helper (its errors those of a process,
// socket or memory that cannot be had), worker_await_ready() waits until
// it is confined (its errors the rest). A launched worker that is not
// awaited is ended with worker_stop().
int worker_launch(decode_worker *w, const char *helper = nullptr, const char *arg = nullptr);
int worker_await_ready(decode_worker *w);

// Hands the worker `n` open files (at most WORKER_BATCH_FILES, and no more
// than WORKER_SLOTS unanswered in all: a request past that is refused with
// EINVAL, never sent) with their sizes (-1 for other than
// regular files). The worker gets copies of the descriptors. Returns 1, or
// 0 with errno set: EPIPE or ECONNRESET when the worker is gone; EAGAIN
// when its socket is full (it does not read); another value (ENOBUFS,
// ETOOMANYREFS: too many descriptors in flight for the user) when the
// request could not be sent and the worker never saw it.
int worker_send(decode_worker *w, const int *fds, const long *sizes, int n);

enum worker_event {
	WORKER_ANSWERED,    // the answer to file number `taken` is there
	WORKER_DIED,        // gone (crashed, killed, exited) before answering it
	WORKER_OVERRAN,     // its charge ran over a file's CPU or wall allowance: killed
	WORKER_RAN_IDLE,    // it ran while it held nothing unanswered: killed
	WORKER_BROKE,       // its counters went wrong: killed
	WORKER_OTHER_READY, // asked for: another worker answered a request whole,
	                    // and may be handed more files; `w` has not answered yet
};

// Waits until the answer to the oldest unanswered file is there or the
// worker fails. Time the program spends stopped by job control does not
// count: after a SIGCONT, the file in hand gets a fresh wall allowance.
// On a failure, *busy tells whether the worker was on that file (started
// it and did not finish it).
//
// The `nothers` workers of `others` (`w` may be among them) are looked at
// as often, so that their deadlines hold while `w` is waited on: one that
// fails is ended at once, and its failure told when it is waited on,
// after the answers it had given. With `wake_for_others`, the wait also
// ends, giving WORKER_OTHER_READY, when one of them has answered a
// request whole, so that it can be handed more files at once instead of
// sitting idle until `w` answers.
worker_event worker_wait(decode_worker *w, int *busy, decode_worker *const *others = nullptr,
                         int nothers = 0, bool wake_for_others = false);

// Copies out the answer to file number `taken` and counts it taken.
// Returns 0, killing the worker, when its outcome is not one the worker
// can give.
int worker_take(decode_worker *w, unsigned char *answer);

// How many times the program has been continued after a stop by job
// control, as the SIGCONT handler worker_start() installs counts them.
int worker_continues(void);

// The signal of the timer on the worker's CPU clock, which ends a worker
// that overruns a file's allowance by WORKER_BACKSTOP_MS whatever the
// program is doing (blocked writing a message into a pipe nobody reads,
// say). Callers that block signals leave it unblocked.
int worker_timer_signal(void);
constexpr long WORKER_BACKSTOP_MS = 200;

// The worker's CPU time so far, in milliseconds, or -1 when it is gone.
long worker_cpu_ms(const decode_worker *w);

// Ends the worker, reaps it and releases its memory, recording how it
// ended (end_status, killed, end_cpu_ns). A worker whose socket has closed
// is given a moment to end on its own first, so that the kernel's ending
// (its lifetime CPU limit, say) is told from the program's.
void worker_stop(decode_worker *w);

#endif
