// The queue of files on their way to the helpers.
#include "program/pass/file_queue.h"
#include "program/pass/image_file.h"
#include "program/options.h"
#include "support/proc_readers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

// The queue's capacity under a descriptor limit, for 1, 2 and 8 helpers,
// with the standard three open and nothing else: what the limit leaves
// after those, a reserve of 8 and a socket and a pidfd a helper, within
// what the helpers have slots for and a batch more (96 a helper, and 32),
// and never less than one file.
TEST(FileQueue, CapacityFollowsTheDescriptorLimit)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, which the queue counts its descriptors in");
	struct {
		int limit, helpers, capacity;
	} rows[] = {
	    // With the standard three and the test's pipe open (4): 12 leave
	    // nothing past the reserve, 16 two files for one helper.
	    {12, 1, 1},     {15, 1, 1},      {16, 1, 2},      {20, 1, 6},      {20, 2, 4},
	    {16, 2, 1},     {100, 1, 86},    {200, 1, 128},   {200, 2, 184},   {1024, 2, 224},
	    {1024, 8, 800},
	};
	file_arguments none;
	for (const auto &row : rows) {
		SCOPED_TRACE("limit " + std::to_string(row.limit) + ", " + std::to_string(row.helpers) +
		             " helpers");
		int out[2];
		ASSERT_EQ(pipe(out), 0);
		pid_t pid = fork();
		if (pid == 0) {
			// Only the standard three, and the pipe's end at 3.
			if (dup2(out[1], 3) != 3 || close_range(4, ~0U, 0) != 0)
				_exit(1);
			struct rlimit nofile;
			getrlimit(RLIMIT_NOFILE, &nofile);
			nofile.rlim_cur = (rlim_t)row.limit;
			if (setrlimit(RLIMIT_NOFILE, &nofile) != 0)
				_exit(1);
			static file_queue q;
			queue_start(&q, none, row.helpers);
			int capacity = q.capacity;
			_exit(write(3, &capacity, sizeof capacity) == sizeof capacity ? 0 : 1);
		}
		close(out[1]);
		int capacity = -1;
		ssize_t got = read(out[0], &capacity, sizeof capacity);
		close(out[0]);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_EQ(got, (ssize_t)sizeof capacity);
		EXPECT_EQ(capacity, row.capacity);
	}
}

// The queue of files on their way to the helper, driven directly: options
// left out by the option pass, files opened in command-line order (a
// missing one kept in its place, unopened), the newest half given back
// and opened again later.
TEST(FileQueue, KeepsCommandLineOrderThroughShrinkingAndRefilling)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	// Arguments that begin with "/" are options: the paths are relative.
	std::string here = std::filesystem::relative(dir.path).string();
	std::vector<std::string> args = {"crestpack", "-v"};
	for (int i = 0; i < 10; i++)
		args.push_back(here + (i == 3 ? "/missing.ppm" : "/a.ppm"));
	args.push_back("-x");
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	run_options opts;
	reset_options(&opts);
	file_arguments files;
	ASSERT_EQ(read_options((int)argv.size(), argv.data(), &opts, &files), 10);
	static file_queue q;   // large: not on the stack
	queue_start(&q, files);
	ASSERT_GE(q.capacity, 10);
	queue_fill(&q);
	ASSERT_EQ(q.count, 10);
	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(queue_at(&q, i).file_index, i);
		EXPECT_EQ(queue_at(&q, i).fd >= 0, i != 3) << i;
	}
	q.capacity = 8;
	queue_shrink(&q);
	EXPECT_EQ(q.capacity, 4);
	EXPECT_EQ(q.count, 4);
	EXPECT_EQ(q.next_file, 4);
	queue_pop(&q);
	queue_pop(&q);
	queue_fill(&q);
	EXPECT_EQ(q.count, 4);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(queue_at(&q, i).file_index, i + 2);
	while (q.count > 0)
		queue_pop(&q);
	q.capacity = QUEUE_FILES;
	queue_fill(&q);
	EXPECT_EQ(q.count, 4);   // the rest: the trailing option is no file
	EXPECT_EQ(queue_at(&q, 3).file_index, 9);
	while (q.count > 0)
		queue_pop(&q);
}

