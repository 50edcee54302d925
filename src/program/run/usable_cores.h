// How many cores the program may keep busy at once.
#ifndef CRESTPACK_USABLE_CORES_H
#define CRESTPACK_USABLE_CORES_H

// More than the program counts on.
constexpr int MOST_CORES = 64;

// The lower of the cores this process may run on (its affinity) and its
// cgroup's CPU quota, rounded up, where either can be read; at least 1,
// at most MOST_CORES.
int usable_cores(void);

// The CPU quota of cgroup v2 `cpu.max` contents, in cores rounded up: 0
// for "max" (no quota) or for text that is no quota.
int cores_of_cpu_max(const char *text);

#endif
