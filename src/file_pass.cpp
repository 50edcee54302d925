#include "file_pass.h"
#include "logo/archive_writer.h"
#include "logo/logo_builder.h"
#include "logo/logo_extractor.h"
#include "options.h"
#include "test_hooks.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif

// Shared between the supervisor and the child that does the work.
struct pass_state {
	int next;                 // the argument being worked on, or the next one
	int processed;            // file arguments that succeeded
	int done;                 // the child reached the end of the arguments
	extract_progress extract;
	archive_batch batch;
};

int process_file_argument(const char *arg)
{
	test_crash_point(arg);
	return options.extract ? extract_logo_archive(arg) : build_logo_record(arg);
}

static void pass_from_next(pass_state *st, int argc, char **argv)
{
	for (int i = st->next; i < argc; i = ++st->next) {
		if (is_option_argument(argv[i]))
			continue;
		if (process_file_argument(argv[i]))
			st->processed++;
		if (st->batch.failed)
			return;
	}
	if (!options.extract && !archive_flush())
		return;
	st->done = 1;
}

// The child died on argument st->next: keep what it had finished, report
// the argument the way its own failure would have been, and move past it.
// Past the last argument it died writing the last records, which are kept.
static void recover_from_crash(pass_state *st, int argc, char **argv)
{
	const char *arg = st->next < argc ? argv[st->next] : nullptr;
	test_hooks_spent();
	if (options.extract) {
		if (st->extract.in_record) {
			// The archive had been opened: it counts, its other records
			// after this one are given up.
			fprintf(stderr, "%s cannot be saved\n", st->extract.png_name);
			st->processed++;
		} else if (arg) {
			fprintf(stderr, "%s could not be opened\n", arg);
		}
		st->extract.in_record = 0;
	} else {
		// Whole records only: drop anything a write cut short, then write
		// the records that still wait in the batch.
		FILE *f = options.archive;
		struct stat sb;
		off_t end = (off_t)(st->batch.written * LOGO_RECORD_BYTES);
		if (fstat(fileno(f), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size != end) {
			if (ftruncate(fileno(f), end) != 0 || fseeko(f, end, SEEK_SET) != 0)
				st->batch.failed = 1;
		}
		if (arg)
			fprintf(stderr, "%s could not be loaded\n", arg);
		archive_flush();
	}
	if (arg)
		st->next++;
	else
		st->done = 1;
}

// A decoder's runaway allocation then fails inside the library instead of
// exhausting the machine. Logos need a few megabytes. Sanitizers reserve
// terabytes of shadow memory and cannot run under such a limit.
static void limit_child_memory(void)
{
#ifndef UNDER_SANITIZER
	constexpr rlim_t CHILD_ADDRESS_SPACE = 4ULL << 30;
	struct rlimit rl;
	if (getrlimit(RLIMIT_AS, &rl) == 0 && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > CHILD_ADDRESS_SPACE)) {
		rl.rlim_cur = CHILD_ADDRESS_SPACE;
		setrlimit(RLIMIT_AS, &rl);
	}
#endif
}

int run_file_pass(int argc, char **argv, int *processed)
{
	void *map = mmap(nullptr, sizeof(pass_state), PROT_READ | PROT_WRITE,
	                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	static pass_state unshared;
	auto *st = map == MAP_FAILED ? &unshared : static_cast<pass_state *>(map);
	st->next = 1;
	archive_attach(options.archive, &st->batch);
	extract_status = &st->extract;

	while (!st->done && !st->batch.failed) {
#ifdef CRESTPACK_UNSUPERVISED
		pid_t pid = -1;   // for measuring what supervision costs
#else
		pid_t pid = map == MAP_FAILED ? -1 : fork();
#endif
		if (pid < 0) {
			// No child to be had: do the work here, unsupervised.
			pass_from_next(st, argc, argv);
			break;
		}
		if (pid == 0) {
			limit_child_memory();
			pass_from_next(st, argc, argv);
			_exit(0);
		}
		int status;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
		if (!st->done && !st->batch.failed)
			recover_from_crash(st, argc, argv);
	}

	*processed = st->processed;
	int ok = !st->batch.failed;
	extract_status = nullptr;
	if (map != MAP_FAILED)
		munmap(map, sizeof(pass_state));
	return ok;
}
