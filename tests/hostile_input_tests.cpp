// Damaged and hostile images cost only themselves: whatever a file makes
// the image library do (crash, loop, allocate without bound, print), the
// run goes on, the file is reported, the archive holds whole records of
// the good images, and no process of the program outlives it.
#include "program/helpers/channel.h"
#include "program/helpers/launch.h"
#include "program/helpers/watch.h"
#include "program/build/build_pass.h"
#include "program/build/file_queue.h"
#include "helper/decode/image_source.h"
#include "helper/decode/logo_builder.h"
#include "program/run_driver.h"
#include "program/helpers/supervisor.h"
#include "shared/sanitizer_build.h"
#include "helper/confine.h"
#include "program/helpers/bounds.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

[[maybe_unused]] testing::Environment *const needs_proc =
	testing::AddGlobalTestEnvironment(program_needs_proc());

constexpr bool sanitized = SANITIZER_BUILD;   // no address space limit, no filter

const std::string crestpack = CRESTPACK_BIN;
const std::string crestpack_helper = CRESTPACK_HELPER;
const std::string fixtures = FIXTURES_DIR;

// The gradient with picture number `n` written into its top row, as black
// and white pixels, one a bit: each numbered picture makes its own record,
// so an answer given to the wrong file shows.
picture numbered(int n)
{
	return [n](int x, int y) {
		if (y == 0 && x < 16)
			return (n >> x & 1) ? rgba{255, 255, 255, 255} : rgba{0, 0, 0, 255};
		return gradient(x, y);
	};
}

// The records of `files`: g<N>.ppm are numbered pictures (good_pictures),
// every other file the gradient.
bytes records_for(const std::vector<std::string> &files)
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
std::vector<std::string> quiet_sanitizer(const temp_dir &dir)
{
	return {"ASAN_OPTIONS=handle_segv=0:log_path=" + dir / "sanitizer.log"};
}

TEST(Crash, DamagedImagesCostOnlyThemselves)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	write_file(dir / "b.ppm", ppm_file(60, 38, gradient));
	// Damaged copies of valid logos: PSD files that overrun a buffer, a
	// Targa file that writes out of bounds, one that asks for 2^64 bytes.
	for (const char *f : {"damaged-1.psd", "damaged-2.psd", "damaged-3.tga", "damaged-4.tga"})
		std::filesystem::copy_file(fixtures + "/" + f, dir / f);
	std::vector<std::string> files = {"a.ppm", "damaged-1.psd", "b.ppm", "damaged-2.psd",
	                                  "damaged-3.tga", "damaged-4.tga", "a.ppm"};

	std::vector<std::string> args = {"-v"};
	args.insert(args.end(), files.begin(), files.end());
	run_result r = run_program(crestpack, args, dir.path, 0, quiet_sanitizer(dir));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Created logo.dat\n"
	                 "Processing a.ppm\n"
	                 "Processing damaged-1.psd\n"
	                 "damaged-1.psd could not be loaded\n"
	                 "Processing b.ppm\n"
	                 "Processing damaged-2.psd\n"
	                 "damaged-2.psd could not be loaded\n"
	                 "Processing damaged-3.tga\n"
	                 "damaged-3.tga could not be loaded\n"
	                 "Processing damaged-4.tga\n"
	                 "damaged-4.tga could not be loaded\n"
	                 "Processing a.ppm\n"
	                 "Processed 3 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "b.ppm", "a.ppm"}));

	r = run_program(crestpack, files, dir.path, 0, quiet_sanitizer(dir));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "damaged-1.psd could not be loaded\n"
	                 "damaged-2.psd could not be loaded\n"
	                 "damaged-3.tga could not be loaded\n"
	                 "damaged-4.tga could not be loaded\n"
	                 "Processed 3 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "b.ppm", "a.ppm"}));
}

enum hostile_outcome {
	REFUSED,      // could not be loaded
	WRONG_SIZE,   // told from its header, without decoding
	BUILT,        // the good picture inside it still makes a record
};

struct hostile_case {
	const char *file;
	const char *what;
	hostile_outcome outcome;
};

void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.file; }

const hostile_case hostile_cases[] = {
	{"truncated.xbm", "60 x 38 XBM cut short after a comma: the decoder loops", REFUSED},
	{"zero-chunk.mng", "MNG ending in a zero-length chunk: the reader loops at the end", REFUSED},
	{"text-2gb.png", "43-byte PNG whose text chunk declares 2 GB", REFUSED},
	{"progressive-24000.jpg", "progressive JPEG declaring 24000 x 24000", WRONG_SIZE},
	{"huge-tile.tif", "60 x 38 TIFF in one tile declared 65536 x 32768", REFUSED},
	{"thumbnail-bomb.jpg", "60 x 38 JPEG whose thumbnail declares 16384 x 16384", BUILT},
	{"talkative.tif", "60 x 38 TIFF whose tags make the TIFF library print", BUILT},
};

class HostileImage : public testing::TestWithParam<hostile_case> {};

std::string pixels_of(const bytes &record)
{
	return std::string(record.begin() + 23, record.begin() + 23 + 4560);
}

