// The builder fed arbitrary bytes as an image file, through the same
// function the decoding helper calls on each descriptor it is handed.
#include "helper/decode/logo_builder.h"
#include "scratch_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

static std::string image;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (image.empty()) {
		image = scratch_folder() + "/image";
		FreeImage_Initialise(FALSE);
	}
	int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || write(fd, data, size) != (ssize_t)size)
		abort();
	unsigned char block[LOGO_PIXEL_BYTES];
	logo_outcome outcome = build_logo_pixels(fd, (long)size, block);
	if (outcome < LOGO_BUILT || outcome > LOGO_NOT_LOADABLE)
		abort();
	close(fd);
	return 0;
}
