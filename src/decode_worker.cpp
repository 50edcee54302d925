#include "decode_worker.h"
#include "logo/logo_builder.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif

namespace {

// The worker's first byte: it is confined and waits for files.
constexpr unsigned char WORKER_READY = 0x52;

void put_u64(unsigned char *b, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		b[i] = (unsigned char)(v >> (8 * i));
}

uint64_t get_u64(const unsigned char *b)
{
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v |= (uint64_t)b[i] << (8 * i);
	return v;
}

int write_all(int fd, const unsigned char *data, size_t size)
{
	while (size > 0) {
		ssize_t n = write(fd, data, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return 0;
		data += n;
		size -= (size_t)n;
	}
	return 1;
}

// The lower of a limit the user set and ours.
[[maybe_unused]] void lower_limit(int resource, rlim_t ours)
{
	struct rlimit rl;
	if (getrlimit(resource, &rl) != 0)
		return;
	if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > ours)
		rl.rlim_max = ours;
	if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > rl.rlim_max)
		rl.rlim_cur = rl.rlim_max;
	setrlimit(resource, &rl);
}

// The CPU time limit counts the whole process's time: before each file it
// is moved to the whole seconds used so far plus one file's allowance and
// one second for the part of a second already begun, never above a limit
// the user set. Reaching it sends SIGXCPU, which ends the worker. The limit
// only moves when a new second has begun, which saves a call per file.
rlim_t user_cpu_limit = RLIM_INFINITY;
rlim_t cpu_limit_set = RLIM_INFINITY;

void allow_one_file_of_cpu(void)
{
	struct timespec ts;
	if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
		return;
	struct rlimit rl;
	rl.rlim_cur = (rlim_t)ts.tv_sec + WORKER_CPU_SECONDS + 1;
	rl.rlim_max = user_cpu_limit;
	if (rl.rlim_cur > rl.rlim_max)
		rl.rlim_cur = rl.rlim_max;
	if (rl.rlim_cur != cpu_limit_set && setrlimit(RLIMIT_CPU, &rl) == 0)
		cpu_limit_set = rl.rlim_cur;
}

// Nothing the libraries print reaches the user; no descriptor of the
// program's (the archive above all) is within reach.
void isolate_descriptors(int sock)
{
	int null = open("/dev/null", O_RDWR);
	for (int fd = 0; fd < 3; fd++)
		if (null >= 0 && null != fd)
			dup2(null, fd);
	if (sock > 3 && close_range(3, (unsigned)sock - 1, 0) != 0)
		for (int fd = 3; fd < sock; fd++)
			close(fd);
	if (close_range((unsigned)sock + 1, ~0U, 0) != 0)
		for (int fd = sock + 1; fd < 1024; fd++)
			close(fd);
}

void set_bounds(void)
{
	struct rlimit none = {0, 0};
	setrlimit(RLIMIT_CORE, &none);    // a crash leaves no core file behind
	setrlimit(RLIMIT_FSIZE, &none);   // and nothing else is written either
	struct rlimit rl;
	if (getrlimit(RLIMIT_CPU, &rl) == 0)
		user_cpu_limit = rl.rlim_cur;
	// An inherited "ignore" must not switch the CPU bound off.
	signal(SIGXCPU, SIG_DFL);
#ifndef UNDER_SANITIZER
	// Sanitizers reserve terabytes of shadow memory and cannot run under
	// an address space limit.
	lower_limit(RLIMIT_AS, WORKER_ADDRESS_SPACE);
#endif
}

// Receives one request: fills fds and sizes, returns the count, or 0 when
// the program has gone or sent something malformed.
int receive_request(int sock, int *fds, long *sizes)
{
	unsigned char msg[WORKER_REQUEST_BYTES];
	union {
		char buf[CMSG_SPACE(sizeof(int) * WORKER_BATCH_FILES)];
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
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		int k = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
		for (int i = 0; i < k; i++) {
			int fd;
			memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
			if (nfds < WORKER_BATCH_FILES)
				fds[nfds++] = fd;
			else
				close(fd);
		}
	}
	uint64_t n = got == (ssize_t)sizeof msg ? get_u64(msg) : 0;
	if (n < 1 || n > WORKER_BATCH_FILES || (int)n != nfds || (mh.msg_flags & MSG_CTRUNC))
		return 0;
	for (int i = 0; i < nfds; i++)
		sizes[i] = (long)get_u64(msg + 8 + 8 * i);
	return nfds;
}

[[noreturn]] void worker_main(int sock, pid_t parent)
{
	// Dies with the program; and if the program is already gone, so is
	// the reason to run.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent)
		_exit(0);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	isolate_descriptors(sock);
	set_bounds();
#ifndef UNDER_SANITIZER
	// A worker that cannot be confined (a kernel without seccomp, or
	// valgrind, which does not know the call) says nothing and ends: the
	// program then has no worker.
	if (!worker_confine(sock))
		_exit(1);
#endif
	const unsigned char ready = WORKER_READY;
	if (!write_all(sock, &ready, 1))
		_exit(0);
	int fds[WORKER_BATCH_FILES];
	long sizes[WORKER_BATCH_FILES];
	static unsigned char replies[WORKER_BATCH_FILES][WORKER_REPLY_BYTES];
	for (;;) {
		int n = receive_request(sock, fds, sizes);
		if (n == 0)
			_exit(0);
		for (int i = 0; i < n; i++) {
			allow_one_file_of_cpu();
			replies[i][0] = build_logo_pixels(fds[i], sizes[i], replies[i] + 1);
			close(fds[i]);
		}
		// One write per request: the program wakes once per batch.
		if (!write_all(sock, replies[0], (size_t)n * WORKER_REPLY_BYTES))
			_exit(0);
	}
}