TEST_P(HostileImage, EndsTheRunWithTheGoodRecordsExact)
{
	const hostile_case &c = GetParam();
	SCOPED_TRACE(c.what);
	bool built = c.outcome == BUILT;
	if (sanitized && built && std::string(c.file) == "thumbnail-bomb.jpg")
		GTEST_SKIP() << "the address space bound that refuses the thumbnail is off under sanitizers";
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	write_file(dir / "b.ppm", ppm_file(60, 38, gradient));
	std::filesystem::copy_file(fixtures + "/" + c.file, dir / c.file);

	run_result r = run_program(crestpack, {"-v", "a.ppm", c.file, "b.ppm"}, dir.path, 0,
	                           quiet_sanitizer(dir));

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	std::string f = c.file;
	std::string message = c.outcome == REFUSED      ? f + " could not be loaded\n"
	                      : c.outcome == WRONG_SIZE ? "ignoring " + f + ". Image is the wrong size\n"
	                                                : "";
	EXPECT_EQ(r.err, "Created logo.dat\nProcessing a.ppm\nProcessing " + f + "\n" + message +
	                     "Processing b.ppm\n" +
	                     (c.outcome == REFUSED ? "Processed 2 files\n" : "Processed 3 files\n"));
	bytes archive = read_file(dir / "logo.dat");
	if (!built) {
		EXPECT_EQ(archive, records_for({"a.ppm", "b.ppm"}));
		return;
	}
	ASSERT_EQ(archive.size(), 3u * 4703);
	bytes a = gradient_record("a.ppm");
	EXPECT_EQ(bytes(archive.begin(), archive.begin() + 4703), a);
	EXPECT_EQ(bytes(archive.begin() + 2 * 4703, archive.end()), gradient_record("b.ppm"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HostileImage, testing::ValuesIn(hostile_cases),
                         [](const auto &info) { return test_name_of(info.param.file); });

// The pictures inside the two hostile files that still make a record are
// the ones their clean forms give.
TEST(HostileImage, RecordsFromHostileFilesAreThoseOfTheirCleanForms)
{
	if (sanitized)
		GTEST_SKIP() << "the address space bound that refuses the thumbnail is off under sanitizers";
	temp_dir dir;
	for (const char *f : {"logo.jpg", "thumbnail-bomb.jpg", "talkative.tif"})
		std::filesystem::copy_file(fixtures + "/" + f, dir / f);
	run_result r = run_program(crestpack, {"logo.jpg", "thumbnail-bomb.jpg", "talkative.tif"},
	                           dir.path);
	EXPECT_EQ(r.err, "Processed 3 files\n");
	bytes archive = read_file(dir / "logo.dat");
	ASSERT_EQ(archive.size(), 3u * 4703);
	bytes jpeg(archive.begin(), archive.begin() + 4703);
	bytes bomb(archive.begin() + 4703, archive.begin() + 2 * 4703);
	EXPECT_EQ(pixels_of(bomb), pixels_of(jpeg));
	// The TIFF was written losslessly from a picture known by construction.
	bytes tiff(archive.begin() + 2 * 4703, archive.end());
	EXPECT_EQ(pixels_of(tiff), pixels_of(make_record("", expected_pixel_block([](int x, int y) {
		          return rgba{200, (unsigned char)((37 - y) * 6), (unsigned char)(x * 4), 255};
	          }))));
}

// Reads one line of /proc/PID/FILE that starts with `key`.
std::string proc_line(int pid, const char *file, const std::string &key)
{
	std::istringstream in(proc_text(pid, file));
	std::string line;
	while (std::getline(in, line))
		if (line.compare(0, key.size(), key) == 0)
			return line;
	return "";
}

// The soft and hard limits in a /proc/PID/limits line.
std::pair<std::string, std::string> limits_of(const std::string &line)
{
	std::istringstream in(line.size() > 26 ? line.substr(26) : "");
	std::string soft, hard;
	in >> soft >> hard;
	return {soft, hard};
}

// Where each descriptor of process `pid` leads: those still open when
// their link is read (one closed between the listing and the read is
// left out, not shown leading nowhere).
std::vector<std::string> descriptors_of(int pid)
{
	std::vector<std::string> targets;
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
		std::error_code link_ec;
		std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
		if (!link_ec)
			targets.push_back(e.path().filename().string() + " " + target);
	}
	std::sort(targets.begin(), targets.end());
	return targets;
}

std::string text_of(const bytes &b) { return std::string(b.begin(), b.end()); }

// Whether process `pid` is the template helpers are forked from, as its
// name shows.
bool is_template(int pid)
{
	return proc_text(pid, "comm") == "decode-template\n";
}

// The helpers of the program `pid`: its children that are confined (so
// past their start: a template on its way to its exec is not yet named)
// but the template.
std::vector<int> helpers_of(int pid)
{
	std::vector<int> helpers;
	for (int child : child_processes(pid))
		if (proc_line(child, "status", "NoNewPrivs:") == "NoNewPrivs:\t1" && !is_template(child))
			helpers.push_back(child);
	return helpers;
}

// The template of the program `pid`, or -1.
int template_of(int pid)
{
	for (int child : child_processes(pid))
		if (is_template(child))
			return child;
	return -1;
}

int wait_for_helper(int pid)
{
	for (int i = 0; i < 500; i++) {
		std::vector<int> children = helpers_of(pid);
		if (!children.empty())
			return children[0];
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return -1;
}

// Waits until process `pid` holds a descriptor on a path ending in `name`.
bool wait_for_descriptor(int pid, const std::string &name)
{
	for (int i = 0; i < 500; i++) {
		for (const std::string &d : descriptors_of(pid))
			if (d.size() >= name.size() && d.compare(d.size() - name.size(), name.size(), name) == 0)
				return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

// Whether process `pid` has ended (or was never there), now.
bool process_gone_now(int pid)
{
	std::string state = proc_line(pid, "status", "State:");
	return state.empty() || state.find('Z') != std::string::npos;
}

bool process_gone(int pid)
{
	for (int i = 0; i < 500; i++) {
		std::string state = proc_line(pid, "status", "State:");
		if (state.empty() || state.find('Z') != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}


// How many of `texts` stand anywhere in the readable memory of process
// `pid`, read through /proc/PID/mem; -1 when that cannot be read.
int memory_holds(int pid, const std::vector<std::string> &texts)
{
	std::string proc = "/proc/" + std::to_string(pid);
	int mem = open((proc + "/mem").c_str(), O_RDONLY);
	if (mem < 0)
		return -1;
	std::ifstream maps(proc + "/maps");
	std::string line;
	std::vector<bool> found(texts.size());
	while (std::getline(maps, line)) {
		unsigned long start, end;
		char perms[5];
		// Regions past 1 GiB are a sanitizer's shadow, which holds no data.
		if (sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' ||
		    end - start > (1ul << 30))
			continue;
		// A megabyte at a time, each read overlapping the last by enough
		// that nothing is missed at a seam.
		constexpr size_t CHUNK = 1 << 20, OVERLAP = 256;
		std::string chunk(CHUNK, '\0');
		for (unsigned long at = start; at < end; at += CHUNK - OVERLAP) {
			size_t want = std::min<unsigned long>(CHUNK, end - at);
			ssize_t got = pread(mem, chunk.data(), want, (off_t)at);
			if (got <= 0)
				break;
			std::string_view seen(chunk.data(), (size_t)got);
			for (size_t i = 0; i < texts.size(); i++)
				found[i] = found[i] || seen.find(texts[i]) != std::string_view::npos;
			if ((size_t)got < want || at + want >= end)
				break;
		}
	}
	close(mem);
	return (int)std::count(found.begin(), found.end(), true);
}

// Descriptors the program inherited without close-on-exec (low, next to
// the helper's socket, and high) never reach a helper, neither the first
// nor one started after a crash freed descriptors below them: it holds
// /dev/null on 0 to 2, its socket and the file in hand, nothing else.
class HelperDescriptors : public testing::TestWithParam<bool> {};

TEST_P(HelperDescriptors, AreOnlyItsSocketAndTheFileInHand)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to find the helper");
	bool after_a_crash = GetParam();
	temp_dir dir;
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::vector<std::string> files = {"a.ppm", "loop.xbm"};
	if (after_a_crash) {
		std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
		files.insert(files.begin(), "crash.psd");
	}
	write_file(dir / "inherited.txt", std::string("held by the program\n"));
	std::vector<std::string> args = {"-c",
	                                  "exec 4<inherited.txt 5</dev/null 200<inherited.txt; "
	                                  "exec \"$0\" \"$@\"",
	                                  crestpack};
	args.insert(args.end(), files.begin(), files.end());
	// bash: a POSIX shell need not redirect a descriptor above 9.
	int pid = start_program("/bin/bash", args, dir.path, dir / "out", dir / "err");
	ASSERT_GT(pid, 0);
	std::vector<std::string> fds;
	for (int i = 0; i < 500 && fds.empty(); i++) {
		for (int child : child_processes(pid)) {
			// Confined, so past its start (a forked helper starts with
			// the program's descriptors).
			if (proc_line(child, "status", "NoNewPrivs:") != "NoNewPrivs:\t1")
				continue;
			// On the looping file, the good one before it answered.
			std::vector<std::string> held = descriptors_of(child);
			bool looping = false, earlier = false;
			for (const std::string &d : held) {
				looping = looping || (d.size() > 9 && d.compare(d.size() - 9, 9, "/loop.xbm") == 0);
				earlier = earlier || d.find("/a.ppm") != std::string::npos ||
				          d.find("/crash.psd") != std::string::npos;
			}
			if (looping && !earlier)
				fds = held;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ(wait_program(pid), 0);
	ASSERT_EQ(fds.size(), 5u) << testing::PrintToString(fds);
	EXPECT_EQ(fds[0], "0 /dev/null");
	EXPECT_EQ(fds[1], "1 /dev/null");
	EXPECT_EQ(fds[2], "2 /dev/null");
	EXPECT_EQ(fds[3].substr(0, 10), "3 socket:[");
	EXPECT_EQ(fds[4].substr(fds[4].size() - 9), "/loop.xbm");
	EXPECT_EQ(text_of(read_file(dir / "err")),
	          std::string(after_a_crash ? "crash.psd could not be loaded\n" : "") +
	              "loop.xbm could not be loaded\nProcessed 1 files\n");
}

INSTANTIATE_TEST_SUITE_P(Inherited, HelperDescriptors, testing::Bool(),
                         [](const auto &info) { return info.param ? "AfterACrash" : "First"; });

// What the filter lets a confined process do, tried in a child, whether
// the filter is built there (an exec'd helper) or made ahead in another
// process (the template, for the helpers it forks): calls a library may
// try harmlessly fail, threads work, and a call no decoder makes ends the
// process.
enum filter_made {
	FILTER_IN_PLACE,   // built by the helper itself
	FILTER_AHEAD,      // made ahead in another process, as the template does
	FILTER_FORKED,     // made ahead, in a helper forked from a confined template
};

class HelperFilter : public testing::TestWithParam<filter_made> {};

// The checks, in the confined process: each 1 when it holds.
constexpr int FILTER_CHECKS = 11;

void check_filter(unsigned char (&result)[FILTER_CHECKS])
{
	result[1] = open("/dev/null", O_RDONLY) < 0 && errno == EPERM;
	result[2] = write(1, "x", 1) < 0 && errno == EPERM;
	// No limit can be moved, up or down, its own or another's.
	struct rlimit none = {0, 0};
	result[3] = setrlimit(RLIMIT_CPU, &none) < 0 && errno == EPERM;
	result[4] = prlimit(getppid(), RLIMIT_CORE, &none, nullptr) < 0 && errno == EPERM;
	// No executable or locked memory, no advice but giving back.
	result[5] = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
	                MAP_FAILED && errno == EPERM;
	void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	result[6] = page != MAP_FAILED && mprotect(page, 4096, PROT_READ | PROT_EXEC) < 0 && errno == EPERM;
	result[7] = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED,
	                 -1, 0) == MAP_FAILED && errno == EPERM;
	result[8] = madvise(page, 4096, MADV_WILLNEED) < 0 && errno == EPERM &&
	            madvise(page, 4096, MADV_DONTNEED) == 0;
	// Signals at itself only: tgkill at its parent is refused, and the
	// SIGABRT of abort() reaches itself (held pending here).
	result[9] = syscall(SYS_tgkill, getppid(), getppid(), 0) < 0 && errno == EPERM;
	sigset_t abort_signal;
	sigemptyset(&abort_signal);
	sigaddset(&abort_signal, SIGABRT);
	sigprocmask(SIG_BLOCK, &abort_signal, nullptr);
	result[10] = syscall(SYS_tgkill, getpid(), getpid(), SIGABRT) == 0;
}

// In the process made to be checked: confines itself as `made` says,
// reports the checks on `sock`, and starts a thread, which the filter
// ends it for. A forked one is made by a template, which reports its
// process id first.
[[noreturn]] void confine_and_check(filter_made made, int sock)
{
	helper_filter prepared;
	if (made != FILTER_IN_PLACE && !helper_filter_prepare(&prepared, sock))
		_exit(1);
	if (made == FILTER_FORKED) {
		if (helper_confine_template(sock) != HELPER_FILTERED)
			_exit(1);
		pid_t pid = (pid_t)syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
		if (pid != 0) {
			if (write(sock, &pid, sizeof pid) != (ssize_t)sizeof pid)
				_exit(1);
			_exit(0);
		}
	}
	unsigned char result[FILTER_CHECKS] = {};
	if ((made == FILTER_IN_PLACE ? helper_confine(sock) : helper_confine_prepared(&prepared, sock)) ==
	    HELPER_FILTERED) {
		result[0] = 1;
		check_filter(result);
	}
	if (write(sock, result, sizeof result) != (ssize_t)sizeof result)
		_exit(1);
	// No decoder starts a thread (its pools are at one thread): a
	// thread ends the helper. (The sanitizer's thread set-up gives
	// memory advice the filter refuses, which is why its builds run
	// the helper unfiltered.)
	std::thread t([] {});
	t.join();
	_exit(0);
}

TEST_P(HelperFilter, RefusesWhatDecodingNeedsNotAndKillsOnTheRest)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	filter_made made = GetParam();
	helper_filter prepared;
	if (made != FILTER_IN_PLACE && !helper_filter_prepare(&prepared, sv[1]))
		SKIP_FOR_WANT_OF("a system call filter to make");
	if (made == FILTER_FORKED && sanitized)
		GTEST_SKIP() << "a sanitizer build's runtime is refused by the template's filter";
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[0]);
		confine_and_check(made, sv[1]);
	}
	close(sv[1]);
	pid_t checked = pid;
	if (made == FILTER_FORKED) {
		EXPECT_EQ(recv(sv[0], &checked, sizeof checked, MSG_WAITALL), (ssize_t)sizeof checked);
		EXPECT_EQ(wait_program(pid), 0) << "the template could not fork";
	}
	unsigned char result[FILTER_CHECKS] = {};
	EXPECT_EQ(recv(sv[0], result, sizeof result, MSG_WAITALL), (ssize_t)sizeof result);
	int status = checked > 0 ? wait_program(checked) : -1;
	close(sv[0]);
	if (!sanitized) {
		EXPECT_EQ(status, 128 + SIGSYS);
	}
	const char *what[] = {"filter installed", "open refused", "write elsewhere refused",
	                      "own CPU limit fixed", "parent's limits out of reach",
	                      "no executable mapping", "no executable protection",
	                      "no locked memory", "only MADV_DONTNEED", "no signals at others",
	                      "signals at itself"};
	for (int i = 0; i < FILTER_CHECKS; i++)
		EXPECT_EQ(result[i], 1) << what[i];
}

std::string filter_made_name(const testing::TestParamInfo<filter_made> &info)
{
	switch (info.param) {
	case FILTER_IN_PLACE:
		return "InPlace";
	case FILTER_AHEAD:
		return "Ahead";
	case FILTER_FORKED:
		break;
	}
	return "Forked";
}

INSTANTIATE_TEST_SUITE_P(Made, HelperFilter,
                         testing::Values(FILTER_IN_PLACE, FILTER_AHEAD, FILTER_FORKED),
                         filter_made_name);

// The tests' helper (hostile_helper.cpp), whose behaviour its argument
// chooses.
const std::string hostile_helper = HOSTILE_HELPER;

struct hostile_helper_case {
	const char *name;                     // the hostile helper's behaviour
	helper_event expected;
	double least_seconds, most_seconds;   // of the helper's CPU or of wall time
	bool cpu;
	int busy;                             // on the file when it failed
	int files = 1;                        // handed over in one request
};

void PrintTo(const hostile_helper_case &c, std::ostream *os) { *os << c.name; }

const hostile_helper_case hostile_helper_cases[] = {
	// Wall-time bounds leave room for a builder whose every core is busy:
	// the program may wait for a core after each look.
	{"spinner", HELPER_OVERRAN, 1.9, 2.6, true, 1},
	// Its request unread, it holds no file: it may spend its idle
	// allowance only, whatever `started` claims.
	{"unread_spinner", HELPER_RAN_IDLE, 0.04, 0.4, true, 0},
	{"sleeper", HELPER_OVERRAN, 9.9, 13, false, 1},
	// A request never read: its files are not in its hands, but it may
	// leave them unread for a wall allowance only.
	{"idle_sleeper", HELPER_RAN_IDLE, 9.9, 13, false, 0},
	// More than one wake-up byte a request is more than the protocol allows.
	{"dribbler", HELPER_BROKE, 0, 3, false, 1},
	{"idle_dribbler", HELPER_BROKE, 0, 3, false, 0},
	{"flooder", HELPER_BROKE, 0, 3, false, 0},
	{"toggler", HELPER_BROKE, 0, 3, false, 1},
	{"liar", HELPER_BROKE, 0, 3, false, 0},
	// One wake-up byte more than its one request allows.
	{"one_wake_up_too_many", HELPER_BROKE, 0, 3, false, 0},
	{"dies_between_files", HELPER_DIED, 0, 3, false, 0},
	{"crashes_on_a_file", HELPER_DIED, 0, 3, false, 1},
	// Two files handed over, both claimed at once.
	{"two_at_once", HELPER_BROKE, 0, 3, false, 0, 2},
	// A thread is the filter's to end (sanitizer builds have none).
	{"threads", SANITIZER_BUILD ? HELPER_OVERRAN : HELPER_DIED, 0, SANITIZER_BUILD ? 13 : 3, false, 1},
	{"main_thread_exits", SANITIZER_BUILD ? HELPER_OVERRAN : HELPER_DIED, 0,
	 SANITIZER_BUILD ? 13 : 3, false, 1},
};

class HostileHelper : public testing::TestWithParam<hostile_helper_case> {};

TEST_P(HostileHelper, IsEndedWithinItsAllowanceWhateverItSends)
{
	const hostile_helper_case &c = GetParam();
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process w;
	ASSERT_EQ(helper_start(&w, hostile_helper.c_str(), c.name), 1);
	int fd = open((dir / "a.ppm").c_str(), O_RDONLY);
	int fds[2] = {fd, fd};
	long sizes[2] = {};
	ASSERT_EQ(helper_send(&w, fds, sizes, c.files), 1);
	close(fd);
	auto begin = std::chrono::steady_clock::now();
	int busy = -1;
	helper_event e = helper_wait(&w, &busy);
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	double cpu = helper_cpu_ms(&w) / 1000.0;
	int pid = w.pid;
	helper_stop(&w);
	EXPECT_EQ(e, c.expected);
	if (e != HELPER_BROKE) {
		EXPECT_EQ(busy, c.busy);
	}
	double spent = c.cpu ? cpu : wall;
	// On a machine so busy that the helper got less than a fifth of a
	// core, the wall allowance ends a CPU-bound helper first, which is
	// right too.
	bool starved = c.cpu && e == HELPER_OVERRAN && wall >= 0.9 * HELPER_FILE_WALL_MS / 1000.0;
	if (!starved) {
		EXPECT_GE(spent, c.least_seconds);
	}
	EXPECT_LE(spent, c.most_seconds);
	EXPECT_TRUE(process_gone(pid));
}

INSTANTIATE_TEST_SUITE_P(Bodies, HostileHelper, testing::ValuesIn(hostile_helper_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// argv as main() has it for `args`, the program's name first: pointers
// into `args`, and a null after the last.
std::vector<char *> argv_of(std::vector<std::string> &args)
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
int send_to_each(const std::filesystem::path &path, std::initializer_list<helper_process *> helpers)
{
	int fd = open(path.c_str(), O_RDONLY);
	long size = fd < 0 ? 0 : (long)lseek(fd, 0, SEEK_END);
	int sent = fd >= 0;
	for (helper_process *w : helpers)
		sent = sent && helper_send(w, &fd, &size, 1) == 1;
	if (fd >= 0)
		close(fd);
	return sent;
}

// The program's own look ends a helper whose charge runs over, with the
// backstop out of the way (its signal ignored, as when the program could
// not set a timer): the helper would otherwise spin to its lifetime limit.
TEST(Helper, OwnLookEndsAnOverrunWithoutTheBackstop)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process w;
	ASSERT_EQ(helper_start(&w, hostile_helper.c_str(), "spinner"), 1);
	struct sigaction ignore = {}, backstop;
	ignore.sa_handler = SIG_IGN;
	ASSERT_EQ(sigaction(helper_timer_signal(), &ignore, &backstop), 0);
	ASSERT_EQ(send_to_each(dir / "a.ppm", {&w}), 1);
	int busy;
	helper_event e = helper_wait(&w, &busy);
	double cpu = helper_cpu_ms(&w) / 1000.0;
	helper_stop(&w);
	sigaction(helper_timer_signal(), &backstop, nullptr);
	EXPECT_EQ(e, HELPER_OVERRAN);
	EXPECT_GE(cpu, HELPER_FILE_CPU_MS / 1000.0);
	EXPECT_LE(cpu, (HELPER_FILE_CPU_MS + HELPER_BACKSTOP_MS) / 1000.0 + 0.4);
}

// The backstop looks at every watched helper, past a slot whose helper it
// has ended already and past an empty one: with nobody else looking (as
// when the program is blocked writing), a later helper that runs over is
// ended too.
TEST(Helper, BackstopLooksPastEndedAndEmptySlots)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	for (bool empty : {false, true}) {
		SCOPED_TRACE(empty ? "an empty slot first" : "an ended helper first");
		helper_process first, later;
		// Ended by the backstop for running while it holds nothing, and
		// left in its place; or an idle helper whose place is freed.
		ASSERT_EQ(helper_start(&first, empty ? crestpack_helper.c_str() : hostile_helper.c_str(),
		                       empty ? nullptr : "unread_spinner"), 1);
		ASSERT_EQ(helper_start(&later, hostile_helper.c_str(), "spinner"), 1);
		ASSERT_EQ(later.watch, first.watch + 1);
		if (empty) {
			helper_stop(&first);
		} else {
			while (!first.backstop_ended && helper_cpu_ms(&first) < 3000)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			ASSERT_EQ(first.backstop_ended, HELPER_RAN_IDLE);
		}
		ASSERT_EQ(send_to_each(dir / "a.ppm", {&later}), 1);
		long most_ms = HELPER_FILE_CPU_MS + HELPER_BACKSTOP_MS + 2000;
		long cpu_ms = 0;
		while (!later.backstop_ended && (cpu_ms = helper_cpu_ms(&later)) >= 0 && cpu_ms < most_ms)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_EQ(later.backstop_ended, HELPER_OVERRAN) << "spun for " << cpu_ms << " ms of CPU";
		helper_stop(&later);
		if (!empty)
			helper_stop(&first);
	}
}

// A helper seen holding nothing, then handed a file that it decodes and
// answers before the program looks again: the CPU time of that file is
// not idle time, and the helper is not ended for it.
TEST(Helper, FileAnsweredBetweenTwoLooksIsNotIdleTime)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process w;
	ASSERT_EQ(helper_start(&w, hostile_helper.c_str(), "decodes_in_70_ms"), 1);
	unsigned char answer[HELPER_ANSWER_BYTES];
	int busy;
	for (int file = 0; file < 2; file++) {
		ASSERT_EQ(send_to_each(dir / "a.ppm", {&w}), 1);
		// The second time, answered before the program looks.
		if (file == 1)
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
		ASSERT_EQ(helper_wait(&w, &busy), HELPER_ANSWERED);
		ASSERT_EQ(helper_take(&w, answer), 1);
		EXPECT_EQ(answer[0], LOGO_BUILT);
	}
	EXPECT_EQ(w.failed, 0) << "ended for the CPU time of a file it was handed";
	helper_stop(&w);
}

// While one helper is waited on, the others are looked at as often: one
// that breaks the protocol is ended then and its failure told on its
// turn, and one that has answered and waits for its answers to be taken
// is left alone.
TEST(Helper, OthersAreLookedAfterWhileOneIsWaitedOn)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process spinner, toggler, good;
	ASSERT_EQ(helper_start(&spinner, hostile_helper.c_str(), "spinner"), 1);
	ASSERT_EQ(helper_start(&toggler, hostile_helper.c_str(), "toggler"), 1);
	ASSERT_EQ(helper_start(&good, crestpack_helper.c_str()), 1);
	ASSERT_EQ(send_to_each(dir / "a.ppm", {&spinner, &toggler, &good}), 1);
	helper_process *all[] = {&spinner, &toggler, &good};
	int busy;
	EXPECT_EQ(helper_wait(&spinner, &busy, all, 3), HELPER_OVERRAN);
	EXPECT_EQ(toggler.failed, 1);
	EXPECT_EQ(toggler.failure, HELPER_BROKE);
	EXPECT_TRUE(process_gone(toggler.pid));
	EXPECT_EQ(good.failed, 0);
	EXPECT_EQ(helper_wait(&toggler, &busy), HELPER_BROKE);
	ASSERT_EQ(helper_wait(&good, &busy), HELPER_ANSWERED);
	unsigned char answer[HELPER_ANSWER_BYTES];
	ASSERT_EQ(helper_take(&good, answer), 1);
	EXPECT_EQ(answer[0], LOGO_BUILT);
	for (helper_process *w : all)
		helper_stop(w);
}

// Asked to, the wait for one helper ends when another has answered its
// request whole, so that the other can be handed more files while the
// first is still on its file; the first is not blamed for it.
TEST(Helper, WaitEndsWhenAnotherHasAnsweredItsRequest)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process sleeper, good;
	ASSERT_EQ(helper_start(&sleeper, hostile_helper.c_str(), "sleeper"), 1);
	ASSERT_EQ(helper_start(&good, crestpack_helper.c_str()), 1);
	ASSERT_EQ(send_to_each(dir / "a.ppm", {&sleeper, &good}), 1);
	helper_process *all[] = {&sleeper, &good};
	int busy;
	EXPECT_EQ(helper_wait(&sleeper, &busy, all, 2, true), HELPER_OTHER_READY);
	EXPECT_EQ(sleeper.failed, 0);
	ASSERT_EQ(helper_wait(&good, &busy, all, 2, true), HELPER_ANSWERED);
	unsigned char answer[HELPER_ANSWER_BYTES];
	ASSERT_EQ(helper_take(&good, answer), 1);
	EXPECT_EQ(answer[0], LOGO_BUILT);
	for (helper_process *w : all)
		helper_stop(w);
}

