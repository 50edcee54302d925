// The output directory prefix made from the run options.
#include "program/run/run_options.h"

#include <cstring>

int put_output_prefix(const run_options &opts, char *path)
{
	size_t n = strlen(opts.output_dir);
	memcpy(path, opts.output_dir, n);
	if (n > 0)
		path[n++] = '/';
	path[n] = '\0';
	return (int)n;
}
