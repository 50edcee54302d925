// A pass over the file arguments with decoding helpers: every file, in
// command-line order, handed to confined helpers and its answer reported,
// whatever the helpers do. The build pass (program/build_pass/) and the
// fitter (program/fit/) are such passes; each says what an answer becomes.
#ifndef CRESTPACK_HELPER_PASS_H
#define CRESTPACK_HELPER_PASS_H

#include "program/run/run_options.h"

#include <cstddef>

enum pass_result {
	PASS_DONE,           // every file argument was handled
	PASS_WRITE_FAILED,   // writing the output failed: the pass stopped there
	PASS_NO_HELPER,      // no decoding helper could be had: the files left
	                     // were reported as not loadable
};

// The helpers of a pass: which program, what it answers, and how they
// start.
struct helper_settings {
	const char *program = nullptr;   // the helper; null: the program's own
	const char *arg = nullptr;       // its one argument, if any
	size_t answer_bytes = 0;         // the size of its answers (the outcome byte first)
	bool exec_each = false;          // each helper exec'd, none forked from a template
	bool fork_each = false;          // each forked, also in a run that fits in one request
	int most = 0;                    // at once, a cap; 0: as many as the pass says,
	                                 // and more beside helpers that hold up their files
};

// What a pass is to do, decided before its output is opened: its files,
// its helpers, and how its first helper starts.
struct pass_plan {
	file_arguments files;
	helper_settings helpers;
	bool exec_first = false;   // the run fits in one request, or has one helper: its
	                           // first helper is exec'd
	int helpers_count = 0;     // the helpers it runs, when its caller knows: 0 otherwise
};

// Plans a pass over `files` with `helpers` and readies it: a run that fits
// in one request, or that will run `count` = 1 helper (as the program
// alone decides: `helpers.most` is 0), execs its helper now, and a larger
// one starts the template the helpers are forked from now, so that it
// loads while the
// output is opened. When no pass follows, abandon_pass() ends what was
// started.
pass_plan prepare_pass(const file_arguments &files, const helper_settings &helpers, int count = 0);
void abandon_pass(void);

// What a pass makes of each file: called once per file argument, in
// command-line order, with the answer's outcome byte (a logo_outcome) and
// the rest of the answer (null when the file got none: it could not be
// opened, or no helper could decode it). Returns 1 when the file counts as
// processed. `failed` tells the pass that its output can no longer be
// written: it stops.
// `no_helper` says that no helper could be started (errno `err`), before
// the files left are reported.
struct pass_reporter {
	int (*report)(void *ctx, const char *arg, int outcome, const unsigned char *answer) = nullptr;
	bool (*failed)(void *ctx) = nullptr;
	void (*no_helper)(void *ctx, int err) = nullptr;
	void *ctx = nullptr;
};

// Runs the pass of `plan` with `helpers` helpers at most (as many as pay,
// below MOST_HELPERS), reporting each file to `reporter`, and stores the
// number of file arguments that counted as processed in *processed.
//
// The images are decoded by confined helper processes
// (shared/helper_protocol.h), never by the program itself; a file that
// crashes one, or reaches one of its bounds, is reported as not loadable
// and the pass goes on with a new helper.
pass_result run_pass(const pass_plan &plan, int helpers, const pass_reporter &reporter,
                     int *processed);

// How many of crestpack's helpers pay for themselves in a run of `files`
// files on `cores` cores.
int helpers_for(int cores, int files);

#endif
