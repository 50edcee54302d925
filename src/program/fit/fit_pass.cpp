// crestpack-fit's pass: each answer thresholded, encoded and written.
#include "program/fit/fit_pass.h"
#include "program/fit/fit_names.h"
#include "program/fit/png_writer.h"
#include "logo/logo_name.h"
#include "program/run/file_identity.h"
#include "program/run/terminal_text.h"
#include "program/run/usable_cores.h"
#include "shared/full_io.h"
#include "shared/helper_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

struct fit_output {
	const fit_options *opts = nullptr;
	int folder = -1;
	int total = 0;
	int reported = 0;
	fit_counts counts;
	std::unique_ptr<fitted_file[]> fitted;
	std::unique_ptr<file_id[]> inputs;   // the pictures of the run: never replaced
	int ninputs = 0;
	unsigned temp_serial = 0;
	bool progress = false;      // a progress line on the terminal
	bool progress_shown = false;
	int64_t progress_at = 0;
};

int64_t now_ms(void)
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Clears the progress line before a message.
void clear_progress(fit_output *o)
{
	if (o->progress_shown)
		fputs("\r\033[K", stderr);
	o->progress_shown = false;
}

// Whenever none shows (after the first picture, after a message), else
// ten times a second at most.
void show_progress(fit_output *o)
{
	if (!o->progress)
		return;
	int64_t now = now_ms();
	if (o->progress_shown && now - o->progress_at < 100)
		return;
	o->progress_at = now;
	fprintf(stderr, "\rfitting %d of %d", o->reported, o->total);
	o->progress_shown = true;
}

// Writes the PNG as NAME.png in the folder: into a new file of its own
// first, renamed into place once whole, so that an interrupted run or a
// full disk leaves no picture cut short. Returns 0 with errno set, or
// EEXIST when NAME.png is one of the pass's own pictures.
int write_picture(fit_output *o, const char *name, const unsigned char *png, size_t n)
{
	char final_name[FIT_NAME_BYTES + 8];
	snprintf(final_name, sizeof final_name, "%s.png", name);
	struct stat st;
	if (fstatat(o->folder, final_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_one_of(st, o->inputs.get(), o->ninputs)) {
		errno = EEXIST;
		return 0;
	}
	char temp[64];
	int fd = -1;
	for (int tries = 0; fd < 0 && tries < 100; tries++) {
		snprintf(temp, sizeof temp, ".crestpack-fit-%ld-%u.tmp", (long)getpid(), o->temp_serial++);
		fd = openat(o->folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
		if (fd < 0 && errno != EEXIST)
			return 0;
	}
	if (fd < 0)
		return 0;
	bool ok = write_all(fd, png, n) == n;
	int err = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		err = errno;
	}
	if (ok && renameat(o->folder, temp, o->folder, final_name) != 0) {
		ok = false;
		err = errno;
	}
	if (!ok) {
		unlinkat(o->folder, temp, 0);
		errno = err;
		return 0;
	}
	return 1;
}

int report_picture(void *ctx, const char *arg, int outcome, const unsigned char *answer)
{
	fit_output *o = static_cast<fit_output *>(ctx);
	o->reported++;
	int fitted = 0;
	if (outcome == LOGO_BUILT) {
		unsigned char picture[FIT_PICTURE_BYTES];
		memcpy(picture, answer, sizeof picture);
		threshold_alpha(picture, o->opts->threshold);
		fitted_file &f = o->fitted[o->counts.fitted];
		f.arg = arg;
		fitted_name(arg, f.name);
		make_name_field(arg, f.field);
		unsigned char png[FIT_PNG_MOST_BYTES];
		size_t n = encode_png(picture, png);
		if (n > 0 && write_picture(o, f.name, png, n)) {
			o->counts.fitted++;
			fitted = 1;
		} else {
			int err = n > 0 ? errno : ENOMEM;
			clear_progress(o);
			fprintf(stderr, "%s: ", shown_text(arg));
			fprintf(stderr, "%s.png cannot be written: ", shown_text(f.name));
			fprintf(stderr, "%s\n", err == EEXIST ? "it is one of the pictures being fitted"
			                                      : strerror(err));
		}
	} else {
		clear_progress(o);
		if (outcome == LOGO_NOT_AN_IMAGE && !answer)
			fprintf(stderr, "%s cannot be opened\n", shown_text(arg));
		else if (outcome == LOGO_NOT_AN_IMAGE)
			fprintf(stderr, "%s is not a picture\n", shown_text(arg));
		else
			fprintf(stderr, "%s could not be decoded\n", shown_text(arg));
	}
	if (!fitted)
		o->counts.failed++;
	show_progress(o);
	return fitted;
}

void no_helper(void *ctx, int err)
{
	clear_progress(static_cast<fit_output *>(ctx));
	fprintf(stderr, "crestpack-fit: can't start the fitting helper: %s\n", strerror(err));
}

// The files the pass reads, as they stand now: none of them is replaced.
void note_inputs(fit_output *o, const file_arguments &files)
{
	o->inputs.reset(new (std::nothrow) file_id[files.count]);
	o->ninputs = 0;
	for (int i = 0; o->inputs && i < files.count; i++)
		o->ninputs += identify_file(files.names[i], &o->inputs[o->ninputs]);
}

} // namespace

void threshold_alpha(unsigned char *rgba, int threshold)
{
	for (int i = 0; i < LOGO_WIDTH * LOGO_HEIGHT; i++) {
		unsigned char *p = rgba + 4 * i;
		// alpha / 255 >= threshold / 100, in whole numbers.
		bool opaque = p[3] != 0 && p[3] * 100 >= threshold * 255;
		if (opaque)
			p[3] = 255;
		else
			memset(p, 0, 4);
	}
}

fit_counts run_fit_pass(const file_arguments &files, const fit_options &opts, int folder,
                        const helper_settings &helpers)
{
	static fit_output o;
	o = fit_output{};
	o.opts = &opts;
	o.folder = folder;
	o.total = files.count;
	o.fitted.reset(new (std::nothrow) fitted_file[files.count]);
	if (!o.fitted) {
		fputs("crestpack-fit: out of memory\n", stderr);
		o.counts.result = PASS_WRITE_FAILED;
		return o.counts;
	}
	note_inputs(&o, files);
	o.progress = isatty(STDERR_FILENO) && files.count > 1;
	o.progress_at = now_ms();
	// The user's jobs are a cap: no helper is started past them, even
	// beside one that holds up its picture.
	helper_settings capped = helpers;
	if (opts.jobs > 0)
		capped.most = opts.jobs;
	pass_plan plan = prepare_pass(files, capped);
	int jobs = opts.jobs > 0 ? opts.jobs : usable_cores();
	pass_reporter reporter;
	reporter.report = report_picture;
	reporter.no_helper = no_helper;
	reporter.ctx = &o;
	int processed = 0;
	o.counts.result = run_pass(plan, jobs, reporter, &processed);
	clear_progress(&o);
	report_name_clashes(o.fitted.get(), o.counts.fitted);
	return o.counts;
}
