// Launching a decoding helper: its answer region, its process (forked
// from the template or exec'd), the region sent, and the wait for its
// ready message.
#include "program/helpers/launch.h"
#include "program/helpers/channel.h"
#include "program/helpers/child_process.h"
#include "program/helpers/exec.h"
#include "program/helpers/template.h"
#include "program/helpers/watch.h"
#include "shared/descriptor_passing.h"
#include "shared/full_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <new>

namespace {

// Sizes memory file `fd` to `bytes`, which counts against the file size
// limit: where the soft limit is below that and the hard one is not, the
// soft limit is raised for this alone (the program writes nothing else
// meanwhile: its other thread only opens and closes files). Returns 0, or
// -1 with errno set (EFBIG past the hard limit).
int size_memory_file(int fd, size_t bytes)
{
	struct rlimit fsize;
	if (getrlimit(RLIMIT_FSIZE, &fsize) != 0)
		return -1;
	if (fsize.rlim_cur == RLIM_INFINITY || fsize.rlim_cur >= bytes)
		return ftruncate(fd, (off_t)bytes);
	if (fsize.rlim_max != RLIM_INFINITY && fsize.rlim_max < bytes) {
		errno = EFBIG;
		return -1;
	}
	struct rlimit raised = {fsize.rlim_max, fsize.rlim_max};
	if (setrlimit(RLIMIT_FSIZE, &raised) != 0)
		return -1;
	int sized = ftruncate(fd, (off_t)bytes);
	int err = errno;
	setrlimit(RLIMIT_FSIZE, &fsize);
	errno = err;
	return sized;
}

// Makes a System V region of `bytes`, attached at *mem and marked for
// removal at once, so that it goes with its last attachment. Returns its
// id, or -1 with errno set. With the catchable signals held off meanwhile,
// only a SIGKILL between its making and its mark can leave it behind
// (doc/security.md says how to find it).
int make_system_v_region(size_t bytes, void **mem)
{
	sigset_t all, was;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &was);
	int region = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
	*mem = region >= 0 ? shmat(region, nullptr, 0) : (void *)-1;
	int err = errno;
	if (region >= 0)
		shmctl(region, IPC_RMID, nullptr);
	sigprocmask(SIG_SETMASK, &was, nullptr);
	errno = err;
	return *mem == (void *)-1 ? -1 : region;
}