// A helper past half its lifetime CPU gets no more files: it is retired,
// to be replaced once it has answered what it has, before the kernel's
// limit can end it on a file.
TEST(Helper, IsRetiredAtHalfItsLifetimeCpu)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::string file = "a.ppm";
	std::vector<std::string> args = {"crestpack", file, file, file};
	std::vector<char *> argv = argv_of(args);
	working_in in(dir.path);
	ASSERT_TRUE(in.entered);
	static file_queue q;   // large: not on the stack
	queue_start(&q, (int)args.size(), argv.data());
	q.capacity = 1;
	queue_fill(&q);
	ASSERT_EQ(q.count, 1);
	helper_supervisor s;
	supervisor_init(&s);
	s.program = crestpack_helper.c_str();
	EXPECT_EQ(s.retire_cpu_ms, (long)helper_cpu_limit() * 1000 / 2);

	// With nothing in hand it is ended at once, not waited on.
	ASSERT_EQ(supervisor_start(&s, &q), 1);
	s.retire_cpu_ms = -1;   // as though it had used half its life already
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.helper.sent, 0u);
	EXPECT_EQ(s.have_helper, 0);

	// With a file in hand it keeps it, gets no more, and is ended once it
	// has answered.
	ASSERT_EQ(supervisor_start(&s, &q), 1);
	s.retire_cpu_ms = 1000000;
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.helper.sent, 1u);
	q.capacity = 3;
	queue_fill(&q);
	ASSERT_EQ(q.count, 3);
	s.retire_cpu_ms = -1;
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.retiring, 1);
	EXPECT_EQ(s.helper.sent, 1u);
	EXPECT_EQ(s.have_helper, 1);
	int busy;
	unsigned char answer[HELPER_ANSWER_BYTES];
	ASSERT_EQ(helper_wait(&s.helper, &busy), HELPER_ANSWERED);
	ASSERT_EQ(helper_take(&s.helper, answer), 1);
	EXPECT_EQ(answer[0], LOGO_BUILT);
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.have_helper, 0);
	EXPECT_EQ(queue_at(&q, 1).helper, -1);   // for the next helper
	supervisor_stop(&s, &q);
	while (q.count > 0)
		queue_pop(&q);
}

// A helper that never reads its requests: sending never waits, it fails
// with EAGAIN once the socket is full, and the slots bound what is in
// flight.
TEST(Helper, RequestsNeverWaitForAHelperThatDoesNotRead)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	helper_process w;
	ASSERT_EQ(helper_start(&w, hostile_helper.c_str(), "idle_sleeper"), 1);
	int fd = open((dir / "a.ppm").c_str(), O_RDONLY);
	long size = 0;
	int sent = 0;
	errno = 0;
	for (int i = 0; i < 100000 && helper_send(&w, &fd, &size, 1); i++) {
		sent++;
		w.taken = w.sent;   // as though answered, so that the slots never run out
	}
	int err = errno;
	close(fd);
	helper_stop(&w);
	EXPECT_GT(sent, 0);
	EXPECT_LT(sent, 100000);
	EXPECT_EQ(err, EAGAIN);

	ASSERT_EQ(helper_start(&w, hostile_helper.c_str(), "idle_sleeper"), 1);
	fd = open((dir / "a.ppm").c_str(), O_RDONLY);
	int fds[HELPER_BATCH_FILES];
	long sizes[HELPER_BATCH_FILES] = {};
	std::fill(fds, fds + HELPER_BATCH_FILES, fd);
	for (int i = 0; i < HELPER_SLOTS / HELPER_BATCH_FILES; i++)
		EXPECT_EQ(helper_send(&w, fds, sizes, HELPER_BATCH_FILES), 1);
	EXPECT_EQ(helper_send(&w, fds, sizes, 1), 0) << "more files in flight than slots";
	EXPECT_EQ(errno, EINVAL);
	close(fd);
	helper_stop(&w);
}

// n good pictures named g0.ppm, g1.ppm, ..., each numbered.
std::vector<std::string> good_pictures(const temp_dir &dir, int n)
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
run_result run_with_ulimit(const std::string &ulimit, const std::vector<std::string> &args,
                           const temp_dir &dir, bool only_standard = false)
{
	std::string close = only_standard ? "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; " : "";
	std::vector<std::string> all = {"-c", close + "ulimit " + ulimit + " && exec \"$0\" \"$@\"",
	                                crestpack};
	all.insert(all.end(), args.begin(), args.end());
	return run_program("/bin/sh", all, dir.path, 0, quiet_sanitizer(dir));
}

struct descriptor_case {
	int limit, files;
	bool pipe = false;   // a pipe among them, which needs a memory file
};

void PrintTo(const descriptor_case &c, std::ostream *os) { *os << c.limit << "_" << c.files; }

class FewDescriptors : public testing::TestWithParam<descriptor_case> {};

