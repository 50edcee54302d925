// crestpack-fit's command line: its options, its usage and version texts.
#ifndef CRESTPACK_FIT_OPTIONS_H
#define CRESTPACK_FIT_OPTIONS_H

#include "program/run/run_options.h"

struct fit_options {
	const char *output = "fitted";   // the folder the pictures go to
	int threshold = 50;              // percent of full alpha from which a pixel is opaque
	int jobs = 0;                    // helpers at once; 0: one per usable core
};

enum fit_command {
	FIT_RUN,       // fit the files
	FIT_HELP,      // --help: the usage text, status 0
	FIT_VERSION,   // --version
	FIT_USAGE,     // a bad option or value: the message has been printed, status 2
};

// Reads `argv` as getopt_long() does (options anywhere before "--"), into
// *opts and *files (the picture arguments, in their order, moved to the
// front of argv[1..]). A bad option or value is reported on standard
// error, naming it.
fit_command read_fit_options(int argc, char **argv, fit_options *opts, file_arguments *files);

// The texts of --help and --version, on standard output.
void print_fit_help(void);
void print_fit_version(void);

#endif
