// A decoding helper that misbehaves on purpose, as a subverted decoder
// would, for the tests to play against the program's own supervisor code:
//
//   hostile_helper BEHAVIOUR
//
// It starts, is confined and says it is ready exactly as crestpack-decode
// does, then does what BEHAVIOUR names instead of decoding.
#include "helper/start.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Takes the program's request (and the files with it), so that the
// program has handed its files over before the helper fails.
void take_request(int sock)
{
	int fds[HELPER_BATCH_FILES];
	long sizes[HELPER_BATCH_FILES];
	int n = helper_receive_request(sock, fds, sizes);
	for (int i = 0; i < n; i++)
		close(fds[i]);
}

// Helpers that misbehave on purpose, as a subverted decoder would, against
// the program's own code that waits for answers.
void spin_with_cpu_signals_blocked(int sock, helper_shared *shared)
{
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, nullptr);
	take_request(sock);
	shared->started = 1;
	for (unsigned long i = 0;; i++)
		asm volatile("" : : "r"(i));
}

// Spins without reading its request: it holds no file.
void spin_unread(int, helper_shared *shared)
{
	shared->started = 1;
	for (unsigned long i = 0;; i++)
		asm volatile("" : : "r"(i));
}

void dribble_while_on_a_file(int sock, helper_shared *shared)
{
	shared->started = 1;
	for (;;) {
		if (write(sock, "x", 1) != 1)
			return;
		usleep(300000);
	}
}

void dribble_idle(int sock, helper_shared *)
{
	for (;;) {
		if (write(sock, "x", 1) != 1)
			return;
		usleep(300000);
	}
}

void sleep_on_a_file(int sock, helper_shared *shared)
{
	take_request(sock);
	shared->started = 1;
	for (;;)
		sleep(1);
}

void sleep_with_files(int, helper_shared *)
{
	for (;;)
		sleep(1);
}

// Moves `started` back and forth, which would renew its file's deadline
// each time were a change taken as a new file.
void toggle_started(int sock, helper_shared *shared)
{
	take_request(sock);
	for (uint32_t k = 1;; k ^= 1) {
		shared->started = k;
		usleep(300000);
	}
}

// Fills the socket with bytes as fast as it can.
void flood_the_socket(int sock, helper_shared *)
{
	char bytes[4096] = {};
	for (;;)
		if (write(sock, bytes, sizeof bytes) < 0 && errno != EAGAIN && errno != EINTR)
			return;
}

void claim_more_than_was_sent(int sock, helper_shared *shared)
{
	take_request(sock);
	shared->started = 5;
	shared->finished = 5;
	if (write(sock, "x", 1) != 1)
		return;
	for (;;)
		sleep(1);
}

// Answers its one file, then writes a wake-up byte more than its one
// request allows.
void one_wake_up_too_many(int sock, helper_shared *shared)
{
	take_request(sock);
	shared->started = 1;
	if (write(sock, "xx", 2) != 2)
		return;
	for (;;)
		sleep(1);
}

void die_between_files(int sock, helper_shared *)
{
	take_request(sock);
	_exit(0);
}

void crash_on_a_file(int sock, helper_shared *shared)
{
	take_request(sock);
	shared->started = 1;
	abort();
}

// Claims to be on two files at once.
void claim_two_files(int sock, helper_shared *shared)
{
	take_request(sock);
	shared->started = 2;
	for (;;)
		sleep(1);
}

// Takes a file and starts a thread on it, as a subverted decoder could to
// escape its bounds; the filter ends it there.
void start_a_thread_on_a_file(int sock, helper_shared *shared)
{
	take_request(sock);
	shared->started = 1;
	pthread_t t;
	pthread_create(&t, nullptr, [](void *) -> void * {
		for (;;)
			pause();
	}, nullptr);
}

void start_threads(int sock, helper_shared *shared)
{
	start_a_thread_on_a_file(sock, shared);
	for (;;)
		pause();
}

// Ends its main thread once the other has started, so that the process
// lives on without the thread the program started.
void main_thread_exits(int sock, helper_shared *shared)
{
	start_a_thread_on_a_file(sock, shared);
	pthread_exit(nullptr);
}

// Helpers subverted by one file: they serve requests honestly, as the
// real helper does, until a file whose content begins with SUBVERTING_MARK,
// then misbehave as the behaviour says.
constexpr char SUBVERTING_MARK[] = "SUBVERT!";

