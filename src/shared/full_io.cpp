// Reading and writing whole buffers, however many transfers it takes.
#include "shared/full_io.h"

#include <unistd.h>

#include <cerrno>

namespace {

// Calls `step(offset, left)` until `size` bytes are through, a step
// meets the end (0) or fails (-1, EINTR aside). Returns the bytes through,
// or -1 on a failure.
template <typename Step>
ssize_t transfer_all(size_t size, Step step)
{
	size_t done = 0;
	while (done < size) {
		ssize_t n = step(done, size - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		done += (size_t)n;
	}
	return (ssize_t)done;
}

} // namespace

size_t write_all(int fd, const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	size_t written = 0;
	ssize_t n = transfer_all(size, [&](size_t done, size_t left) {
		ssize_t w = write(fd, p + done, left);
		if (w > 0)
			written = done + (size_t)w;
		return w;
	});
	return n < 0 ? written : (size_t)n;
}

ssize_t read_full(int fd, void *data, size_t size, long at)
{
	char *p = static_cast<char *>(data);
	return transfer_all(size, [&](size_t done, size_t left) {
		return at < 0 ? read(fd, p + done, left) : pread(fd, p + done, left, at + (off_t)done);
	});
}
