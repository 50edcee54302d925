// The option pass: which command-line arguments are options, what they set,
// and the usage text.
#include "program/options.h"

#include <cstdio>
#include <cstring>

void reset_options(run_options *opts)
{
	opts->extract = 0;
	opts->verbose = 0;
	opts->output_dir[0] = '\0';
	snprintf(opts->archive_name, sizeof opts->archive_name, "%s", "logo.dat");
}

int is_option_argument(const char *arg)
{
	return arg[0] == '-' || arg[0] == '/';
}

// An empty value keeps the previous one; a longer one is cut to 255.
static void set_text_option(char *buf, const char *value)
{
	if (value[0] != '\0')
		strncpy(buf, value, OPTION_TEXT_BYTES - 1);
	buf[OPTION_TEXT_BYTES - 1] = '\0';
}

int read_options(int argc, char **argv, run_options *opts, file_arguments *files)
{
	files->names = argv + 1;
	files->count = 0;
	for (int i = 1; i < argc; i++) {
		char *arg = argv[i];
		if (!is_option_argument(arg)) {
			// Never past argument i: no argument still to read is
			// written over.
			files->names[files->count++] = arg;
			continue;
		}
		// Setting the 0x20 bit folds upper-case letters onto lower case
		// and maps no other character onto an option letter.
		switch (arg[1] | 0x20) {
		case 'd': set_text_option(opts->output_dir, arg + 2); break;
		case 'o': set_text_option(opts->archive_name, arg + 2); break;
		case 'v': opts->verbose = 1; break;
		case 'x': opts->extract = 1; break;
		default: return -1;
		}
	}
	return files->count;
}

void print_usage(void)
{
	fputs("Crestpack 1.3, a logo archive builder/extractor for Topfield TAPs\n"
	      "Usage: crestpack <image filenames> [options]\n"
	      "\t<image filenames> may contain wildcards\n"
	      "\t-o\tSpecify an output filename for build mode (default: logo.dat)\n"
	      "\t-d\tSpecify an output directory\n"
	      "\t-v\tVerbose output\n"
	      "\t-x\tExtract graphics\n",
	      stdout);
}
