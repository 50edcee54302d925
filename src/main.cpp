// crestpack: builds logo archives from 60 x 38 images and extracts them
// back into PNG files.
#include "file_pass.h"
#include "options.h"

#include <FreeImage.h>

#include <cstdio>

// Returns 1 only when the archive cannot be opened, written or closed; a usage error or an extract
// run returns 0.
int main(int argc, char **argv)
{
	reset_options(&options);
	int files = read_options(argc, argv, &options);
	if (files < 0) {
		print_usage();
		return 0;
	}
	if (files == 0) {
		fputs("No filenames were specified\n", stderr);
		print_usage();
		return 0;
	}

	FreeImage_Initialise(FALSE);
	if (!options.extract) {
		char path[PATH_BYTES];
		int n = put_output_prefix(path);
		snprintf(path + n, sizeof path - n, "%s", options.archive_name);
		options.archive = fopen(path, "wb");
		if (!options.archive) {
			fprintf(stderr, "Can't open output file %s\n", options.archive_name);
			return 1;
		}
		if (options.verbose)
			fprintf(stderr, "Created %s\n", options.archive_name);
	}

	int processed = 0;
	int written = run_file_pass(argc, argv, &processed);
	if (written)
		fprintf(stderr, "Processed %d files\n", processed);
	// In build mode fclose() comes first in the test, so the archive is closed even after a failed
	// pass. Data still buffered is written out there, so a full disk may first show up in its
	// result.
	if (!options.extract && (fclose(options.archive) != 0 || !written)) {
		fprintf(stderr, "Can't write output file %s\n", options.archive_name);
		return 1;
	}
	return 0;
}
