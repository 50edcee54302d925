// Descriptor passing's contract at its edges: more descriptors than the
// receiver takes are closed, a control message cut short says so, and no
// descriptor is left open behind the receiver's back.
#include "shared/descriptor_passing.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

int open_descriptors()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	while (struct dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n - 1;
}

// Sends one byte with `n` copies of `fd`, as a peer that does not keep to
// the contract may.
void send_copies(int sock, int fd, int n)
{
	std::vector<char> control(CMSG_SPACE(sizeof(int) * n));
	char byte = 'x';
	struct iovec iov = {&byte, 1};
	struct msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = control.data();
	mh.msg_controllen = control.size();
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int) * n);
	std::vector<int> fds(n, fd);
	memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * n);
	ASSERT_EQ(sendmsg(sock, &mh, 0), 1);
}

TEST(DescriptorPassing, TooManyOrCutShortLeaveNoneOpen)
{
	if (open_descriptors() < 0)
		GTEST_SKIP() << "no /proc/self/fd to count descriptors";
	struct row {
		int sent, most, received, kept;
	} rows[] = {
		{3, 3, 3, 3},       // as the contract says
		{10, 4, 10, 4},     // more than the receiver takes: the rest closed
		{32, 32, 32, 32},   // as many as one message carries
		{40, 32, -1, 32},   // more than that: cut short, and said
	};
	int null = open("/dev/null", O_RDONLY);
	ASSERT_GE(null, 0);
	for (const row &r : rows) {
		SCOPED_TRACE(r.sent);
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		int before = open_descriptors();
		send_copies(sv[0], null, r.sent);
		int fds[PASSED_DESCRIPTORS_MAX];
		int received = 0;
		char byte = 0;
		EXPECT_EQ(receive_with_descriptors(sv[1], &byte, 1, fds, r.most, &received), 1);
		EXPECT_EQ(received, r.received);
		int now = open_descriptors();
		EXPECT_EQ(now - before, r.kept) << "descriptors the receiver was not given";
		for (int i = 0; i < r.kept; i++) {
			EXPECT_EQ(fcntl(fds[i], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
			close(fds[i]);
		}
		EXPECT_EQ(open_descriptors(), before);
		close(sv[0]);
		close(sv[1]);
	}
	close(null);
}

} // namespace