// A file that crashes the helper and one that loops, among many good ones,
// and a pipe after the crash (the program reads it into a memory file),
// with few descriptors: every new helper can still be started while the
// queue is full, and no image is ever decoded in the program.
TEST_P(FewDescriptors, CrashingAndLoopingFilesCostOnlyThemselves)
{
	const descriptor_case &c = GetParam();
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, c.files);
	std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	std::vector<std::string> args = good, built = good;
	args.insert(args.begin() + 40, "crash.psd");
	if (c.pipe) {
		ASSERT_EQ(mkfifo((dir / "pipe.ppm").c_str(), 0600), 0);
		args.insert(args.begin() + 41, "pipe.ppm");
		built.insert(built.begin() + 40, "pipe.ppm");
	}
	args.insert(args.begin() + 100, "loop.xbm");
	std::thread feed;
	if (c.pipe)
		feed = std::thread([&] {
			int writer = open((dir / "pipe.ppm").c_str(), O_WRONLY);   // once the run opens it
			bytes ppm = ppm_file(60, 38, gradient);
			if (writer >= 0 && write(writer, ppm.data(), ppm.size()) == (ssize_t)ppm.size())
				close(writer);
		});

	run_result r = run_with_ulimit("-n " + std::to_string(c.limit), args, dir);
	if (feed.joinable())
		feed.join();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "crash.psd could not be loaded\nloop.xbm could not be loaded\n"
	                 "Processed " + std::to_string(built.size()) + " files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(built));
}

INSTANTIATE_TEST_SUITE_P(Limits, FewDescriptors,
                         testing::Values(descriptor_case{32, 160}, descriptor_case{100, 200},
                                         descriptor_case{20, 160, true},
                                         descriptor_case{32, 160, true}),
                         [](const auto &info) {
	                         return "nofile_" + std::to_string(info.param.limit) + "_files_" +
	                                std::to_string(info.param.files) +
	                                (info.param.pipe ? "_pipe" : "");
                         });

// With no descriptor to spare at all, a file cannot be opened while the
// queue is empty (nothing it holds could be closed to make room): each is
// reported, none passed over in silence.
TEST(Limits, FilesThatCannotBeOpenedForWantOfDescriptorsAreReported)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	// 0 to 2 and the archive: a limit of 4 leaves none (once descriptors
	// this process may have left open below it are closed).
	run_result r = run_with_ulimit("-n 4", {"a.ppm", "a.ppm", "a.ppm"}, dir, true);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "a.ppm is not an image or cannot be processed\n"
	                 "a.ppm is not an image or cannot be processed\n"
	                 "a.ppm is not an image or cannot be processed\nProcessed 0 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), bytes{});
}

// A user's CPU time limit of one second: the helper gets no more than that
// for life, so it is replaced when it has used half, between files, and no
// file is blamed for the limit.
TEST(Helper, IsReplacedBeforeTheUsersCpuLimitBlamesAFile)
{
	if (sanitized)
		GTEST_SKIP() << "a sanitizer build needs more than a second for the program itself";
	temp_dir dir;
	// 97 numbered pictures under 20000 names: l<i>.ppm is picture i % 97,
	// so an answer that went to another file shows.
	constexpr int PICTURES = 97;
	std::vector<bytes> blocks;
	std::vector<std::string> pictures = good_pictures(dir, PICTURES);
	for (int n = 0; n < PICTURES; n++)
		blocks.push_back(expected_pixel_block(numbered(n)));
	std::vector<std::string> args;
	std::vector<bytes> records;
	for (int i = 0; i < 20000; i++) {
		std::string stem = "l" + std::to_string(i);
		args.push_back(stem + ".ppm");
		ASSERT_EQ(link((dir / pictures[i % PICTURES]).c_str(), (dir / args.back()).c_str()), 0);
		records.push_back(make_record(stem + '\0' + "ppm", blocks[i % PICTURES]));
	}
	run_result r = run_with_ulimit("-t 1", args, dir);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 20000 files\n");
	EXPECT_TRUE(read_file(dir / "logo.dat") == archive_of(records));
}

// A user's CPU limit of one second, shorter than a file's allowance: a
// looping file spends all the helper's life can give it and is given up,
// once, between good files that keep their records; the run ends.
TEST(Helper, LoopingFileUnderAShortCpuLimitIsGivenUp)
{
	if (sanitized)
		GTEST_SKIP() << "a sanitizer build needs more than a second for the program itself";
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 4);
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	run_result r = run_with_ulimit("-t 1", {good[0], good[1], "loop.xbm", good[2], good[3]}, dir);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "loop.xbm could not be loaded\nProcessed 4 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// No process can be had: the images are not decoded at all, each is
// reported, and the run says why and fails.
TEST(Helper, NoProcessForAHelperFailsTheRunWithoutDecoding)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	write_file(dir / "b.ppm", ppm_file(60, 38, gradient));
	// Root is not held to a process limit: it runs as nobody, from a copy
	// nobody can reach wherever the build tree lies.
	reachable_copy copy(crestpack, crestpack_helper);
	ASSERT_NE(copy.program, "");
	std::vector<std::string> args = {"--nproc=1", copy.program, "-v", "a.ppm", "missing.ppm", "b.ppm"};
	std::string program = "/usr/bin/prlimit";
	if (geteuid() == 0) {
		ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
		args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
		program = "/usr/bin/setpriv";
	}
	// Past what the queue holds open, a missing file gets the same message.
	std::string late;
	for (int i = 0; i < 200; i++) {
		args.push_back("b.ppm");
		late += "Processing b.ppm\nb.ppm could not be loaded\n";
	}
	args.push_back("late-missing.ppm");
	// The leak check at exit needs a process of its own.
	run_result r = run_program(program, args, dir.path, 0, {"ASAN_OPTIONS=detect_leaks=0"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "Created logo.dat\n"
	                 "Can't start the decoding helper: Resource temporarily unavailable\n"
	                 "Processing a.ppm\na.ppm could not be loaded\n"
	                 "Processing missing.ppm\nmissing.ppm is not an image or cannot be processed\n"
	                 "Processing b.ppm\nb.ppm could not be loaded\n" + late +
	                 "Processing late-missing.ppm\n"
	                 "late-missing.ppm is not an image or cannot be processed\n"
	                 "Processed 0 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), bytes{});
}

// Descriptors in flight on Unix sockets are counted per user, against each
// sender's own descriptor limit. With another process of the same user
// holding more in flight than the program's limit, no request can be sent
// (ETOOMANYREFS): no helper ever has a file, so none is waited on for its
// allowance, and each file is given up after a few new helpers.
TEST(Helper, RequestsThatCannotBeSentCostNoWallAllowance)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
	reachable_copy copy(crestpack, crestpack_helper);
	ASSERT_NE(copy.program, "");
	bool root = geteuid() == 0;   // root is not held to the count: both run as nobody
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	pid_t holder = fork();
	if (holder == 0) {
		if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
			_exit(1);
		int sv[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
			_exit(1);
		int null = open("/dev/null", O_RDONLY);
		for (int batch = 0; batch < 8; batch++) {
			// 16 descriptors a message, never received.
			union {
				char buf[CMSG_SPACE(sizeof(int) * 16)];
				struct cmsghdr align;
			} control = {};
			int fds[16];
			std::fill(fds, fds + 16, null);
			char byte = 0;
			struct iovec iov = {&byte, 1};
			struct msghdr mh = {};
			mh.msg_iov = &iov;
			mh.msg_iovlen = 1;
			mh.msg_control = control.buf;
			mh.msg_controllen = sizeof control.buf;
			struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
			c->cmsg_level = SOL_SOCKET;
			c->cmsg_type = SCM_RIGHTS;
			c->cmsg_len = CMSG_LEN(sizeof fds);
			memcpy(CMSG_DATA(c), fds, sizeof fds);
			if (sendmsg(sv[0], &mh, 0) != 1)
				_exit(1);
		}
		if (write(ready[1], "r", 1) != 1)
			_exit(1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char byte;
	ASSERT_EQ(read(ready[0], &byte, 1), 1) << "no descriptors put in flight";
	close(ready[0]);

	// 128 in flight; the program may have 64 descriptors.
	std::vector<std::string> args = {"--nofile=64", copy.program, "a.ppm", "a.ppm"};
	std::string program = "/usr/bin/prlimit";
	if (root) {
		args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
		program = "/usr/bin/setpriv";
	}
	auto begin = std::chrono::steady_clock::now();
	run_result r = run_program(program, args, dir.path, 0, {"ASAN_OPTIONS=detect_leaks=0"});
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	kill(holder, SIGKILL);
	waitpid(holder, nullptr, 0);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "a.ppm could not be loaded\na.ppm could not be loaded\nProcessed 0 files\n");
	EXPECT_LT(wall, HELPER_FILE_WALL_MS / 1000.0 / 2);
}

// The helper is a program of its own, found beside the program: missing,
// or built from other sources, it is refused, and the run fails as when no
// helper can be had, files the program refuses itself keeping their
// message.
TEST(Helper, MissingOrOfAnotherBuildFailsTheRun)
{
	namespace fs = std::filesystem;
	struct {
		const char *what;
		const char *helper_script;   // in the helper's place; none: missing
		const char *error;
	} cases[] = {
		{"missing", nullptr, "No such file or directory"},
		{"another build", "other_build", "Protocol error"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		temp_dir dir;
		write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
		reachable_copy copy(crestpack, crestpack_helper);
		ASSERT_NE(copy.program, "");
		fs::path helper = fs::path(copy.program).parent_path() /
		                  fs::relative(crestpack_helper, fs::path(crestpack).parent_path());
		ASSERT_TRUE(fs::remove(helper));
		if (c.helper_script) {
			write_file(helper.string(), "#!/bin/sh\nexec " + hostile_helper + " " + c.helper_script + "\n");
			ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
		}
		run_result r = run_program(copy.program, {"a.ppm", "missing.ppm", "a.ppm"}, dir.path);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, std::string("Can't start the decoding helper: ") + c.error + "\n" +
		                     "a.ppm could not be loaded\n"
		                     "missing.ppm is not an image or cannot be processed\n"
		                     "a.ppm could not be loaded\nProcessed 0 files\n");
		EXPECT_EQ(read_file(dir / "logo.dat"), bytes{});
	}
}

// A helper that cannot give up its capabilities (here a system call filter
// inherited from whoever ran the program refuses capset) decodes nothing:
// it ends before saying it is ready, and the run fails as with no helper.
TEST(Helper, ThatCannotBeConfinedDecodesNothing)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::string err_path = dir / "err";
	int pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
		if (!ctx || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
		    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(capset), 0) != 0 ||
		    seccomp_load(ctx) != 0 || chdir(dir.path.c_str()) != 0)
			_exit(100);
		int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (err < 0 || dup2(err, 2) != 2)
			_exit(100);
		execl(crestpack.c_str(), crestpack.c_str(), "a.ppm", (char *)nullptr);
		_exit(101);
	}
	EXPECT_EQ(wait_program(pid), 1);
	bytes err = read_file(err_path);
	EXPECT_EQ(std::string(err.begin(), err.end()), "Can't start the decoding helper: Operation not permitted\n"
	                                    "a.ppm could not be loaded\nProcessed 0 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), bytes{});
}

// CPU time spent by the children this test process has reaped.
double children_cpu_seconds()
{
	struct rusage ru;
	getrusage(RUSAGE_CHILDREN, &ru);
	return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class LoopingFiles : public testing::TestWithParam<int> {};

// Files that loop, in one batch with good ones: each costs its own CPU
// allowance once, and no good file is decoded again.
TEST_P(LoopingFiles, CostTheirAllowanceOnceEach)
{
	int loops = GetParam();
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, loops + 1);
	std::vector<std::string> args;
	std::string err;
	for (int i = 0; i < loops; i++) {
		std::string name = "loop" + std::to_string(i) + ".xbm";
		std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / name);
		args.push_back(good[i]);
		args.push_back(name);
		err += name + " could not be loaded\n";
	}
	args.push_back(good.back());
	double before = children_cpu_seconds();
	auto begin = std::chrono::steady_clock::now();
	run_result r = run_program(crestpack, args, dir.path, 0, quiet_sanitizer(dir));
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	double cpu = children_cpu_seconds() - before;
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, err + "Processed " + std::to_string(loops + 1) + " files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	// Each looping file runs to its CPU allowance, unless the machine is so
	// busy that the wall allowance comes first, which is right too.
	if (wall < 0.9 * loops * HELPER_FILE_WALL_MS / 1000.0) {
		EXPECT_GE(cpu, 1.9 * loops);
	}
	// At most its allowance and the backstop's margin for each looping
	// file (the program may be slow to look on a busy builder), and the
	// helpers' starts and the program's own work: an allowance spent twice
	// would cost 1.9 s more.
	EXPECT_LE(cpu, loops * (HELPER_FILE_CPU_MS + HELPER_BACKSTOP_MS) / 1000.0 + 0.5);
}

INSTANTIATE_TEST_SUITE_P(InOneBatch, LoopingFiles, testing::Values(1, 4));

