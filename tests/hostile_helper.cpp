// A decoding helper that misbehaves on purpose, as a subverted decoder
// would, for the tests to play against the program's own supervisor code:
//
//   hostile_helper BEHAVIOUR
//
// It starts, is confined and says it is ready exactly as crestpack-decode
// does, then does what BEHAVIOUR names instead of decoding.
#include "decode_helper.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Takes the program's request (and the files with it), so that the
// program has handed its files over before the worker fails.
void take_request(int sock)
{
	int fds[WORKER_BATCH_FILES];
	long sizes[WORKER_BATCH_FILES];
	int n = worker_receive_request(sock, fds, sizes);
	for (int i = 0; i < n; i++)
		close(fds[i]);
}

// Workers that misbehave on purpose, as a subverted decoder would, against
// the program's own code that waits for answers.
void spin_with_cpu_signals_blocked(int, worker_shared *shared)
{
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, nullptr);
	// Claims to have started long after it did, for a longer allowance.
	shared->start_cpu_ns = INT64_MAX / 2;
	shared->start_wall_ns = INT64_MAX / 2;
	shared->started = 1;
	for (unsigned long i = 0;; i++)
		asm volatile("" : : "r"(i));
}

void dribble_while_on_a_file(int sock, worker_shared *shared)
{
	shared->started = 1;
	for (;;) {
		if (write(sock, "x", 1) != 1)
			return;
		usleep(300000);
	}
}

void dribble_idle(int sock, worker_shared *)
{
	for (;;) {
		if (write(sock, "x", 1) != 1)
			return;
		usleep(300000);
	}
}

void sleep_on_a_file(int sock, worker_shared *shared)
{
	take_request(sock);
	shared->started = 1;
	for (;;)
		sleep(1);
}

void sleep_with_files(int, worker_shared *)
{
	for (;;)
		sleep(1);
}

// Moves `started` back and forth, which would renew its file's deadline
// each time were a change taken as a new file.
void toggle_started(int sock, worker_shared *shared)
{
	take_request(sock);
	for (uint32_t k = 1;; k ^= 1) {
		shared->started = k;
		usleep(300000);
	}
}

// Fills the socket with bytes as fast as it can.
void flood_the_socket(int sock, worker_shared *)
{
	char bytes[4096] = {};
	for (;;)
		if (write(sock, bytes, sizeof bytes) < 0 && errno != EAGAIN && errno != EINTR)
			return;
}

void claim_more_than_was_sent(int sock, worker_shared *shared)
{
	take_request(sock);
	shared->started = 5;
	shared->finished = 5;
	if (write(sock, "x", 1) != 1)
		return;
	for (;;)
		sleep(1);
}

void die_between_files(int sock, worker_shared *)
{
	take_request(sock);
	_exit(0);
}

void crash_on_a_file(int sock, worker_shared *shared)
{
	take_request(sock);
	shared->started = 1;
	abort();
}

// Claims to have started its file an hour from now, on the wall clock, for
// a longer allowance, and sleeps.
void lie_about_wall_start(int sock, worker_shared *shared)
{
	take_request(sock);
	shared->start_cpu_ns = 0;
	shared->start_wall_ns = INT64_MAX / 2;
	shared->started = 1;
	for (;;)
		sleep(1);
}

// Claims to be on two files at once.
void claim_two_files(int sock, worker_shared *shared)
{
	take_request(sock);
	shared->started = 2;
	for (;;)
		sleep(1);
}

// Takes a file and starts a thread on it, as a subverted decoder could to
// escape its bounds; the filter ends it there.
void start_a_thread_on_a_file(int sock, worker_shared *shared)
{
	take_request(sock);
	shared->started = 1;
	pthread_t t;
	pthread_create(&t, nullptr, [](void *) -> void * {
		for (;;)
			pause();
	}, nullptr);
}

void start_threads(int sock, worker_shared *shared)
{
	start_a_thread_on_a_file(sock, shared);
	for (;;)
		pause();
}

// Ends its main thread once the other has started, so that the process
// lives on without the thread the program started.
void main_thread_exits(int sock, worker_shared *shared)
{
	start_a_thread_on_a_file(sock, shared);
	pthread_exit(nullptr);
}

struct behaviour {
	const char *name;
	worker_body body;
};

const behaviour behaviours[] = {
	{"spinner", spin_with_cpu_signals_blocked},
	{"sleeper", sleep_on_a_file},
	{"idle_sleeper", sleep_with_files},
	{"dribbler", dribble_while_on_a_file},
	{"idle_dribbler", dribble_idle},
	{"flooder", flood_the_socket},
	{"toggler", toggle_started},
	{"liar", claim_more_than_was_sent},
	{"dies_between_files", die_between_files},
	{"crashes_on_a_file", crash_on_a_file},
	{"threads", start_threads},
	{"main_thread_exits", main_thread_exits},
	{"wall_liar", lie_about_wall_start},
	{"two_at_once", claim_two_files},
	{"serve", worker_serve},
};

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "other_build") == 0)
		decode_helper_main(worker_serve, "0123456789abcdef");
	for (const behaviour &b : behaviours)
		if (argc == 2 && strcmp(argv[1], b.name) == 0)
			decode_helper_main(b.body);
	return 2;
}
