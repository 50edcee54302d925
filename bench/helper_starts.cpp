// Times helper starts: N helpers exec'd one after another, each started,
// ready and stopped, and N forked from one template. Prints the CPU time
// (the helpers', the template's and the program's own, user + system) and
// wall time per start of each kind:
//
//   helper_starts [N [forked]]   default 200; with `forked`, only forked
//                                starts (for a profiler)
#include "program/helpers/channel.h"
#include "program/helpers/launch.h"
#include "program/helpers/template.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double cpu_seconds(void)
{
	double total = 0;
	for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
		struct rusage ru;
		getrusage(who, &ru);
		total += (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
		         ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) / 1e6;
	}
	return total;
}

struct cost {
	double cpu, wall;
};

// Starts and stops n helpers of `kind`; the template, if any, is stopped
// (and reaped, so that its CPU time counts) at the end.
bool starts(helper_kind kind, int n, cost *c)
{
	double cpu = cpu_seconds();
	auto begin = std::chrono::steady_clock::now();
	for (int i = 0; i < n; i++) {
		helper_process h;
		if (!helper_start(&h, nullptr, nullptr, kind)) {
			perror("helper_starts: a helper could not be started");
			return false;
		}
		helper_stop(&h);
	}
	helper_template_stop();
	c->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	c->cpu = cpu_seconds() - cpu;
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	int n = argc > 1 ? atoi(argv[1]) : 200;
	if (n < 1)
		n = 1;
	cost execd, forked, one;
	if (argc > 2)
		return starts(HELPER_FORKED, n, &forked) ? 0 : 1;
	if (!starts(HELPER_EXECED, n, &execd) || !starts(HELPER_FORKED, 1, &one) ||
	    !starts(HELPER_FORKED, n, &forked))
		return 1;
	// The template's own start is an exec'd start; what is left of the
	// forked run is the forks.
	double exec_cpu = execd.cpu / n, exec_wall = execd.wall / n;
	printf("helper start, exec'd: %.2f ms CPU, %.2f ms wall; template and its first helper: "
	       "%.2f ms CPU; forked from the template: %.2f ms CPU, %.2f ms wall (%d of each)\n",
	       exec_cpu * 1000, exec_wall * 1000, one.cpu * 1000,
	       (forked.cpu - exec_cpu) / n * 1000, (forked.wall - exec_wall) / n * 1000, n);
	return 0;
}
