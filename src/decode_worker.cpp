// The decoding worker's protocol, the program's side (start, send, wait,
// take, stop) and the helper's (serving requests).
#include "decode_worker.h"
#include "logo/byte_order.h"
#include "logo/logo_builder.h"
#include "logo/full_io.h"
#include "sanitizer_build.h"
#include "worker_confine.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/limits.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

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

// Takes what the worker's socket holds: wake-up bytes, one a request at
// most. Marks the worker gone when it has closed its end, broken when it
// wrote more than that. Returns the wake-up bytes taken.
int take_wake_ups(decode_worker *w)
{
	unsigned char buf[WORKER_SLOTS + 1];
	ssize_t n = recv(w->sock, buf, sizeof buf, MSG_DONTWAIT);
	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
		w->gone = 1;
	if (n <= 0)
		return 0;
	if ((uint32_t)n > w->requests - w->wake_ups) {
		w->broke = 1;
		return 0;
	}
	w->wake_ups += (uint32_t)n;
	return (int)n;
}

void kill_worker(decode_worker *w)
{
	if (w->pid > 0) {
		kill(w->pid, SIGKILL);
		w->killed = 1;
	}
}

// The workers the program is running, for the signal handlers: the
// backstop looks at each, and job control stops and continues each. The
// program changes an entry only with those signals blocked.
decode_worker *volatile watched[MOST_WORKERS];

// Holds off the signals whose handlers look at the watched workers while
// what they look at changes, and lets them in again as they were.
struct watchers_held {
	sigset_t was;
	watchers_held()
	{
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, worker_timer_signal());
		sigaddset(&set, SIGTSTP);
		sigaddset(&set, SIGTTIN);
		sigaddset(&set, SIGTTOU);
		sigaddset(&set, SIGCONT);
		sigprocmask(SIG_BLOCK, &set, &was);
	}
	~watchers_held() { sigprocmask(SIG_SETMASK, &was, nullptr); }
	watchers_held(const watchers_held &) = delete;
	watchers_held &operator=(const watchers_held &) = delete;
};

// Sends `sig` to every watched worker.
void signal_watched(int sig)
{
	for (decode_worker *w : watched)
		if (w && w->pid > 0)
			kill(w->pid, sig);
}

// Times the program was continued after a stop by job control (Ctrl-Z,
// SIGSTOP, a background read of the terminal), counted by the SIGCONT
// handler: the wall time that passed is nobody's.
volatile sig_atomic_t continued = 0;

void count_continue(int)
{
	int saved = errno;
	continued = continued + 1;
	signal_watched(SIGCONT);
	errno = saved;
}

// Installs `handler` for `sig`, restarting the calls it interrupts.
bool install_handler(int sig, void (*handler)(int))
{
	struct sigaction sa = {};
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	return sigaction(sig, &sa, nullptr) == 0;
}

// A stop by job control is the program's: its workers, which may block or
// catch the terminal's stop signals, are stopped with SIGSTOP (which they
// can do neither with) before the program stops itself, so that none runs
// while the program cannot look. SIGCONT continues them (count_continue).
void stop_with_workers(int sig)
{
	int saved = errno;
	signal_watched(SIGSTOP);
	struct sigaction dfl = {}, mine;
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	sigaction(sig, &dfl, &mine);
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, &old);
	raise(sig);   // stops here until continued
	sigprocmask(SIG_SETMASK, &old, nullptr);
	sigaction(sig, &mine, nullptr);
	errno = saved;
}

// Installs the job-control handlers once, unless the program was started
// ignoring those signals (a shell without job control): SIGSTOP cannot be
// caught, so a stop is learnt of when it ends.
void watch_job_control(void)
{
	static bool installed = false;
	if (installed)
		return;
	installed = install_handler(SIGCONT, count_continue);
	for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
		struct sigaction was;
		if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
			install_handler(sig, stop_with_workers);
	}
}

// Whether the worker has yet to read its last request, as the kernel
// counts what waits on its socket: files it has not received are not in
// its hands, whatever it does meanwhile. Async-signal-safe.
bool last_request_unread(const decode_worker *w)
{
	int queued = 0;
	return ioctl(w->sock, SIOCOUTQ, &queued) == 0 && queued > 0;
}

