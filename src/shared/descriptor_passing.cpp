// Descriptors passed over a Unix socket, both ways.
#include "shared/descriptor_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The align member gives buf the alignment that the CMSG macros need to treat its start as a
// cmsghdr.
union descriptor_control {
	char buf[CMSG_SPACE(sizeof(int) * PASSED_DESCRIPTORS_MAX)];
	struct cmsghdr align;
};

} // namespace

ssize_t send_with_descriptors(int sock, const void *data, size_t size, const int *fds, int n)
{
	descriptor_control control = {};
	struct iovec iov = {const_cast<void *>(data), size};
	struct msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = control.buf;
	// On 64-bit Linux 3 descriptors take 32 bytes here, padding included, but cmsg_len is 28,
	// without it: the receiver works out the count from that.
	mh.msg_controllen = CMSG_SPACE(sizeof(int) * n);
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int) * n);
	memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
	ssize_t sent;
	do
		sent = sendmsg(sock, &mh, MSG_NOSIGNAL);
	while (sent < 0 && errno == EINTR);
	return sent;
}

ssize_t receive_with_descriptors(int sock, void *data, size_t size, int *fds, int most,
                                 int *received)
{
	descriptor_control control;
	struct iovec iov = {data, size};
	struct msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = control.buf;
	mh.msg_controllen = sizeof control.buf;
	ssize_t got;
	do
		got = recvmsg(sock, &mh, MSG_WAITALL | MSG_CMSG_CLOEXEC);
	while (got < 0 && errno == EINTR);
	int n = 0;
	// After a failed recvmsg() control is uninitialised while msg_controllen still holds its full
	// size, so walking the headers would read garbage.
	for (struct cmsghdr *c = got > 0 ? CMSG_FIRSTHDR(&mh) : nullptr; c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		int k = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
		// These are already open in this process, so one that does not fit must be closed or it
		// leaks; n counts those too, so *received can exceed most.
		for (int i = 0; i < k; i++, n++) {
			int fd;
			memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
			if (n < most && n < PASSED_DESCRIPTORS_MAX)
				fds[n] = fd;
			else
				close(fd);
		}
	}
	*received = (mh.msg_flags & MSG_CTRUNC) ? -1 : n;
	return got;
}
