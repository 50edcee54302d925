// An input image file, handed over as an open descriptor, presented to
// FreeImage as a stream.
//
// Small files (all real logos) are read whole and decoded from memory;
// larger regular files are read on demand with pread(), so a huge file is
// never read whole just to be refused. Reading by position also means the
// descriptor's own offset, which a crashed earlier reader may have moved,
// plays no part.
#ifndef CRESTPACK_IMAGE_SOURCE_H
#define CRESTPACK_IMAGE_SOURCE_H

#include <FreeImage.h>

#include <memory>

constexpr long IMAGE_SOURCE_MEMORY_MAX = 4L << 20;

struct image_source {
	int fd = -1;                   // read on demand when `data` is empty; not owned
	std::unique_ptr<unsigned char[]> data;
	long size = 0;                 // bytes in `data`, or in the file when streamed
	long pos = 0;                  // read position
	FreeImageIO io{};

	fi_handle handle() { return this; }
};

// Prepares `fd` for reading. `file_size` is the size of a regular file, or
// -1 for anything else (a pipe, a device), of which at most `memory_max`
// bytes are read. A regular file larger than `memory_max` is read on
// demand. Returns 1, or 0 when it cannot be read or no memory is left.
int image_source_open(image_source *src, int fd, long file_size,
                      long memory_max = IMAGE_SOURCE_MEMORY_MAX);

// Rewinds the stream to the first byte. Returns 1 on success.
int image_source_rewind(image_source *src);

#endif