// Brings worker `w`'s charge up to its CPU clock `now_cpu` and the
// monotonic clock `now_wall`, given the answers its counter `finished`
// claims (taken only within what it was handed and moving forward), and
// says whether it has run over: WORKER_OVERRAN when the charge of its
// oldest unanswered file passed an allowance, WORKER_RAN_IDLE when it ran
// while it held nothing unanswered, or left its request unread for a wall
// allowance, 0 otherwise; `margin_ns` more is allowed on the CPU clock.
// Async-signal-safe: the backstop calls it too.
int update_charge(decode_worker *w, uint32_t finished, int64_t now_cpu, int64_t now_wall,
                  int64_t margin_ns)
{
	if (finished > w->answered && finished <= w->sent) {
		// Answers came since the last look: the next file's charge
		// runs from that look on the CPU clock, which can only charge it
		// more, and from now on the wall clock (the program may have been
		// busy elsewhere since, which is not the worker's time).
		if (now_cpu - w->charge_cpu_ns > WORKER_SLOW_ANSWER_CPU_MS * MS && w->slow_mark == 0)
			w->slow_mark = (sig_atomic_t)finished;
		w->answered = finished;
		w->charge_cpu_ns = w->seen_cpu_ns;
		w->charge_wall_ns = now_wall;
		w->idle_cpu_ns = -1;   // any time idle runs from this look on
	}
	w->seen_cpu_ns = now_cpu;
	uint32_t received = w->sent;
	if (w->answered < w->sent && last_request_unread(w))
		received -= w->last_request_files;
	if (w->answered >= received) {
		// Nothing in hand: an honest worker is blocked reading its socket.
		if (w->idle_cpu_ns < 0)
			w->idle_cpu_ns = now_cpu;
		if (now_cpu - w->idle_cpu_ns > WORKER_IDLE_CPU_MS * MS + margin_ns ||
		    (w->answered < w->sent && now_wall - w->charge_wall_ns > WORKER_FILE_WALL_MS * MS))
			return WORKER_RAN_IDLE;
		return 0;
	}
	w->idle_cpu_ns = -1;
	if (now_cpu - w->charge_cpu_ns > WORKER_FILE_CPU_MS * MS + margin_ns ||
	    now_wall - w->charge_wall_ns > WORKER_FILE_WALL_MS * MS)
		return WORKER_OVERRAN;
	return 0;
}

// The backstop. The program checks each charge while it waits for an
// answer, but it may be blocked elsewhere (writing a message into a pipe
// nobody reads, or the archive) while a worker runs on. So a timer on each
// worker's CPU clock signals the program every LOOK_INTERVAL_MS of that
// worker's CPU time, whatever the program is doing, and its handler
// brings every charge up to date: a worker that has run WORKER_BACKSTOP_MS
// past what its charge allows, on a file or holding none, is ended there,
// with kill(), which a signal handler may call. A timer, not a thread: the
// signal also interrupts a blocked write (which then goes on, SA_RESTART).
void look_from_backstop(int)
{
	int saved = errno;
	for (decode_worker *w : watched) {
		if (!w || w->pid <= 0 || w->backstop_ended)
			continue;
		int64_t now = clock_ns(w->cpu_clock);
		if (now < 0)
			continue;
		uint32_t finished = w->shared->finished.load(std::memory_order_acquire);
		int over = update_charge(w, finished, now, clock_ns(CLOCK_MONOTONIC), WORKER_BACKSTOP_MS * MS);
		if (over == WORKER_OVERRAN || over == WORKER_RAN_IDLE) {
			kill(w->pid, SIGKILL);
			w->backstop_ended = over;
		}
	}
	errno = saved;
}

// Watches worker `w`, a ready one: its charge starts idle, and a timer on
// its CPU clock sets off the backstop every look's interval of its CPU
// time. Without a place or a timer the program's own looks remain.
void start_watch(decode_worker *w)
{
	static bool installed = false;
	if (!installed)
		installed = install_handler(worker_timer_signal(), look_from_backstop);
	int64_t now = clock_ns(w->cpu_clock);
	w->seen_cpu_ns = w->charge_cpu_ns = now;
	w->idle_cpu_ns = now;
	w->charge_wall_ns = clock_ns(CLOCK_MONOTONIC);
	int slot = 0;
	while (slot < MOST_WORKERS && watched[slot])
		slot++;
	if (slot == MOST_WORKERS)
		return;
	{
		watchers_held held;
		w->watch = slot;
		watched[slot] = w;
	}
	struct sigevent ev = {};
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = worker_timer_signal();
	if (!installed || timer_create(w->cpu_clock, &ev, &w->cpu_timer) != 0)
		return;
	w->has_timer = 1;
	struct itimerspec every = {};
	every.it_interval.tv_nsec = LOOK_INTERVAL_MS * MS;
	every.it_value = every.it_interval;
	timer_settime(w->cpu_timer, 0, &every, nullptr);
}

