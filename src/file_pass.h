// The file pass: every file argument, in command-line order, handed to the
// builder or the extractor.
#ifndef CRESTPACK_FILE_PASS_H
#define CRESTPACK_FILE_PASS_H

// Calls extract_logo_archive() in extract mode, build_logo_record()
// otherwise; returns its result.
int process_file_argument(const char *arg);

// Runs the file pass over argv[1..argc-1] and stores the number of file
// arguments that succeeded in *processed. Returns 1, or 0 when writing the
// archive failed (the pass stops at the file whose record could not be
// written).
//
// The pass runs in a child process: an image decoder that crashes on a
// damaged file takes only that file with it. The file is then reported as
// not loadable, the records of the files before it are kept, and a new
// child goes on with the next file argument.
int run_file_pass(int argc, char **argv, int *processed);

#endif
