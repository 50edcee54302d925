// Runs of the program and of its helpers as the helper tests make them:
// the binaries and fixtures, numbered good pictures and their records, a
// whole run in a process of its own with chosen helpers, limits and
// hooks, and the costs a run had.
#ifndef CRESTPACK_TEST_HELPER_RUNS_H
#define CRESTPACK_TEST_HELPER_RUNS_H

#include "program/helpers/channel.h"
#include "program/run_driver.h"
#include "program/build_pass/build_pass.h"
#include "shared/sanitizer_build.h"
#include "support/proc_readers.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

constexpr bool sanitized = SANITIZER_BUILD;   // no address space limit, no filter

inline const std::string crestpack = CRESTPACK_BIN;

inline const std::string crestpack_fit = CRESTPACK_FIT_BIN;

inline const std::string crestpack_helper = CRESTPACK_HELPER;

inline const std::string fixtures = FIXTURES_DIR;

// The gradient with picture number `n` written into its top row, as black
// and white pixels, one a bit: each numbered picture makes its own record,
// so an answer given to the wrong file shows.
inline picture numbered(int n)
{
	return [n](int x, int y) {
		if (y == 0 && x < 16)
			return (n >> x & 1) ? rgba{255, 255, 255, 255} : rgba{0, 0, 0, 255};
		return gradient(x, y);
	};
}

// The records of `files`: g<N>.ppm are numbered pictures (good_pictures),
// every other file the gradient.
inline bytes records_for(const std::vector<std::string> &files)
{
	std::vector<bytes> records;
	for (const std::string &f : files) {
		int n;
		char tail;
		if (sscanf(f.c_str(), "g%d.pp%c", &n, &tail) == 2 && tail == 'm') {
			records.push_back(make_record(std::string("g") + std::to_string(n) + '\0' + "ppm",
			                              expected_pixel_block(numbered(n))));
		} else {
			records.push_back(gradient_record(f));
		}
	}
	return archive_of(records);
}

// Sanitizer builds report the library's faults; keep them off stderr.
inline std::vector<std::string> quiet_sanitizer(const temp_dir &dir)
{
	return {"ASAN_OPTIONS=handle_segv=0:log_path=" + dir / "sanitizer.log"};
}

inline std::string text_of(const bytes &b) { return std::string(b.begin(), b.end()); }

// The tests' helper (hostile_helper.cpp), whose behaviour its argument
// chooses.
inline const std::string hostile_helper = HOSTILE_HELPER;

// argv as main() has it for `args`, the program's name first: pointers
// into `args`, and a null after the last.
inline std::vector<char *> argv_of(std::vector<std::string> &args)
{
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return argv;
}

// The process works in `path` while this lives (the queue opens files by
// the names given), and goes back where it was after.
struct working_in {
	char *was;
	bool entered;
	explicit working_in(const std::string &path)
	    : was(getcwd(nullptr, 0)), entered(was && chdir(path.c_str()) == 0)
	{
	}
	~working_in()
	{
		if (entered && chdir(was) != 0)
			ADD_FAILURE() << "could not go back to " << was;
		free(was);
	}
};

// Hands each of `helpers` the file at `path`, in a request of its own.
// Returns 1 when every one took it.
inline int send_to_each(const std::filesystem::path &path, std::initializer_list<helper_process *> helpers)
{
	int fd = open(path.c_str(), O_RDONLY);
	long size = fd < 0 ? 0 : (long)lseek(fd, 0, SEEK_END);
	int sent = fd >= 0;
	for (helper_process *h : helpers)
		sent = sent && helper_send(h, &fd, &size, 1) == 1;
	if (fd >= 0)
		close(fd);
	return sent;
}

// n good pictures named g0.ppm, g1.ppm, ..., each numbered.
inline std::vector<std::string> good_pictures(const temp_dir &dir, int n)
{
	std::vector<std::string> names;
	for (int i = 0; i < n; i++) {
		names.push_back("g" + std::to_string(i) + ".ppm");
		write_file(dir / names.back(), ppm_file(60, 38, numbered(i)));
	}
	return names;
}

