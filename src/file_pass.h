// The file pass: every file argument, in command-line order, turned into a
// logo record or extracted, with its messages.
#ifndef CRESTPACK_FILE_PASS_H
#define CRESTPACK_FILE_PASS_H

// Runs the file pass over argv[1..argc-1] and stores the number of file
// arguments that succeeded in *processed. Returns 1, or 0 when writing the
// archive failed (the pass stops at the file whose record could not be
// written).
//
// In build mode the images are decoded by a confined worker process
// (decode_worker.h); a file that crashes it, or reaches one of its bounds,
// is reported as not loadable and the pass goes on with a new worker.
int run_file_pass(int argc, char **argv, int *processed);

#endif
