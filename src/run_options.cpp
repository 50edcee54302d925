// The run options: one set of values for the whole run, and the output
// directory prefix made from them.
#include "run_options.h"

#include <cstring>

run_options options;

int put_output_prefix(char *path)
{
	size_t n = strlen(options.output_dir);
	memcpy(path, options.output_dir, n);
	if (n > 0)
		path[n++] = '/';
	path[n] = '\0';
	return (int)n;
}
