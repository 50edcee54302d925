// The decoding worker: a child process that turns image files into pixel
// blocks and can do nothing else.
//
// Every image a user hands crestpack may be damaged or hostile, and the
// image library crashes, loops and allocates without bound on some. So the
// program opens each file itself and passes the open descriptor to the
// worker, which recognises, checks and decodes it within hard bounds (CPU
// time and address space per file) and under a system call filter that
// leaves it reading what it was handed, computing and answering. The
// program prints every message and writes every output.
//
// Protocol, over a stream socket pair, all messages of fixed size:
//   ready    one byte, once, when the worker is confined
//   request  WORKER_REQUEST_BYTES: a count n (1 to WORKER_BATCH_FILES) and
//            n file sizes, with n descriptors attached
//   reply    WORKER_REPLY_BYTES per file, in the order sent: the outcome,
//            then the pixel block (meaningful for LOGO_BUILT only); the
//            replies to one request are written together once all its
//            files are done
#ifndef CRESTPACK_DECODE_WORKER_H
#define CRESTPACK_DECODE_WORKER_H

#include "logo/logo_archive.h"

#include <sys/types.h>

constexpr int WORKER_BATCH_FILES = 32;                        // files per request
constexpr int WORKER_REQUEST_BYTES = 8 + 8 * WORKER_BATCH_FILES;
constexpr int WORKER_REPLY_BYTES = 1 + LOGO_PIXEL_BYTES;
constexpr int WORKER_CPU_SECONDS = 2;                         // per file
constexpr unsigned long long WORKER_ADDRESS_SPACE = 256ULL << 20;
// A worker that answers nothing for this long, or twice as long when a
// reply came just before (a read from a pipe that never returns), is given
// up; the CPU bound ends any loop well before.
constexpr int WORKER_STALL_SECONDS = 10;

struct decode_worker {
	pid_t pid = -1;
	int sock = -1;
};

// Starts a worker and waits until it is confined. Returns 1, or 0 when no
// process or socket can be had or the worker cannot be confined.
int worker_start(decode_worker *w);

// Hands the worker `n` open files (at most WORKER_BATCH_FILES) and their
// sizes (-1 for other than regular files). The worker gets copies of the
// descriptors. Returns 1, or 0 when the worker is gone.
int worker_send(decode_worker *w, const int *fds, const long *sizes, int n);

// Reads the replies to up to `n` files, oldest first, into `replies`, and
// returns how many arrived whole and well-formed. Fewer than `n` means the
// worker died, broke the protocol or stalled on one of the files of that
// request: stop it.
int worker_receive(decode_worker *w, unsigned char (*replies)[WORKER_REPLY_BYTES], int n);

// Ends the worker and reaps it.
void worker_stop(decode_worker *w);

// Confines the calling process as the worker is confined: no new
// privileges, and a system call filter that allows reading, seeking and
// closing descriptors, memory management, receiving on and writing to
// `sock`, setting its own CPU limit, and exit. Everything else fails with
// EPERM. Returns 1, or 0 when the filter could not be installed.
int worker_confine(int sock);

#endif
