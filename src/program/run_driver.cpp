// The run driver: the options read, the archive opened, the build or the
// extract pass run and its count and status given, as the program's
// main() does it.
#include "program/run_driver.h"
#include "program/build_pass/build_pass.h"
#include "program/extract/extract_pass.h"
#include "program/options.h"
#include "program/run/standard_descriptors.h"
#include "program/run/terminal_text.h"
#include "program/extract/image_library.h"
#include "program/pass/helper_pass.h"
#include "program/helpers/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int run_driver(int argc, char **argv)
{
	fill_standard_descriptors();
	// Every helper stays the program's until reaped, whatever the parent
	// left SIGCHLD at: no signal for one reaches another process.
	keep_children_until_reaped();
	// Past a file-size limit, or into a pipe whose reader has gone, a
	// write fails with an error, which is reported, instead of ending the
	// program with a record cut short; a message that cannot be written
	// is lost and the run goes on.
	signal(SIGXFSZ, SIG_IGN);
	signal(SIGPIPE, SIG_IGN);

	run_options options;
	reset_options(&options);
	file_arguments files;
	if (read_options(argc, argv, &options, &files) < 0) {
		print_usage();
		return 0;
	}
	if (files.count == 0) {
		fputs("No filenames were specified\n", stderr);
		print_usage();
		return 0;
	}

	// Only extract mode encodes pictures in the program; build mode never
	// loads the image library here (its helpers decode).
	if (options.extract && !image_library_calls()) {
		fprintf(stderr, "Can't load the image library: %s\n", shown_text(image_library_error()));
		return 1;
	}
	if (options.extract) {
		fprintf(stderr, "Processed %d files\n", run_extract_pass(files, options));
		return 0;
	}
	// The helpers' template loads while an archive of a former run is
	// emptied.
	pass_plan plan = prepare_build_pass(files);
	char path[PATH_BYTES];
	int n = put_output_prefix(options, path);
	snprintf(path + n, sizeof path - n, "%s", options.archive_name);
	int archive = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (archive < 0) {
		abandon_pass();
		fprintf(stderr, "Can't open output file %s\n", shown_text(options.archive_name));
		return 1;
	}
	if (options.verbose)
		fprintf(stderr, "Created %s\n", shown_text(options.archive_name));

	int processed = 0;
	pass_result result = run_build_pass(plan, options, archive, &processed);
	if (result != PASS_WRITE_FAILED)
		fprintf(stderr, "Processed %d files\n", processed);
	if (close(archive) != 0 || result == PASS_WRITE_FAILED) {
		fprintf(stderr, "Can't write output file %s\n", shown_text(options.archive_name));
		return 1;
	}
	return result == PASS_NO_HELPER ? 1 : 0;
}
