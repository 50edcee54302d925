// The bounds a helper starts with, set before its exec.
#include "program/helpers/bounds.h"
#include "shared/helper_protocol.h"
#include "shared/resource_limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

rlim_t helper_cpu_limit(void)
{
	return lower_of_limits(RLIMIT_CPU, HELPER_LIFETIME_CPU_SECONDS);
}

void helper_isolate_descriptors(int last_kept)
{
	if (close_range((unsigned)last_kept + 1, ~0U, 0) != 0)
		for (int fd = last_kept + 1; fd < 1024; fd++)
			close(fd);
	// /dev/null on 0 to 2, or they stay closed, so that files received
	// later never sit where a library prints.
	for (int fd = 0; fd < 3; fd++)
		close(fd);
	int null = open("/dev/null", O_RDWR);
	if (null < 0)
		return;
	for (int fd = 0; fd < 3; fd++)
		if (fd != null)
			dup2(null, fd);
	if (null > 2)
		close(null);
}

int helper_receivable_files(void)
{
	constexpr int HELD = HELPER_SOCKET_FD + 1 + 2;
	rlim_t limit = lower_of_limits(RLIMIT_NOFILE, HELPER_DESCRIPTORS);
	if (limit >= (rlim_t)(HELD + HELPER_BATCH_FILES))
		return HELPER_BATCH_FILES;
	return limit > (rlim_t)HELD ? (int)limit - HELD : 1;
}

void helper_set_bounds(void)
{
	struct rlimit none = {0, 0};
	setrlimit(RLIMIT_CORE, &none);    // a crash leaves no core file behind
	lower_limit(RLIMIT_CPU, helper_cpu_limit());
	// An inherited "ignore" must not switch the CPU bound's first signal
	// off; the hard limit's SIGKILL cannot be switched off at all.
	signal(SIGXCPU, SIG_DFL);
}
