// crestpack-fit's run.
#include "program/fit/fit_driver.h"
#include "program/fit/fit_options.h"
#include "program/fit/fit_pass.h"
#include "program/helpers/exec.h"
#include "program/helpers/child_process.h"
#include "program/run/standard_descriptors.h"
#include "program/run/terminal_text.h"
#include "shared/helper_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The output folder, made when it is missing (its parent must be there),
// open for the pass, or -1 after a message naming it.
int open_folder(const char *path)
{
	if (mkdir(path, 0777) != 0 && errno != EEXIST) {
		int err = errno;
		fprintf(stderr, "crestpack-fit: cannot make the output folder %s: ", shown_text(path));
		fprintf(stderr, "%s\n", strerror(err));
		return -1;
	}
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0 || faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
		int err = errno;
		if (fd >= 0)
			close(fd);
		fprintf(stderr, "crestpack-fit: cannot use the output folder %s: ", shown_text(path));
		fprintf(stderr, "%s\n", strerror(err));
		return -1;
	}
	return fd;
}

} // namespace

int fit_driver(int argc, char **argv, const char *helper)
{
	fill_standard_descriptors();
	// Every helper stays the program's until reaped, whatever the parent
	// left SIGCHLD at: no signal for one reaches another process.
	keep_children_until_reaped();
	// A write past a file-size limit or into a pipe whose reader has gone
	// fails with an error, which is reported.
	signal(SIGXFSZ, SIG_IGN);
	signal(SIGPIPE, SIG_IGN);

	fit_options opts;
	file_arguments files;
	switch (read_fit_options(argc, argv, &opts, &files)) {
	case FIT_HELP:
		print_fit_help();
		return 0;
	case FIT_VERSION:
		print_fit_version();
		return 0;
	case FIT_USAGE:
		fputs("Try 'crestpack-fit --help' for more information.\n", stderr);
		return 2;
	case FIT_RUN:
		break;
	}
	int folder = open_folder(opts.output);
	if (folder < 0)
		return 2;
	helper_settings helpers;
	helpers.program = helper ? helper : fit_helper_path();
	helpers.answer_bytes = FIT_ANSWER_BYTES;
	// Its renderer runs threads of its own, which no template's helper
	// may start: each helper is exec'd.
	helpers.exec_each = true;
	fit_counts counts = run_fit_pass(files, opts, folder, helpers);
	close(folder);
	fprintf(stderr, "%d fitted, %d failed\n", counts.fitted, counts.failed);
	return counts.failed > 0 || counts.result != PASS_DONE ? 1 : 0;
}
