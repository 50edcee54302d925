// The decoding helper's start, shared by crestpack-decode and the tests'
// hostile helpers, so that they are confined and say so the same way; and
// the template that helpers are forked from.
//
// The template is exec'd fresh by the program, as a helper once was, with
// nothing of the program's: it loads and initialises the image library,
// confines itself, and then only forks helpers, one for each descriptor
// the program sends it (the zygote design of Chromium and Android). A
// helper so made is a copy of the template, not of the program: it shares
// the template's address layout and the library's state as loaded, never
// an image (the template holds none) and never the program's memory,
// environment or arguments. It is created with CLONE_PARENT, so that the
// program is its parent: the program reaps it, reads its CPU clock and
// kills it as it would a helper it had exec'd, and the helper dies with the
// program. Each helper then takes its own socket, closes the template's,
// and sets its bounds and filter on top of the template's before it reads
// its first request.
#include "helper/start.h"
#include "helper/confine.h"
#include "shared/descriptor_passing.h"
#include "shared/full_io.h"
#include "shared/sanitizer_build.h"
#include "helper/zeroing_malloc.h"

#include <FreeImage.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The helpers' filter, made by the template before it confines itself,
// for the helpers it forks.
helper_filter prepared;

// The comm name the template shows (ps, /proc/PID/comm) while it waits,
// so that it is told from its helpers, which take back the helper's.
constexpr char TEMPLATE_NAME[] = "decode-template";

// The ready message: how the process was confined, and the build id.
void make_ready(helper_confinement confined, const char *build_id,
                unsigned char (&ready)[HELPER_READY_BYTES])
{
	switch (confined) {
	case HELPER_NOT_CONFINED:
		_exit(1);
	case HELPER_UNFILTERED:
		ready[0] = HELPER_READY_UNFILTERED;
		break;
	case HELPER_FILTERED:
		ready[0] = HELPER_READY;
		break;
	}
	memcpy(ready + 1, build_id ? build_id : CRESTPACK_BUILD_ID, HELPER_BUILD_ID_BYTES);
}

void say_ready(const unsigned char (&ready)[HELPER_READY_BYTES])
{
	if (write_all(HELPER_SOCKET_FD, ready, sizeof ready) != sizeof ready)
		_exit(0);
}

// Receives a fork request: HELPER_FORK_REQUEST and one descriptor, the
// new helper's socket. Returns it, or -1 when the program has gone or sent
// something else.
int receive_fork_request(void)
{
	unsigned char byte = 0;
	int fd = -1, received = 0;
	ssize_t got = receive_with_descriptors(HELPER_SOCKET_FD, &byte, 1, &fd, 1, &received);
	if (got == 1 && byte == HELPER_FORK_REQUEST && received == 1)
		return fd;
	if (received > 0)
		close(fd);
	return -1;
}

// The template's life: loaded, confined, ready, then a helper forked for
// each request until the program goes. Returns only in a new helper,
// whose socket is then at HELPER_SOCKET_FD and which holds nothing else.
void serve_as_template(const char *build_id, const helper_template_hooks &hooks)
{
	pid_t program = getppid();
	char helper_name[16] = {};
	prctl(PR_GET_NAME, helper_name, 0, 0, 0);
	prctl(PR_SET_NAME, TEMPLATE_NAME, 0, 0, 0);
	// Each helper sets its own bounds once forked: set here, they would
	// leave a checker that runs the template (valgrind) no room to fork.
	FreeImage_Initialise(FALSE);
	if (!SANITIZER_BUILD)
		helper_filter_prepare(&prepared, HELPER_SOCKET_FD);
	unsigned char ready[HELPER_READY_BYTES];
	make_ready(helper_confine_template(HELPER_SOCKET_FD, !SANITIZER_BUILD), build_id, ready);
	say_ready(ready);
	for (;;) {
		int sock = receive_fork_request();
		if (sock < 0)
			_exit(0);
		if (hooks.before_fork)
			hooks.before_fork();
		// A raw clone: glibc's fork() cannot make the program the parent.
		// The template runs one thread and holds no lock here.
		pid_t pid = (pid_t)syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
		if (pid == 0) {
			// Dies with the program; and if the program is already
			// gone (the template's parent is another), so is the reason
			// to run.
			prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
			if (getppid() != program)
				_exit(0);
			prctl(PR_SET_NAME, helper_name, 0, 0, 0);
			if (dup2(sock, HELPER_SOCKET_FD) != HELPER_SOCKET_FD)
				_exit(1);
			// 0 to 2 hold /dev/null already, as the template's do.
			if (close_range(HELPER_SOCKET_FD + 1, ~0U, 0) != 0)
				for (int fd = HELPER_SOCKET_FD + 1; fd < 1024; fd++)
					close(fd);
			return;
		}
		int err = errno;
		close(sock);
		helper_fork_answer answer = {pid > 0 ? (int32_t)pid : -1, pid > 0 ? 0 : err};
		if (hooks.answer)
			answer.pid = hooks.answer(answer.pid);
		if (write_all(HELPER_SOCKET_FD, &answer, sizeof answer) != sizeof answer)
			_exit(0);
	}
}

