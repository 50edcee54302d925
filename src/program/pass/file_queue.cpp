// The image file arguments on their way to the decoding helper, and the
// descriptor budget that bounds how many are open at once.
#include "program/pass/file_queue.h"
#include "program/pass/image_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The descriptors open now: those listed in /proc/self/fd (less the one
// that lists them), or, without /proc, those below `limit` one by one.
int open_descriptors(int limit)
{
	if (DIR *d = opendir("/proc/self/fd")) {
		int n = 0;
		while (struct dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
		return n - 1;
	}
	int n = 0;
	for (int fd = 0; fd < limit; fd++)
		n += fcntl(fd, F_GETFD) >= 0;
	return n;
}

} // namespace

int descriptors_left(void)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
	    rl.rlim_cur > 65536)
		return 65536;
	int limit = (int)rl.rlim_cur;
	return limit - open_descriptors(limit);
}

namespace {

// How many files the queue may hold open for `helpers` helpers: what
// they have slots for and a batch more, within the descriptor limit, less
// those open now and a reserve for the helpers.
int queue_capacity(int helpers)
{
	int most = helpers * HELPER_SLOTS + HELPER_BATCH_FILES;
	int room = descriptors_left() - DESCRIPTOR_RESERVE - PROGRAM_DESCRIPTORS_A_HELPER * helpers;
	return room < 1 ? 1 : room < most ? room : most;
}

} // namespace

void queue_start(file_queue *q, const file_arguments &files, int helpers)
{
	q->files = files;
	q->next_file = 0;
	q->head = q->count = 0;
	q->popped = q->first_free = 0;
	if (helpers < 1 || helpers > MOST_HELPERS)
		helpers = helpers < 1 ? 1 : MOST_HELPERS;
	q->capacity = queue_capacity(helpers);
}

pending_file &queue_at(file_queue *q, int i)
{
	return q->ring[(q->head + i) % QUEUE_FILES];
}

int queue_ring_place(const file_queue *q, int i)
{
	return (q->head + i) % QUEUE_FILES;
}

void queue_fill(file_queue *q)
{
	q->shortage = 0;
	while (q->count < q->capacity && q->next_file < q->files.count) {
		const char *arg = q->files.names[q->next_file];
		pending_file &f = queue_at(q, q->count);
		f = {arg, q->next_file, -1, 0, -1, 0};
		opened_file got;
		opener_answer from = q->opener ? opener_take(q->opener, q->next_file, q->count,
		                                             q->count == 0, &got)
		                               : OPENER_YOURS;
		if (from == OPENER_NOT_YET)
			return;
		bool opened;
		if (from == OPENER_GAVE) {
			f.fd = got.fd;
			f.size = got.size;
			opened = got.fd >= 0;
			errno = got.err;
		} else {
			opened = open_image(arg, &f.fd, &f.size);
		}
		if (!opened && (errno == EMFILE || errno == ENFILE)) {
			// Out of descriptors: tried again once some are closed.
			if (q->count == 0)
				q->shortage = errno;
			return;
		}
		q->next_file++;
		q->count++;
	}
}

void queue_pop(file_queue *q)
{
	if (queue_at(q, 0).fd >= 0) {
		if (q->opener)
			opener_close(q->opener, queue_at(q, 0).fd, q->count - 1);
		else
			close(queue_at(q, 0).fd);
	}
	q->head = (q->head + 1) % QUEUE_FILES;
	q->count--;
	q->popped++;
}

void queue_shrink(file_queue *q)
{
	while (q->count > 1 && q->count > q->capacity / 2) {
		pending_file &f = queue_at(q, q->count - 1);
		if (f.fd >= 0)
			close(f.fd);
		q->next_file = f.file_index;
		q->count--;
	}
	q->capacity = q->capacity / 2 > 1 ? q->capacity / 2 : 1;
	if (q->opener)
		opener_restart(q->opener, q->next_file, q->count, q->capacity);
}

void queue_start_opener(file_queue *q, file_opener *opener, int helpers)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
		long top = (long)open_descriptors(1024) + q->capacity +
		           (PROGRAM_DESCRIPTORS_A_HELPER + 1L) * helpers + DESCRIPTOR_RESERVE;
		if (rl.rlim_cur != RLIM_INFINITY && top > (long)rl.rlim_cur - 1)
			top = (long)rl.rlim_cur - 1;
		int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
		int fd = base >= 0 ? fcntl(base, F_DUPFD_CLOEXEC, (int)top) : -1;
		if (fd >= 0)
			close(fd);
		if (base >= 0)
			close(base);
	}
	if (opener_start(opener, q->files, q->next_file, q->capacity))
		q->opener = opener;
}

void queue_stop_opener(file_queue *q)
{
	if (q->opener)
		opener_stop(q->opener);
	q->opener = nullptr;
}

void queue_unsend(file_queue *q, int helper, int keep)
{
	for (int i = 0; i < q->count; i++)
		if (queue_at(q, i).helper == helper && keep-- <= 0)
			queue_at(q, i).helper = -1;
	q->first_free = q->popped;
}

int queue_first_free(file_queue *q)
{
	if (q->first_free < q->popped)
		q->first_free = q->popped;
	int i = (int)(q->first_free - q->popped);
	while (i < q->count && (queue_at(q, i).helper >= 0 || queue_at(q, i).fd < 0))
		i++;
	if (i > q->count)
		i = q->count;
	q->first_free = q->popped + i;
	return i;
}