scmp_arg_cmp arg_equals(unsigned arg, scmp_datum_t value)
{
	scmp_arg_cmp cmp = {};
	cmp.arg = arg;
	cmp.op = SCMP_CMP_EQ;
	cmp.datum_a = value;
	return cmp;
}

} // namespace

int worker_confine(int sock)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return 0;
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
	if (!ctx)
		return 0;
	// Reading the files handed over, and the memory management of
	// decoding; the rest of the list is what glibc and the C++ runtime
	// need on the way (locks, signal masks, clocks, exit).
	static const int allowed[] = {
		SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(lseek), SCMP_SYS(close),
		SCMP_SYS(fstat), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap),
		SCMP_SYS(brk), SCMP_SYS(mprotect), SCMP_SYS(madvise), SCMP_SYS(futex),
		SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
		SCMP_SYS(clock_gettime), SCMP_SYS(getpid), SCMP_SYS(gettid),
		SCMP_SYS(exit), SCMP_SYS(exit_group),
	};
	int rc = 0;
	for (int sys : allowed)
		rc |= seccomp_rule_add(ctx, SCMP_ACT_ALLOW, sys, 0);
	// Only the program's socket is written to and received from.
	const scmp_arg_cmp on_sock[] = {arg_equals(0, (scmp_datum_t)sock)};
	rc |= seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, on_sock);
	rc |= seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(recvmsg), 1, on_sock);
	// setrlimit(RLIMIT_CPU) before each file, on itself only.
	const scmp_arg_cmp own_cpu_limit[] = {arg_equals(0, 0), arg_equals(1, RLIMIT_CPU)};
	rc |= seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, own_cpu_limit);
	// abort() raises a signal at itself, and only at itself.
	const scmp_arg_cmp at_itself[] = {arg_equals(0, (scmp_datum_t)getpid())};
	rc |= seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, at_itself);
	if (rc == 0)
		rc = seccomp_load(ctx);
	seccomp_release(ctx);
	return rc == 0;
}

int worker_start(decode_worker *w)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
		return 0;
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid < 0) {
		close(sv[0]);
		close(sv[1]);
		return 0;
	}
	if (pid == 0) {
		close(sv[0]);
		worker_main(sv[1], parent);
	}
	close(sv[1]);
	// The stall bound: a receive that waits this long without a byte
	// gives up.
	struct timeval tv = {WORKER_STALL_SECONDS, 0};
	setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	w->pid = pid;
	w->sock = sv[0];
	unsigned char ready = 0;
	ssize_t n;
	do
		n = recv(w->sock, &ready, 1, 0);
	while (n < 0 && errno == EINTR);
	if (n != 1 || ready != WORKER_READY) {
		worker_stop(w);
		return 0;
	}
	return 1;
}

int worker_send(decode_worker *w, const int *fds, const long *sizes, int n)
{
	unsigned char msg[WORKER_REQUEST_BYTES] = {};
	put_u64(msg, (uint64_t)n);
	for (int i = 0; i < n; i++)
		put_u64(msg + 8 + 8 * i, (uint64_t)sizes[i]);
	union {
		char buf[CMSG_SPACE(sizeof(int) * WORKER_BATCH_FILES)];
		struct cmsghdr align;
	} control = {};
	struct iovec iov = {msg, sizeof msg};
	struct msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = control.buf;
	mh.msg_controllen = CMSG_SPACE(sizeof(int) * n);
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int) * n);
	memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
	ssize_t sent;
	do
		sent = sendmsg(w->sock, &mh, MSG_NOSIGNAL);
	while (sent < 0 && errno == EINTR);
	return sent == (ssize_t)sizeof msg;
}

int worker_receive(decode_worker *w, unsigned char (*replies)[WORKER_REPLY_BYTES], int n)
{
	unsigned char *buf = replies[0];
	size_t want = (size_t)n * WORKER_REPLY_BYTES, got = 0;
	while (got < want) {
		ssize_t r = recv(w->sock, buf + got, want - got, MSG_WAITALL);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;   // gone, or silent for WORKER_STALL_SECONDS
		got += (size_t)r;
	}
	int whole = (int)(got / WORKER_REPLY_BYTES);
	for (int i = 0; i < whole; i++)
		if (replies[i][0] < LOGO_BUILT || replies[i][0] > LOGO_NOT_LOADABLE)
			return i;   // not a reply the worker can give
	return whole;
}

void worker_stop(decode_worker *w)
{
	if (w->sock >= 0)
		close(w->sock);
	if (w->pid > 0) {
		kill(w->pid, SIGKILL);
		while (waitpid(w->pid, nullptr, 0) < 0 && errno == EINTR)
			;
	}
	w->pid = -1;
	w->sock = -1;
}
