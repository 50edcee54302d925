#include "file_pass.h"
#include "decode_worker.h"
#include "logo/archive_writer.h"
#include "logo/logo_builder.h"
#include "logo/logo_extractor.h"
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

archive_writer archive;

// An image file argument on its way through the pass.
struct pending_file {
	const char *arg;
	int fd;                   // open, or -1 when it could not be opened
	long size;                // as image_source_open() takes it
	int sent;                 // in a request the current worker has
};

// Files are opened and handed over a few batches ahead of the one whose
// replies are awaited, so the worker always has work.
constexpr int IN_FLIGHT_BATCHES = 3;
constexpr int QUEUE_FILES = IN_FLIGHT_BATCHES * WORKER_BATCH_FILES + 32;

struct build_pass {
	char **argv;
	int argc;
	int next_arg = 1;                       // next argument to look at
	pending_file queue[QUEUE_FILES];        // a ring, in command-line order
	int head = 0, count = 0;
	int batches[IN_FLIGHT_BATCHES];     // files per request in flight, oldest first
	int nbatches = 0;
	decode_worker worker;
	int have_worker = 0;
	unsigned char replies[WORKER_BATCH_FILES][WORKER_REPLY_BYTES];
	int nreplies = 0, next_reply = 0;       // replies received, and used
	int careful = 0;                        // files to hand over one per request
	int processed = 0;
};

build_pass pass;

pending_file &queued(int i) { return pass.queue[(pass.head + i) % QUEUE_FILES]; }

void extract_record_name(void *, const char *name)
{
	if (options.verbose)
		fprintf(stderr, "%s\n", name);
}

void extract_save_failed(void *, const char *png_name)
{
	fprintf(stderr, "%s cannot be saved\n", png_name);
}

int extract_file_argument(const char *arg)
{
	if (options.verbose)
		fprintf(stderr, "Processing %s\n", arg);
	extract_report report = {extract_record_name, extract_save_failed, nullptr};
	char prefix[PATH_BYTES];
	put_output_prefix(prefix);
	if (!extract_logo_archive(arg, prefix, &report)) {
		fprintf(stderr, "%s could not be opened\n", arg);
		return 0;
	}
	return 1;
}

// Opens an image file argument for reading. Returns 0 when it cannot be
// opened, with errno set.
int open_image(const char *arg, int *fd, long *size)
{
	// Opening a pipe without a writer would wait for one; reading it
	// afterwards may still wait, which the worker's stall bound ends.
	*fd = open(arg, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (*fd < 0)
		return 0;
	struct stat st;
	if (fstat(*fd, &st) != 0 || (!S_ISREG(st.st_mode) && fcntl(*fd, F_SETFL, 0) != 0)) {
		int saved = errno;
		close(*fd);
		*fd = -1;
		errno = saved;
		return 0;
	}
	*size = S_ISREG(st.st_mode) ? (long)st.st_size : -1;
	return 1;
}

// Decodes here, with the library's own messages sent nowhere, as they are
// from the worker.
logo_outcome decode_here(int fd, long size, unsigned char *block)
{
	static int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	fflush(stderr);
	int saved = null >= 0 ? fcntl(2, F_DUPFD_CLOEXEC, 3) : -1;
	if (saved >= 0)
		dup2(null, 2);
	logo_outcome outcome = build_logo_pixels(fd, size, block);
	if (saved >= 0) {
		dup2(saved, 2);
		close(saved);
	}
	return outcome;
}

// Prints what became of one image and appends its record. Returns 1 when
// the file counts as processed.
int report_image(const char *arg, int outcome, const unsigned char *block)
{
	if (options.verbose)
		fprintf(stderr, "Processing %s\n", arg);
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
		fprintf(stderr, "ignoring %s. Image is the wrong size\n", arg);
		return 1;
	case LOGO_NOT_AN_IMAGE:
		fprintf(stderr, "%s is not an image or cannot be processed\n", arg);
		return 0;
	default:
		fprintf(stderr, "%s could not be loaded\n", arg);
		return 0;
	}
}

void finish_file(int outcome, const unsigned char *block)
{
	pending_file &f = queued(0);
	if (f.fd >= 0)
		close(f.fd);
	pass.processed += report_image(f.arg, outcome, block);
	pass.head = (pass.head + 1) % QUEUE_FILES;
	pass.count--;
}

// Opens the next file arguments into the queue.
void fill_queue(void)
{
	while (pass.count < QUEUE_FILES && pass.next_arg < pass.argc) {
		const char *arg = pass.argv[pass.next_arg];
		if (is_option_argument(arg)) {
			pass.next_arg++;
			continue;
		}
		pending_file &f = queued(pass.count);
		f.arg = arg;
		f.sent = 0;
		if (!open_image(arg, &f.fd, &f.size) && (errno == EMFILE || errno == ENFILE) &&
		    pass.count > 0)
			return;   // out of descriptors: try again once some are closed
		pass.next_arg++;
		pass.count++;
	}
}