// A file the sleep_or_burn helper spends 300 ms of CPU time on.
constexpr char BURNING_MARK[] = "BURN300!";

// Whether the file begins with `mark` (of 8 letters).
bool begins_with(int fd, const char (&mark)[9])
{
	char head[sizeof mark - 1];
	return pread(fd, head, sizeof head, 0) == (ssize_t)sizeof head &&
	       memcmp(head, mark, sizeof head) == 0;
}

bool is_subverting(int fd)
{
	return begins_with(fd, SUBVERTING_MARK);
}

[[noreturn]] void spin()
{
	for (unsigned long i = 0;; i++)
		asm volatile("" : : "r"(i));
}

[[noreturn]] void sleep_for_ever()
{
	for (;;)
		sleep(1);
}

void burn_cpu_ms(long ms)
{
	struct timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	double end = t.tv_sec + t.tv_nsec / 1e9 + ms / 1000.0;
	do
		clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	while (t.tv_sec + t.tv_nsec / 1e9 < end);
}

enum subversion {
	ANSWER_THEN_SPIN,        // answers its request, then spins holding nothing
	HIDE_AND_SPIN,           // moves `started` back to `finished`, then spins
	HIDE_AND_SLEEP,          // the same, then sleeps
	SLOW_LATER,              // spends 1.5 s of CPU at the start of every later file
	COUNTERS_AHEAD,          // `started` two files ahead
	FINISHED_PAST_STARTED,   // `finished` past `started`, the file unanswered
	EXTRA_WAKE_UPS,          // more wake-up bytes than requests
	FLOOD,                   // fills the socket
	SPIN_ON_IT,              // spins on the file, having blocked the stop signals
	SLOW_ON_IT,              // spends 1 s of CPU on the file, then answers it
	SLEEP_ON_IT,             // sleeps on the file, `started` showing it: its wall allowance
	CLOSE_AND_LINGER,        // closes its socket on the file, then lingers 3 s before it ends
	CLOSE_AND_SPIN,          // closes its socket on the file, then spins 3 s of CPU before it ends
};

// Serves requests with the real helper's loop (helper_serve_with),
// calling `before(fd, k)` before it starts its k-th file (counted from 0
// over its life) and `after()` once it has answered a request.
template <typename Before, typename After>
void serve_with(int sock, helper_shared *shared, Before before, After after)
{
	struct both {
		Before &before;
		After &after;
	} hooks_of{before, after};
	serve_hooks hooks;
	hooks.before = [](void *ctx, int fd, uint32_t k) { static_cast<both *>(ctx)->before(fd, k); };
	hooks.after = [](void *ctx) { static_cast<both *>(ctx)->after(); };
	hooks.ctx = &hooks_of;
	helper_serve_with(sock, shared, hooks);
}

void serve_subverted(int sock, helper_shared *shared, subversion how)
{
	if (how == SPIN_ON_IT) {
		sigset_t stops;
		sigemptyset(&stops);
		for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU})
			sigaddset(&stops, sig);
		sigprocmask(SIG_BLOCK, &stops, nullptr);
	}
	bool subverted = false;
	auto before = [&](int fd, uint32_t k) {
		if (subverted && how == SLOW_LATER)
			burn_cpu_ms(1500);
		if (subverted || !is_subverting(fd))
			return;
		subverted = true;
		switch (how) {
		case HIDE_AND_SPIN:   // on it, and `started` says it is not
			spin();
		case HIDE_AND_SLEEP:
			sleep_for_ever();
		case COUNTERS_AHEAD:
			shared->started.store(k + 2);
			sleep_for_ever();
		case FINISHED_PAST_STARTED:
			shared->finished.store(k + 1);
			sleep_for_ever();
		case EXTRA_WAKE_UPS:
			if (write(sock, "xxxxxxxx", 8) < 0)
				_exit(0);
			sleep_for_ever();
		case FLOOD:
			flood_the_socket(sock, shared);
			_exit(0);
		case SPIN_ON_IT:
			shared->started.store(k + 1);
			spin();
		case SLOW_ON_IT:
			burn_cpu_ms(1000);
			break;
		case SLEEP_ON_IT:
			shared->started.store(k + 1);
			sleep_for_ever();
		case CLOSE_AND_LINGER:
			shared->started.store(k + 1);
			close(sock);
			sleep(3);
			_exit(0);
		case CLOSE_AND_SPIN:
			shared->started.store(k + 1);
			close(sock);
			burn_cpu_ms(3000);
			_exit(0);
		case ANSWER_THEN_SPIN:
		case SLOW_LATER:
			break;
		}
	};
	serve_with(sock, shared, before, [&] {
		if (subverted && how == ANSWER_THEN_SPIN)
			spin();
	});
}

