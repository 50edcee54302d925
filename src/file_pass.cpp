#include "file_pass.h"
#include "blame.h"
#include "decode_worker.h"
#include "image_file.h"
#include "logo/archive_writer.h"
#include "logo/logo_builder.h"
#include "logo/logo_extractor.h"
#include "options.h"
#include "sanitizer_build.h"
#include "terminal_text.h"
#include "worker_confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>

namespace {

archive_writer archive;

// An image file argument on its way through the pass.
struct pending_file {
	const char *arg;
	int arg_index;            // in argv
	int fd;                   // open, or -1 when it could not be opened
	long size;                // as image_source_open() takes it
	int sent;                 // handed to the current worker
	int strikes;              // workers that failed while it was the oldest unanswered file
};

// Files are opened and handed over ahead of the one whose answer is
// awaited, so the worker always has work.
constexpr int QUEUE_FILES = WORKER_SLOTS + 32;
// Descriptors kept free while the queue holds files open: a new worker's
// socket pair, and a few to spare.
constexpr int DESCRIPTOR_RESERVE = 8;
// A worker that cannot be started for want of descriptors, processes or
// memory is tried again, waiting 10 ms, 20 ms, ... in between.
constexpr int WORKER_START_TRIES = 8;

struct build_pass {
	char **argv;
	int argc;
	int next_arg = 1;                       // next argument to look at
	pending_file queue[QUEUE_FILES];        // a ring, in command-line order
	int head = 0, count = 0;
	int capacity = QUEUE_FILES;             // files the queue may hold open
	decode_worker worker;
	int have_worker = 0;
	int retiring = 0;                       // the worker gets no more files
	long retire_cpu_ms = 0;
	int said_unfiltered = 0;
	int failed_sends = 0;                   // in a row, with nothing in flight
	int processed = 0;
};

build_pass pass;

pending_file &queued(int i) { return pass.queue[(pass.head + i) % QUEUE_FILES]; }

void extract_record_name(void *, const char *name)
{
	if (options.verbose)
		fprintf(stderr, "%s\n", shown_text(name));
}

void extract_save_failed(void *, const char *png_name)
{
	fprintf(stderr, "%s cannot be saved\n", shown_text(png_name));
}

// The archives of the run, which no extracted picture may replace.
std::unique_ptr<file_id[]> kept_archives;
int nkept = 0;

int extract_file_argument(const char *arg)
{
	if (options.verbose)
		fprintf(stderr, "Processing %s\n", shown_text(arg));
	extract_report report = {extract_record_name, extract_save_failed, nullptr};
	char prefix[PATH_BYTES];
	put_output_prefix(prefix);
	switch (extract_logo_archive(arg, prefix, &report, kept_archives.get(), nkept)) {
	case EXTRACT_DONE:
		return 1;
	case EXTRACT_NOT_OPENED:
		fprintf(stderr, "%s could not be opened\n", shown_text(arg));
		return 0;
	case EXTRACT_READ_FAILED:
		fprintf(stderr, "%s could not be read to its end\n", shown_text(arg));
		return 0;
	}
	return 0;
}

// Prints what became of one image and appends its record. Returns 1 when
// the file counts as processed.
int report_image(const char *arg, int outcome, const unsigned char *block)
{
	if (options.verbose)
		fprintf(stderr, "Processing %s\n", shown_text(arg));
	switch (outcome) {
	case LOGO_BUILT: {
		unsigned char *record = archive_next_record(&archive);
		memset(record, 0, LOGO_RECORD_BYTES);
		make_name_field(arg, record);
		memcpy(record + LOGO_PIXEL_OFFSET, block, LOGO_PIXEL_BYTES);
		archive_append(&archive);
		return 1;
	}
	case LOGO_WRONG_SIZE:
		fprintf(stderr, "ignoring %s. Image is the wrong size\n", shown_text(arg));
		return 1;
	case LOGO_NOT_AN_IMAGE:
		fprintf(stderr, "%s is not an image or cannot be processed\n", shown_text(arg));
		return 0;
	default:
		fprintf(stderr, "%s could not be loaded\n", shown_text(arg));
		return 0;
	}
}

// Takes the oldest file off the queue, closing it.
void pop_file(void)
{
	if (queued(0).fd >= 0)
		close(queued(0).fd);
	pass.head = (pass.head + 1) % QUEUE_FILES;
	pass.count--;
}

void finish_file(int outcome, const unsigned char *block)
{
	pass.processed += report_image(queued(0).arg, outcome, block);
	pop_file();
}

// The descriptors open now: those listed in /proc/self/fd (less the one
// that lists them), or, without /proc, those below `limit` one by one.
int open_descriptors(int limit)
{
	if (DIR *d = opendir("/proc/self/fd")) {
		int n = 0;
		while (struct dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
		return n - 1;
	}
	int n = 0;
	for (int fd = 0; fd < limit; fd++)
		n += fcntl(fd, F_GETFD) >= 0;
	return n;
}

// How many files the queue may hold open: the descriptor limit, less
// those open now and a reserve for a new worker.
int queue_capacity(void)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
	    rl.rlim_cur > 65536)
		return QUEUE_FILES;
	int limit = (int)rl.rlim_cur;
	int room = limit - open_descriptors(limit) - DESCRIPTOR_RESERVE;
	return room < 1 ? 1 : room < QUEUE_FILES ? room : QUEUE_FILES;
}