void stop_watch(decode_worker *w)
{
	if (w->has_timer)
		timer_delete(w->cpu_timer);
	w->has_timer = 0;
	if (w->watch < 0)
		return;
	watchers_held held;
	watched[w->watch] = nullptr;
	w->watch = -1;
}

// The helper's environment: its decoders' thread pools at one thread (the
// filter ends a helper that starts one), and in sanitizer builds the
// sanitizers' own settings. Nothing else of the user's.
struct helper_environment {
	std::string vars[5];
	char *envp[6] = {};
	helper_environment()
	{
		int n = 0;
		vars[n++] = "OMP_NUM_THREADS=1";
		vars[n++] = "OMP_THREAD_LIMIT=1";
		if (SANITIZER_BUILD)
			for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
				if (const char *v = getenv(name))
					vars[n++] = std::string(name) + "=" + v;
		for (int i = 0; i < n; i++)
			envp[i] = vars[i].data();
	}
};

// In the child: the socket at its fixed place, nothing
// else of the program's, the bounds set, then the helper. Tells the
// program why when the exec fails.
[[noreturn]] void exec_helper(int sock, pid_t parent, const char *helper, const char *arg,
                              char **envp)
{
	// Dies with the program; and if the program is already gone, so is
	// the reason to run. The signal survives the exec.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent)
		_exit(0);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	if (sock != HELPER_SOCKET_FD) {
		int s = fcntl(sock, F_DUPFD, HELPER_SOCKET_FD + 1);
		if (s < 0 || dup2(s, HELPER_SOCKET_FD) < 0)
			_exit(127);
	}
	worker_isolate_descriptors(HELPER_SOCKET_FD);
	worker_set_bounds();
	char name[] = "crestpack-decode";
	char *argv[] = {name, const_cast<char *>(arg), nullptr};
	execve(helper, argv, envp);
	unsigned char failed[WORKER_EXEC_FAILED_BYTES] = {WORKER_EXEC_FAILED};
	int err = errno;
	memcpy(failed + 1, &err, sizeof err);
	if (write(HELPER_SOCKET_FD, failed, sizeof failed) < 0)
		_exit(127);
	_exit(127);
}

// Reads the helper's first message, waiting at most a wall allowance.
// Returns the bytes read.
ssize_t read_ready(int sock, unsigned char *buf, size_t size)
{
	size_t got = 0;
	int64_t deadline = clock_ns(CLOCK_MONOTONIC) + WORKER_FILE_WALL_MS * MS;
	while (got < size) {
		int64_t left = deadline - clock_ns(CLOCK_MONOTONIC);
		if (left <= 0)
			break;
		struct pollfd p = {sock, POLLIN, 0};
		int polled = poll(&p, 1, (int)(left / MS) + 1);
		if (polled < 0 && errno == EINTR)
			continue;
		if (polled <= 0)
			break;
		ssize_t n = recv(sock, buf + got, size - got, MSG_DONTWAIT);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
		if (buf[0] == WORKER_EXEC_FAILED && got >= WORKER_EXEC_FAILED_BYTES)
			break;
	}
	return (ssize_t)got;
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

const char *worker_helper_path(void)
{
	static char path[PATH_MAX + 64];
	ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
	if (n <= 0 || n >= PATH_MAX)
		return CRESTPACK_HELPER_INSTALLED;
	path[n] = '\0';
	char *slash = strrchr(path, '/');
	if (!slash)
		return CRESTPACK_HELPER_INSTALLED;
	snprintf(slash + 1, sizeof path - (size_t)(slash + 1 - path), "%s", CRESTPACK_HELPER_RELATIVE);
	return path;
}

int worker_launch(decode_worker *w, const char *helper, const char *arg)
{
	*w = decode_worker{};
	watch_job_control();
	w->continued = continued;
	if (!helper)
		helper = worker_helper_path();
	helper_environment env;
	// The answer region: System V shared memory, which the helper attaches
	// by its id, as no file size limit of the user's can refuse it (a memory
	// file's size counts against RLIMIT_FSIZE). It is marked for removal at
	// once, so it goes with the last process that holds it, whatever ends
	// them.
	int region = shmget(IPC_PRIVATE, sizeof(worker_shared), IPC_CREAT | 0600);
	if (region < 0)
		return 0;
	void *mem = shmat(region, nullptr, 0);
	int saved = errno;
	shmctl(region, IPC_RMID, nullptr);
	if (mem == (void *)-1) {
		errno = saved;
		return 0;
	}
	w->shared = new (mem) worker_shared();
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
		saved = errno;
		worker_stop(w);
		errno = saved;
		return 0;
	}
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid < 0) {
		saved = errno;
		close(sv[0]);
		close(sv[1]);
		worker_stop(w);
		errno = saved;
		return 0;
	}
	if (pid == 0)
		exec_helper(sv[1], parent, helper, arg, env.envp);
	close(sv[1]);
	w->pid = pid;
	w->sock = sv[0];
	// The region's id, the helper's first read. A helper that has gone
	// already (its exec failed) left its reason on the socket, where the
	// wait for its ready message finds it.
	if (write_all(w->sock, &region, sizeof region) != sizeof region && errno != EPIPE &&
	    errno != ECONNRESET) {
		worker_stop(w);
		errno = EPERM;
		return 0;
	}
	// Requests never wait for a worker that does not read them.
	if (fcntl(w->sock, F_SETFL, O_NONBLOCK) != 0) {
		worker_stop(w);
		errno = EPERM;
		return 0;
	}
	return 1;
}

