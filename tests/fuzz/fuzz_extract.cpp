// The extractor fed arbitrary bytes as an archive file. The pictures it
// writes go to a private folder that is emptied after every input and
// removed at exit.
#include "program/extract/logo_extractor.h"
#include "scratch_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

static std::string folder;
static const extract_report quiet = {nullptr, nullptr, nullptr};

static void empty_folder()
{
	DIR *d = opendir(folder.c_str());
	if (!d)
		return;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
			unlink((folder + "/" + e->d_name).c_str());
	closedir(d);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (folder.empty()) {
		folder = scratch_folder();
		FreeImage_Initialise(FALSE);
		folder += "/out";
		if (mkdir(folder.c_str(), 0700) != 0)
			abort();
	}
	std::string archive = folder + "/../archive";
	FILE *f = fopen(archive.c_str(), "wb");
	if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
		abort();
	if (extract_logo_archive(archive.c_str(), (folder + "/").c_str(), &quiet) != EXTRACT_DONE)
		abort();   // the archive exists, so it must count as processed
	empty_folder();
	return 0;
}
