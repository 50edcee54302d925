#include "decode_worker.h"
#include "logo/byte_order.h"
#include "logo/logo_builder.h"
#include "logo/write_all.h"
#include "sanitizer_build.h"
#include "worker_confine.h"
#include "zeroing_malloc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

namespace {

// The worker's first byte: it is confined and waits for files; without
// the filter when the system has none.
constexpr unsigned char WORKER_READY = 0x52;
constexpr unsigned char WORKER_READY_UNFILTERED = 0x55;

// How often the program looks at a busy worker's clocks.
constexpr int LOOK_INTERVAL_MS = 100;

constexpr int64_t MS = 1000000;   // nanoseconds

int64_t clock_ns(clockid_t clock)
{
	struct timespec ts;
	if (clock_gettime(clock, &ts) != 0)
		return -1;
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t clamp(int64_t v, int64_t low, int64_t high)
{
	return v < low ? low : v > high ? high : v;
}

// Waits up to `ms` for the socket to become readable, then takes what
// it holds: wake-up bytes, one a request at most. Marks the worker gone
// when it has closed its end, broken when it wrote more than that.
void wait_for_socket(decode_worker *w, int ms)
{
	struct pollfd p = {w->sock, POLLIN, 0};
	if (poll(&p, 1, ms) <= 0)
		return;
	unsigned char buf[WORKER_SLOTS + 1];
	ssize_t n = recv(w->sock, buf, sizeof buf, MSG_DONTWAIT);
	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
		w->gone = 1;
	if (n > 0 && (uint32_t)n > w->requests - w->wake_ups)
		w->broke = 1;
	else if (n > 0)
		w->wake_ups += (uint32_t)n;
}

void kill_worker(decode_worker *w)
{
	if (w->pid > 0)
		kill(w->pid, SIGKILL);
}

// Starts the idle watch: the worker has files but is on none of them.
void watch_idle(decode_worker *w, int64_t now_cpu, int64_t now_wall)
{
	w->idle = 1;
	w->since_cpu_ns = now_cpu;
	w->since_wall_ns = now_wall;
}

[[noreturn]] void worker_main(int sock, pid_t parent, worker_shared *shared, worker_body body)
{
	// Dies with the program; and if the program is already gone, so is
	// the reason to run.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent)
		_exit(0);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	worker_isolate_descriptors(sock);
	worker_set_bounds();
	// Sanitizer builds, test builds all, go without the filter (their
	// runtime's own calls would be refused) and say nothing of it.
	unsigned char ready = WORKER_READY;
	switch (worker_confine(sock, !SANITIZER_BUILD)) {
	case WORKER_NOT_CONFINED:
		_exit(1);
	case WORKER_UNFILTERED:
		if (!SANITIZER_BUILD)
			ready = WORKER_READY_UNFILTERED;
		break;
	case WORKER_FILTERED:
		break;
	}
	zeroing_malloc_start();
	if (write_all(sock, &ready, 1) != 1)
		_exit(0);
	body(sock, shared);
	_exit(0);
}

} // namespace

int worker_receive_request(int sock, int *fds, long *sizes)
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
	for (struct cmsghdr *c = got > 0 ? CMSG_FIRSTHDR(&mh) : nullptr; c; c = CMSG_NXTHDR(&mh, c)) {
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
	uint64_t n = got == (ssize_t)sizeof msg ? le64(msg) : 0;
	if (n < 1 || n > WORKER_BATCH_FILES || (int)n != nfds || (mh.msg_flags & MSG_CTRUNC))
		return 0;
	for (int i = 0; i < nfds; i++)
		sizes[i] = (long)le64(msg + 8 + 8 * i);
	return nfds;
}

void worker_serve(int sock, worker_shared *shared)
{
	int fds[WORKER_BATCH_FILES];
	long sizes[WORKER_BATCH_FILES];
	for (uint32_t k = 0;;) {
		int n = worker_receive_request(sock, fds, sizes);
		if (n == 0)
			return;
		for (int i = 0; i < n; i++, k++) {
			shared->start_cpu_ns.store(clock_ns(CLOCK_PROCESS_CPUTIME_ID), std::memory_order_relaxed);
			shared->start_wall_ns.store(clock_ns(CLOCK_MONOTONIC), std::memory_order_relaxed);
			shared->started.store(k + 1, std::memory_order_release);
			unsigned char *slot = shared->slots[k % WORKER_SLOTS];
			slot[0] = build_logo_pixels(fds[i], sizes[i], slot + 1);
			close(fds[i]);
			shared->finished.store(k + 1, std::memory_order_release);
		}
		const unsigned char wake = 1;
		if (write_all(sock, &wake, 1) != 1)
			return;
	}
}

int worker_start(decode_worker *w, worker_body body)
{
	*w = decode_worker{};
	void *mem = mmap(nullptr, sizeof(worker_shared), PROT_READ | PROT_WRITE,
	                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return 0;
	w->shared = new (mem) worker_shared();
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
		int saved = errno;
		worker_stop(w);
		errno = saved;
		return 0;
	}
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid < 0) {
		int saved = errno;
		close(sv[0]);
		close(sv[1]);
		worker_stop(w);
		errno = saved;
		return 0;
	}
	if (pid == 0) {
		close(sv[0]);
		worker_main(sv[1], parent, w->shared, body);
	}
	close(sv[1]);
	w->pid = pid;
	w->sock = sv[0];
	// Requests never wait for a worker that does not read them.
	if (fcntl(w->sock, F_SETFL, O_NONBLOCK) != 0) {
		worker_stop(w);
		errno = EPERM;
		return 0;
	}
	unsigned char ready = 0;
	ssize_t n = -1;
	struct pollfd p = {w->sock, POLLIN, 0};
	int polled;
	do
		polled = poll(&p, 1, (int)WORKER_FILE_WALL_MS);
	while (polled < 0 && errno == EINTR);
	if (polled > 0)
		n = recv(w->sock, &ready, 1, MSG_DONTWAIT);
	if (n != 1 || (ready != WORKER_READY && ready != WORKER_READY_UNFILTERED) ||
	    clock_getcpuclockid(pid, &w->cpu_clock) != 0) {
		worker_stop(w);
		errno = EPERM;   // it could not be confined
		return 0;
	}
	w->filtered = ready == WORKER_READY;
	w->seen_cpu_ns = clock_ns(w->cpu_clock);
	w->seen_wall_ns = clock_ns(CLOCK_MONOTONIC);
	return 1;
}