int worker_await_ready(decode_worker *w)
{
	unsigned char ready[WORKER_READY_BYTES] = {};
	ssize_t n = read_ready(w->sock, ready, sizeof ready);
	bool confined = n == WORKER_READY_BYTES &&
	                (ready[0] == WORKER_READY || ready[0] == WORKER_READY_UNFILTERED);
	int err = EPERM;   // it could not be confined
	if (n >= WORKER_EXEC_FAILED_BYTES && ready[0] == WORKER_EXEC_FAILED)
		memcpy(&err, ready + 1, sizeof err);
	else if (confined && memcmp(ready + 1, CRESTPACK_BUILD_ID, WORKER_BUILD_ID_BYTES) != 0)
		err = EPROTO;     // a helper of another build
	else if (confined && clock_getcpuclockid(w->pid, &w->cpu_clock) == 0)
		err = 0;
	if (err != 0) {
		worker_stop(w);
		errno = err;
		return 0;
	}
	w->filtered = ready[0] == WORKER_READY;
	start_watch(w);
	return 1;
}

int worker_start(decode_worker *w, const char *helper, const char *arg)
{
	return worker_launch(w, helper, arg) && worker_await_ready(w);
}

int worker_continues(void)
{
	return continued;
}

int worker_timer_signal(void)
{
	return SIGRTMIN + 1;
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
	// Holding nothing unanswered when last seen: these files' charge
	// starts now.
	{
		watchers_held held;
		if (w->answered >= w->sent) {
			w->charge_cpu_ns = w->seen_cpu_ns = clock_ns(w->cpu_clock);
			w->charge_wall_ns = clock_ns(CLOCK_MONOTONIC);
		}
		w->sent += (uint32_t)n;
		w->last_request_files = (uint32_t)n;
		w->idle_cpu_ns = -1;
	}
	w->requests++;
	return 1;
}