// Receives the region word the program sends first, with the memory
// file's descriptor when it comes in one (into *fd). Ends the process
// when none came whole.
int receive_region(int *fd)
{
	int region = 0, received = 0;
	*fd = -1;
	if (receive_with_descriptors(HELPER_SOCKET_FD, &region, sizeof region, fd, 1, &received) !=
	        (ssize_t)sizeof region ||
	    received < 0)
		_exit(1);
	return region;
}

} // namespace

void helper_main(helper_body body, const char *build_id, const helper_template_hooks *hooks,
                 const helper_kind_setup *kind)
{
	struct stat st;
	if (fstat(HELPER_SOCKET_FD, &st) != 0 || !S_ISSOCK(st.st_mode))
		_exit(1);
	helper_kind_setup setup = kind ? *kind : helper_kind_setup{};
	int region_fd = -1;
	int region = receive_region(&region_fd);
	bool forked = region == HELPER_TEMPLATE_MODE;
	if (forked) {
		serve_as_template(build_id, hooks ? *hooks : helper_template_hooks{});
		region = receive_region(&region_fd);
	}
	void *mem = MAP_FAILED;
	if (region == HELPER_REGION_IN_DESCRIPTOR && region_fd >= 0) {
		mem = mmap(nullptr, helper_region_bytes(setup.answer_bytes), PROT_READ | PROT_WRITE,
		           MAP_SHARED, region_fd, 0);
		close(region_fd);
	} else if (region >= 0) {
		mem = shmat(region, nullptr, 0);
	}
	if (mem == MAP_FAILED) {
		// Said where the ready message would be, as a failed exec says
		// it (under a low address space limit the region cannot be
		// mapped).
		unsigned char failed[HELPER_EXEC_FAILED_BYTES] = {HELPER_EXEC_FAILED};
		int err = errno;
		memcpy(failed + 1, &err, sizeof err);
		write_all(HELPER_SOCKET_FD, failed, sizeof failed);
		_exit(1);
	}
	// The program built the region's atomics; this process only uses them.
	helper_shared *shared = static_cast<helper_shared *>(mem);
	helper_set_own_bounds(setup.address_space);
	if (!forked) {
		FreeImage_Initialise(FALSE);
		if (setup.load)
			setup.load();
	}
	// Sanitizer builds go without the filter (their runtime's own calls
	// would be refused) and say so; the program decides what to tell.
	unsigned char ready[HELPER_READY_BYTES];
	helper_confinement confined = forked && prepared.length > 0
	                                  ? helper_confine_prepared(&prepared, HELPER_SOCKET_FD)
	                                  : helper_confine(HELPER_SOCKET_FD, !SANITIZER_BUILD,
	                                                   setup.threads);
	make_ready(confined, build_id, ready);
	zeroing_malloc_start();
	say_ready(ready);
	body(HELPER_SOCKET_FD, shared);
	_exit(0);
}