// The program blocked for 15 s writing its progress lines into a pipe
// nobody reads, while the helper, files ahead, loops on one: the bounds
// do not wait for the program, and that file costs its allowance and the
// backstop's margin, not the time the program was blocked.
TEST(Helper, BoundsHoldWhileTheProgramIsBlockedWriting)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	// About 300 progress lines of 200 bytes fill the pipe; the looping
	// file comes 50 files later, within what the helper has in hand.
	std::vector<std::string> args = {"-v"};
	for (int i = 0; i < 400; i++) {
		std::string name = std::string(190, 'n') + std::to_string(i) + ".ppm";
		ASSERT_EQ(link((dir / "a.ppm").c_str(), (dir / name).c_str()), 0);
		args.push_back(name);
		if (i == 350)
			args.push_back("loop.xbm");
	}
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	double before = children_cpu_seconds();
	int pid = start_program_into(crestpack, args, dir.path, dir / "out", p[1]);
	close(p[1]);
	std::this_thread::sleep_for(std::chrono::seconds(15));
	std::string err;
	char buf[65536];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			err.append(buf, (size_t)n);
	close(p[0]);
	EXPECT_EQ(wait_program(pid), 0);
	double cpu = children_cpu_seconds() - before;
	EXPECT_NE(err.find("\nloop.xbm could not be loaded\n"), std::string::npos);
	EXPECT_NE(err.find("Processed 400 files\n"), std::string::npos);
	EXPECT_LE(cpu, (HELPER_FILE_CPU_MS + HELPER_BACKSTOP_MS) / 1000.0 + 0.8);
}

// A pipe whose writer never writes: the helper waits for ever, the program
// gives the file one wall-time allowance and goes on.
TEST(Helper, SilentPipeCostsOneWallAllowance)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
	int writer = open((dir / "pipe").c_str(), O_RDWR);   // a writer that stays silent
	ASSERT_GE(writer, 0);
	auto begin = std::chrono::steady_clock::now();
	run_result r = run_program(crestpack, {"a.ppm", "pipe", "a.ppm"}, dir.path);
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	close(writer);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "pipe could not be loaded\nProcessed 2 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "a.ppm"}));
	EXPECT_GE(wall, HELPER_FILE_WALL_MS / 1000.0);
	EXPECT_LT(wall, 1.5 * HELPER_FILE_WALL_MS / 1000.0);
}

// Stopped by job control for longer than a wall allowance while the
// helper waits on a pipe, then continued: the time stopped is nobody's,
// and the pipe's picture, written after, is built.
TEST(Helper, TimeStoppedByJobControlCostsNoFile)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(mkfifo((dir / "pipe.ppm").c_str(), 0600), 0);
	int pid = start_program(crestpack, {"a.ppm", "pipe.ppm", "a.ppm"}, dir.path, dir / "out", dir / "err",
	                        true);
	ASSERT_GT(pid, 0);
	int writer = open((dir / "pipe.ppm").c_str(), O_WRONLY);   // once the program has opened it
	ASSERT_GE(writer, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	ASSERT_EQ(kill(-pid, SIGTSTP), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(HELPER_FILE_WALL_MS + 1000));
	ASSERT_EQ(kill(-pid, SIGCONT), 0);
	bytes ppm = ppm_file(60, 38, gradient);
	EXPECT_EQ(write(writer, ppm.data(), ppm.size()), (ssize_t)ppm.size());
	close(writer);
	EXPECT_EQ(wait_program(pid), 0);
	EXPECT_EQ(text_of(read_file(dir / "err")), "Processed 3 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "pipe.ppm", "a.ppm"}));
}

// A helper busy on a looping file dies with the program, even when the
// program is killed outright: within seconds, not at its lifetime limit.
TEST(Helper, DiesSoonAfterTheProgramsKill)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to find the helper");
	temp_dir dir;
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "slow.xbm");
	int pid = start_program(crestpack, {"slow.xbm"}, dir.path, dir / "out", dir / "err");
	int helper = wait_for_helper(pid);
	ASSERT_GT(helper, 0);
	ASSERT_TRUE(wait_for_descriptor(helper, "/slow.xbm"));
	kill(pid, SIGKILL);
	EXPECT_EQ(wait_program(pid), 128 + SIGKILL);
	auto killed = std::chrono::steady_clock::now();
	EXPECT_TRUE(process_gone(helper));
	EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(5));
}

// A pipe is read by the program itself: the helper never holds it (its
// writer may be anything), and gets its bytes in a sealed memory file.
TEST(Helper, PipesAreReadByTheProgramNotTheHelper)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to look at the helper");
	temp_dir dir;
	ASSERT_EQ(mkfifo((dir / "pipe.ppm").c_str(), 0600), 0);
	int pid = start_program(crestpack, {"pipe.ppm"}, dir.path, dir / "out", dir / "err");
	int writer = open((dir / "pipe.ppm").c_str(), O_WRONLY);   // once the program has opened it
	ASSERT_GE(writer, 0);
	int helper = wait_for_helper(pid);
	ASSERT_GT(helper, 0);
	// Once started and confined: until its exec, the child holds the
	// program's descriptors, and closes them.
	for (int i = 0; i < 500 && proc_line(helper, "status", "NoNewPrivs:") != "NoNewPrivs:\t1"; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_EQ(proc_line(helper, "status", "NoNewPrivs:"), "NoNewPrivs:\t1");
	std::string seen;
	for (int i = 0; i < 50; i++) {
		for (const std::string &d : descriptors_of(helper))
			if (d.find("pipe") != std::string::npos)
				seen += d + "\n";
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ(seen, "") << "the helper held the pipe";
	bytes ppm = ppm_file(60, 38, gradient);
	EXPECT_EQ(write(writer, ppm.data(), ppm.size()), (ssize_t)ppm.size());
	close(writer);
	EXPECT_EQ(wait_program(pid), 0);
	EXPECT_EQ(text_of(read_file(dir / "err")), "Processed 1 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), gradient_record("pipe.ppm"));
}

TEST(Helper, DiesWithTheProgramWhichLeavesWholeRecords)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to find the helper");
	temp_dir dir;
	std::vector<std::string> files = good_pictures(dir, 70);
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "slow.xbm");
	files.push_back("slow.xbm");
	files.push_back("g0.ppm");

	int pid = start_program(crestpack, files, dir.path, dir / "out", dir / "err");
	int helper = wait_for_helper(pid);
	ASSERT_GT(helper, 0);
	// The first 64 records are written once the helper is on the slow file.
	for (int i = 0; i < 500 && read_file(dir / "logo.dat").size() < 64 * 4703; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	kill(pid, SIGTERM);
	EXPECT_EQ(wait_program(pid), 128 + SIGTERM);
	EXPECT_TRUE(process_gone(helper));

	bytes archive = read_file(dir / "logo.dat");
	EXPECT_EQ(archive.size() % 4703, 0u);
	EXPECT_GE(archive.size(), 64u * 4703);
	files.resize(archive.size() / 4703);
	EXPECT_EQ(archive, records_for(files));
}

// The raw decoder's OpenMP pool is held to one thread in the helper (the
// filter ends a helper that starts a thread), and the camera raw still
// builds.
TEST(Helper, CameraRawIsBuiltWithoutThreads)
{
	temp_dir dir;
	write_file(dir / "camera.dng", dng_file(60, 38, true, 1));
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	run_result r = run_program(crestpack, {"camera.dng", "a.ppm"}, dir.path);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 2 files\n");
	bytes archive = read_file(dir / "logo.dat");
	ASSERT_EQ(archive.size(), 2u * 4703);
	EXPECT_EQ(std::string(archive.begin(), archive.begin() + 7), std::string("camera\0", 7));
	EXPECT_EQ(bytes(archive.begin() + 4703, archive.end()), gradient_record("a.ppm"));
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
	const char *environment = nullptr;   // NAME=value added to its environment
	long address_space = 0;         // its address space limit, when not 0
};

// A whole run as the program makes it, in a process of its own forked
// from this one, with at most `helpers` decoding helpers at once (the
// build tree's helper, unless `setup` names another), whatever the
// machine's cores. `during` is called with the run's process id once it
// has started.
run_result run_with_helpers(const std::vector<std::string> &args, const temp_dir &dir,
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
		if ((setup.address_space > 0 && setrlimit(RLIMIT_AS, &as) != 0) ||
		    (setup.environment && putenv(const_cast<char *>(setup.environment)) != 0))
			_exit(100);
		pass_helpers.exec_each = setup.exec_each;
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

// A helper at work on a file that loops, looked at from outside, whether
// forked from the template or exec'd: no capabilities even for root, no
// new privileges, the filter, bounds it cannot raise (a user's looser
// address space limit does not carry over), no descriptor but /dev/null,
// its socket and the file it was handed, and nothing of the program's
// environment, arguments or memory.
class HelperConfinement : public testing::TestWithParam<bool> {};

TEST_P(HelperConfinement, IsConfinedAndBoundedWhileItWorks)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to find the helper");
	temp_dir dir;
	std::string secret_env = "SECRET=secret-of-the-program-7d41c9";
	const std::string secret = secret_env.substr(7);
	const std::string slow = "argument-of-the-program-5b02e8.xbm";
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / slow);
	run_setup setup;
	setup.exec_each = GetParam();
	setup.environment = secret_env.c_str();
	// Sanitizer builds cannot run under an address space limit.
	setup.address_space = sanitized ? 0 : 1L << 30;
	std::string status_cap_eff, status_cap_prm, status_cap_bnd, status_cap_amb, status_nnp,
		status_seccomp, environment;
	std::pair<std::string, std::string> cpu, address, core, fsize;
	std::vector<std::string> fds;
	int memory = -1, program_memory = -1;
	bool found = false;
	run_result r = run_with_helpers({"-oarchive.dat", slow}, dir, 1, [&](int pid) {
		int helper = wait_for_helper(pid);
		if (helper <= 0)
			return;
		// Confined first (a new helper starts with the descriptors of
		// the process it was made from), then handed the file.
		for (int i = 0; i < 500 && proc_line(helper, "status", "NoNewPrivs:") != "NoNewPrivs:\t1"; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		found = wait_for_descriptor(helper, "/" + slow);
		status_cap_eff = proc_line(helper, "status", "CapEff:");
		status_cap_prm = proc_line(helper, "status", "CapPrm:");
		status_cap_bnd = proc_line(helper, "status", "CapBnd:");
		status_cap_amb = proc_line(helper, "status", "CapAmb:");
		status_nnp = proc_line(helper, "status", "NoNewPrivs:");
		status_seccomp = proc_line(helper, "status", "Seccomp:");
		cpu = limits_of(proc_line(helper, "limits", "Max cpu time"));
		address = limits_of(proc_line(helper, "limits", "Max address space"));
		core = limits_of(proc_line(helper, "limits", "Max core file size"));
		fsize = limits_of(proc_line(helper, "limits", "Max file size"));
		fds = descriptors_of(helper);
		environment = proc_text(helper, "environ");
		// Its memory, searched while it works, and, to show the search
		// finds them, the program's. (Not in sanitizer builds, whose vast
		// mappings would take longer to read than a file's allowance.)
		memory = sanitized ? 0 : memory_holds(helper, {secret, slow});
		program_memory = sanitized ? 2 : memory_holds(pid, {secret, slow});
	}, setup);
	ASSERT_TRUE(found);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, slow + " could not be loaded\nProcessed 0 files\n");

	// Nothing of the program's environment, arguments or memory.
	if (!sanitized) {
		EXPECT_EQ(environment, std::string("OMP_NUM_THREADS=1\0OMP_THREAD_LIMIT=1\0", 37));
	}
	EXPECT_EQ(environment.find("SECRET"), std::string::npos);
	// The whole bounding set goes where the program may empty it (root's
	// CAP_SETPCAP), so that not even an exec could bring one back.
	if (geteuid() == 0) {
		EXPECT_EQ(status_cap_bnd, "CapBnd:\t0000000000000000");
	}
	EXPECT_EQ(status_cap_amb, "CapAmb:\t0000000000000000");
	if (memory < 0)
		SKIP_FOR_WANT_OF("access to the helper's memory (root)");
	EXPECT_EQ(program_memory, 2);
	EXPECT_EQ(memory, 0) << "the program's environment or arguments in the helper's memory";
	EXPECT_EQ(status_cap_eff, "CapEff:\t0000000000000000");
	EXPECT_EQ(status_cap_prm, "CapPrm:\t0000000000000000");
	EXPECT_EQ(status_nnp, "NoNewPrivs:\t1");
	ASSERT_NE(cpu.second, "unlimited");
	EXPECT_LE(std::stoul(cpu.second), 60u);
	EXPECT_EQ(cpu.first, cpu.second);
	EXPECT_EQ(core, std::make_pair(std::string("0"), std::string("0")));
	EXPECT_EQ(fsize, std::make_pair(std::string("0"), std::string("0")));
	if (!sanitized) {
		EXPECT_EQ(status_seccomp, "Seccomp:\t2");
		EXPECT_EQ(address.first, std::to_string(256 << 20));
		EXPECT_EQ(address.second, std::to_string(256 << 20));
	}
	ASSERT_EQ(fds.size(), 5u) << testing::PrintToString(fds);
	EXPECT_EQ(fds[0], "0 /dev/null");
	EXPECT_EQ(fds[1], "1 /dev/null");
	EXPECT_EQ(fds[2], "2 /dev/null");
	EXPECT_EQ(fds[3].substr(0, 10), "3 socket:[");
	EXPECT_EQ(fds[4].substr(fds[4].size() - slow.size()), slow);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HelperConfinement, testing::Bool(),
                         [](const auto &info) { return info.param ? "Execd" : "Forked"; });

