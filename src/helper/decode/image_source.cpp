// An input file read once, through a small cache and then whole, for
// FreeImage's loaders.
#include "helper/decode/image_source.h"
#include "shared/full_io.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

// Like fread: whole items are counted, a partial last item is still
// copied and consumed.
static unsigned DLL_CALLCONV memory_read(void *buffer, unsigned size, unsigned count, fi_handle h)
{
	auto *src = static_cast<image_source *>(h);
	if (size == 0 || count == 0)
		return 0;
	size_t left = src->pos < src->size ? (size_t)(src->size - src->pos) : 0;
	size_t bytes = (size_t)size * count;
	if (bytes > left)
		bytes = left;
	if (bytes == 0)
		return 0;
	memcpy(buffer, src->data.get() + src->pos, bytes);
	src->pos += (long)bytes;
	return (unsigned)(bytes / size);
}


// Like fread, through a one-block cache: decoders read a few bytes at a
// time, which must not cost a system call each. Large reads bypass it.
static unsigned DLL_CALLCONV cached_read(void *buffer, unsigned size, unsigned count, fi_handle h)
{
	auto *src = static_cast<image_source *>(h);
	if (size == 0 || count == 0 || src->pos >= src->size)
		return 0;
	size_t bytes = (size_t)size * count;
	if (bytes > (size_t)(src->size - src->pos))
		bytes = (size_t)(src->size - src->pos);
	size_t got = 0;
	unsigned char *out = static_cast<unsigned char *>(buffer);
	while (got < bytes) {
		long at = src->pos + (long)got;
		if (at >= src->block_at && at < src->block_at + src->block_bytes) {
			size_t n = (size_t)(src->block_at + src->block_bytes - at);
			if (n > bytes - got)
				n = bytes - got;
			memcpy(out + got, src->block.get() + (at - src->block_at), n);
			got += n;
			continue;
		}
		if (bytes - got >= (size_t)IMAGE_SOURCE_BLOCK) {
			ssize_t n = read_full(src->fd, out + got, bytes - got, at);
			got += n > 0 ? (size_t)n : 0;
			break;
		}
		// A whole block where reading goes on from the last one; a page
		// where a decoder has skipped ahead, as header readers do over
		// large segments.
		bool onward = at == src->block_at + src->block_bytes;
		size_t want = onward ? (size_t)IMAGE_SOURCE_BLOCK : 4096;
		src->block_at = at;
		ssize_t n = read_full(src->fd, src->block.get(), want, at);
		src->block_bytes = n > 0 ? (long)n : 0;
		if (src->block_bytes == 0)
			break;
	}
	src->pos += (long)got;
	return (unsigned)(got / size);
}

static unsigned DLL_CALLCONV no_write(void *, unsigned, unsigned, fi_handle)
{
	return 0;
}

// Like fseek: any position from 0 on, the end of the data and beyond too,
// where reads then find nothing. Decoders skip blocks by lengths read from
// the file and loop until the position moves; a refused seek would keep
// them in place for ever.
static int DLL_CALLCONV stream_seek(fi_handle h, long offset, int origin)
{
	auto *src = static_cast<image_source *>(h);
	if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)
		return -1;
	long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? src->pos : src->size;
	if (offset < 0 ? base + offset < 0 : base > LONG_MAX - offset)
		return -1;
	src->pos = base + offset;
	return 0;
}

static long DLL_CALLCONV stream_tell(fi_handle h)
{
	return static_cast<image_source *>(h)->pos;
}


int image_source_open(image_source *src, int fd, long file_size, long memory_max)
{
	src->fd = fd;
	src->pos = 0;
	if (file_size > memory_max) {
		src->block.reset(new (std::nothrow) unsigned char[IMAGE_SOURCE_BLOCK]);
		if (!src->block)
			return 0;
		src->size = file_size;
		src->block_at = -1;
		src->block_bytes = 0;
		src->io = {cached_read, no_write, stream_seek, stream_tell};
		return 1;
	}
	long want = file_size < 0 ? memory_max : file_size;
	src->data.reset(new (std::nothrow) unsigned char[want > 0 ? want : 1]);
	if (!src->data)
		return 0;
	src->size = read_full(fd, src->data.get(), (size_t)want, file_size >= 0 ? 0 : -1);
	if (src->size < 0)
		return 0;
	src->io = {memory_read, no_write, stream_seek, stream_tell};
	return 1;
}

int image_source_load_whole(image_source *src)
{
	if (src->data || src->size > IMAGE_SOURCE_WHOLE_MAX)
		return 1;
	std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[src->size]);
	if (!data)
		return 0;
	if (read_full(src->fd, data.get(), (size_t)src->size, 0) != src->size)
		return 0;
	src->data = std::move(data);
	src->block.reset();
	src->block_at = -1;
	src->pos = 0;
	src->io = {memory_read, no_write, stream_seek, stream_tell};
	return 1;
}

int image_source_rewind(image_source *src)
{
	return src->io.seek_proc(src->handle(), 0, SEEK_SET) == 0;
}
