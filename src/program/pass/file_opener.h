// A thread of the program's own that opens the queue's image files ahead
// of it, in command-line order, and closes those it is done with: a
// run's opening, checking and closing then keep no helper waiting on the
// thread that hands files over. It holds no more files than the queue
// may: what it has open, is opening and has still to close counts
// against the queue's capacity.
#ifndef CRESTPACK_FILE_OPENER_H
#define CRESTPACK_FILE_OPENER_H

#include "program/run/run_options.h"
#include "shared/helper_protocol.h"

#include <pthread.h>

// A file argument the opener has looked at: open, or -1 with the error.
struct opened_file {
	int file_index;
	int fd;
	long size;
	int err;
};

// As many as the queue may hold (file_queue.h).
constexpr int OPENER_FILES = MOST_HELPERS * HELPER_SLOTS + HELPER_BATCH_FILES;

struct file_opener {
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t work = PTHREAD_COND_INITIALIZER;     // to the opener: room, closes, the end
	pthread_cond_t opened = PTHREAD_COND_INITIALIZER;   // to the queue: a file is ready
	pthread_t thread{};
	bool running = false;
	bool ending = false;
	bool opener_waits = false;
	bool queue_waits = false;
	file_arguments files;
	int claim = 0;             // the next file argument the opener looks at
	int busy_file = -1;        // the one it is opening now
	bool stalled = false;      // out of descriptors, until some are closed
	opened_file ring[OPENER_FILES];   // opened ahead, in argument order
	int head = 0, count = 0;
	int closing[OPENER_FILES];        // descriptors the queue is done with
	int nclosing = 0;
	int being_closed = 0;      // taken off `closing`, not yet closed
	int queue_count = 0;       // files the queue holds open
	int capacity = 0;          // files the queue and the opener may hold open
	// Opens file argument `index` in place of open_image(), for the tests:
	// an open held up, or one that fails for want of descriptors. The
	// program leaves it null.
	int (*open_hook)(file_opener *o, int index, int *fd, long *size) = nullptr;
	// Called for each close of what the queue is done with, by either
	// thread, in its place: for tests, a close held up. The program
	// leaves it null.
	void (*close_hook)(file_opener *o, int fd) = nullptr;
};

// Starts the opener over the file arguments of `files` from number `first`
// on, for a queue of `capacity` files. Returns 0 when no thread could be
// had: the queue then opens and closes its files itself.
int opener_start(file_opener *o, const file_arguments &files, int first, int capacity);

// Ends the thread and closes every file it holds.
void opener_stop(file_opener *o);

enum opener_answer {
	OPENER_GAVE,      // *file is file argument `file_index`, looked at by the opener
	OPENER_NOT_YET,   // the opener is on its way to it: take it later
	OPENER_YOURS,     // the queue opens it itself
};

// Takes file argument `file_index` (the next the queue needs) from the
// opener, for a queue now holding `queue_count` files. With
// `wait`, it waits for a file the opener is opening rather than answer
// OPENER_NOT_YET.
opener_answer opener_take(file_opener *o, int file_index, int queue_count, bool wait,
                          opened_file *file);

// Hands a descriptor the queue is done with to the opener to close, for a
// queue now holding `queue_count` files.
void opener_close(file_opener *o, int fd, int queue_count);

// Closes what the opener has opened ahead and what the queue is done with,
// and starts it again at argument `file_index`, for a queue of `capacity`
// files now holding `queue_count`.
void opener_restart(file_opener *o, int file_index, int queue_count, int capacity);

#endif
