// The file pass: every file argument, in command-line order, turned into a
// logo record or extracted, with its messages.
#ifndef CRESTPACK_FILE_PASS_H
#define CRESTPACK_FILE_PASS_H

enum pass_result {
	PASS_DONE,           // every file argument was handled
	PASS_WRITE_FAILED,   // writing the archive failed: the pass stopped there
	PASS_NO_WORKER,      // no decoding worker could be had: the files left
	                     // were reported as not loadable
};

// Runs the file pass over argv[1..argc-1] and stores the number of file
// arguments that succeeded in *processed.
//
// In build mode the images are decoded by a confined worker process
// (decode_worker.h), never by the program itself; a file that crashes it,
// or reaches one of its bounds, is reported as not loadable and the pass
// goes on with a new worker.
pass_result run_file_pass(int argc, char **argv, int *processed);

#endif