// Opens the next file arguments into the queue.
void fill_queue(void)
{
	while (pass.count < pass.capacity && pass.next_arg < pass.argc) {
		const char *arg = pass.argv[pass.next_arg];
		if (is_option_argument(arg)) {
			pass.next_arg++;
			continue;
		}
		pending_file &f = queued(pass.count);
		f = {arg, pass.next_arg, -1, 0, 0, 0};
		if (!open_image(arg, &f.fd, &f.size) && (errno == EMFILE || errno == ENFILE) &&
		    pass.count > 0)
			return;   // out of descriptors: try again once some are closed
		pass.next_arg++;
		pass.count++;
	}
}

// Gives the newest half of the queue's files back, closing them, to free
// descriptors; they are opened again later.
void shrink_queue(void)
{
	while (pass.count > 1 && pass.count > pass.capacity / 2) {
		pending_file &f = queued(pass.count - 1);
		if (f.fd >= 0)
			close(f.fd);
		pass.next_arg = f.arg_index;
		pass.count--;
	}
	pass.capacity = pass.capacity / 2 > 1 ? pass.capacity / 2 : 1;
}

// Starts a worker, trying again a few times when the system is short of
// descriptors, processes or memory. Returns 1, or 0 with errno set.
int start_worker(void)
{
	for (int attempt = 0;; attempt++) {
		if (worker_start(&pass.worker))
			break;
		int err = errno;
		if ((err != EMFILE && err != ENFILE && err != EAGAIN && err != ENOMEM) ||
		    attempt + 1 == WORKER_START_TRIES)
			return 0;
		if (err == EMFILE || err == ENFILE)
			shrink_queue();
		usleep(10000u << attempt);
		errno = err;
	}
	pass.have_worker = 1;
	pass.retiring = 0;
	// Sanitizer builds run their helper without the filter on purpose.
	if (!pass.worker.filtered && !SANITIZER_BUILD && !pass.said_unfiltered) {
		fputs("No system call filter on this system: images are decoded in a bounded "
		      "process without it\n",
		      stderr);
		pass.said_unfiltered = 1;
	}
	return 1;
}

void stop_worker(void)
{
	worker_stop(&pass.worker);
	pass.have_worker = 0;
	for (int i = 0; i < pass.count; i++)
		queued(i).sent = 0;
}

// Hands the files the worker does not have yet over, a batch at a time,
// as far as it has room for their answers. Returns 0 when a request could
// not be sent to a worker that has nothing in hand (for want of buffers,
// or too many descriptors in flight), so that waiting for it would be in
// vain; 1 otherwise, a worker that has gone included, which its wait finds.
int send_files(void)
{
	if (!pass.have_worker || pass.retiring)
		return 1;
	decode_worker &w = pass.worker;
	int i = 0;
	while (i < pass.count && (queued(i).sent || queued(i).fd < 0))
		i++;
	while (i < pass.count) {
		int fds[WORKER_BATCH_FILES];
		long sizes[WORKER_BATCH_FILES];
		// Whole batches, which wake each side once; a smaller one only
		// when the worker would otherwise sit idle.
		int room = WORKER_SLOTS - (int)(w.sent - w.taken);
		if (room < WORKER_BATCH_FILES && w.sent != w.taken)
			return 1;
		// A worker that has used half its CPU time for life gets no
		// more files, and is replaced once it has answered those it has.
		if (worker_cpu_ms(&w) > pass.retire_cpu_ms) {
			pass.retiring = 1;
			return 1;
		}
		int most = room < WORKER_BATCH_FILES ? room : WORKER_BATCH_FILES;
		int n = 0, first = i;
		for (; i < pass.count && n < most; i++) {
			if (queued(i).fd < 0)
				continue;
			fds[n] = queued(i).fd;
			sizes[n++] = queued(i).size;
		}
		if (n == 0)
			return 1;
		if (!worker_send(&w, fds, sizes, n))
			return w.sent != w.taken || errno == EPIPE || errno == ECONNRESET;
		for (int k = first; k < i; k++)
			queued(k).sent = 1;
	}
	return 1;
}

// A request could not be sent to a worker with nothing in hand: no file
// was handed over, so none is to blame, and a new worker is tried. A new
// one may fail the same way (descriptors in flight are counted per user),
// so past a few in a row each failure is a strike on the oldest file.
// Applies a verdict to the oldest file of the queue.
void apply_blame(blame_verdict verdict)
{
	if (verdict == BLAME_GIVE_UP || (verdict == BLAME_STRIKE && ++queued(0).strikes >= MOST_STRIKES))
		finish_file(LOGO_NOT_LOADABLE, nullptr);
}

