#include "image_source.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <new>

image_source::~image_source()
{
	if (file)
		fclose(file);
}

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

static unsigned DLL_CALLCONV no_write(void *, unsigned, unsigned, fi_handle)
{
	return 0;
}

// Like fseek: any position from 0 on, the end of the data and beyond too,
// where reads then find nothing. Decoders skip blocks by lengths read from
// the file and loop until the position moves; a refused seek would keep
// them in place for ever.
static int DLL_CALLCONV memory_seek(fi_handle h, long offset, int origin)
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

static long DLL_CALLCONV memory_tell(fi_handle h)
{
	return static_cast<image_source *>(h)->pos;
}

static unsigned DLL_CALLCONV file_read(void *buffer, unsigned size, unsigned count, fi_handle h)
{
	return (unsigned)fread(buffer, size, count, static_cast<image_source *>(h)->file);
}

static int DLL_CALLCONV file_seek(fi_handle h, long offset, int origin)
{
	return fseek(static_cast<image_source *>(h)->file, offset, origin);
}

static long DLL_CALLCONV file_tell(fi_handle h)
{
	return ftell(static_cast<image_source *>(h)->file);
}

int image_source_open(image_source *src, const char *path)
{
	src->file = fopen(path, "rb");
	if (!src->file)
		return 0;
	struct stat st;
	if (fstat(fileno(src->file), &st) != 0)
		return 0;
	if (S_ISREG(st.st_mode) && st.st_size <= IMAGE_SOURCE_MEMORY_MAX) {
		src->size = (long)st.st_size;
		src->data.reset(new (std::nothrow) unsigned char[src->size > 0 ? src->size : 1]);
		if (!src->data || fread(src->data.get(), 1, (size_t)src->size, src->file) != (size_t)src->size)
			return 0;
		fclose(src->file);
		src->file = nullptr;
		src->io = {memory_read, no_write, memory_seek, memory_tell};
	} else {
		src->io = {file_read, no_write, file_seek, file_tell};
	}
	return 1;
}

int image_source_rewind(image_source *src)
{
	return src->io.seek_proc(src->handle(), 0, SEEK_SET) == 0;
}
