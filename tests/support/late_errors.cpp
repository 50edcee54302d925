// Errors that come late, for the end-to-end tests, preloaded into the
// program (LD_PRELOAD) where no file system of the test's can make them:
//
//   LATE_CLOSE_FAILS=NAME     close() of a descriptor on a file whose path
//                             ends in NAME closes it, then fails with EIO,
//                             as a file system that reports a lost write
//                             only at close does
//   LATE_READ_FAILS=NAME:N    a stream on a file whose path ends in NAME
//                             fails to read (EIO's place taken by EISDIR)
//                             once N of its bytes have been read
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether descriptor `fd` is on a file whose path ends in `name`.
bool on_file(int fd, const char *name)
{
	char link[64], path[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, path, sizeof path - 1);
	if (n < 0)
		return false;
	path[n] = '\0';
	size_t len = strlen(name);
	return (size_t)n >= len && strcmp(path + n - len, name) == 0;
}

// Once the stream's file has been read to byte N, its descriptor is
// swapped for a directory's, so that the stream's next read fails.
void break_stream(FILE *f)
{
	const char *setting = getenv("LATE_READ_FAILS");
	const char *colon = setting ? strchr(setting, ':') : nullptr;
	if (!colon)
		return;
	char name[256];
	snprintf(name, sizeof name, "%.*s", (int)(colon - setting), setting);
	int fd = fileno(f);
	if (fd < 0 || !on_file(fd, name) || lseek(fd, 0, SEEK_CUR) < atol(colon + 1))
		return;
	int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir >= 0) {
		dup3(dir, fd, O_CLOEXEC);
		close(dir);
	}
}

template <typename F>
F next(const char *symbol)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

} // namespace

extern "C" int close(int fd)
{
	static auto real = next<int (*)(int)>("close");
	const char *name = getenv("LATE_CLOSE_FAILS");
	bool fail = name && on_file(fd, name);
	int result = real(fd);
	if (fail && result == 0) {
		errno = EIO;
		return -1;
	}
	return result;
}

extern "C" size_t fread(void *p, size_t size, size_t n, FILE *f)
{
	static auto real = next<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
	break_stream(f);
	return real(p, size, n, f);
}

extern "C" size_t fread_unlocked(void *p, size_t size, size_t n, FILE *f)
{
	static auto real = next<size_t (*)(void *, size_t, size_t, FILE *)>("fread_unlocked");
	break_stream(f);
	return real(p, size, n, f);
}

extern "C" size_t __fread_chk(void *p, size_t room, size_t size, size_t n, FILE *f)
{
	static auto real = next<size_t (*)(void *, size_t, size_t, size_t, FILE *)>("__fread_chk");
	break_stream(f);
	return real(p, room, size, n, f);
}