// Maps a new answer region of `bytes` for `h`: a memory file, which goes
// with the last descriptor or mapping of it, so that no region outlives a
// program killed at any moment, its descriptor in *fd; or, with
// `file_allowed` false or where the file cannot be had (the user's hard
// file size limit would refuse it its size, which counts against
// RLIMIT_FSIZE; no descriptor is left), System V shared memory, marked for
// removal at once, its id returned and *fd -1. Returns the word to send
// the helper, or -1 with errno set.
int map_region(helper_process *h, size_t bytes, bool file_allowed, int *fd)
{
	*fd = -1;
	struct rlimit fsize;
	if (file_allowed && getrlimit(RLIMIT_FSIZE, &fsize) == 0 &&
	    (fsize.rlim_max == RLIM_INFINITY || fsize.rlim_max >= bytes))
		*fd = memfd_create("crestpack-answers", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (*fd >= 0) {
		// Sealed at its size: a helper can neither shrink it under the
		// program (which would then fault reading it) nor grow it.
		void *mem = MAP_FAILED;
		if (size_memory_file(*fd, bytes) == 0 &&
		    fcntl(*fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
			mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
		if (mem != MAP_FAILED) {
			h->shared = static_cast<helper_shared *>(mem);
			h->region_is_file = true;
			return HELPER_REGION_IN_DESCRIPTOR;
		}
		close(*fd);
		*fd = -1;
	}
	void *mem;
	int region = make_system_v_region(bytes, &mem);
	if (region < 0)
		return -1;
	h->shared = static_cast<helper_shared *>(mem);
	h->region_is_file = false;
	return region;
}

// Memory-file regions made ahead (helper_regions_prepare()), mapped and
// filled, each with its descriptor.
struct made_region {
	helper_shared *shared;
	int fd;
	size_t bytes;
};
made_region made[MOST_HELPERS];
int made_count = 0;

// Maps a region as map_region() does, the part a run of `slots` answer
// slots can use filled at once, in one call, rather than a page at a time
// as answers are first read (kernels before 5.14 refuse it: no matter).
int map_filled_region(helper_process *h, size_t bytes, int slots, bool file_allowed, int *fd)
{
	int region = map_region(h, bytes, file_allowed, fd);
	size_t used = (size_t)HELPER_SLOTS_OFFSET + (size_t)slots * h->answer_bytes;
	if (region != -1)
		madvise(h->shared, used < bytes ? used : bytes, MADV_POPULATE_READ);
	return region;
}

// Maps and fills a region of `bytes` for `h` (map_filled_region()), or
// takes one made ahead of that size.
int take_region(helper_process *h, size_t bytes, int slots, bool file_allowed, int *fd)
{
	if (file_allowed && made_count > 0 && made[made_count - 1].bytes == bytes) {
		made_region &m = made[--made_count];
		h->shared = m.shared;
		h->region_is_file = true;
		*fd = m.fd;
		return HELPER_REGION_IN_DESCRIPTOR;
	}
	return map_filled_region(h, bytes, slots, file_allowed, fd);
}

// Sends the region to the helper, mapping it first; where its descriptor
// cannot be passed (too many descriptors in flight for the user), a System
// V region in its place. Returns whether the helper got it or had gone
// already (its exec failed: its reason waits on the socket).
bool send_region(helper_process *h, int slots)
{
	size_t bytes = helper_region_bytes(h->answer_bytes);
	for (bool file_allowed : {true, false}) {
		int fd;
		int region = take_region(h, bytes, slots, file_allowed, &fd);
		if (region == -1)
			return false;
		new (h->shared) helper_shared;
		bool sent = fd >= 0 ? send_with_descriptors(h->sock, &region, sizeof region, &fd, 1) ==
		                          (ssize_t)sizeof region
		                    : write_all(h->sock, &region, sizeof region) == sizeof region;
		int err = errno;
		if (fd >= 0)
			close(fd);
		if (sent || err == EPIPE || err == ECONNRESET)
			return true;
		h->shared->~helper_shared();
		helper_unmap_region(h);
		if (fd < 0)
			return false;
	}
	return false;
}

} // namespace

void helper_regions_prepare(int n, size_t answer_bytes, int slots)
{
	// Each holds a descriptor until it is taken: only where there are
	// plenty.
	struct rlimit nofile;
	if (getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur < 1024)
		return;
	size_t bytes = helper_region_bytes(answer_bytes);
	helper_regions_release();
	while (made_count < n && made_count < MOST_HELPERS) {
		helper_process h;
		h.answer_bytes = answer_bytes;
		int fd;
		if (map_filled_region(&h, bytes, slots, true, &fd) != HELPER_REGION_IN_DESCRIPTOR) {
			if (h.shared)
				helper_unmap_region(&h);
			break;
		}
		made[made_count++] = {h.shared, fd, bytes};
	}
}

void helper_regions_release(void)
{
	while (made_count > 0) {
		made_region &m = made[--made_count];
		munmap(m.shared, m.bytes);
		close(m.fd);
	}
}

int helper_launch(helper_process *h, const char *program, const char *arg, helper_kind kind,
                  size_t answer_bytes, int slots)
{
	*h = helper_process{};
	h->answer_bytes = answer_bytes;
	watch_job_control();
	h->continued = helper_continues();
	if (!program)
		program = helper_path();
	pid_t pid = -1;
	bool exec_instead = kind == HELPER_EXECED || template_given_up();
	if (!exec_instead)
		pid = template_fork_helper(program, arg, &h->sock, &exec_instead);
	if (exec_instead)
		pid = exec_helper_process(program, arg, &h->sock);
	if (pid < 0) {
		int saved = errno;
		helper_stop(h);
		errno = saved;
		return 0;
	}
	// Signalled through its pidfd from now on, never by its process id.
	if (!hold_child(pid, &h->pidfd)) {
		int saved = errno;
		helper_stop(h);
		errno = saved;
		return 0;
	}
	h->pid = pid;
	// The region, the helper's first read: made once the helper's process
	// and socket are there, so that its descriptor is not one they lack.
	if (!send_region(h, slots)) {
		int saved = errno;
		helper_stop(h);
		errno = saved == EMFILE || saved == ENFILE || saved == ENOMEM || saved == ENOSPC
		            ? saved
		            : EPERM;
		return 0;
	}
	// Requests never wait for a helper that does not read them.
	if (fcntl(h->sock, F_SETFL, O_NONBLOCK) != 0) {
		helper_stop(h);
		errno = EPERM;
		return 0;
	}
	return 1;
}

namespace {

// Why a helper that said nothing at all ended, where its end says more
// than "could not be confined". Under an address space limit, for want of
// memory: the dynamic loader could not map its libraries (it ends such a
// program with status 127, before any of its code runs), or its start
// could not allocate (an abort). With no such limit, status 127 is a
// library that could not be loaded. Looked at for a moment only: a
// helper that is still there is not waited for.
int silent_end_error(const helper_process *h)
{
	for (int i = 0; i < 20; i++) {
		siginfo_t info = {};
		if (waitid(P_PID, (id_t)h->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
			return EPERM;
		if (info.si_pid == h->pid) {
			struct rlimit as;
			if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
				return ENOMEM;
			return info.si_code == CLD_EXITED && info.si_status == 127 ? ELIBACC : EPERM;
		}
		usleep(1000);
	}
	return EPERM;
}

} // namespace

int helper_await_ready(helper_process *h)
{
	unsigned char ready[HELPER_READY_BYTES] = {};
	ssize_t n = read_ready_message(h->sock, ready);
	int err = ready_error(ready, n, &h->filtered);
	if (err == EPERM && n == 0)
		err = silent_end_error(h);
	if (err == 0 && clock_getcpuclockid(h->pid, &h->cpu_clock) != 0)
		err = EPERM;
	if (err != 0) {
		helper_stop(h);
		errno = err;
		return 0;
	}
	start_watch(h);
	return 1;
}

int helper_start(helper_process *h, const char *program, const char *arg, helper_kind kind,
                 size_t answer_bytes, int slots)
{
	return helper_launch(h, program, arg, kind, answer_bytes, slots) && helper_await_ready(h);
}
