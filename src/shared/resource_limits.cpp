// The lower of a limit the user set and ours.
#include "shared/resource_limits.h"

rlim_t lower_of_limits(int resource, rlim_t ours)
{
	struct rlimit rl;
	if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > ours)
		return ours;
	return rl.rlim_cur;
}

void lower_limit(int resource, rlim_t ours)
{
	struct rlimit rl;
	rl.rlim_cur = rl.rlim_max = lower_of_limits(resource, ours);
	setrlimit(resource, &rl);
}
