// The command line: option arguments, file arguments and the usage text.
#ifndef CRESTPACK_OPTIONS_H
#define CRESTPACK_OPTIONS_H

#include "program/run/run_options.h"

// Start values: build mode, quiet, no output directory, archive name
// "logo.dat".
void reset_options(run_options *opts);

// An argument whose first character is '-' or '/' is an option argument,
// whatever follows; every other argument, the empty one too, names a file.
int is_option_argument(const char *arg);

// The option pass over argv[1] to argv[argc - 1]: applies each option to
// *opts and moves the file arguments, in their order, to the front of
// argv[1..], where *files lists them (the options' places are reused, as
// getopt permutes argv). Returns the number of file arguments, or -1 at
// the first bad option (the options before it may have been applied).
int read_options(int argc, char **argv, run_options *opts, file_arguments *files);

void print_usage(void);

#endif
