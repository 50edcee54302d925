// A private folder for a fuzz target's files, made at its first input
// under $TMPDIR (or /tmp) and removed with everything in it when the
// process exits, so that neither a replay nor a fuzz run leaves it behind.
#ifndef CRESTPACK_FUZZ_SCRATCH_FOLDER_H
#define CRESTPACK_FUZZ_SCRATCH_FOLDER_H

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

inline std::string &scratch_path()
{
	static std::string path;
	return path;
}

inline void remove_scratch_folder()
{
	std::error_code ec;
	std::filesystem::remove_all(scratch_path(), ec);
}

// The folder, made on the first call. Aborts when it cannot be made.
inline const std::string &scratch_folder()
{
	std::string &path = scratch_path();
	if (path.empty()) {
		const char *tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/crestpack-fuzz-XXXXXX";
		if (!mkdtemp(tmpl.data()))
			abort();
		path = tmpl;
		atexit(remove_scratch_folder);
	}
	return path;
}

#endif
