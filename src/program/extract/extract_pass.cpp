// Extract mode's pass: every archive argument, in command-line order,
// written out as pictures, with its messages.
#include "program/extract/extract_pass.h"
#include "program/extract/logo_extractor.h"
#include "program/run/terminal_text.h"
#include "program/run/usable_cores.h"

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <new>

namespace {

// Heap memory extract mode keeps rather than gives back (and the size from
// which a block would be a mapping of its own): far more than a batch of
// pictures takes on every thread.
constexpr int EXTRACT_HEAP_KEPT = 64 << 20;

// The report's context: whether the run is verbose.
void extract_record_name(void *verbose, const char *name)
{
	if (*static_cast<const int *>(verbose))
		fprintf(stderr, "%s\n", shown_text(name));
}

void extract_save_failed(void *, const char *png_name)
{
	fprintf(stderr, "%s cannot be saved\n", shown_text(png_name));
}

// Extracts one archive argument; 1 when it counts as processed. No
// picture may replace any of the `nkept` archives of the run.
int extract_file_argument(const run_options &opts, const char *arg, const file_id *kept,
                          int nkept, int threads)
{
	if (opts.verbose)
		fprintf(stderr, "Processing %s\n", shown_text(arg));
	int verbose = opts.verbose;
	extract_report report = {extract_record_name, extract_save_failed, &verbose};
	char prefix[PATH_BYTES];
	put_output_prefix(opts, prefix);
	switch (extract_logo_archive(arg, prefix, &report, kept, nkept, threads)) {
	case EXTRACT_DONE:
		return 1;
	case EXTRACT_NOT_OPENED:
		fprintf(stderr, "%s could not be opened\n", shown_text(arg));
		return 0;
	case EXTRACT_READ_FAILED:
		fprintf(stderr, "%s could not be read to its end\n", shown_text(arg));
		return 0;
	}
	return 0;
}

} // namespace

int run_extract_pass(const file_arguments &files, const run_options &opts)
{
	// Every picture is encoded in memory that the next one can reuse: the
	// heap is not given back to the system and asked for again around
	// each encode, on each thread.
	mallopt(M_TRIM_THRESHOLD, EXTRACT_HEAP_KEPT);
	mallopt(M_MMAP_THRESHOLD, EXTRACT_HEAP_KEPT);
	// The archives of the run, which no extracted picture may replace.
	std::unique_ptr<file_id[]> kept(new (std::nothrow) file_id[files.count]);
	if (!kept) {
		fputs("Out of memory\n", stderr);
		return 0;
	}
	int nkept = 0;
	for (int i = 0; i < files.count; i++)
		nkept += identify_file(files.names[i], &kept[nkept]);
	int threads = usable_cores();
	int processed = 0;
	for (int i = 0; i < files.count; i++)
		processed += extract_file_argument(opts, files.names[i], kept.get(), nkept, threads);
	return processed;
}
