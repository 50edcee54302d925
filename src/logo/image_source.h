// An input image file opened once and handed to FreeImage as a stream.
//
// Small files (all real logos) are read whole with one read and decoded
// from memory; larger files are read through the stream on demand, so a
// huge file is never read whole just to be refused.
#ifndef CRESTPACK_IMAGE_SOURCE_H
#define CRESTPACK_IMAGE_SOURCE_H

#include <FreeImage.h>

#include <cstddef>
#include <cstdio>
#include <memory>

constexpr long IMAGE_SOURCE_MEMORY_MAX = 4L << 20;

struct image_source {
	FILE *file = nullptr;          // open while the source is streamed
	std::unique_ptr<unsigned char[]> data;
	long size = 0;                 // bytes in `data`
	long pos = 0;                  // read position in `data`
	FreeImageIO io{};

	image_source() = default;
	image_source(const image_source &) = delete;
	image_source &operator=(const image_source &) = delete;
	~image_source();

	fi_handle handle() { return this; }
};

// Opens `path` for reading. Returns 1, or 0 when it cannot be opened or read.
int image_source_open(image_source *src, const char *path);

// Rewinds the stream to the first byte. Returns 1 on success.
int image_source_rewind(image_source *src);

#endif