// Runs crestpack under a shell that sets `ulimit` first, and with
// `only_standard` closes descriptors 3 to 9 before.
inline run_result run_with_ulimit(const std::string &ulimit, const std::vector<std::string> &args,
                           const temp_dir &dir, bool only_standard = false)
{
	std::string close = only_standard ? "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; " : "";
	std::vector<std::string> all = {"-c", close + "ulimit " + ulimit + " && exec \"$0\" \"$@\"",
	                                crestpack};
	all.insert(all.end(), args.begin(), args.end());
	return run_program("/bin/sh", all, dir.path, 0, quiet_sanitizer(dir));
}

// CPU time spent by the children this test process has reaped.
inline double children_cpu_seconds()
{
	struct rusage ru;
	getrusage(RUSAGE_CHILDREN, &ru);
	return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// How a whole run of run_with_helpers() is set up, beyond its arguments.
struct run_setup {
	const char *helper = nullptr;   // the helper program; the build tree's when null
	const char *helper_arg = nullptr;
	int err_fd = -1;                // its standard error; the file run.err when -1
	bool own_group = false;         // in a process group of its own
	int out_fd = -1;                // its standard output; /dev/null when -1
	int nofile = 0;                 // its descriptor limit, when not 0
	bool exec_each = false;         // each helper exec'd, none forked from the template
	bool fork_each = false;         // each forked, also where the run fits in one request
	const char *environment = nullptr;   // NAME=value added to its environment
	long address_space = 0;         // its address space limit, when not 0
	long file_size_soft = 0;        // its file size limit (soft, hard), when not 0
	long file_size_hard = 0;
};

// A whole run as the program makes it, in a process of its own forked
// from this one, with at most `helpers` decoding helpers at once (the
// build tree's helper, unless `setup` names another), whatever the
// machine's cores. `during` is called with the run's process id once it
// has started.
inline run_result run_with_helpers(const std::vector<std::string> &args, const temp_dir &dir,
                            int helpers, const std::function<void(int)> &during = {},
                            const run_setup &setup = {})
{
	std::string err_path = dir / "run.err";
	int pid = fork();
	if (pid == 0) {
		int err = setup.err_fd >= 0 ? setup.err_fd
		                            : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int null = open("/dev/null", O_RDWR);
		int out = setup.out_fd >= 0 ? setup.out_fd : null;
		if (err < 0 || null < 0 || dup2(err, 2) != 2 || dup2(out, 1) != 1 || dup2(null, 0) != 0 ||
		    chdir(dir.path.c_str()) != 0 || (setup.own_group && setpgid(0, 0) != 0))
			_exit(100);
		struct rlimit nofile = {(rlim_t)setup.nofile, (rlim_t)setup.nofile};
		if (setup.nofile > 0 && setrlimit(RLIMIT_NOFILE, &nofile) != 0)
			_exit(100);
		struct rlimit as = {(rlim_t)setup.address_space, (rlim_t)setup.address_space};
		struct rlimit fsize = {(rlim_t)setup.file_size_soft, (rlim_t)setup.file_size_hard};
		if ((setup.file_size_soft > 0 && setrlimit(RLIMIT_FSIZE, &fsize) != 0) ||
		    (setup.address_space > 0 && setrlimit(RLIMIT_AS, &as) != 0) ||
		    (setup.environment && putenv(const_cast<char *>(setup.environment)) != 0))
			_exit(100);
		pass_helpers.exec_each = setup.exec_each;
		pass_helpers.fork_each = setup.fork_each;
		pass_helpers.program = setup.helper ? setup.helper : crestpack_helper.c_str();
		pass_helpers.arg = setup.helper_arg;
		pass_helpers.most = helpers;
		std::vector<std::string> all = {"crestpack"};
		all.insert(all.end(), args.begin(), args.end());
		_exit(run_driver((int)all.size(), argv_of(all).data()));
	}
	run_result r;
	if (pid < 0)
		return r;
	if (during)
		during(pid);
	r.status = wait_program(pid);
	if (setup.err_fd < 0)
		r.err = text_of(read_file(err_path));
	return r;
}

// The CPU time (over the processes this one has reaped, and those they
// reaped: a run, and its helpers) and the wall time that `run` takes.
struct run_cost {
	double cpu, wall;
};

inline run_cost cost_of(const std::function<void()> &run)
{
	double before = children_cpu_seconds();
	auto begin = std::chrono::steady_clock::now();
	run();
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	return {children_cpu_seconds() - before, wall};
}

// The file that subverts the tests' helper in the behaviours that serve
// honestly until they meet it (hostile_helper.cpp); no format knows it.
inline void write_subverting_file(const temp_dir &dir)
{
	write_file(dir / "subvert.img", std::string("SUBVERT! and then bytes no format knows\n"));
}

inline const std::string not_an_image = "subvert.img is not an image or cannot be processed\n";

// The `good` files with links to the subverting file (write_subverting_file()),
// PREFIX0.img, PREFIX1.img and so on, one in the middle of every `every`
// of them, `most` at most; *given_up gets "NAME could not be loaded" for
// each, in order. Returns the arguments, or none when a link failed.
inline std::vector<std::string> subverting_files_among(const temp_dir &dir,
                                                       const std::vector<std::string> &good,
                                                       int every, const std::string &prefix,
                                                       int most, std::string *given_up)
{
	std::vector<std::string> args;
	for (int i = 0, n = 0; i < (int)good.size(); i++) {
		args.push_back(good[i]);
		if (i % every == every / 2 && n < most) {
			std::string name = prefix + std::to_string(n++) + ".img";
			if (link((dir / "subvert.img").c_str(), (dir / name).c_str()) != 0)
				return {};
			args.push_back(name);
			*given_up += name + " could not be loaded\n";
		}
	}
	return args;
}

// Once the helper of the run `pid` (in a process group of its own) has
// spent 0.3 s of CPU time, stops the run by job control for `stopped_ms`,
// then continues it. Returns the CPU time the helper spent while stopped,
// from the stop's first 0.3 s on, or -1 when it could not be read.
inline double stop_the_job_while_the_helper_works(int pid, long stopped_ms)
{
	int helper = wait_for_helper(pid);
	for (int i = 0; i < 500 && cpu_seconds_of(helper) < 0.3; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	kill(-pid, SIGTSTP);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	double stopped = cpu_seconds_of(helper);
	std::this_thread::sleep_for(std::chrono::milliseconds(stopped_ms - 300));
	double now = cpu_seconds_of(helper);
	kill(-pid, SIGCONT);
	return stopped < 0.3 || now < 0 ? -1 : now - stopped;
}

// What `fd` gives until its end.
inline bytes read_to_end(int fd)
{
	bytes all;
	unsigned char buf[65536];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			all.insert(all.end(), buf, buf + n);
	return all;
}

// The arguments of a verbose run of 400 pictures with names of 200 bytes,
// whose progress lines (about 300 fill a pipe) block the program writing
// them, with the subverting file after the 341st, within what a helper
// has in hand by then.
inline void progress_filling_run(const temp_dir &dir, std::vector<std::string> *args)
{
	write_subverting_file(dir);
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	*args = {"-v"};
	for (int i = 0; i < 400; i++) {
		std::string name = std::string(190, 'n') + std::to_string(i) + ".ppm";
		ASSERT_EQ(link((dir / "a.ppm").c_str(), (dir / name).c_str()), 0);
		args->push_back(name);
		if (i == 340)
			args->push_back("subvert.img");
	}
}

// The lines of `err` but the progress lines ("Processing ...").
inline std::string messages_but_progress(const std::string &err)
{
	std::istringstream in(err);
	std::string line, kept;
	while (std::getline(in, line))
		if (line.rfind("Processing ", 0) != 0)
			kept += line + "\n";
	return kept;
}

#endif
