// Build mode's pass: every file argument, in command-line order, turned
// into a logo record, with its messages.
#ifndef CRESTPACK_BUILD_PASS_H
#define CRESTPACK_BUILD_PASS_H

#include "program/run/run_options.h"

enum pass_result {
	PASS_DONE,           // every file argument was handled
	PASS_WRITE_FAILED,   // writing the archive failed: the pass stopped there
	PASS_NO_HELPER,      // no decoding helper could be had: the files left
	                     // were reported as not loadable
};

// What a build pass is to do, decided before the archive is opened: its
// files, and how its first helper starts.
struct build_plan {
	file_arguments files;
	bool exec_first = false;   // the run fits in one request: its first helper is exec'd
};

// Plans the build pass over `files` and readies it: a run that fits in
// one request will exec its one helper, and a larger one starts the
// template the helpers are forked from now, so that it loads while the
// archive is opened. The template is ended with helper_template_stop()
// when no pass follows.
build_plan prepare_build_pass(const file_arguments &files);

// Runs the build pass of `plan`, appending the records to the archive open
// on `archive` (which stays open), with progress lines when `opts` is
// verbose, and stores the number of file arguments that succeeded in
// *processed.
//
// The images are decoded by confined helper processes
// (shared/helper_protocol.h), as many as pay for their start on the
// usable cores (helpers_for()), never by the program itself; a file that
// crashes one, or reaches one of its bounds, is reported as not loadable
// and the pass goes on with a new helper.
pass_result run_build_pass(const build_plan &plan, const run_options &opts, int archive,
                           int *processed);

// How a build pass runs its decoding helpers. The program leaves both as
// they are; tests choose them, whatever the machine's cores.
struct helper_settings {
	const char *program = nullptr;   // the helper; null: the program's own
	const char *arg = nullptr;       // its one argument, if any
	bool exec_each = false;          // each helper exec'd, none forked from a template
	bool fork_each = false;          // each forked, also in a run that fits in one request
	int most = 0;                    // at once; 0: as many as pay (helpers_for())
};
extern helper_settings pass_helpers;

#endif
