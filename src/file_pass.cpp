// The file pass: every file argument, in command-line order, turned into a
// logo record or extracted, with its messages. In build mode it keeps the
// files in command-line order from the queue to the archive, whatever the
// worker does, and decides from what happened who pays for a failure.
#include "file_pass.h"
#include "blame.h"
#include "extract_pass.h"
#include "file_queue.h"
#include "image_file.h"
#include "logo/archive_writer.h"
#include "logo/logo_builder.h"
#include "options.h"
#include "terminal_text.h"
#include "worker_supervisor.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

struct build_pass {
	archive_writer archive;
	file_queue queue;
	worker_supervisor supervisor;
	int processed = 0;
};

// Prints what became of one image and appends its record. Returns 1 when
// the file counts as processed.
int report_image(build_pass *p, const char *arg, int outcome, const unsigned char *block)
{
	if (options.verbose)
		fprintf(stderr, "Processing %s\n", shown_text(arg));
	switch (outcome) {
	case LOGO_BUILT: {
		unsigned char *record = archive_next_record(&p->archive);
		memset(record, 0, LOGO_RECORD_BYTES);
		make_name_field(arg, record);
		memcpy(record + LOGO_PIXEL_OFFSET, block, LOGO_PIXEL_BYTES);
		archive_append(&p->archive);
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

// Reports the oldest file of the queue and takes it off.
void finish_file(build_pass *p, int outcome, const unsigned char *block)
{
	p->processed += report_image(p, queue_at(&p->queue, 0).arg, outcome, block);
	queue_pop(&p->queue);
}

// Applies a verdict to the oldest file of the queue.
void apply_blame(build_pass *p, blame_verdict verdict)
{
	if (verdict == BLAME_GIVE_UP ||
	    (verdict == BLAME_STRIKE && ++queue_at(&p->queue, 0).strikes >= MOST_STRIKES))
		finish_file(p, LOGO_NOT_LOADABLE, nullptr);
}

// No worker can be had: every file left is reported, none decoded. A file
// that cannot be opened is "not an image" whether it was opened into the
// queue before or is tried now.
void give_up(build_pass *p, int err)
{
	fprintf(stderr, "Can't start the decoding worker: %s\n", strerror(err));
	file_queue *q = &p->queue;
	while (q->count > 0) {
		report_image(p, queue_at(q, 0).arg,
		             queue_at(q, 0).fd >= 0 ? LOGO_NOT_LOADABLE : LOGO_NOT_AN_IMAGE, nullptr);
		queue_pop(q);
	}
	for (; q->next_arg < q->argc; q->next_arg++) {
		const char *arg = q->argv[q->next_arg];
		if (is_option_argument(arg))
			continue;
		int fd;
		long size;
		int opened = open_image(arg, &fd, &size);
		if (opened)
			close(fd);
		report_image(p, arg, opened ? LOGO_NOT_LOADABLE : LOGO_NOT_AN_IMAGE, nullptr);
	}
}

pass_result build_all(build_pass *p)
{
	file_queue *q = &p->queue;
	worker_supervisor *s = &p->supervisor;
	pass_result result = PASS_DONE;
	for (;;) {
		queue_fill(q);
		if (q->count == 0)
			break;
		if (queue_at(q, 0).fd < 0) {
			finish_file(p, LOGO_NOT_AN_IMAGE, nullptr);
		} else if (!s->have_worker && !supervisor_start(s, q)) {
			give_up(p, errno);
			result = PASS_NO_WORKER;
			break;
		} else if (!supervisor_buffer_pipe(s, q)) {
			finish_file(p, LOGO_NOT_LOADABLE, nullptr);
		} else if (!supervisor_send(s, q)) {
			// Nothing was handed over: a new worker is tried.
			supervisor_stop(s, q);
			apply_blame(p, blame_failed_send(++s->failed_sends));
		} else if (!s->have_worker) {
			continue;   // retired: a new worker takes the files on
		} else {
			int busy;
			worker_event e = worker_wait(&s->worker, &busy);
			unsigned char answer[WORKER_ANSWER_BYTES];
			if (e != WORKER_ANSWERED) {
				apply_blame(p, blame_worker_failure(supervisor_failed(s, q, e, busy)));
			} else if (!worker_take(&s->worker, answer)) {
				apply_blame(p, blame_worker_failure(supervisor_failed(s, q, WORKER_BROKE, 1)));
			} else {
				s->failed_sends = 0;
				finish_file(p, answer[0], answer + 1);
			}
		}
		if (p->archive.failed)
			break;
	}
	supervisor_stop(s, q);
	while (q->count > 0)
		queue_pop(q);
	if (!archive_flush(&p->archive))
		return PASS_WRITE_FAILED;
	return result;
}

} // namespace

pass_result run_file_pass(int argc, char **argv, int *processed)
{
	if (options.extract) {
		*processed = run_extract_pass(argc, argv);
		return PASS_DONE;
	}
	// Large (its batch of records and its queue): not on the stack.
	static build_pass pass;
	pass.archive.fd = options.archive;
	pass.archive.unblocked_signal = worker_timer_signal();
	queue_start(&pass.queue, argc, argv);
	supervisor_init(&pass.supervisor);
	pass_result result = build_all(&pass);
	*processed = pass.processed;
	return result;
}
