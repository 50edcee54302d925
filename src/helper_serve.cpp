// The helper's side of the protocol: requests received, each file decoded
// into its answer slot, a wake-up byte after each request.
#include "helper_serve.h"
#include "logo/byte_order.h"
#include "logo/logo_builder.h"
#include "logo/full_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Each request is one fixed-size message: a little-endian count, then 8-byte sizes, with the open
// files passed alongside as descriptors. The serving loop decodes them in order into a ring of
// shared slots, publishing progress through two counters, and ends on a zero count or a failed
// wake-up write.
int helper_receive_request(int sock, int *fds, long *sizes)
{
	unsigned char msg[HELPER_REQUEST_BYTES];
	// The union gives the byte buffer the alignment that cmsghdr access needs.
	union {
		char buf[CMSG_SPACE(sizeof(int) * HELPER_BATCH_FILES)];
		struct cmsghdr align;
	} control;
	struct iovec iov = {msg, sizeof msg};
	struct msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = control.buf;
	mh.msg_controllen = sizeof control.buf;
	ssize_t got;
	do
		got = recvmsg(sock, &mh, MSG_WAITALL | MSG_CMSG_CLOEXEC);
	while (got < 0 && errno == EINTR);
	int nfds = 0;
	for (struct cmsghdr *c = got > 0 ? CMSG_FIRSTHDR(&mh) : nullptr; c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		// The header length comes off first: 12 bytes of payload with 4-byte ints make 3
		// descriptors.
		int k = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
		for (int i = 0; i < k; i++) {
			int fd;
			memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
			if (nfds < HELPER_BATCH_FILES)
				fds[nfds++] = fd;
			else
				close(fd);
		}
	}
	// End of stream, an error or a short message all become count 0, refused below.
	uint64_t n = got == (ssize_t)sizeof msg ? le64(msg) : 0;
	if (n < 1 || n > HELPER_BATCH_FILES || (int)n != nfds || (mh.msg_flags & MSG_CTRUNC))
		return 0;
	for (int i = 0; i < nfds; i++)
		sizes[i] = (long)le64(msg + 8 + 8 * i);
	return nfds;
}

void helper_serve(int sock, helper_shared *shared)
{
	int fds[HELPER_BATCH_FILES];
	long sizes[HELPER_BATCH_FILES];
	for (uint32_t k = 0;;) {
		int n = helper_receive_request(sock, fds, sizes);
		if (n == 0)
			return;
		for (int i = 0; i < n; i++, k++) {
			shared->started.store(k + 1, std::memory_order_release);
			// k runs on across requests, so slots are reused in turn.
			unsigned char *slot = shared->slots[k % HELPER_SLOTS];
			slot[0] = build_logo_pixels(fds[i], sizes[i], slot + 1);
			close(fds[i]);
			// Stored after the slot is filled: an acquire load that sees k + 1 also sees the whole
			// answer.
			shared->finished.store(k + 1, std::memory_order_release);
		}
		const unsigned char wake = 1;
		if (write_all(sock, &wake, 1) != 1)
			return;
	}
}
