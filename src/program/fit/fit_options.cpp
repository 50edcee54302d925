// crestpack-fit's options.
#include "program/fit/fit_options.h"
#include "program/run/terminal_text.h"
#include "shared/helper_protocol.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// `text` as a whole number from `least` to `most` (a '%' after it
// allowed when `percent`), or -1.
int whole_number(const char *text, int least, int most, bool percent)
{
	// strtol() sets errno on overflow but never clears it, so an older error left here would
	// refuse a good number.
	errno = 0;
	char *end;
	long v = strtol(text, &end, 10);
	// One percent sign is stepped over, so "50%" ends at the NUL as "50" does, while "50%%" is
	// still refused.
	if (percent && *end == '%')
		end++;
	// The first character must be a digit: strtol() itself takes leading blanks and signs, and a
	// lone "%" has moved `end` past `text`, so it would otherwise pass as 0.
	if (end == text || *end != '\0' || errno != 0 || v < least || v > most ||
	    (text[0] < '0' || text[0] > '9'))
		return -1;
	return (int)v;
}

// Each long option returns its short option's letter, so both spellings reach the same case below.
const option long_options[] = {
	{"output", required_argument, nullptr, 'o'},
	{"threshold", required_argument, nullptr, 't'},
	{"jobs", required_argument, nullptr, 'j'},
	{"help", no_argument, nullptr, 'h'},
	{"version", no_argument, nullptr, 'V'},
	{nullptr, 0, nullptr, 0},
};

} // namespace

// Options not given keep the defaults already in *opts, and a repeated one takes its last value.
// *files is set only once every option has been read without a return.
fit_command read_fit_options(int argc, char **argv, fit_options *opts, file_arguments *files)
{
	// getopt_long() prints nothing of its own: every message is this
	// program's. It moves the pictures behind the options, in their order.
	opterr = 0;
	optind = 1;
	int c;
	// The leading ':' makes a missing value come back as ':', apart from the '?' of an unknown
	// option.
	while ((c = getopt_long(argc, argv, ":o:t:j:hV", long_options, nullptr)) != -1) {
		switch (c) {
		case 'o':
			if (optarg[0] == '\0') {
				fputs("crestpack-fit: the output folder is empty\n", stderr);
				return FIT_USAGE;
			}
			// Points into argv, which must outlive *opts.
			opts->output = optarg;
			break;
		case 't':
			opts->threshold = whole_number(optarg, 0, 100, true);
			if (opts->threshold < 0) {
				fprintf(stderr, "crestpack-fit: the threshold must be a percentage from 0 to 100, not %s\n",
				        shown_text(optarg));
				return FIT_USAGE;
			}
			break;
		case 'j':
			// 0 is refused here, so a jobs value of 0 can only be the default.
			opts->jobs = whole_number(optarg, 1, MOST_HELPERS, false);
			if (opts->jobs < 0) {
				fprintf(stderr, "crestpack-fit: the jobs must be a number from 1 to %d, not %s\n",
				        MOST_HELPERS, shown_text(optarg));
				return FIT_USAGE;
			}
			break;
		case 'h':
			return FIT_HELP;
		case 'V':
			return FIT_VERSION;
		case ':':
			fprintf(stderr, "crestpack-fit: %s needs a value\n", shown_text(argv[optind - 1]));
			return FIT_USAGE;
		default:
			// An unknown short option leaves its letter in optopt; an unknown long one leaves 0
			// and is shown from argv, which optind has already passed.
			if (optopt != 0)
				fprintf(stderr, "crestpack-fit: unknown option -%c\n", optopt);
			else
				fprintf(stderr, "crestpack-fit: unknown option %s\n", shown_text(argv[optind - 1]));
			return FIT_USAGE;
		}
	}
	// With "-j 4 a.png b.png", argc is 5 and optind ends at 3, which leaves 2 pictures.
	files->names = argv + optind;
	files->count = argc - optind;
	if (files->count == 0) {
		fputs("crestpack-fit: no pictures were named\n", stderr);
		return FIT_USAGE;
	}
	return FIT_RUN;
}

void print_fit_help(void)
{
	fputs("Usage: crestpack-fit [OPTION]... PICTURE...\n"
	      "Fit each PICTURE, of any size, into a 60 x 38 logo for crestpack: its aspect\n"
	      "kept, centred on a transparent canvas, written as NAME.png (8-bit RGBA) in the\n"
	      "output folder, NAME being the file's name without its extension. Reads every\n"
	      "format crestpack reads, and SVG and SVGZ drawings; an animation gives its first\n"
	      "frame. Every picture is decoded in a confined helper.\n"
	      "\n"
	      "  -o, --output=FOLDER     write into FOLDER, made if missing (default: fitted)\n"
	      "  -t, --threshold=PERCENT a pixel is opaque from this much alpha on; 0: any\n"
	      "                          alpha at all (default: 50)\n"
	      "  -j, --jobs=N            fit with N helpers at once (default: one per core)\n"
	      "  -h, --help              show this help and exit\n"
	      "  -V, --version           show the version and exit\n"
	      "\n"
	      "Reports each picture that could not be fitted, and names that an archive would\n"
	      "not keep apart. Exit status: 0 when every picture was fitted, 1 when one or more\n"
	      "could not be, 2 for a bad option or an output folder that cannot be used.\n",
	      stdout);
}

void print_fit_version(void)
{
	printf("crestpack-fit %s\n", CRESTPACK_VERSION);
}