// With the thread that opens and closes its files, every file the queue
// holds is its own argument's, in command-line order, through a queue
// that empties and fills again (the thread closing what the queue is done
// with meanwhile), gives back its newest half and is stopped part-way; and
// nothing is left open after.
TEST(FileQueue, WithItsOpenerEachFileIsItsArgumentsOwn)
{
	temp_dir dir;
	std::string here = std::filesystem::relative(dir.path).string();
	std::vector<std::string> args = {"crestpack"};
	for (int i = 0; i < 3000; i++) {
		if (i % 101 == 7)
			args.push_back("-v");
		std::string name = here + "/f" + std::to_string(i);
		if (i % 97 != 5)
			write_file(name, std::string("file ") + std::to_string(i));
		args.push_back(name);
	}
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	std::vector<std::string> names;
	for (const std::string &a : args)
		if (&a != &args[0] && a != "-v")
			names.push_back(a);
	run_options opts;
	reset_options(&opts);
	file_arguments files;
	ASSERT_EQ(read_options((int)argv.size(), argv.data(), &opts, &files), 3000);
	int open_before = (int)descriptors_of(getpid()).size();
	static file_queue q;   // large: not on the stack
	static file_opener opener;
	queue_start(&q, files);
	q.capacity = 12;
	queue_start_opener(&q, &opener, 1);
	ASSERT_EQ(q.opener, &opener);
	int expected = 0, round = 0, checked = 0;
	while (q.next_file < q.files.count || q.count > 0) {
		queue_fill(&q);
		ASSERT_GT(q.count, 0);
		// All of it, one file, or half, by turns.
		int pops = round % 3 == 0 ? q.count : round % 3 == 1 ? 1 : (q.count + 1) / 2;
		if (round++ == 50) {
			queue_shrink(&q);
			pops = 0;
		}
		for (int i = 0; i < pops; i++) {
			const pending_file &f = queue_at(&q, 0);
			ASSERT_EQ(f.file_index, expected);
			ASSERT_EQ(f.arg, names[expected]);
			struct stat by_fd, by_name;
			bool exists = stat(f.arg, &by_name) == 0;
			EXPECT_EQ(f.fd >= 0, exists) << f.arg;
			if (f.fd >= 0 && exists) {
				ASSERT_EQ(fstat(f.fd, &by_fd), 0) << f.arg;
				EXPECT_EQ(by_fd.st_ino, by_name.st_ino) << f.arg << " is held as another file";
			}
			queue_pop(&q);
			expected++;
			checked++;
		}
	}
	EXPECT_EQ(checked, 3000);
	opener_stop(&opener);
	q.opener = nullptr;
	EXPECT_EQ((int)descriptors_of(getpid()).size(), open_before);
}

// The files of `n` arguments named f0, f1, ... in `dir`, each holding its
// own number, read through the options as the program reads them.
struct numbered_files {
	std::vector<std::string> args = {"crestpack"};
	std::vector<char *> argv;
	file_arguments files;
	numbered_files(const temp_dir &dir, int n)
	{
		std::string here = std::filesystem::relative(dir.path).string();
		for (int i = 0; i < n; i++) {
			std::string name = here + "/f" + std::to_string(i);
			write_file(name, std::string("file ") + std::to_string(i));
			args.push_back(name);
		}
		for (std::string &a : args)
			argv.push_back(a.data());
		run_options opts;
		reset_options(&opts);
		read_options((int)argv.size(), argv.data(), &opts, &files);
	}
};

// The files the opener holds open, is opening or has still to close (its
// lock held).
int opener_holds(const file_opener &o)
{
	return o.count + (o.busy_file >= 0) + o.nclosing + o.being_closed;
}

