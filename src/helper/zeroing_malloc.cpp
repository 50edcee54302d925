// A zeroing allocator for the decoding helper: glibc's allocation entry
// points replaced by ones that zero what they hand out once switched on.
#include "helper/zeroing_malloc.h"
#include "shared/sanitizer_build.h"

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#ifndef CRESTPACK_SANITIZER_BUILD

// glibc's own entry points, which these replacements call.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

static bool zeroing = false;

void zeroing_malloc_start(void)
{
	zeroing = true;
}

extern "C" void *malloc(size_t size)
{
	return zeroing ? __libc_calloc(1, size) : __libc_malloc(size);
}

extern "C" void *realloc(void *p, size_t size)
{
	if (!zeroing)
		return __libc_realloc(p, size);
	if (!p)
		return __libc_calloc(1, size);
	size_t old = malloc_usable_size(p);
	void *q = __libc_realloc(p, size);
	if (q && size > old)
		memset(static_cast<char *>(q) + old, 0, size - old);
	return q;
}

static void *zeroed(void *p, size_t size)
{
	if (p && zeroing)
		memset(p, 0, size);
	return p;
}

extern "C" void *memalign(size_t alignment, size_t size)
{
	return zeroed(__libc_memalign(alignment, size), size);
}

extern "C" void *aligned_alloc(size_t alignment, size_t size)
{
	return zeroed(__libc_memalign(alignment, size), size);
}

extern "C" void *valloc(size_t size)
{
	return zeroed(__libc_valloc(size), size);
}

// pvalloc() rounds the size up to whole pages, all of which the caller
// may use.
extern "C" void *pvalloc(size_t size)
{
	void *p = __libc_pvalloc(size);
	return p ? zeroed(p, malloc_usable_size(p)) : p;
}

extern "C" int posix_memalign(void **out, size_t alignment, size_t size)
{
	if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
		return EINVAL;
	void *p = zeroed(__libc_memalign(alignment, size), size);
	if (!p)
		return ENOMEM;
	*out = p;
	return 0;
}

#else

void zeroing_malloc_start(void) {}

#endif