// Hands unsent files to the worker, a batch at a time.
void send_batches(void)
{
	int i = 0;
	while (i < pass.count && queued(i).sent)
		i++;
	while (pass.have_worker && pass.nbatches < IN_FLIGHT_BATCHES && i < pass.count) {
		int fds[WORKER_BATCH_FILES];
		long sizes[WORKER_BATCH_FILES];
		int n = 0, first = i;
		int most = pass.careful > 0 ? 1 : WORKER_BATCH_FILES;
		for (; i < pass.count && n < most; i++) {
			if (queued(i).fd < 0)
				continue;
			fds[n] = queued(i).fd;
			sizes[n++] = queued(i).size;
		}
		if (n == 0)
			return;
		if (!worker_send(&pass.worker, fds, sizes, n))
			return;   // gone: found out when its replies are read
		for (int k = first; k < i; k++)
			queued(k).sent = 1;
		pass.batches[pass.nbatches++] = n;
	}
}

// The worker is gone or broken. When it had a single file, that file is
// given up. When it had a batch, which file of it was to blame cannot be
// told, as the replies to a batch come together: its files go to a new
// worker once more, one per request, and the one that fails alone is to
// blame. Without a new worker the files are decoded here.
void replace_worker(int files_it_held)
{
	worker_stop(&pass.worker);
	if (files_it_held == 1) {
		finish_file(LOGO_NOT_LOADABLE, nullptr);
		if (pass.careful > 0)
			pass.careful--;
	} else {
		pass.careful = 0;
		for (int i = 0; i < pass.count; i++)
			pass.careful += queued(i).sent;
	}
	for (int i = 0; i < pass.count; i++)
		queued(i).sent = 0;
	pass.nbatches = 0;
	pass.nreplies = pass.next_reply = 0;
	pass.have_worker = worker_start(&pass.worker);
}

// The reply to the file at the head of the queue, or null when the worker
// died, broke the protocol or stalled before giving it; *files_it_held is
// then the size of the request it failed on.
const unsigned char *next_reply(int *files_it_held)
{
	if (pass.next_reply == pass.nreplies) {
		if (pass.nbatches == 0) {
			// The request never reached the worker.
			*files_it_held = pass.careful > 0 ? 1 : 0;
			return nullptr;
		}
		int want = pass.batches[0];
		pass.nreplies = worker_receive(&pass.worker, pass.replies, want);
		pass.next_reply = 0;
		for (int b = 1; b < pass.nbatches; b++)
			pass.batches[b - 1] = pass.batches[b];
		pass.nbatches--;
		if (pass.nreplies < want) {
			pass.nbatches = 0;   // this worker's answers end here
			*files_it_held = want;
		}
		if (pass.nreplies == 0)
			return nullptr;
	}
	if (pass.careful > 0)
		pass.careful--;
	return pass.replies[pass.next_reply++];
}

int build_all(void)
{
	pass.have_worker = worker_start(&pass.worker);
	int files_it_held = 0;
	for (;;) {
		fill_queue();
		if (pass.count == 0)
			break;
		send_batches();
		pending_file &f = queued(0);
		if (f.fd < 0) {
			finish_file(LOGO_NOT_AN_IMAGE, nullptr);
		} else if (!pass.have_worker) {
			// Each record is written as it is made: should decoding
			// here crash the program, every record counted is kept.
			unsigned char block[LOGO_PIXEL_BYTES];
			finish_file(decode_here(f.fd, f.size, block), block);
			archive_flush(&archive);
		} else if (const unsigned char *reply = next_reply(&files_it_held)) {
			finish_file(reply[0], reply + 1);
		} else {
			replace_worker(files_it_held);
		}
		if (archive.failed)
			break;
	}
	if (pass.have_worker)
		worker_stop(&pass.worker);
	for (; pass.count > 0; pass.count--, pass.head = (pass.head + 1) % QUEUE_FILES)
		if (queued(0).fd >= 0)
			close(queued(0).fd);
	return archive_flush(&archive);
}

} // namespace

int run_file_pass(int argc, char **argv, int *processed)
{
	if (options.extract) {
		*processed = 0;
		for (int i = 1; i < argc; i++)
			if (!is_option_argument(argv[i]))
				*processed += extract_file_argument(argv[i]);
		return 1;
	}
	archive.fd = options.archive;
	pass.argv = argv;
	pass.argc = argc;
	int ok = build_all();
	*processed = pass.processed;
	return ok;
}