// The descriptor budget: the files the queue holds, and those its opener
// has open, is opening or has still to close, never pass the queue's
// capacity, as the opener counts them and as the process's descriptor
// table shows them, after every fill, take, close and shrink, with the
// opener at work all the while.
TEST(FileQueue, TheDescriptorBudgetHoldsAfterEveryStep)
{
	temp_dir dir;
	numbered_files nf(dir, 2000);
	const file_arguments &files = nf.files;
	ASSERT_EQ(files.count, 2000);
	// What is open before.
	int base = (int)descriptors_of(getpid()).size();
	static file_queue q;   // large: not on the stack
	static file_opener opener;
	queue_start(&q, files);
	q.capacity = 40;
	queue_start_opener(&q, &opener, 1);
	ASSERT_EQ(q.opener, &opener);
	auto check = [&](const char *step) {
		pthread_mutex_lock(&opener.lock);
		int held = opener_holds(opener);
		int capacity = opener.capacity;
		std::string parts = std::to_string(q.count) + " in the queue, " +
		                    std::to_string(opener.count) + " opened ahead, " +
		                    std::to_string(opener.busy_file >= 0) + " opening, " +
		                    std::to_string(opener.nclosing) + " to close, " +
		                    std::to_string(opener.being_closed) + " being closed";
		pthread_mutex_unlock(&opener.lock);
		EXPECT_LE(q.count + held, q.capacity) << step << ": " << parts;
		EXPECT_EQ(capacity, q.capacity) << step << ": the opener's capacity";
		int files_open = (int)descriptors_of(getpid()).size() - base;
		EXPECT_LE(files_open, q.capacity) << step << ": descriptors open";
	};
	for (int round = 0; q.next_file < q.files.count || q.count > 0; round++) {
		queue_fill(&q);
		check("fill");
		int pops = round % 2 == 0 ? q.count : 1;
		for (int i = 0; i < pops && q.count > 0; i++) {
			queue_pop(&q);
			check("take");
		}
		if (round == 30 || round == 60) {
			queue_fill(&q);
			queue_shrink(&q);
			check("shrink");
		}
		if (testing::Test::HasFailure())
			break;
	}
	while (q.count > 0)
		queue_pop(&q);
	queue_stop_opener(&q);
	EXPECT_EQ((int)descriptors_of(getpid()).size() - base, 0) << "left open";
}

// Whether `f` holds its own argument's file, open.
bool holds_its_own(const pending_file &f)
{
	char buf[32] = {};
	ssize_t n = pread(f.fd, buf, sizeof buf - 1, 0);
	return n > 0 && std::string(buf) == "file " + std::to_string(f.file_index);
}

std::atomic<int> stall_tries{0};
std::atomic<int> stalled_file{5};

// The opener's open of file `stalled_file` fails for want of descriptors,
// again and again: the thread stalls there, and the queue, once empty,
// opens it itself.
int short_of_descriptors_at_stalled(file_opener *o, int index, int *fd, long *size)
{
	if (index == stalled_file.load()) {
		stall_tries++;
		errno = EMFILE;
		return 0;
	}
	return open_image(o->files.names[index], fd, size);
}

class OpenerStall : public testing::TestWithParam<int> {};