// Under a low descriptor limit no more helpers run than have a batch of
// the queue each to decode; under the usual one, several. The output is
// the same either way, so the helpers alive are counted from outside.
TEST(Helpers, LowDescriptorLimitRunsOneHelper)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to count the helpers");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 400);
	// 60 descriptors leave the queue fewer files than two batches.
	for (int nofile : {60, 0}) {
		SCOPED_TRACE(nofile);
		size_t most_alive = 0;
		run_result r = run_with_helpers(good, dir, 4, [&](int pid) {
			for (int i = 0; i < 20000 && !process_gone_now(pid); i++) {
				most_alive = std::max(most_alive, helpers_of(pid).size());
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			}
		}, {nullptr, nullptr, -1, false, -1, nofile});
		EXPECT_EQ(r.err, "Processed 400 files\n");
		EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
		if (nofile > 0) {
			EXPECT_EQ(most_alive, 1u);
		} else {
			EXPECT_GE(most_alive, 2u);
		}
	}
}

// A pipe that holds more than the memory a file may take, and whose writer
// does not close it: the program reads what the helper would read of it
// and goes on at once, without waiting for an end that does not come.
TEST(Helper, PipeLargerThanTheMemoryCapIsReadToTheCap)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(mkfifo((dir / "pipe.ppm").c_str(), 0600), 0);
	std::atomic<bool> done{false};
	std::thread feed([&] {
		sigset_t pipe_signal;
		sigemptyset(&pipe_signal);
		sigaddset(&pipe_signal, SIGPIPE);
		pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
		int writer = open((dir / "pipe.ppm").c_str(), O_WRONLY);   // once the run opens it
		bytes chunk = ppm_file(60, 38, gradient);
		// Past the cap, then open and silent until the run is over.
		while (writer >= 0 && chunk.size() < (size_t)IMAGE_SOURCE_MEMORY_MAX + 65536)
			chunk.resize(chunk.size() * 2, 0);
		size_t sent = 0;
		while (writer >= 0 && sent < chunk.size()) {
			ssize_t n = write(writer, chunk.data() + sent, chunk.size() - sent);
			if (n <= 0)
				break;
			sent += (size_t)n;
		}
		while (!done)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		if (writer >= 0)
			close(writer);
	});
	auto begin = std::chrono::steady_clock::now();
	run_result r = run_program(crestpack, {"a.ppm", "pipe.ppm"}, dir.path);
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	done = true;
	feed.join();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 2 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "pipe.ppm"}));
	EXPECT_LT(wall, HELPER_FILE_WALL_MS / 1000.0 / 2);
}

// Good, wrong-sized, damaged, looping, crashing and missing files and a
// pipe, interleaved among numbered pictures: the same messages, status
// and archive with one helper and with several.
TEST(Helpers, MixedRunIsTheSameWithOneOrSeveral)
{
	temp_dir dir;
	std::vector<std::string> args = good_pictures(dir, 150);
	write_file(dir / "wide.ppm", ppm_file(61, 38, gradient));
	std::filesystem::copy_file(fixtures + "/damaged-3.tga", dir / "damaged.tga");
	std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	args.insert(args.begin() + 10, "wide.ppm");
	args.insert(args.begin() + 33, "damaged.tga");
	args.insert(args.begin() + 45, "crash.psd");
	args.insert(args.begin() + 70, "missing.ppm");
	args.insert(args.begin() + 90, "loop.xbm");
	args.insert(args.begin() + 120, "pipe.ppm");
	args.insert(args.begin() + 121, "crash.psd");
	args.insert(args.begin(), "-v");
	bytes ppm = ppm_file(60, 38, gradient);
	auto feed_the_pipe = [&](int) {
		int writer = open((dir / "pipe.ppm").c_str(), O_WRONLY);   // once the run has opened it
		if (writer >= 0) {
			EXPECT_EQ(write(writer, ppm.data(), ppm.size()), (ssize_t)ppm.size());
			close(writer);
		}
	};
	run_result one;
	bytes one_archive;
	for (int helpers : {1, 2, 4}) {
		SCOPED_TRACE(helpers);
		std::filesystem::remove(dir / "pipe.ppm");
		ASSERT_EQ(mkfifo((dir / "pipe.ppm").c_str(), 0600), 0);
		run_result r = run_with_helpers(args, dir, helpers, feed_the_pipe);
		bytes archive = read_file(dir / "logo.dat");
		if (helpers == 1) {
			one = r;
			one_archive = archive;
			continue;
		}
		EXPECT_EQ(r.status, one.status);
		EXPECT_EQ(r.err, one.err);
		EXPECT_EQ(archive, one_archive);
	}
	EXPECT_EQ(one.status, 0);
	EXPECT_NE(one.err.find("Processing loop.xbm\nloop.xbm could not be loaded\n"), std::string::npos);
	EXPECT_NE(one.err.find("Processing wide.ppm\nignoring wide.ppm. Image is the wrong size\n"),
	          std::string::npos);
	EXPECT_NE(one.err.find("Processing pipe.ppm\nProcessing crash.psd\ncrash.psd could not"),
	          std::string::npos);
	EXPECT_NE(one.err.find("missing.ppm is not an image or cannot be processed\n"),
	          std::string::npos);
	// The numbered pictures and the pipe's, in their places.
	std::vector<std::string> built = good_pictures(dir, 150);
	built.insert(built.begin() + 115, "pipe.ppm");
	EXPECT_EQ(one_archive.size(), built.size() * LOGO_RECORD_BYTES);
	EXPECT_EQ(one_archive, records_for(built));
}

// Two helpers are handed a batch each in turn, so that their batches
// alternate in the queue; one with more than HELPER_AHEAD_FILES left to
// answer, as far as the program has seen, gets no more. (A helper gets no
// request while its last one waits unread: each round waits until both
// have read theirs.)
TEST(Helpers, BatchesAlternateAndOneFarAheadOfItsAnswersGetsNoMore)
{
	temp_dir dir;
	std::vector<std::string> args = good_pictures(dir, 200);
	args.insert(args.begin(), "crestpack");
	std::vector<char *> argv = argv_of(args);
	working_in in(dir.path);
	ASSERT_TRUE(in.entered);
	static file_queue q;   // large: not on the stack
	queue_start(&q, (int)args.size(), argv.data(), 2);
	queue_fill(&q);
	ASSERT_GE(q.count, 4 * HELPER_BATCH_FILES + 1);
	helper_supervisor helpers[2];
	for (int k = 0; k < 2; k++) {
		supervisor_init(&helpers[k], k);
		helpers[k].program = crestpack_helper.c_str();
		ASSERT_EQ(supervisor_start(&helpers[k], &q), 1);
	}
	for (int round = 0; round < 3; round++)
		for (helper_supervisor &s : helpers) {
			for (int i = 0; i < 1000 && last_request_unread(&s.helper); i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
		}
	// Nothing has been seen answered: two batches each (more than
	// HELPER_AHEAD_FILES), and the third round hands over nothing.
	static_assert(2 * HELPER_BATCH_FILES > HELPER_AHEAD_FILES);
	for (int i = 0; i < q.count; i++) {
		int batch = i / HELPER_BATCH_FILES;
		EXPECT_EQ(queue_at(&q, i).helper, batch < 4 ? batch % 2 : -1) << "file " << i;
	}
	for (helper_supervisor &s : helpers)
		supervisor_stop(&s, &q);
	while (q.count > 0)
		queue_pop(&q);
}

// A helper that does not read its requests is handed no second one: with
// two unread, a helper that spins instead of reading would be taken to
// hold the files of the first, and one of them would pay for its spin.
TEST(Helpers, NoRequestWhileTheLastWaitsUnread)
{
	temp_dir dir;
	std::vector<std::string> args = good_pictures(dir, 100);
	args.insert(args.begin(), "crestpack");
	std::vector<char *> argv = argv_of(args);
	working_in in(dir.path);
	ASSERT_TRUE(in.entered);
	static file_queue q;   // large: not on the stack
	queue_start(&q, (int)args.size(), argv.data(), 1);
	queue_fill(&q);
	helper_supervisor s;
	supervisor_init(&s);
	s.program = hostile_helper.c_str();
	s.program_arg = "idle_sleeper";   // never reads its socket
	ASSERT_EQ(supervisor_start(&s, &q), 1);
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.helper.sent, (uint32_t)HELPER_BATCH_FILES);
	EXPECT_EQ(supervisor_send(&s, &q), SEND_DONE);
	EXPECT_EQ(s.helper.sent, (uint32_t)HELPER_BATCH_FILES);
	supervisor_stop(&s, &q);
	while (q.count > 0)
		queue_pop(&q);
}

// A helper killed from outside in the middle of a run among several: its
// files go to another, and every record is there once, in order.
// A helper killed from outside (a user's kill -9, the OOM killer) the
// moment it holds its first files: its file takes a strike, not the blame,
// and every record is there. The real helper, and one that lingers on its
// first file, so that the kill lands while a fresh helper is on it.
class KilledFromOutside : public testing::TestWithParam<const char *> {};

TEST_P(KilledFromOutside, CostsNoRecord)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to find the helpers");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 1500);
	bool killed = false;
	run_setup setup;
	if (std::string(GetParam()) != "real") {
		setup.helper = hostile_helper.c_str();
		setup.helper_arg = GetParam();
	}
	run_result r = run_with_helpers(good, dir, 3, [&](int pid) {
		while (!killed && !process_gone_now(pid)) {
			std::vector<int> helpers = helpers_of(pid);
			bool holds_files = false;
			if (helpers.size() >= 2)
				for (const std::string &d : descriptors_of(helpers[1]))
					holds_files = holds_files || d.find(".ppm") != std::string::npos;
			if (holds_files)
				killed = kill(helpers[1], SIGKILL) == 0;
			else
				std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	}, setup);
	EXPECT_TRUE(killed) << "the run ended before a second helper held files";
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 1500 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

INSTANTIATE_TEST_SUITE_P(Helpers, KilledFromOutside, testing::Values("real", "slow_first_file"));

// A template that dies at once, and again when started anew: the run goes
// on with exec'd helpers, whose records are exact.
TEST(Helpers, TemplateThatDiesTwiceLeavesExecdHelpersToDoTheRun)
{
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 300);
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "template_dies";
	run_result r = run_with_helpers(good, dir, 3, {}, setup);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 300 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// Under a descriptor limit that the queue fills up to (more files than it
// may hold open), the descriptors kept for the helpers' sockets are there
// when each starts: no start meets the limit and shrinks the queue (it
// holds more than half the limit's files open throughout), and the second
// helper runs beside the first.
TEST(Limits, QueueFilledToTheLimitLeavesRoomForEachHelper)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to count the helpers and the open files");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 120);
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "decodes_in_70_ms";
	setup.nofile = 100;
	size_t most_alive = 0, least_open = 1000;
	bool saw_two = false;
	run_result r = run_with_helpers(good, dir, 2, [&](int pid) {
		while (!saw_two && !process_gone_now(pid)) {
			size_t alive = helpers_of(pid).size();
			most_alive = std::max(most_alive, alive);
			saw_two = alive == 2;
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		// Once both run, the queue is as large as it ever is.
		size_t open = 0;
		for (const std::string &d : descriptors_of(pid))
			open += d.size() > 4 && d.compare(d.size() - 4, 4, ".ppm") == 0;
		least_open = open;
	}, setup);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 120 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	EXPECT_EQ(most_alive, 2u);
	EXPECT_GT(least_open, 50u) << "the queue was shrunk";
}

// A template that names the program itself as the helper it made (a
// process that is not the program's child): the program never takes its
// word, so never signals or waits on what it names; the template is
// given up and exec'd helpers do the run.
TEST(Helpers, TemplateThatNamesAnotherProcessIsNeverBelieved)
{
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 300);
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "template_names_the_program";
	run_result r = run_with_helpers(good, dir, 3, {}, setup);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 300 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// The template's filter lets it fork only as a template does (the program
// made the parent, SIGCHLD at the end): any other clone kills it, rather
// than failing, since only a subverted template would try one.
TEST(TemplateFilter, KillsACloneWithOtherFlags)
{
	if (sanitized)
		GTEST_SKIP() << "sanitizer builds run the template without its filter";
	for (unsigned long flags : {(unsigned long)SIGCHLD, (unsigned long)CLONE_PARENT,
	                            (unsigned long)(CLONE_PARENT | SIGCHLD | CLONE_FILES)}) {
		SCOPED_TRACE(flags);
		int sv[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		pid_t pid = fork();
		if (pid == 0) {
			if (helper_confine_template(sv[1]) != HELPER_FILTERED)
				_exit(2);
			long made = syscall(SYS_clone, flags, 0, 0, 0, 0);
			_exit(made == 0 ? 0 : 3);   // a clone that was let through, or refused
		}
		close(sv[0]);
		close(sv[1]);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
			<< "ended with status " << status;
	}
}

// Descriptors for the program's own (0 to 2, the archive, a file in hand)
// and one helper's socket pair: seven are the least an exec'd helper can
// run with, the template then given up; with one fewer the run fails and
// says why.
TEST(Limits, LeastDescriptorsForAHelperRunOrSayWhy)
{
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 40);
	run_result r = run_with_ulimit("-n 7", good, dir, true);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 40 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));

	r = run_with_ulimit("-n 6", {"g0.ppm"}, dir, true);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Can't start the decoding helper: Too many open files\n"
	                 "g0.ppm could not be loaded\nProcessed 0 files\n");
}