namespace {

// Not an event: the worker is still at work, and the next look is due.
constexpr int STILL_WORKING = -1;

// Ends worker `w` for `event` and remembers it, so that a failure seen
// while another worker was waited on is told when this one's turn comes.
int end_worker(decode_worker *w, worker_event event, int busy)
{
	kill_worker(w);
	w->failed = 1;
	w->failure = event;
	w->failure_busy = busy;
	return event;
}

// One look at worker `w`: its counters, its answers and its charge. For
// the worker waited on (`waited`), returns WORKER_ANSWERED while the answer
// to its oldest untaken file is there, also after it failed: the answers
// its counters showed finished are kept. For another, answers waiting to
// be taken are no event. Returns a failure (the worker ended), or
// STILL_WORKING with the milliseconds to the next look in *ms.
int look_at(decode_worker *w, int *busy, int *ms, bool waited)
{
	*busy = 0;
	for (int changing = 0; !w->failed;) {
		// A consistent view: `started` the same before and after
		// `finished` was read. A worker changes them in turn, file by
		// file; one that keeps them moving without answering is broken.
		uint32_t started = w->shared->started.load(std::memory_order_acquire);
		uint32_t finished = w->shared->finished.load(std::memory_order_acquire);
		if (w->shared->started.load(std::memory_order_acquire) != started) {
			if (++changing > 100000)
				end_worker(w, WORKER_BROKE, 0);
			continue;
		}
		// Answers it claims within what it was handed, and forward only,
		// are taken, even from a worker found broken just now.
		bool finished_ok = finished >= w->finished_seen && finished <= w->sent;
		if (finished_ok)
			w->finished_seen = finished;
		// Forward only: a counter that goes down, `started` past what was
		// sent or two files ahead of `finished`, or more bytes on the
		// socket than requests, is a broken worker.
		if (!finished_ok || started > w->sent || finished > started || finished + 1 < started ||
		    started < w->started_seen || w->broke) {
			end_worker(w, WORKER_BROKE, 0);
			break;
		}
		w->started_seen = started;
		*busy = started > finished;
		int ended = w->backstop_ended;
		if (ended) {
			w->killed = 1;
			end_worker(w, (worker_event)ended, ended == WORKER_OVERRAN);
			break;
		}
		if (w->gone) {
			if (!(waited && finished > w->taken))
				end_worker(w, WORKER_DIED, *busy);
			break;
		}

		// An answer the charge has counted already is taken as it is: the
		// clocks are read once for the answers a look finds, not once an
		// answer.
		if (waited && w->taken < w->answered)
			return WORKER_ANSWERED;
		// The charge, on clocks the worker cannot touch: its CPU time as
		// the kernel counts it, and the monotonic clock.
		int64_t now_wall = clock_ns(CLOCK_MONOTONIC);
		int64_t now_cpu = clock_ns(w->cpu_clock);
		if (now_cpu < 0) {
			w->gone = 1;
			continue;
		}
		int over;
		int64_t wall_left;
		{
			watchers_held held;
			// After a stop, the file in hand gets a fresh wall
			// allowance; its CPU time did not run while stopped.
			if (continued != w->continued) {
				w->continued = continued;
				w->charge_wall_ns = now_wall;
			}
			over = update_charge(w, finished, now_cpu, now_wall, 0);
			wall_left = WORKER_FILE_WALL_MS * MS - (now_wall - w->charge_wall_ns);
		}
		if (over) {
			end_worker(w, (worker_event)over, over == WORKER_OVERRAN);
			break;
		}
		if (waited && finished > w->taken)
			return WORKER_ANSWERED;
		*ms = LOOK_INTERVAL_MS;
		if (w->answered < w->sent && wall_left / MS + 1 < *ms)
			*ms = (int)(wall_left / MS + 1);
		return STILL_WORKING;
	}
	if (waited && w->finished_seen > w->taken)
		return WORKER_ANSWERED;
	*busy = w->failure_busy;
	return w->failure;
}

} // namespace

worker_event worker_wait(decode_worker *w, int *busy, decode_worker *const *others, int nothers,
                         bool wake_for_others)
{
	for (;;) {
		int ms = LOOK_INTERVAL_MS;
		int e = look_at(w, busy, &ms, true);
		if (e != STILL_WORKING)
			return (worker_event)e;
		struct pollfd p[1 + MOST_WORKERS];
		decode_worker *polled[1 + MOST_WORKERS];
		p[0] = {w->sock, POLLIN, 0};
		polled[0] = w;
		int np = 1;
		// The others' deadlines run too; a failure there is told when
		// that worker is waited on.
		for (int i = 0; i < nothers; i++) {
			int other_busy, other_ms = LOOK_INTERVAL_MS;
			if (others[i] == w || others[i]->pid <= 0 || others[i]->failed ||
			    look_at(others[i], &other_busy, &other_ms, false) != STILL_WORKING)
				continue;
			if (other_ms < ms)
				ms = other_ms;
			if (wake_for_others && np < 1 + MOST_WORKERS) {
				p[np] = {others[i]->sock, POLLIN, 0};
				polled[np++] = others[i];
			}
		}
		if (poll(p, np, ms) <= 0)
			continue;
		bool other_woke = false;
		for (int k = 0; k < np; k++)
			if (p[k].revents != 0 && take_wake_ups(polled[k]) > 0 && k > 0)
				other_woke = true;
		if (other_woke)
			return WORKER_OTHER_READY;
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
	bool overran = w->backstop_ended != 0;
	stop_watch(w);
	if (w->sock >= 0)
		close(w->sock);
	if (w->pid > 0) {
		int status = 0;
		struct rusage ru = {};
		pid_t got = 0;
		for (int i = 0; i < 20 && w->gone && !w->killed && !overran; i++) {
			got = wait4(w->pid, &status, WNOHANG, &ru);
			if (got != 0)
				break;
			usleep(5000);
		}
		if (got != w->pid) {
			kill_worker(w);
			while ((got = wait4(w->pid, &status, 0, &ru)) < 0 && errno == EINTR)
				;
		}
		w->end_status = status;
		w->end_cpu_ns = ((int64_t)ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000 +
		                ((int64_t)ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000;
	}
	if (w->shared) {
		w->shared->~worker_shared();
		shmdt(w->shared);
	}
	w->pid = -1;
	w->sock = -1;
	w->shared = nullptr;
}
