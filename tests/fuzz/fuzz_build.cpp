// The builder fed arbitrary bytes as an image file. Records go to
// /dev/null through the same batching the program uses.
#include "logo/archive_writer.h"
#include "logo/logo_builder.h"
#include "run_options.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

static std::string image;
static archive_batch batch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (image.empty()) {
		char tmpl[] = "/tmp/crestpack-fuzz-XXXXXX";
		if (!mkdtemp(tmpl))
			abort();
		image = std::string(tmpl) + "/image";
		FreeImage_Initialise(FALSE);
		options.archive = fopen("/dev/null", "wb");
		if (!options.archive)
			abort();
		archive_attach(options.archive, &batch);
	}
	FILE *f = fopen(image.c_str(), "wb");
	if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
		abort();
	int result = build_logo_record(image.c_str());
	if (result != 0 && result != 1)
		abort();
	return 0;
}
