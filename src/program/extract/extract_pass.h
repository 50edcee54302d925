// Extract mode's pass over the file arguments.
#ifndef CRESTPACK_EXTRACT_PASS_H
#define CRESTPACK_EXTRACT_PASS_H

#include "program/run/run_options.h"

// Extracts every archive of `files` in command-line order into the output
// directory of `opts`, printing its messages (progress lines with -v).
// Returns the number of archives processed.
int run_extract_pass(const file_arguments &files, const run_options &opts);

#endif
