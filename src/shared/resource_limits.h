// The lower of a limit the user set and ours, which both sides apply: the
// program to a helper before its exec, the helper to itself.
#ifndef CRESTPACK_RESOURCE_LIMITS_H
#define CRESTPACK_RESOURCE_LIMITS_H

#include <sys/resource.h>

// The lower of the limit the user set (the soft one) and ours.
rlim_t lower_of_limits(int resource, rlim_t ours);

// Sets that lower limit, soft and hard alike, so that it cannot be raised.
void lower_limit(int resource, rlim_t ours);

#endif