// The opening thread runs out of descriptors on a file that heads a fill
// of the empty queue (the first of all, or one after files the queue has
// taken): the file is opened by the queue itself, in its place, its
// shortage never the run's, and no file is taken for one that cannot be
// opened.
TEST_P(OpenerStall, TheOpenersShortageWhileTheQueueIsEmptyLosesNoFile)
{
	temp_dir dir;
	numbered_files nf(dir, 40);
	static file_queue q;   // large: not on the stack
	static file_opener opener;
	queue_start(&q, nf.files);
	q.capacity = 8;
	stalled_file = GetParam();
	stall_tries = 0;
	opener.open_hook = short_of_descriptors_at_stalled;
	queue_start_opener(&q, &opener, 1);
	ASSERT_EQ(q.opener, &opener);
	// The opener comes to the file ahead of the queue, and stalls there.
	while (stall_tries.load() == 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	int expected = 0;
	while (q.next_file < q.files.count || q.count > 0) {
		queue_fill(&q);
		ASSERT_GT(q.count, 0);
		ASSERT_EQ(q.shortage, 0);
		while (q.count > 0) {
			const pending_file &f = queue_at(&q, 0);
			EXPECT_EQ(f.file_index, expected++);
			EXPECT_TRUE(holds_its_own(f)) << f.file_index;
			queue_pop(&q);
		}
	}
	EXPECT_EQ(expected, 40);
	queue_stop_opener(&q);
	opener.open_hook = nullptr;
}

INSTANTIATE_TEST_SUITE_P(HeadingAFill, OpenerStall, testing::Values(0, 5));

std::atomic<bool> held_open{false};

// Holds the opener inside its open of file 12 until the queue waits for
// it (a restart while an open is under way), then opens it.
int held_at_12(file_opener *o, int index, int *fd, long *size)
{
	if (index == 12) {
		held_open = true;
		for (;;) {
			pthread_mutex_lock(&o->lock);
			bool waited_for = o->queue_waits;
			pthread_mutex_unlock(&o->lock);
			if (waited_for)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}
	return open_image(o->files.names[index], fd, size);
}

// A shrink while the opener is inside an open: the restart waits for the
// open, the file it opened is closed with the rest opened ahead, and from
// then on every file the queue holds is its own argument's, in order,
// none lost, none twice, nothing left open.
TEST(FileQueue, ARestartWhileAnOpenIsUnderWayLosesNoFile)
{
	temp_dir dir;
	numbered_files nf(dir, 60);
	int open_before = (int)descriptors_of(getpid()).size();
	static file_queue q;   // large: not on the stack
	static file_opener opener;
	queue_start(&q, nf.files);
	q.capacity = 16;
	opener.open_hook = held_at_12;
	queue_start_opener(&q, &opener, 1);
	ASSERT_EQ(q.opener, &opener);
	// The opener comes to file 12 ahead of the queue, and is held there.
	while (!held_open)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	int expected = 0;
	bool shrunk = false;
	while (q.next_file < q.files.count || q.count > 0) {
		queue_fill(&q);
		ASSERT_GT(q.count, 0);
		if (!shrunk && held_open) {
			queue_shrink(&q);   // waits for the held open
			shrunk = true;
		}
		const pending_file &f = queue_at(&q, 0);
		EXPECT_EQ(f.file_index, expected++);
		EXPECT_TRUE(holds_its_own(f)) << f.file_index;
		queue_pop(&q);
	}
	EXPECT_TRUE(shrunk);
	EXPECT_EQ(expected, 60);
	queue_stop_opener(&q);
	opener.open_hook = nullptr;
	EXPECT_EQ((int)descriptors_of(getpid()).size(), open_before) << "left open";
}

std::atomic<bool> close_held{false}, fill_returned{false};
pthread_t queue_thread;

// Holds the opener's thread inside its first close until the queue waits
// for it, or has gone on without waiting; then closes.
void held_in_close(file_opener *o, int fd)
{
	if (!pthread_equal(pthread_self(), queue_thread) && !close_held.exchange(true)) {
		for (;;) {
			pthread_mutex_lock(&o->lock);
			bool waited_for = o->queue_waits;
			pthread_mutex_unlock(&o->lock);
			if (waited_for || fill_returned)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}
	close(fd);
}

// The queue, empty, opens a file itself only within the budget: while the
// opener's thread is closing the files the queue gave back, as many as the
// queue may hold, the queue's own open waits for those closes.
TEST(FileQueue, TheEmptyQueuesOwnOpenWaitsForTheOpenersCloses)
{
	temp_dir dir;
	numbered_files nf(dir, 60);
	int open_before = (int)descriptors_of(getpid()).size();
	static file_queue q;   // large: not on the stack
	static file_opener opener;
	queue_thread = pthread_self();
	queue_start(&q, nf.files);
	q.capacity = HELPER_BATCH_FILES / 2;   // as many as wake the opener to close them
	opener.close_hook = held_in_close;
	queue_start_opener(&q, &opener, 1);
	ASSERT_EQ(q.opener, &opener);
	while (q.count < q.capacity)
		queue_fill(&q);
	int expected = 0;
	while (q.count > 0) {
		EXPECT_EQ(queue_at(&q, 0).file_index, expected++);
		queue_pop(&q);
	}
	// The opener's thread takes the files given back, and is held
	// closing them.
	while (!close_held)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	queue_fill(&q);
	pthread_mutex_lock(&opener.lock);
	int held = opener_holds(opener);
	pthread_mutex_unlock(&opener.lock);
	fill_returned = true;
	EXPECT_LE(q.count + held, q.capacity) << q.count << " in the queue, " << held << " the opener's";
	while (q.next_file < q.files.count || q.count > 0) {
		queue_fill(&q);
		ASSERT_GT(q.count, 0);
		EXPECT_EQ(queue_at(&q, 0).file_index, expected++);
		EXPECT_TRUE(holds_its_own(queue_at(&q, 0)));
		queue_pop(&q);
	}
	EXPECT_EQ(expected, 60);
	queue_stop_opener(&q);
	opener.close_hook = nullptr;
	EXPECT_EQ((int)descriptors_of(getpid()).size(), open_before) << "left open";
}

} // namespace
