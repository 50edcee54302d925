// The image file arguments on their way to the decoding helper: opened
// ahead, in command-line order, as far as the descriptor limit allows.
#ifndef CRESTPACK_FILE_QUEUE_H
#define CRESTPACK_FILE_QUEUE_H

#include "program/pass/file_opener.h"
#include "program/run/run_options.h"

// An image file argument on its way through the pass.
struct pending_file {
	const char *arg;
	int file_index;           // among the file arguments
	int fd;                   // open, or -1 when it could not be opened
	long size;                // as image_source_open() takes it
	int helper;               // the helper it was handed to, -1, or ANSWER_KEPT
	int strikes;              // helpers that failed while it was the oldest unanswered file
};

// pending_file::helper of a file whose answer was taken ahead of its
// turn, and is kept until every file before it is reported.
constexpr int ANSWER_KEPT = MOST_HELPERS;

// Files are opened and handed over ahead of the one whose answer is
// awaited, so that every helper always has work: as many as the helpers
// have slots for, and a batch more.
constexpr int QUEUE_FILES = MOST_HELPERS * HELPER_SLOTS + HELPER_BATCH_FILES;
static_assert(OPENER_FILES >= QUEUE_FILES);
// Descriptors kept free while the queue holds files open: a new helper's
// socket pair, and a few to spare; and each running helper's socket and
// pidfd.
constexpr int DESCRIPTOR_RESERVE = 8;
constexpr int PROGRAM_DESCRIPTORS_A_HELPER = 2;

// The descriptors the process may still open under its limit (65536
// where there is none, or one past that).
int descriptors_left(void);

struct file_queue {
	file_arguments files;
	int next_file = 0;                      // next file argument to open
	pending_file ring[QUEUE_FILES];         // in command-line order from `head`
	int head = 0, count = 0;
	int capacity = QUEUE_FILES;             // files it may hold open
	// Places counted over the pass, so that they hold as files are taken
	// off: the first file's, and one at or before the first file no
	// helper has that may be handed over (every file before it is a
	// helper's or could not be opened).
	long popped = 0;
	long first_free = 0;
	// The thread that opens and closes its files, when one runs.
	file_opener *opener = nullptr;
	// EMFILE or ENFILE when the next file could not be opened for want of
	// descriptors while the queue held none it could close: the run's
	// shortage, never the file's. 0 otherwise.
	int shortage = 0;
};

// Starts a queue over `files` for up to `helpers` helpers: as large as
// they need and the descriptors the process may still open allow, less a
// reserve for the helpers' sockets.
void queue_start(file_queue *q, const file_arguments &files, int helpers = 1);

// The i-th file of the queue, the oldest first.
pending_file &queue_at(file_queue *q, int i);

// Where the i-th file of the queue is in its ring: a place that stays the
// file's until it is taken off.
int queue_ring_place(const file_queue *q, int i);

// Opens the next file arguments into the queue, as far as it has room;
// with an opener, takes those it has opened, and opens (or waits for) one
// itself only when the queue is empty. A file that cannot be opened for
// want of descriptors stays to be opened again: once the queue has closed
// one, or, when it holds none, once the pass has freed some (`shortage`).
void queue_fill(file_queue *q);

// Opens the files ahead on a thread of their own, from now on, when one
// can be had; a descriptor table large enough for them all is made first
// (growing it while two threads share it costs each time a wait for every
// core).
void queue_start_opener(file_queue *q, file_opener *opener, int helpers);

// Ends the opener, if one runs, closing what it holds; the queue opens and
// closes its files itself from then on.
void queue_stop_opener(file_queue *q);

// Takes the oldest file off the queue, closing it.
void queue_pop(file_queue *q);

// Gives the newest half of the files back, closing them, to free
// descriptors; they are opened again later.
void queue_shrink(file_queue *q);

// Marks the files handed to helper `helper` as handed to none, but for
// its first `keep`.
void queue_unsend(file_queue *q, int helper, int keep = 0);

// The index of the first file that no helper has and that may be handed
// over, or the count when there is none; in constant time as the pass
// goes (the place only moves forward between queue_unsend() calls).
int queue_first_free(file_queue *q);

#endif
