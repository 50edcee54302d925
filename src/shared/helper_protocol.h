// What the program and its decoding helper say to each other: the
// layout of the memory they share, the wire format of the socket between
// them, and the constants both sides build on. Nothing here runs.
//
// The helper is a program of its own (crestpack-decode) that turns image
// files into pixel blocks and can do nothing else; crestpack-fit's
// helper (crestpack-fit-decode) answers the same requests with fitted
// pictures (FIT_ANSWER_BYTES below), and is always exec'd. Every image a user
// hands crestpack may be damaged or hostile, and the image library
// crashes, loops and allocates without bound on some. So the program opens
// each file itself and passes the open descriptor to a helper, which
// recognises, checks and decodes it, confined (helper/confine.h). The
// program prints every message and writes every output, and it enforces
// each file's bounds itself, from outside (program/helpers/charge.h and
// watch.h): the helper is treated as already subverted.
//
// Protocol:
//   region   the answer region, from the program, once, first: an int,
//            HELPER_REGION_IN_DESCRIPTOR with the descriptor of a memory
//            file, or where the user's limits refuse one, a System V
//            shared memory id
//   ready    HELPER_READY_BYTES over the socket, once, when the helper is
//            confined: whether it is filtered, and the build id of the
//            sources it was built from, which must be the program's
//            (a failure before the exec, or to map the region, is 'X'
//            and the errno instead)
//   request  over the socket, HELPER_REQUEST_BYTES: a count n (1 to
//            HELPER_BATCH_FILES) and n file sizes, with n descriptors
//   answer   in memory shared with the program: the helper's k-th file
//            (counted from 0 over its life) is answered in slot
//            k % HELPER_SLOTS, an outcome byte and the pixel block (or
//            the fitted picture). Before
//            it starts file k it stores `started` = k + 1; once the slot is
//            written it stores `finished` = k + 1.
//   wake-up  HELPER_WAKE_UP over the socket after the last file of a
//            request
//
// Helpers are forked from a template (helper/start.h), which speaks a
// protocol of its own on its socket:
//   first    HELPER_TEMPLATE_MODE in place of a region id: be the template
//   ready    as a helper's, once it has loaded the image library and is
//            confined
//   fork     HELPER_FORK_REQUEST with one descriptor: the new helper's
//            socket. The template answers with a helper_fork_answer (the
//            new helper's process id, or -1 and the errno of the fork)
//            and keeps nothing of the socket; it ends at anything else.
//            The helper then begins at `region` above.
//
// Everything a helper writes is untrusted: the program copies an answer
// out before it looks at it, keeps the counters within what it handed over
// and moving forward only (`started` never goes down, never passes what was
// sent, never runs two files ahead of `finished`), takes no more wake-up
// bytes than it sent requests, and ends a helper that breaks any of this
// at once, after taking the answers its counters had shown finished.
#ifndef CRESTPACK_HELPER_PROTOCOL_H
#define CRESTPACK_HELPER_PROTOCOL_H

#include "logo/logo_archive.h"
#include "shared/descriptor_passing.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The helper's one descriptor past 0 to 2 (which hold /dev/null): its
// socket. The first thing it reads there is the id of the shared memory
// its answers go to.
constexpr int HELPER_SOCKET_FD = 3;
constexpr int HELPER_BUILD_ID_BYTES = 16;
constexpr int HELPER_READY_BYTES = 1 + HELPER_BUILD_ID_BYTES;
constexpr unsigned char HELPER_READY = 0x52;             // confined, with the filter
constexpr unsigned char HELPER_READY_UNFILTERED = 0x55;  // the system has no filter
constexpr unsigned char HELPER_EXEC_FAILED = 'X';        // then the errno
constexpr int HELPER_EXEC_FAILED_BYTES = 1 + sizeof(int);
// Sent in place of a region id: the process is the template.
constexpr int HELPER_TEMPLATE_MODE = -1;
// Sent in place of a region id, with one descriptor: the region is the
// memory file it opens, which goes with the last descriptor or mapping of
// it, whatever ends the processes.
constexpr int HELPER_REGION_IN_DESCRIPTOR = -2;
// The one byte of a fork request, sent with the new helper's socket.
constexpr unsigned char HELPER_FORK_REQUEST = 'F';
// The template's answer to a fork request: the new helper's process id,
// or -1 and the errno of the fork that failed. Host order: both ends are
// of one build on one machine.
struct helper_fork_answer {
	int32_t pid;
	int32_t err;
};
static_assert(sizeof(helper_fork_answer) == 8);
// The byte a helper sends when it has answered a request whole.
constexpr unsigned char HELPER_WAKE_UP = 1;

