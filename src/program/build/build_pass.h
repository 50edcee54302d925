// Build mode's pass: every file argument, in command-line order, turned
// into a logo record, with its messages.
#ifndef CRESTPACK_BUILD_PASS_H
#define CRESTPACK_BUILD_PASS_H

#include "program/run_options.h"

enum pass_result {
	PASS_DONE,           // every file argument was handled
	PASS_WRITE_FAILED,   // writing the archive failed: the pass stopped there
	PASS_NO_HELPER,      // no decoding helper could be had: the files left
	                     // were reported as not loadable
};

// Runs the build pass over argv[1..argc-1], appending the records to the
// archive open on `archive` (which stays open), with progress lines when
// `opts` is verbose, and stores the number of file arguments that
// succeeded in *processed.
//
// The images are decoded by confined helper processes
// (shared/helper_protocol.h), one per usable core, never by the program
// itself; a file that crashes one, or reaches one of its bounds, is
// reported as not loadable and the pass goes on with a new helper.
pass_result run_build_pass(int argc, char **argv, const run_options &opts, int archive,
                           int *processed);

// Readies the build pass over argv[1..argc-1] before the archive is opened
// (run_build_pass() does it when this was not called): the template the
// helpers are forked from is started, so that it loads meanwhile. Ended
// with helper_template_stop() when no pass follows.
void prepare_build_pass(int argc, char **argv);

// How a build pass runs its decoding helpers. The program leaves both as
// they are; tests choose them, whatever the machine's cores.
struct helper_settings {
	const char *program = nullptr;   // the helper; null: the program's own
	const char *arg = nullptr;       // its one argument, if any
	bool exec_each = false;          // each helper exec'd, none forked from a template
	bool fork_each = false;          // each forked, also in a run that fits in one request
	int most = 0;                    // at once; 0: one per usable core
};
extern helper_settings pass_helpers;

#endif
