// The run options: set by the command-line front end before the first file
// argument is processed, and handed to the pass, which only reads them.
#ifndef CRESTPACK_RUN_OPTIONS_H
#define CRESTPACK_RUN_OPTIONS_H

constexpr int OPTION_TEXT_BYTES = 256;   // 255 characters and a NUL
constexpr int PATH_BYTES = 1024;         // fits any path composed from them

struct run_options {
	int extract;                          // -x: extract archives
	int verbose;                          // -v: progress lines
	char output_dir[OPTION_TEXT_BYTES];   // -d: empty for the current directory
	char archive_name[OPTION_TEXT_BYTES]; // -o: never empty
};

// The file arguments of a command line, in its order: every argument that
// is not an option. The passes take them from here and never look at an
// argument's first character again.
struct file_arguments {
	char **names = nullptr;
	int count = 0;
};

// The output directory of `opts` followed by one "/", or nothing when it
// is empty. Returns the length written to `path` (at most 256 characters).
int put_output_prefix(const run_options &opts, char *path);

#endif
