// The option pass fed arbitrary argument lists: the input's NUL bytes
// separate the arguments. Whatever they hold, the run options stay within
// their buffers and keep their invariants.
#include "program/options.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> args = {"crestpack"};
	std::string arg;
	for (size_t i = 0; i < size; i++) {
		if (data[i] == 0) {
			args.push_back(arg);
			arg.clear();
		} else {
			arg += (char)data[i];
		}
	}
	args.push_back(arg);
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	run_options opts;
	reset_options(&opts);
	file_arguments listed;
	int files = read_options((int)args.size(), argv.data(), &opts, &listed);

	int counted = 0;
	for (size_t i = 1; i < args.size(); i++)
		counted += !is_option_argument(args[i].c_str());
	if (files != -1 && (files != counted || listed.count != counted))
		abort();
	// The listed files are the file arguments, in order.
	for (size_t i = 1, k = 0; files != -1 && i < args.size(); i++)
		if (!is_option_argument(args[i].c_str()) && args[i] != listed.names[k++])
			abort();
	if (strnlen(opts.output_dir, sizeof opts.output_dir) > 255 ||
	    strnlen(opts.archive_name, sizeof opts.archive_name) > 255 || opts.archive_name[0] == '\0' ||
	    (opts.extract | 1) != 1 || (opts.verbose | 1) != 1)
		abort();
	return 0;
}
