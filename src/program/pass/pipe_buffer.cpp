// A pipe given as an image file, read by the program into a sealed memory
// file that the helper gets in its place.
#include "program/pass/pipe_buffer.h"
#include "program/helpers/watch.h"
#include "shared/full_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

long long now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int buffer_pipe(int fd, long most, long wall_ms, long *size)
{
	int memory = memfd_create("crestpack-pipe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (memory < 0)
		return -1;
	long long deadline = now_ms() + wall_ms;
	int continued = helper_continues();
	long got = 0;
	bool ended = false;
	char buf[64 * 1024];
	while (!ended && got < most) {
		// After a stop by job control, the wait starts afresh.
		if (helper_continues() != continued) {
			continued = helper_continues();
			deadline = now_ms() + wall_ms;
		}
		long long left = deadline - now_ms();
		if (left <= 0)
			break;
		struct pollfd p = {fd, POLLIN, 0};
		int polled = poll(&p, 1, left < 100 ? (int)left : 100);
		if (polled < 0 && errno != EINTR)
			break;
		if (polled <= 0)
			continue;
		size_t want = (size_t)(most - got) < sizeof buf ? (size_t)(most - got) : sizeof buf;
		ssize_t n = read(fd, buf, want);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (n < 0)
			break;
		if (n == 0) {
			ended = true;
			break;
		}
		if (write_all(memory, buf, (size_t)n) != (size_t)n)
			break;
		got += n;
	}
	// Sealed: the helper can neither change nor resize what it is given.
	if ((!ended && got < most) ||
	    fcntl(memory, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
		close(memory);
		return -1;
	}
	*size = got;
	return memory;
}
