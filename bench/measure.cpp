// Runs a command and prints its CPU time (user + system, children
// included), wall time, both in seconds, and its peak resident memory in
// KiB: "cpu wall maxrss". The command's output is discarded.
//
// With --own first, it prints "cpu wall maxrss own": own is the CPU time
// of the command's process alone (all its threads, none of its children),
// read from /proc once it has ended and before it is reaped, in clock
// ticks (10 ms each as a rule: a figure for long runs).
//
// With --tree first, it also looks at the command's process and its
// children (the decoding helpers) every 2 ms while it runs, and prints
// "cpu wall memory helpers threads pss": the sum of the peak resident
// memory (VmHWM) of the command and of every child it had, which wait4's
// maxrss (the largest single process) cannot give; how many children ran;
// the most threads the command had at once; and the most proportional set
// size (Pss: shared library pages split among the processes that map
// them, so counted once) of the command and its children alive at one
// look, which is what the run costs the machine. Looking costs CPU of
// its own: times from such a run are not the ones to compare.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// The number on the "Name:" line of /proc/PID/FILE, or -1.
long proc_field(int pid, const char *file, const char *name)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
	FILE *f = fopen(path, "r");
	if (!f)
		return -1;
	char line[256];
	long value = -1;
	size_t n = strlen(name);
	while (fgets(line, sizeof line, f))
		if (strncmp(line, name, n) == 0) {
			value = strtol(line + n, nullptr, 10);
			break;
		}
	fclose(f);
	return value;
}

long status_field(int pid, const char *name)
{
	return proc_field(pid, "status", name);
}

// The fields of /proc/PID/stat after the command's name (which may hold
// anything, a ")" among it), from the state on, into buf; or null.
const char *stat_fields(int pid, char *buf, size_t size)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/stat", pid);
	FILE *f = fopen(path, "r");
	if (!f)
		return nullptr;
	size_t got = fread(buf, 1, size - 1, f);
	fclose(f);
	buf[got] = '\0';
	const char *end = strrchr(buf, ')');
	return end ? end + 1 : nullptr;
}

// The parent of process `pid`, or -1.
int parent_of(int pid)
{
	char buf[1024];
	const char *fields = stat_fields(pid, buf, sizeof buf);
	int ppid = -1;
	if (!fields || sscanf(fields, " %*c %d", &ppid) != 1)
		return -1;
	return ppid;
}

// The user and system time of process `pid`'s threads, in seconds, or -1.
double own_cpu_seconds(int pid)
{
	char buf[1024];
	const char *fields = stat_fields(pid, buf, sizeof buf);
	unsigned long utime, stime;
	// Fields 3 to 15: state ... utime stime.
	if (!fields || sscanf(fields, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
	                      &stime) != 2)
		return -1;
	return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// The proportional set size of process `pid` in KiB (shared pages split
// among the processes that map them), or 0.
long pss_kib(int pid)
{
	long pss = proc_field(pid, "smaps_rollup", "Pss:");
	return pss < 0 ? 0 : pss;
}

struct tree_watch {
	std::map<int, long> peak_kib;   // every process seen, the command's included
	long most_threads = 0;
	long most_pss_kib = 0;          // of the processes alive at one look, summed

	void look(int pid)
	{
		long hwm = status_field(pid, "VmHWM:");
		if (hwm > peak_kib[pid])
			peak_kib[pid] = hwm;
		long threads = status_field(pid, "Threads:");
		if (threads > most_threads)
			most_threads = threads;
		long pss = pss_kib(pid);
		DIR *d = opendir("/proc");
		if (!d)
			return;
		while (struct dirent *e = readdir(d)) {
			int child = atoi(e->d_name);
			if (child <= 0 || parent_of(child) != pid)
				continue;
			long h = status_field(child, "VmHWM:");
			if (h > peak_kib[child])
				peak_kib[child] = h;
			pss += pss_kib(child);
		}
		closedir(d);
		if (pss > most_pss_kib)
			most_pss_kib = pss;
	}
};

} // namespace

int main(int argc, char **argv)
{
	bool tree = argc > 1 && strcmp(argv[1], "--tree") == 0;
	bool own = argc > 1 && strcmp(argv[1], "--own") == 0;
	if (tree || own) {
		argv++;
		argc--;
	}
	if (argc < 2) {
		fprintf(stderr, "usage: measure [--tree | --own] COMMAND [ARG...]\n");
		return 2;
	}
	timespec start, end;
	clock_gettime(CLOCK_MONOTONIC, &start);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		execvp(argv[1], argv + 1);
		_exit(127);
	}
	if (pid < 0)
		return 1;
	int status;
	rusage ru;
	tree_watch watch;
	double own_cpu = -1;
	siginfo_t si;
	if (own && waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT) == 0)
		own_cpu = own_cpu_seconds(pid);
	for (;;) {
		pid_t got = wait4(pid, &status, tree ? WNOHANG : 0, &ru);
		if (got == pid)
			break;
		if (got < 0)
			return 1;
		watch.look(pid);
		usleep(2000);
	}
	clock_gettime(CLOCK_MONOTONIC, &end);
	double cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	             (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
	double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
	if (own) {
		printf("%.6f %.6f %ld %.3f\n", cpu, wall, ru.ru_maxrss, own_cpu);
		return 0;
	}
	if (!tree) {
		printf("%.6f %.6f %ld\n", cpu, wall, ru.ru_maxrss);
		return 0;
	}
	// wait4's figure (the largest of the command and its children) stands
	// in for the command's own only when no look saw it.
	long sum = 0;
	for (const auto &[p, kib] : watch.peak_kib)
		sum += kib > 0 ? kib : p == pid ? ru.ru_maxrss : 0;
	printf("%.6f %.6f %ld %zu %ld %ld\n", cpu, wall, sum, watch.peak_kib.size() - 1,
	       watch.most_threads, watch.most_pss_kib);
	return 0;
}
