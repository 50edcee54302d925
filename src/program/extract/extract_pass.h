// Extract mode's pass over the file arguments.
#ifndef CRESTPACK_EXTRACT_PASS_H
#define CRESTPACK_EXTRACT_PASS_H

#include "program/run_options.h"

// Extracts every archive argument of argv[1..argc-1] in command-line order
// into the output directory of `opts`, printing its messages (progress
// lines with -v). Returns the number of archives processed.
int run_extract_pass(int argc, char **argv, const run_options &opts);

#endif