// A process limit that leaves room for one helper only (as an unprivileged
// user: root is not held to RLIMIT_NPROC): the run goes on with one,
// crashes and all, and gives the exact records. The limit counts every
// process of the user, so the run has a user id of its own, not nobody,
// whom other tests run as at the same time.
TEST(Helpers, ProcessLimitForOneHelperGivesEveryRecord)
{
	if (geteuid() != 0)
		SKIP_FOR_WANT_OF("root, to run as a user that runs no other process");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 300);
	std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
	std::vector<std::string> args = good;
	args.insert(args.begin() + 150, "crash.psd");
	reachable_copy copy(crestpack, crestpack_helper);
	ASSERT_NE(copy.program, "");
	ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
	args.insert(args.begin(), {"--reuid=65533", "--regid=65533", "--clear-groups",
	                           "/usr/bin/prlimit", "--nproc=2", copy.program});
	run_result r = run_program("/usr/bin/setpriv", args, dir.path, 0,
	                           {"ASAN_OPTIONS=detect_leaks=0"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "crash.psd could not be loaded\nProcessed 300 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// On one core and on all of them, the same bytes: build messages and
// archive, and extracted pictures, duplicates and names that cannot be
// saved among them.
TEST(Helpers, OneCoreAndAllCoresGiveTheSameBytes)
{
	if (!have_command("taskset"))
		SKIP_FOR_WANT_OF("taskset");
	temp_dir dir;
	std::vector<std::string> args = good_pictures(dir, 400);
	write_file(dir / "wide.ppm", ppm_file(61, 38, gradient));
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	args.insert(args.begin() + 37, "wide.ppm");
	args.insert(args.begin() + 200, "missing.ppm");
	args.insert(args.begin() + 300, "loop.xbm");
	struct outcome {
		run_result build, extract;
		bytes archive;
		std::map<std::string, bytes> pictures;
	} runs[2];
	for (int all = 0; all < 2; all++) {
		outcome &o = runs[all];
		std::vector<std::string> build = args;
		build.insert(build.begin(), "-v");
		std::string program = crestpack;
		if (!all) {
			build.insert(build.begin(), {"-c", "0", crestpack});
			program = "/usr/bin/taskset";
		}
		o.build = run_program(program, build, dir.path, 0, quiet_sanitizer(dir));
		o.archive = read_file(dir / "logo.dat");
		// Each record twice, the later copy the one that stays, and a
		// name that reaches outside the folder.
		bytes twice = o.archive;
		twice.insert(twice.end(), o.archive.begin(), o.archive.end());
		bytes odd = make_record("a/b", expected_pixel_block(gradient));
		twice.insert(twice.end(), odd.begin(), odd.end());
		write_file(dir / "twice.dat", twice);
		std::string out = "out" + std::to_string(all);
		std::filesystem::create_directory(dir / out);
		std::vector<std::string> extract = {"-x", "-v", "-d" + out, "twice.dat"};
		if (!all)
			extract.insert(extract.begin(), {"-c", "0", crestpack});
		o.extract = run_program(program, extract, dir.path);
		for (const auto &e : std::filesystem::directory_iterator(dir / out))
			o.pictures[e.path().filename()] = read_file(e.path());
	}
	EXPECT_EQ(runs[0].build.status, 0);
	EXPECT_EQ(runs[0].build.err, runs[1].build.err);
	EXPECT_EQ(runs[0].archive, runs[1].archive);
	EXPECT_EQ(runs[0].archive.size(), 400u * LOGO_RECORD_BYTES);
	EXPECT_EQ(runs[0].extract.status, 0);
	EXPECT_EQ(runs[0].extract.err, runs[1].extract.err);
	EXPECT_NE(runs[0].extract.err.find("a/b.png cannot be saved\n"), std::string::npos);
	EXPECT_EQ(runs[0].pictures.size(), 400u);
	EXPECT_TRUE(runs[0].pictures == runs[1].pictures);
}

// The CPU time (over the processes this one has reaped, and those they
// reaped: a run, and its helpers) and the wall time that `run` takes.
struct run_cost {
	double cpu, wall;
};

run_cost cost_of(const std::function<void()> &run)
{
	double before = children_cpu_seconds();
	auto begin = std::chrono::steady_clock::now();
	run();
	double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	return {children_cpu_seconds() - before, wall};
}

// The file that subverts the tests' helper in the behaviours that serve
// honestly until they meet it (hostile_helper.cpp); no format knows it.
void write_subverting_file(const temp_dir &dir)
{
	write_file(dir / "subvert.img", std::string("SUBVERT! and then bytes no format knows\n"));
}

const std::string not_an_image = "subvert.img is not an image or cannot be processed\n";

// A file that subverts its helper, whatever the helper then does (each
// behaviour models a subverted decoder), costs one allowance at most: 2.5 s
// of CPU time and 12 s of wall time past an honest run, over the program
// and all its helpers. Every good file, answered before the helper broke,
// after it by a fresh helper, or by another helper, gets its exact record.
struct subverted_case {
	const char *behaviour;
	bool given_up;   // the file "could not be loaded"; else its helper answered it
};

const subverted_case subverted_cases[] = {
	// It answers its files, holding nothing, and spins: ended at once,
	// no file pays.
	{"answer_then_spin", false},
	// It hides that it is on the file, then spins or sleeps: the charge
	// runs per answer whatever `started` says, and the file is given up
	// once.
	{"hide_and_spin", true},
	{"hide_and_sleep", true},
	// Every later file costs it 1.5 s of CPU: the first such answer
	// retires it, and the files after meet a fresh helper.
	{"slow_later", false},
	// It breaks the protocol right after answering good files: those keep
	// their answers, and the file is struck until it is given up.
	{"counters_ahead", true},
	{"finished_past_started", true},
	{"extra_wake_ups", true},
	{"flood", true},
};

void PrintTo(const subverted_case &c, std::ostream *os) { *os << c.behaviour; }

class SubvertedHelper : public testing::TestWithParam<std::tuple<subverted_case, int>> {};

TEST_P(SubvertedHelper, CostsOneAllowanceAndNoGoodRecord)
{
	const subverted_case &c = std::get<0>(GetParam());
	int helpers = std::get<1>(GetParam());
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 60);
	write_subverting_file(dir);
	std::vector<std::string> args = good;
	args.insert(args.begin() + 30, "subvert.img");

	run_result honest;
	run_cost base = cost_of([&] {
		honest = run_with_helpers(args, dir, helpers, {}, {hostile_helper.c_str(), "serve"});
	});
	ASSERT_EQ(honest.err, not_an_image + "Processed 60 files\n");
	run_result r;
	run_cost cost = cost_of([&] {
		r = run_with_helpers(args, dir, helpers, {}, {hostile_helper.c_str(), c.behaviour});
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, (c.given_up ? "subvert.img could not be loaded\n" : not_an_image) +
	                     "Processed 60 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	EXPECT_LE(cost.cpu - base.cpu, 2.5);
	EXPECT_LE(cost.wall - base.wall, 12.0);
}

INSTANTIATE_TEST_SUITE_P(Behaviours, SubvertedHelper,
                         testing::Combine(testing::ValuesIn(subverted_cases), testing::Values(1, 2)),
                         [](const auto &info) {
	                         return std::string(std::get<0>(info.param).behaviour) + "_" +
	                                std::to_string(std::get<1>(info.param));
                         });

// Each good file after the first is the oldest unanswered file through
// two failures that blame no file for certain (a helper that had decoded
// dying between files, crashing on it or breaking its counters, then a
// fresh one dying before it or breaking): two strikes of three, so every
// file still gets its record, and no message is printed.
class UncertainFailures : public testing::TestWithParam<const char *> {};

TEST_P(UncertainFailures, LeaveAGoodFileItsRecord)
{
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 6);
	run_result r = run_with_helpers(good, dir, 1, {}, {hostile_helper.c_str(), GetParam()});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 6 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

INSTANTIATE_TEST_SUITE_P(Twice, UncertainFailures,
                         testing::Values("die_then_die", "crash_then_die", "break_then_break"),
                         [](const auto &info) { return std::string(info.param); });

// A process's CPU time as /proc tells it, in seconds; -1 when it cannot.
double cpu_seconds_of(int pid)
{
	std::istringstream in(proc_text(pid, "stat"));
	std::string stat;
	std::getline(in, stat);
	size_t end = stat.rfind(')');
	if (end == std::string::npos)
		return -1;
	std::istringstream fields(stat.substr(end + 2));
	std::string field;
	double ticks = 0;
	for (int i = 3; i <= 15 && fields >> field; i++)
		if (i == 14 || i == 15)
			ticks += std::stod(field);
	return ticks / (double)sysconf(_SC_CLK_TCK);
}

// Once the helper of the run `pid` (in a process group of its own) has
// spent 0.3 s of CPU time, stops the run by job control for `stopped_ms`,
// then continues it. Returns the CPU time the helper spent while stopped,
// from the stop's first 0.3 s on, or -1 when it could not be read.
double stop_the_job_while_the_helper_works(int pid, long stopped_ms)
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
bytes read_to_end(int fd)
{
	bytes all;
	unsigned char buf[65536];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			all.insert(all.end(), buf, buf + n);
	return all;
}

// The archive written into a pipe nobody reads for 15 s, so that the
// program is blocked writing records while a helper, files ahead, loops on
// one: the backstop ends it at its allowance and the backstop's margin.
TEST(Helper, BoundsHoldWhileTheProgramIsBlockedWritingTheArchive)
{
	temp_dir dir;
	std::vector<std::string> args = {"-o/dev/stdout"};
	std::vector<std::string> good = good_pictures(dir, 200);
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	args.insert(args.end(), good.begin(), good.end());
	// The program writes records 64 at a time, into a pipe that holds 14:
	// the looping file comes after it is blocked, within what the helper
	// has in hand.
	args.insert(args.begin() + 1 + 70, "loop.xbm");
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	bytes archive;
	run_result r;
	run_cost cost = cost_of([&] {
		r = run_with_helpers(args, dir, 1, [&](int) {
			close(p[1]);
			std::this_thread::sleep_for(std::chrono::seconds(15));
			archive = read_to_end(p[0]);
		}, {nullptr, nullptr, -1, false, p[1]});
	});
	close(p[0]);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "loop.xbm could not be loaded\nProcessed 200 files\n");
	EXPECT_EQ(archive, records_for(good));
	EXPECT_LE(cost.cpu, (HELPER_FILE_CPU_MS + HELPER_BACKSTOP_MS) / 1000.0 + 0.8);
}

// Stopped by job control for longer than a wall allowance while a helper
// is on an ordinary file that takes it a second of CPU time: the time
// stopped is nobody's, and the file, continued, gets its record.
TEST(Helper, JobControlStopOnAnOrdinaryFileCostsItNothing)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to read the helper's CPU time");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 3);
	run_result r = run_with_helpers(good, dir, 1, [&](int pid) {
		stop_the_job_while_the_helper_works(pid, HELPER_FILE_WALL_MS + 2000);
	}, {hostile_helper.c_str(), "slow_honest", -1, true});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 3 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// Ctrl-Z for longer than a wall allowance while a helper is on a file,
// then a continue sent to the program alone (a user's kill -CONT PID), with
// a backstop signal already waiting in the program when it comes: the
// program continues its helper and the template itself, counts the
// continue before the backstop looks, and then starts a new helper (after
// a crash) as ever. No file pays for the stop.
TEST(Helpers, ContinueOfTheProgramAloneContinuesItsHelpersAndCostsNothing)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to see the run stopped");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 4);
	std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
	std::vector<std::string> args = good;
	args.insert(args.begin() + 2, "crash.psd");
	bool stopped = false;
	run_result r = run_with_helpers(args, dir, 1, [&](int pid) {
		int helper = wait_for_helper(pid);
		while (cpu_seconds_of(helper) < 0.3 && !process_gone_now(helper))
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		kill(-pid, SIGTSTP);
		while (!stopped && !process_gone_now(pid)) {
			stopped = proc_line(pid, "status", "State:").find('T') != std::string::npos;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(HELPER_FILE_WALL_MS + 2000));
		kill(pid, helper_timer_signal());
		kill(pid, SIGCONT);
	}, {hostile_helper.c_str(), "slow_honest", -1, true});
	EXPECT_TRUE(stopped);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "crash.psd could not be loaded\nProcessed 4 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// The arguments of a verbose run of 400 pictures with names of 200 bytes,
// whose progress lines (about 300 fill a pipe) block the program writing
// them, with the subverting file after the 341st, within what a helper
// has in hand by then.
void progress_filling_run(const temp_dir &dir, std::vector<std::string> *args)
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

// Ctrl-Z for 12 s, longer than a file's wall allowance, while the program
// is blocked writing its progress lines into a pipe nobody reads and a
// helper is on a file that takes it 1 s of CPU: once continued, the file
// has a fresh wall allowance at whichever look comes first, here the
// backstop's, since the program is still blocked.
TEST(Helper, JobControlStopWhileTheProgramIsBlockedWritingCostsNothing)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to read the helper's CPU time");
	temp_dir dir;
	std::vector<std::string> args;
	ASSERT_NO_FATAL_FAILURE(progress_filling_run(dir, &args));
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	std::string err;
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "slow_on_it";
	setup.err_fd = p[1];
	setup.own_group = true;
	run_result r = run_with_helpers(args, dir, 1, [&](int pid) {
		close(p[1]);
		stop_the_job_while_the_helper_works(pid, HELPER_FILE_WALL_MS + 2000);
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		err = text_of(read_to_end(p[0]));
	}, setup);
	close(p[0]);
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(err.find("\nProcessing subvert.img\nsubvert.img is not an image or cannot be processed\n"),
	          std::string::npos)
	    << err.substr(err.find("Processing subvert.img"), 300);
	EXPECT_NE(err.find("Processed 400 files\n"), std::string::npos);
}

// The lines of `err` but the progress lines ("Processing ...").
std::string messages_but_progress(const std::string &err)
{
	std::istringstream in(err);
	std::string line, kept;
	while (std::getline(in, line))
		if (line.rfind("Processing ", 0) != 0)
			kept += line + "\n";
	return kept;
}

// A subverted helper that spins holding nothing, while the program is
// blocked writing its progress lines into a pipe nobody reads for 5 s:
// the backstop ends it after its idle allowance and the backstop's
// margin, whatever the program's output is doing.
TEST(Helpers, IdleSpinIsEndedWhileTheProgramIsBlockedWriting)
{
	temp_dir dir;
	std::vector<std::string> args;
	ASSERT_NO_FATAL_FAILURE(progress_filling_run(dir, &args));
	for (int helpers : {1, 2}) {
		SCOPED_TRACE(helpers);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		std::string err;
		run_result r;
		run_cost cost = cost_of([&] {
			r = run_with_helpers(args, dir, helpers, [&](int) {
				close(p[1]);
				std::this_thread::sleep_for(std::chrono::seconds(5));
				err = text_of(read_to_end(p[0]));
			}, {hostile_helper.c_str(), "answer_then_spin", p[1]});
		});
		close(p[0]);
		EXPECT_EQ(r.status, 0);
		EXPECT_NE(err.find("\nProcessing subvert.img\n" + not_an_image), std::string::npos);
		EXPECT_NE(err.find("Processed 400 files\n"), std::string::npos) << messages_but_progress(err);
		// Its idle allowance and the backstop's margin, and the honest
		// work of the run (the decodes and helper starts; more under the
		// sanitizers), against 5 s had it spun until the program looked.
		EXPECT_LE(cost.cpu, (HELPER_IDLE_CPU_MS + HELPER_BACKSTOP_MS) / 1000.0 + 1.0);
	}
}

// Ctrl-Z for 15 s while a helper that blocks the stop signals spins on a
// file: the program stops it before stopping itself, so it spends no CPU
// time while stopped, and the file, continued, costs its allowance once.
TEST(Helpers, StopByJobControlStopsAHelperThatBlocksIt)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to read the helper's CPU time");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 20);
	write_subverting_file(dir);
	std::vector<std::string> args = good;
	args.insert(args.begin() + 10, "subvert.img");
	double spent_while_stopped = -1;
	run_result r = run_with_helpers(args, dir, 1, [&](int pid) {
		spent_while_stopped = stop_the_job_while_the_helper_works(pid, 15000);
	}, {hostile_helper.c_str(), "spin_on_it", -1, true});
	EXPECT_GE(spent_while_stopped, 0);
	EXPECT_LT(spent_while_stopped, 0.05);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "subvert.img could not be loaded\nProcessed 20 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// A file-size limit as `ulimit -f` sets it, without the test ignoring
// SIGXFSZ: the archive keeps the records that fit whole.
TEST(Limits, FileSizeLimitCutsTheArchiveBackToWholeRecords)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	run_result r = run_program(crestpack, {"a.ppm", "a.ppm", "a.ppm"}, dir.path, 0, {},
	                           2 * 4703 + 100);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "Can't write output file logo.dat\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "a.ppm"}));
}