constexpr int HELPER_BATCH_FILES = 32;                        // files per request (descriptors in one message)
static_assert(HELPER_BATCH_FILES <= PASSED_DESCRIPTORS_MAX);
constexpr int HELPER_SLOTS = 3 * HELPER_BATCH_FILES;          // files handed over, unanswered
constexpr int HELPER_REQUEST_BYTES = 8 + 8 * HELPER_BATCH_FILES;
constexpr int HELPER_ANSWER_BYTES = 1 + LOGO_PIXEL_BYTES;
// The fitter's helper (crestpack-fit-decode) answers the same requests
// with a fitted picture: the outcome byte, then LOGO_WIDTH x LOGO_HEIGHT
// pixels of red, green, blue and alpha (not premultiplied), top row first.
constexpr int FIT_PICTURE_BYTES = LOGO_WIDTH * LOGO_HEIGHT * 4;
constexpr int FIT_ANSWER_BYTES = 1 + FIT_PICTURE_BYTES;
// Each file's allowance, charged from the moment it is the oldest file the
// helper has not answered: CPU time (all threads) and wall time.
constexpr long HELPER_FILE_CPU_MS = 2000;
constexpr long HELPER_FILE_WALL_MS = 10000;
// The CPU time a helper may spend while it holds nothing unanswered (an
// honest one is then blocked reading its socket).
constexpr long HELPER_IDLE_CPU_MS = 50;
// An answer whose charge took more CPU time than any honest decode needs:
// the helper is retired once that answer is taken, so that the files after
// a file that may have subverted it meet a fresh helper.
constexpr long HELPER_SLOW_ANSWER_CPU_MS = 250;
// Helpers running at once, at most: the template forks them one at a
// time, and past this many a run's last helpers start too late to pay.
constexpr int MOST_HELPERS = 16;

// The outcome byte of an answer: what became of the file.
enum logo_outcome : unsigned char {
	LOGO_BUILT = 1,        // the pixel block holds the picture
	LOGO_WRONG_SIZE,       // an image, but not 60 x 38: ignored
	LOGO_NOT_AN_IMAGE,     // no format recognises the content
	LOGO_NOT_LOADABLE,     // recognised, but it could not be decoded
};

// What the program finds when it waits for a helper's answer.
enum helper_event {
	HELPER_ANSWERED,    // the answer to file number `taken` is there
	HELPER_DIED,        // gone (crashed, killed, exited) before answering it
	HELPER_OVERRAN,     // its charge ran over a file's CPU or wall allowance: killed
	HELPER_RAN_IDLE,    // it ran while it held nothing unanswered: killed
	HELPER_BROKE,       // its counters went wrong: killed
	HELPER_OTHER_READY, // asked for: another helper answered a request whole,
	                    // and may be handed more files; the one waited on has not answered yet
};

// The most a helper reads of a file that is not a regular one (a pipe, a
// device): the program reads a pipe that far into a memory file for it.
constexpr long HELPER_STREAM_BYTES = 4L << 20;

// The helper's own limits. Its address space and descriptors (its socket,
// a request's files, the standard three) it sets on itself.
constexpr unsigned long long HELPER_ADDRESS_SPACE = 256ULL << 20;
// The fitter's helper maps a renderer of some fifty libraries beside the
// image library and reads pictures of any size: a 6000 x 4000 picture
// takes 120 MB on its way to 32 bits.
constexpr unsigned long long FIT_HELPER_ADDRESS_SPACE = 512ULL << 20;
constexpr unsigned long HELPER_DESCRIPTORS = 64;
// Its whole CPU time, all its threads together, as a hard limit set before
// its exec: past it the kernel kills it. The program gives each file its
// own, smaller allowance and retires a helper well before this.
constexpr unsigned long HELPER_LIFETIME_CPU_SECONDS = 60;

// The memory the program and its helper share: the counters, then
// HELPER_SLOTS answer slots, each as large as the helper's kind of answer
// (HELPER_ANSWER_BYTES for a logo's pixel block, FIT_ANSWER_BYTES for a
// fitted picture). Lock-free atomics work across processes.
struct helper_shared {
	std::atomic<uint32_t> started{0};
	std::atomic<uint32_t> finished{0};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
constexpr size_t HELPER_SLOTS_OFFSET = 64;
static_assert(sizeof(helper_shared) <= HELPER_SLOTS_OFFSET);

// The region's size for answers of `answer_bytes`.
constexpr size_t helper_region_bytes(size_t answer_bytes)
{
	return HELPER_SLOTS_OFFSET + HELPER_SLOTS * answer_bytes;
}

// The slot of the helper's k-th file.
inline unsigned char *helper_slot(helper_shared *shared, uint32_t k, size_t answer_bytes)
{
	return reinterpret_cast<unsigned char *>(shared) + HELPER_SLOTS_OFFSET +
	       (k % HELPER_SLOTS) * answer_bytes;
}

#endif