void send_failed(void)
{
	stop_worker();
	apply_blame(blame_failed_send(++pass.failed_sends));
}

// The worker failed while the oldest file of the queue was unanswered:
// what happened decides who pays (blame.h), and the files go to a new
// worker, the oldest first.
void worker_failed(worker_event e, int busy)
{
	decode_worker &w = pass.worker;
	worker_failure f = {e, busy != 0, w.taken == 0, false, false};
	stop_worker();   // reaps it: how it ended is known from here
	// The kernel ends a worker at its lifetime CPU limit with SIGKILL
	// (SIGXCPU below a hard limit); the CPU time it had tells that from
	// any other SIGKILL. The file in hand had all it could have when it
	// spent its allowance, or a whole life shorter than that.
	int64_t life_ns = (int64_t)worker_cpu_limit() * 1000000000;
	int sig = WIFSIGNALED(w.end_status) ? WTERMSIG(w.end_status) : 0;
	f.lifetime_limit = !w.killed && (sig == SIGKILL || sig == SIGXCPU) &&
	                   w.end_cpu_ns >= life_ns - 100000000;
	int64_t most_ns = life_ns < WORKER_FILE_CPU_MS * 1000000 ? life_ns : WORKER_FILE_CPU_MS * 1000000;
	f.spent_allowance = busy && !w.idle && w.end_cpu_ns - w.since_cpu_ns >= most_ns - 250000000;
	apply_blame(blame_worker_failure(f));
}

// No worker can be had: every file left is reported, none decoded. A file
// that cannot be opened is "not an image" whether it was opened into the
// queue before or is tried now.
void give_up(int err)
{
	fprintf(stderr, "Can't start the decoding worker: %s\n", strerror(err));
	while (pass.count > 0) {
		report_image(queued(0).arg, queued(0).fd >= 0 ? LOGO_NOT_LOADABLE : LOGO_NOT_AN_IMAGE,
		             nullptr);
		pop_file();
	}
	for (; pass.next_arg < pass.argc; pass.next_arg++) {
		const char *arg = pass.argv[pass.next_arg];
		if (is_option_argument(arg))
			continue;
		int fd;
		long size;
		int opened = open_image(arg, &fd, &size);
		if (opened)
			close(fd);
		report_image(arg, opened ? LOGO_NOT_LOADABLE : LOGO_NOT_AN_IMAGE, nullptr);
	}
}

pass_result build_all(void)
{
	pass.capacity = queue_capacity();
	pass.retire_cpu_ms = (long)worker_cpu_limit() * 1000 / 2;
	pass_result result = PASS_DONE;
	for (;;) {
		fill_queue();
		if (pass.count == 0)
			break;
		if (queued(0).fd < 0) {
			finish_file(LOGO_NOT_AN_IMAGE, nullptr);
		} else if (!pass.have_worker && !start_worker()) {
			give_up(errno);
			result = PASS_NO_WORKER;
			break;
		} else {
			if (!send_files()) {
				send_failed();
				continue;
			}
			if (pass.retiring && pass.worker.taken == pass.worker.sent) {
				stop_worker();   // retired with nothing left to answer
				continue;
			}
			int busy;
			worker_event e = worker_wait(&pass.worker, &busy);
			unsigned char answer[WORKER_ANSWER_BYTES];
			if (e != WORKER_ANSWERED)
				worker_failed(e, busy);
			else if (!worker_take(&pass.worker, answer))
				worker_failed(WORKER_BROKE, 1);
			else {
				pass.failed_sends = 0;
				finish_file(answer[0], answer + 1);
			}
		}
		if (archive.failed)
			break;
	}
	if (pass.have_worker)
		stop_worker();
	while (pass.count > 0)
		pop_file();
	if (!archive_flush(&archive))
		return PASS_WRITE_FAILED;
	return result;
}

} // namespace

pass_result run_file_pass(int argc, char **argv, int *processed)
{
	if (options.extract) {
		*processed = 0;
		kept_archives.reset(new (std::nothrow) file_id[argc]);
		for (int i = 1; kept_archives && i < argc; i++)
			if (!is_option_argument(argv[i]) && identify_file(argv[i], &kept_archives[nkept]))
				nkept++;
		if (!kept_archives) {
			fputs("Out of memory\n", stderr);
			return PASS_DONE;
		}
		for (int i = 1; i < argc; i++)
			if (!is_option_argument(argv[i]))
				*processed += extract_file_argument(argv[i]);
		return PASS_DONE;
	}
	archive.fd = options.archive;
	archive.unblocked_signal = worker_timer_signal();
	pass.argv = argv;
	pass.argc = argc;
	pass_result result = build_all();
	*processed = pass.processed;
	return result;
}
