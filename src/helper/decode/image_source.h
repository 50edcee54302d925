// An input image file, handed over as an open descriptor, presented to
// FreeImage as a stream.
//
// A regular file up to IMAGE_SOURCE_MEMORY_MAX is read whole, in one go.
// A larger one is first read through a small block cache, so that telling
// its size from its header reads a few blocks, whatever the file's size;
// once the size is right it is read whole too (image_source_load_whole),
// up to IMAGE_SOURCE_WHOLE_MAX, within the helper's memory bound. Reading
// by position means the descriptor's own offset, which a crashed earlier
// reader may have moved, plays no part. A pipe or a device is read once,
// up to IMAGE_SOURCE_MEMORY_MAX bytes.
#ifndef CRESTPACK_IMAGE_SOURCE_H
#define CRESTPACK_IMAGE_SOURCE_H

#include "shared/helper_protocol.h"

#include <FreeImage.h>

#include <memory>

constexpr long IMAGE_SOURCE_MEMORY_MAX = HELPER_STREAM_BYTES;
constexpr long IMAGE_SOURCE_WHOLE_MAX = 64L << 20;
constexpr long IMAGE_SOURCE_BLOCK = 16L << 10;   // the cache's reads

struct image_source {
	int fd = -1;                   // read by position when `data` is empty; not owned
	std::unique_ptr<unsigned char[]> data;
	long size = 0;                 // bytes in `data`, or in the file when cached
	long pos = 0;                  // read position
	// The cached block of a file read through the cache.
	std::unique_ptr<unsigned char[]> block;
	long block_at = -1, block_bytes = 0;
	FreeImageIO io{};

	fi_handle handle() { return this; }
};

// Prepares `fd` for reading. `file_size` is the size of a regular file, or
// -1 for anything else (a pipe, a device), of which at most `memory_max`
// bytes are read. A regular file larger than `memory_max` is read through
// the cache. Returns 1, or 0 when it cannot be read or no memory is left.
int image_source_open(image_source *src, int fd, long file_size,
                      long memory_max = IMAGE_SOURCE_MEMORY_MAX);

// Reads a file that is read through the cache whole into memory, when it
// is no larger than IMAGE_SOURCE_WHOLE_MAX; leaves it as it is otherwise.
// Returns 0 only when it could not be read or no memory was left.
int image_source_load_whole(image_source *src);

// Rewinds the stream to the first byte. Returns 1 on success.
int image_source_rewind(image_source *src);

#endif
