// Build mode's pass: every file argument, in command-line order, turned
// into a logo record, with its messages.
#ifndef CRESTPACK_BUILD_PASS_H
#define CRESTPACK_BUILD_PASS_H

#include "program/pass/helper_pass.h"

// Plans the build pass over `files` (program/pass/helper_pass.h): its
// helpers are the program's own decoding helpers, as `pass_helpers`
// says.
pass_plan prepare_build_pass(const file_arguments &files);

// Runs the build pass of `plan`, appending the records to the archive open
// on `archive` (which stays open), with progress lines when `opts` is
// verbose, and stores the number of file arguments that succeeded in
// *processed. As many helpers run as pay for their start on the usable
// cores (helpers_for()).
pass_result run_build_pass(const pass_plan &plan, const run_options &opts, int archive,
                           int *processed);

// How a build pass runs its decoding helpers. The program leaves these as
// they are; tests choose them, whatever the machine's cores.
extern helper_settings pass_helpers;

#endif
