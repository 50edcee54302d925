// Writing a whole buffer to a descriptor, however many writes it takes.
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

size_t write_all(int fd, const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	size_t done = 0;
	while (done < size) {
		ssize_t n = write(fd, p + done, size - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += (size_t)n;
	}
	return done;
}
