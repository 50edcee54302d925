// How many cores the program may keep busy at once: the scheduler's
// affinity mask, and the quota of the cgroup the program runs in (a
// container given 1.5 CPUs on a 64-core host has 2 cores' worth, not 64).
#include "program/run/usable_cores.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The lowest quota on the way from the program's cgroup up to the root,
// or 0 when none is set or none can be read.
int cgroup_quota_cores(void)
{
	FILE *f = fopen("/proc/self/cgroup", "re");
	if (!f)
		return 0;
	// The v2 line: "0::/some/path".
	char line[4096];
	char path[4096 + 32] = "";
	while (fgets(line, sizeof line, f))
		if (strncmp(line, "0::", 3) == 0) {
			line[strcspn(line, "\n")] = '\0';
			snprintf(path, sizeof path, "/sys/fs/cgroup%s", line + 3);
			break;
		}
	fclose(f);
	if (path[0] == '\0' || strstr(path, "/.."))
		return 0;
	int lowest = 0;
	for (;;) {
		size_t len = strlen(path);
		char file[sizeof path + 16];
		snprintf(file, sizeof file, "%s/cpu.max", path);
		if (FILE *m = fopen(file, "re")) {
			char text[64] = "";
			if (fgets(text, sizeof text, m)) {
				int cores = cores_of_cpu_max(text);
				if (cores > 0 && (lowest == 0 || cores < lowest))
					lowest = cores;
			}
			fclose(m);
		}
		if (len <= strlen("/sys/fs/cgroup"))
			break;
		*strrchr(path, '/') = '\0';
	}
	return lowest;
}

} // namespace

int cores_of_cpu_max(const char *text)
{
	char *end;
	long long quota = strtoll(text, &end, 10);
	if (end == text || quota <= 0 || *end != ' ')
		return 0;   // "max", or not a quota
	const char *p = end + 1;
	long long period = strtoll(p, &end, 10);
	if (end == p || period <= 0)
		return 0;
	long long cores = (quota + period - 1) / period;
	return cores > MOST_CORES ? MOST_CORES : (int)cores;
}

int usable_cores(void)
{
	int cores = MOST_CORES;
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0) {
		int n = CPU_COUNT(&set);
		if (n > 0 && n < cores)
			cores = n;
	}
	int quota = cgroup_quota_cores();
	if (quota > 0 && quota < cores)
		cores = quota;
	return cores;
}