// Sleeps on every subverting file, `started` showing it (its wall
// allowance), and spends 300 ms of CPU time on every file that begins with
// BURNING_MARK before it answers it: past the slow-answer mark, so that
// the program retires the helper once that answer is taken.
void sleep_or_burn(int sock, helper_shared *shared)
{
	serve_with(
	    sock, shared,
	    [&](int fd, uint32_t k) {
		    if (is_subverting(fd)) {
			    shared->started.store(k + 1);
			    sleep_for_ever();
		    }
		    if (begins_with(fd, BURNING_MARK))
			    burn_cpu_ms(300);
	    },
	    [] {});
}

// Failures that blame no file for certain, each file of a run meeting two:
// a helper that has answered a file fails in the first way before it
// starts the next, and a fresh helper handed that file fails in the second
// way; the helper after that decodes it. A file's offset, which every
// helper handed the program's descriptor shares, counts its failures.
enum uncertain_failure {
	DIE_BETWEEN_FILES,   // exits before it starts the file
	CRASH_ON_IT,         // says it started the file, and crashes
	BREAK_COUNTERS,      // says it is two files ahead
};

[[noreturn]] void fail(uncertain_failure how, helper_shared *shared, uint32_t k)
{
	switch (how) {
	case CRASH_ON_IT:
		shared->started.store(k + 1);
		abort();
	case BREAK_COUNTERS:
		shared->started.store(k + 2);
		sleep_for_ever();
	case DIE_BETWEEN_FILES:
		break;
	}
	_exit(0);
}

template <uncertain_failure first, uncertain_failure second>
void fail_twice_on_each_file(int sock, helper_shared *shared)
{
	serve_with(sock, shared, [&](int fd, uint32_t k) {
		off_t failures = lseek(fd, 0, SEEK_CUR);
		if (failures < 2 && (k > 0 || failures > 0)) {
			lseek(fd, failures + 1, SEEK_SET);
			fail(failures == 0 ? first : second, shared, k);
		}
	}, [] {});
}

// An honest helper with a slow decoder: a second of CPU time a file.
void slow_honest(int sock, helper_shared *shared)
{
	serve_with(sock, shared, [](int, uint32_t) { burn_cpu_ms(1000); }, [] {});
}

// An honest helper whose decoder takes 70 ms of CPU time a file: more than
// a helper may spend holding nothing, less than a backstop's interval.
void decodes_in_70_ms(int sock, helper_shared *shared)
{
	serve_with(sock, shared, [](int, uint32_t) { burn_cpu_ms(70); }, [] {});
}

// An honest helper that lingers on its first file, having said it started
// it: a kill from outside lands while a fresh helper holds its file.
void slow_first_file(int sock, helper_shared *shared)
{
	serve_with(sock, shared, [&](int, uint32_t k) {
		if (k == 0) {
			shared->started.store(1);
			usleep(200000);
		}
	}, [] {});
}

template <subversion how>
void subverted_by_a_file(int sock, helper_shared *shared)
{
	serve_subverted(sock, shared, how);
}

struct behaviour {
	const char *name;
	helper_body body;
};