int worker_send(decode_worker *w, const int *fds, const long *sizes, int n)
{
	// The slots are what bounds the files in flight: no request past them.
	if (n < 1 || n > WORKER_BATCH_FILES || w->sent - w->taken + (uint32_t)n > WORKER_SLOTS) {
		errno = EINVAL;
		return 0;
	}
	unsigned char msg[WORKER_REQUEST_BYTES] = {};
	put_le64(msg, (uint64_t)n);
	for (int i = 0; i < n; i++)
		put_le64(msg + 8 + 8 * i, (uint64_t)sizes[i]);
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
	if (sent != (ssize_t)sizeof msg) {
		if (sent >= 0)
			errno = EPIPE;   // a request cut short: the stream is lost
		return 0;
	}
	if (w->sent == w->taken)   // it had nothing: the idle watch starts now
		watch_idle(w, clock_ns(w->cpu_clock), clock_ns(CLOCK_MONOTONIC));
	w->sent += (uint32_t)n;
	w->requests++;
	return 1;
}

worker_event worker_wait(decode_worker *w, int *busy)
{
	*busy = 0;
	for (int changing = 0;;) {
		// A consistent view: `started` the same before and after
		// `finished` was read. A worker changes them in turn, file by
		// file; one that keeps them moving without answering is broken.
		uint32_t started = w->shared->started.load(std::memory_order_acquire);
		uint32_t finished = w->shared->finished.load(std::memory_order_acquire);
		if (w->shared->started.load(std::memory_order_acquire) != started) {
			if (++changing > 100000) {
				kill_worker(w);
				return WORKER_BROKE;
			}
			continue;
		}
		// Forward only: a counter that goes down, `started` past what was
		// sent or two files ahead of `finished`, or more bytes on the
		// socket than requests, is a broken worker. (A `started` moved
		// back and forth would otherwise renew its file's deadline.)
		if (started > w->sent || finished > started || finished + 1 < started ||
		    finished < w->taken || started < w->started_seen || finished < w->finished_seen ||
		    w->broke) {
			kill_worker(w);
			return WORKER_BROKE;
		}
		w->started_seen = started;
		w->finished_seen = finished;
		if (finished > w->taken)
			return WORKER_ANSWERED;
		*busy = started > finished;
		if (w->gone)
			return WORKER_DIED;

		// The deadlines, on clocks the worker cannot touch: its CPU
		// time as the kernel counts it, and the monotonic clock. The
		// start it reports for a file is kept between the last look and
		// now, so a lie gains it one look's interval at most.
		int64_t now_cpu = clock_ns(w->cpu_clock);
		int64_t now_wall = clock_ns(CLOCK_MONOTONIC);
		if (now_cpu < 0) {
			w->gone = 1;
			continue;
		}
		if (started != w->watched) {
			int64_t cpu = w->shared->start_cpu_ns.load(std::memory_order_relaxed);
			int64_t wall = w->shared->start_wall_ns.load(std::memory_order_relaxed);
			w->watched = started;
			w->idle = 0;
			w->since_cpu_ns = clamp(cpu, w->seen_cpu_ns, now_cpu);
			w->since_wall_ns = clamp(wall, w->seen_wall_ns, now_wall);
		}
		if (!*busy && !w->idle)
			watch_idle(w, now_cpu, now_wall);
		w->seen_cpu_ns = now_cpu;
		w->seen_wall_ns = now_wall;
		int64_t wall_left = WORKER_FILE_WALL_MS * MS - (now_wall - w->since_wall_ns);
		if (*busy && (now_cpu - w->since_cpu_ns > WORKER_FILE_CPU_MS * MS || wall_left < 0)) {
			kill_worker(w);
			return WORKER_OVERRAN;
		}
		if (!*busy && wall_left < 0) {
			kill_worker(w);
			return WORKER_STALLED;
		}
		int ms = LOOK_INTERVAL_MS;
		if (wall_left / MS + 1 < ms)
			ms = (int)(wall_left / MS + 1);
		wait_for_socket(w, ms);
	}
}

int worker_take(decode_worker *w, unsigned char *answer)
{
	// Copied out first: the worker may still be writing the slot.
	memcpy(answer, w->shared->slots[w->taken % WORKER_SLOTS], WORKER_ANSWER_BYTES);
	if (answer[0] < LOGO_BUILT || answer[0] > LOGO_NOT_LOADABLE) {
		kill_worker(w);
		return 0;
	}
	w->taken++;
	return 1;
}

long worker_cpu_ms(const decode_worker *w)
{
	int64_t ns = w->pid > 0 ? clock_ns(w->cpu_clock) : -1;
	return ns < 0 ? -1 : (long)(ns / MS);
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
	if (w->shared) {
		w->shared->~worker_shared();
		munmap(w->shared, sizeof(worker_shared));
	}
	w->pid = -1;
	w->sock = -1;
	w->shared = nullptr;
}
