// The run options: written by the command-line front end before the first
// file argument is processed, only read afterwards.
#ifndef CRESTPACK_RUN_OPTIONS_H
#define CRESTPACK_RUN_OPTIONS_H

constexpr int OPTION_TEXT_BYTES = 256;   // 255 characters and a NUL
constexpr int PATH_BYTES = 1024;         // fits any path composed from them

struct run_options {
	int extract;                          // -x: extract archives
	int verbose;                          // -v: progress lines
	int archive;                          // build mode: the archive being written, or -1
	char output_dir[OPTION_TEXT_BYTES];   // -d: empty for the current directory
	char archive_name[OPTION_TEXT_BYTES]; // -o: never empty
};

extern run_options options;

// The output directory followed by one "/", or nothing when it is empty.
// Returns the length written to `path` (at most 256 characters).
int put_output_prefix(char *path);

#endif
