#include "image_source.h"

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

static unsigned DLL_CALLCONV file_read(void *buffer, unsigned size, unsigned count, fi_handle h)
{
	auto *src = static_cast<image_source *>(h);
	if (size == 0 || count == 0 || src->pos >= src->size)
		return 0;
	size_t bytes = (size_t)size * count;
	if (bytes > (size_t)(src->size - src->pos))
		bytes = (size_t)(src->size - src->pos);
	size_t got = 0;
	while (got < bytes) {
		ssize_t n = pread(src->fd, (char *)buffer + got, bytes - got, src->pos + (off_t)got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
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

// Reads up to `n` bytes from the start of the file (or the rest of a pipe).
static long read_whole(int fd, unsigned char *buf, long n, bool by_position)
{
	long got = 0;
	while (got < n) {
		ssize_t r = by_position ? pread(fd, buf + got, (size_t)(n - got), got)
		                        : read(fd, buf + got, (size_t)(n - got));
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		got += r;
	}
	return got;
}

int image_source_open(image_source *src, int fd, long file_size, long memory_max)
{
	src->fd = fd;
	src->pos = 0;
	if (file_size > memory_max) {
		src->size = file_size;
		src->io = {file_read, no_write, stream_seek, stream_tell};
		return 1;
	}
	long want = file_size < 0 ? memory_max : file_size;
	src->data.reset(new (std::nothrow) unsigned char[want > 0 ? want : 1]);
	if (!src->data)
		return 0;
	src->size = read_whole(fd, src->data.get(), want, file_size >= 0);
	if (src->size < 0)
		return 0;
	src->io = {memory_read, no_write, stream_seek, stream_tell};
	return 1;
}

int image_source_rewind(image_source *src)
{
	return src->io.seek_proc(src->handle(), 0, SEEK_SET) == 0;
}