// Started with standard error closed, the program must not write its
// messages into the archive, which would otherwise get descriptor 2.
TEST(Limits, ClosedStandardErrorKeepsMessagesOutOfTheArchive)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	run_result r = run_program(crestpack, {"-v", "a.ppm", "missing.png", "a.ppm"}, dir.path, 0,
	                           {}, 0, true);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "a.ppm"}));
}

// Whether process `pid` maps a shared object whose name holds `name`.
bool maps_library(int pid, const std::string &name)
{
	std::string maps = proc_text(pid, "maps");
	return maps.find(name) != std::string::npos;
}

// Build mode never loads the image library in the program: only its
// helpers decode. The helper's own maps show the search finds it.
TEST(Helpers, BuildModeNeverMapsTheImageLibraryInTheProgram)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to read the program's maps");
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
	int pid = start_program(crestpack, {"a.ppm", "loop.xbm"}, dir.path, dir / "out", dir / "err");
	ASSERT_GT(pid, 0);
	int helper = wait_for_helper(pid);
	ASSERT_GT(helper, 0);
	ASSERT_TRUE(wait_for_descriptor(helper, "/loop.xbm"));
	bool program_maps = maps_library(pid, "libfreeimage");
	bool helper_maps = maps_library(helper, "libfreeimage");
	EXPECT_EQ(wait_program(pid), 0);
	EXPECT_FALSE(program_maps);
	EXPECT_TRUE(helper_maps);
	EXPECT_EQ(text_of(read_file(dir / "err")), "loop.xbm could not be loaded\nProcessed 1 files\n");
}

// The template never holds an image, only /dev/null and its socket (and,
// for a moment, the socket of a helper it is forking); killed mid-run, it
// is started again for the next helper, and every record is exact.
TEST(Helpers, TemplateHoldsNoImageAndIsStartedAgainWhenKilled)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to find the template");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 300);
	std::vector<std::string> args = good;
	// Each crash ends a helper, so that new ones are forked after the
	// kill.
	for (int i : {250, 150, 50}) {
		std::string crash = "crash" + std::to_string(i) + ".psd";
		std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / crash);
		args.insert(args.begin() + i, crash);
	}
	std::set<int> templates;
	std::vector<std::string> held;
	int killed = -1;
	run_result r = run_with_helpers(args, dir, 1, [&](int pid) {
		while (!process_gone_now(pid)) {
			int t = template_of(pid);
			if (t > 0) {
				templates.insert(t);
				for (const std::string &d : descriptors_of(t))
					held.push_back(d);
				// Once it has made a helper: one killed while it starts
				// is a helper start that failed, which ends the run.
				if (killed < 0 && !helpers_of(pid).empty() && kill(t, SIGKILL) == 0)
					killed = t;
			}
			std::this_thread::sleep_for(std::chrono::microseconds(500));
		}
	});
	EXPECT_GT(killed, 0);
	EXPECT_GE(templates.size(), 2u) << "no template was started again";
	for (const std::string &d : held) {
		std::string target = d.substr(d.find(' ') + 1);
		// (Empty: it ended while its descriptors were read. A pipe: the
		// one it makes the helpers' filter through as it starts.)
		bool allowed = target.empty() || target == "/dev/null" || target.rfind("socket:[", 0) == 0 ||
		               target.rfind("pipe:[", 0) == 0;
		EXPECT_TRUE(allowed) << d;
	}
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "crash50.psd could not be loaded\ncrash150.psd could not be loaded\n"
	                 "crash250.psd could not be loaded\nProcessed 300 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

// A file that crashes its helper, 50 times among 500 good files: each
// crash costs a fresh helper, and a retry on one that crashes too; every
// good record is exact. The cost per restart is reported (the benchmark
// measures it too), not judged.
TEST(Helpers, FiftyCrashesAmongGoodFilesCostNoGoodRecord)
{
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 500);
	std::vector<std::string> args = good;
	std::string expected;
	for (int i = 0; i < 50; i++) {
		std::string crash = "crash" + std::to_string(i) + ".psd";
		std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / crash);
		args.insert(args.begin() + 11 * i + 5, crash);
		expected += crash + " could not be loaded\n";
	}
	run_result r, honest;
	run_cost cost = cost_of([&] { r = run_with_helpers(args, dir, 1); });
	bytes records = read_file(dir / "logo.dat");
	run_cost honest_cost = cost_of([&] { honest = run_with_helpers(good, dir, 1); });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, expected + "Processed 500 files\n");
	EXPECT_EQ(records, records_for(good));
	EXPECT_EQ(honest.err, "Processed 500 files\n");
	// Two helpers end on each crash file: the one that met it, and the
	// fresh one it is tried again on.
	double per_restart_ms = (cost.cpu - honest_cost.cpu) / 100 * 1000;
	RecordProperty("cpu_ms_per_restart", std::to_string(per_restart_ms));
	printf("CPU time per helper restart: %.2f ms\n", per_restart_ms);
}

// The job stopped, for longer than a wall allowance, while the program
// waits for the template to be ready (forked helpers), or for an exec'd
// helper to be: the time stopped is nobody's. No process is started
// again (one arrives at the gate), and every record is there.
class StartStoppedByJobControl : public testing::TestWithParam<bool> {};

TEST_P(StartStoppedByJobControl, CostsNothingAndStartsNothingAgain)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to see the run stopped");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 41);
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = "gated_start";
	setup.own_group = true;
	setup.exec_each = GetParam();
	bool stopped = false;
	run_result r = run_with_helpers(good, dir, 1, [&](int pid) {
		// Its first child waits at the gate: the program waits for it.
		while (!file_exists(dir / "arrivals") && !process_gone_now(pid))
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		kill(-pid, SIGSTOP);
		while (!stopped && !process_gone_now(pid)) {
			stopped = proc_line(pid, "status", "State:").find('T') != std::string::npos;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(HELPER_FILE_WALL_MS + 2000));
		write_file(dir / "start-gate", "");
		kill(-pid, SIGCONT);
	}, setup);
	EXPECT_TRUE(stopped);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 41 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	std::string arrivals = text_of(read_file(dir / "arrivals"));
	EXPECT_EQ(std::count(arrivals.begin(), arrivals.end(), '\n'), 1) << arrivals;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartStoppedByJobControl, testing::Bool(),
                         [](const auto &info) { return info.param ? "Execd" : "Forked"; });

} // namespace
