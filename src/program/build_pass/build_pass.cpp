// Build mode's pass: each file's answer turned into a logo record in the
// archive, with its message.
#include "program/build_pass/build_pass.h"
#include "program/build_pass/archive_writer.h"
#include "logo/logo_name.h"
#include "program/run/terminal_text.h"
#include "program/run/usable_cores.h"
#include "program/helpers/watch.h"
#include "shared/helper_protocol.h"

#include <cstdio>
#include <cstring>

helper_settings pass_helpers = {nullptr, nullptr, HELPER_ANSWER_BYTES};

namespace {

// Handed to the callbacks below as their ctx, so that report_image() and archive_failed() work on
// the same archive writer.
struct build_output {
	const run_options *opts = nullptr;
	archive_writer archive;
};

// Prints what became of one image and appends its record. Returns 1 when
// the file counts as processed.
int report_image(void *ctx, const char *arg, int outcome, const unsigned char *block)
{
	build_output *b = static_cast<build_output *>(ctx);
	if (b->opts->verbose)
		fprintf(stderr, "Processing %s\n", shown_text(arg));
	switch (outcome) {
	case LOGO_BUILT: {
		unsigned char *record = archive_next_record(&b->archive);
		// The slot is reused once a batch is written: with 64 to a batch, the 65th record lands in
		// the first one's place. Clearing it keeps old bytes out of whatever the two copies below
		// don't fill.
		memset(record, 0, LOGO_RECORD_BYTES);
		make_name_field(arg, record);
		memcpy(record + LOGO_PIXEL_OFFSET, block, LOGO_PIXEL_BYTES);
		// The result can be dropped: a failed write stays marked in the writer, where
		// archive_failed() reads it.
		archive_append(&b->archive);
		return 1;
	}
	case LOGO_WRONG_SIZE:
		fprintf(stderr, "ignoring %s. Image is the wrong size\n", shown_text(arg));
		// Counts as processed although no record is appended.
		return 1;
	case LOGO_NOT_AN_IMAGE:
		fprintf(stderr, "%s is not an image or cannot be processed\n", shown_text(arg));
		return 0;
	default:
		fprintf(stderr, "%s could not be loaded\n", shown_text(arg));
		return 0;
	}
}

void no_helper(void *, int err)
{
	fprintf(stderr, "Can't start the decoding helper: %s\n", strerror(err));
}

bool archive_failed(void *ctx)
{
	return static_cast<build_output *>(ctx)->archive.failed;
}

} // namespace

pass_plan prepare_build_pass(const file_arguments &files)
{
	helper_settings helpers = pass_helpers;
	// Set again on the copy, so the answer size holds whatever pass_helpers was changed to.
	helpers.answer_bytes = HELPER_ANSWER_BYTES;
	return prepare_pass(files, helpers, helpers_for(usable_cores(), files.count));
}

pass_result run_build_pass(const pass_plan &plan, const run_options &opts, int archive,
                           int *processed)
{
	// Large (its batch of records): not on the stack.
	static build_output out;
	out.opts = &opts;
	out.archive.fd = archive;
	// archive_flush() leaves this one signal unblocked while it writes a batch.
	out.archive.unblocked_signal = helper_timer_signal();
	pass_reporter reporter;
	reporter.report = report_image;
	reporter.failed = archive_failed;
	reporter.no_helper = no_helper;
	reporter.ctx = &out;
	pass_result result = run_pass(plan, plan.helpers_count, reporter, processed);
	// Writes the last, partly filled batch: of 70 records, 64 went out during the pass and 6 go
	// here. An earlier write failure also returns 0 here, so it takes precedence over the result
	// of run_pass().
	if (!archive_flush(&out.archive))
		return PASS_WRITE_FAILED;
	return result;
}