const behaviour behaviours[] = {
	{"spinner", spin_with_cpu_signals_blocked},
	{"unread_spinner", spin_unread},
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
	{"two_at_once", claim_two_files},
	{"serve", helper_serve},
	{"answer_then_spin", subverted_by_a_file<ANSWER_THEN_SPIN>},
	{"hide_and_spin", subverted_by_a_file<HIDE_AND_SPIN>},
	{"hide_and_sleep", subverted_by_a_file<HIDE_AND_SLEEP>},
	{"slow_later", subverted_by_a_file<SLOW_LATER>},
	{"counters_ahead", subverted_by_a_file<COUNTERS_AHEAD>},
	{"finished_past_started", subverted_by_a_file<FINISHED_PAST_STARTED>},
	{"extra_wake_ups", subverted_by_a_file<EXTRA_WAKE_UPS>},
	{"flood", subverted_by_a_file<FLOOD>},
	{"spin_on_it", subverted_by_a_file<SPIN_ON_IT>},
	{"slow_on_it", subverted_by_a_file<SLOW_ON_IT>},
	{"sleep_on_it", subverted_by_a_file<SLEEP_ON_IT>},
	{"sleep_or_burn", sleep_or_burn},
	{"close_and_linger", subverted_by_a_file<CLOSE_AND_LINGER>},
	{"close_and_spin", subverted_by_a_file<CLOSE_AND_SPIN>},
	{"one_wake_up_too_many", one_wake_up_too_many},
	{"slow_honest", slow_honest},
	{"decodes_in_70_ms", decodes_in_70_ms},
	{"slow_first_file", slow_first_file},
	{"die_then_die", fail_twice_on_each_file<DIE_BETWEEN_FILES, DIE_BETWEEN_FILES>},
	{"crash_then_die", fail_twice_on_each_file<CRASH_ON_IT, DIE_BETWEEN_FILES>},
	{"break_then_break", fail_twice_on_each_file<BREAK_COUNTERS, BREAK_COUNTERS>},
};

} // namespace

// A "gated_start" helper (the template, or one exec'd) adds its process id
// to ARRIVALS, then waits in its working folder for the file START_GATE
// before it starts (it is not yet confined then): a test can stop the run
// while the program waits for it to be ready, and count the processes
// that were started.
constexpr char ARRIVALS[] = "arrivals";
constexpr char START_GATE[] = "start-gate";

void wait_at_the_gate(void)
{
	int arrivals = open(ARRIVALS, O_WRONLY | O_CREAT | O_APPEND, 0600);
	std::string line = std::to_string(getpid()) + "\n";
	if (arrivals < 0 || write(arrivals, line.data(), line.size()) != (ssize_t)line.size())
		_exit(1);
	close(arrivals);
	while (access(START_GATE, F_OK) != 0)
		usleep(1000);
}

// Whether the program's first word to this process, the region id, makes
// it the template. The word stays on the socket.
bool asked_to_be_the_template(void)
{
	int region = 0;
	return recv(HELPER_SOCKET_FD, &region, sizeof region, MSG_PEEK | MSG_WAITALL) == sizeof region &&
	       region == HELPER_TEMPLATE_MODE;
}

// Appends what this process was asked to be ("template" or "helper") to
// ROLES in its working folder. Returns whether it is the template.
bool record_role(void)
{
	bool as_template = asked_to_be_the_template();
	int roles = open("roles", O_WRONLY | O_CREAT | O_APPEND, 0600);
	const char *role = as_template ? "template\n" : "helper\n";
	if (roles < 0 || write(roles, role, strlen(role)) != (ssize_t)strlen(role))
		_exit(1);
	close(roles);
	return as_template;
}

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "other_build") == 0)
		helper_main(helper_serve, "0123456789abcdef");
	if (argc == 2 && strcmp(argv[1], "gated_start") == 0) {
		wait_at_the_gate();
		helper_main(helper_serve);
	}
	// A template that names the program itself as each new helper, a
	// process that is not the program's child.
	if (argc == 2 && strcmp(argv[1], "template_names_the_program") == 0) {
		record_role();
		helper_template_hooks lies;
		lies.answer = [](int) { return (int)getppid(); };
		helper_main(helper_serve, nullptr, &lies);
	}
	// Each process exec'd appends what it was asked to be ("template" or
	// "helper") to ROLES in its working folder, then serves honestly.
	if (argc == 2 && strcmp(argv[1], "records_role") == 0) {
		record_role();
		helper_main(helper_serve);
	}
	// A template that dies at once, every time; helpers exec'd serve. Each
	// records its role first.
	if (argc == 2 && strcmp(argv[1], "template_dies") == 0) {
		if (record_role())
			_exit(1);
		helper_main(helper_serve);
	}
	for (const behaviour &b : behaviours)
		if (argc == 2 && strcmp(argv[1], b.name) == 0)
			helper_main(b.body);
	return 2;
}
