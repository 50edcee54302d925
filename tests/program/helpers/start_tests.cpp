// Starting helpers: from the template or exec'd, what happens when one
// cannot start, when the template misbehaves or dies, and that helpers
// die with the program.
#include "program/helpers/launch.h"
#include "program/helpers/template.h"
#include "support/helper_runs.h"
#include "support/proc_readers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

// No process can be had: the images are not decoded at all, each is
// reported, and the run says why and fails.
TEST(Start, NoProcessForAHelperFailsTheRunWithoutDecoding)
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

// The helper is a program of its own, found beside the program: missing,
// or built from other sources, it is refused, and the run fails as when no
// helper can be had, files the program refuses itself keeping their
// message.
// A helper whose peer is gone before its region is sent (a program that
// ends at once in its place, exec'd or forked from a template of it): the
// launch fails with EPERM, "could not be confined", and leaves no process
// and no descriptor of its own behind (its socket, its pidfd, the memory
// file).
TEST(Start, ALaunchWhosePeerHasGoneLeavesNothing)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to count the descriptors");
	for (helper_kind kind : {HELPER_EXECED, HELPER_FORKED}) {
		SCOPED_TRACE(kind == HELPER_EXECED ? "exec'd" : "forked");
		size_t before = descriptors_of(getpid()).size();
		helper_process h;
		errno = 0;
		EXPECT_EQ(helper_start(&h, "/bin/true", nullptr, kind), 0);
		EXPECT_EQ(errno, EPERM);
		EXPECT_EQ(h.pid, -1);
		EXPECT_EQ(descriptors_of(getpid()).size(), before);
		// Nothing left to reap, not even the failed template.
		helper_template_stop();
		int status;
		EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
		EXPECT_EQ(errno, ECHILD);
	}
}

TEST(Start, MissingOrOfAnotherBuildFailsTheRun)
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

// A helper busy on a looping file dies with the program, even when the
// program is killed outright: within seconds, not at its lifetime limit.
TEST(Start, DiesSoonAfterTheProgramsKill)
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

TEST(Start, DiesWithTheProgramWhichLeavesWholeRecords)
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

// Templates that cannot serve, each once and again when started anew: one
// that dies at once, and one that names the program itself as the helper
// it made (a process that is not the program's child: the program never
// takes its word, so never signals or waits on what it names). The
// template is given up, and exec'd helpers do the run, exactly.
class Start : public testing::TestWithParam<const char *> {};

TEST_P(Start, TemplateThatCannotServeLeavesExecdHelpersToDoTheRun)
{
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 300);
	run_setup setup;
	setup.helper = hostile_helper.c_str();
	setup.helper_arg = GetParam();
	run_result r = run_with_helpers(good, dir, 3, {}, setup);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 300 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
}

INSTANTIATE_TEST_SUITE_P(Templates, Start, testing::Values("template_dies", "template_names_the_program"));

// What a template that fails costs, counted from outside: one that cannot
// be started is given up at once; one that starts and then fails (it names
// the program as its helper) is started again once, then given up. Either
// way it is never asked again, and every helper after is exec'd.
TEST(Start, ATemplateThatFailsIsStartedAgainOnceAtMost)
{
	struct {
		const char *behaviour;
		size_t templates;
	} cases[] = {{"template_dies", 1}, {"template_names_the_program", 2}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.behaviour);
		temp_dir dir;
		std::vector<std::string> good = good_pictures(dir, 300);
		run_setup setup;
		setup.helper = hostile_helper.c_str();
		setup.helper_arg = c.behaviour;
		run_result r = run_with_helpers(good, dir, 3, {}, setup);
		EXPECT_EQ(r.err, "Processed 300 files\n");
		EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
		std::string roles = text_of(read_file(dir / "roles"));
		size_t templates = 0;
		for (size_t at = 0; (at = roles.find("template\n", at)) != std::string::npos; at++)
			templates++;
		EXPECT_EQ(templates, c.templates) << roles;
	}
}

// A run whose files fit in one request has one helper, exec'd: it is
// ready sooner than a template and a helper forked from it. A larger run
// starts the template, and every helper is forked from it.
TEST(Start, RunThatFitsInOneRequestExecsItsOneHelper)
{
	struct {
		int files;
		int most_helpers;
		const char *roles;
	} cases[] = {
		{1, 4, "helper\n"},
		{HELPER_BATCH_FILES, 4, "helper\n"},
		{HELPER_BATCH_FILES + 1, 1, "template\n"},
		{HELPER_BATCH_FILES + 1, 4, "template\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.files);
		temp_dir dir;
		std::vector<std::string> good = good_pictures(dir, c.files);
		run_setup setup;
		setup.helper = hostile_helper.c_str();
		setup.helper_arg = "records_role";
		run_result r = run_with_helpers(good, dir, c.most_helpers, {}, setup);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "Processed " + std::to_string(c.files) + " files\n");
		EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
		EXPECT_EQ(text_of(read_file(dir / "roles")), c.roles);
	}
}

// A process limit that leaves room for one helper only (as an unprivileged
// user: root is not held to RLIMIT_NPROC): the run goes on with one,
// crashes and all, and gives the exact records; once the template could
// not fork, every later helper is exec'd, and no template is started
// again. The limit counts every process of the user, so the run has a
// user id of its own, not nobody, whom other tests run as at the same
// time.
TEST(Start, ProcessLimitForOneHelperGivesEveryRecord)
{
	if (geteuid() != 0)
		SKIP_FOR_WANT_OF("root, to run as a user that runs no other process");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 300);
	std::filesystem::copy_file(fixtures + "/damaged-1.psd", dir / "crash.psd");
	std::vector<std::string> args = good;
	std::string crashes;
	for (int at : {250, 200, 150, 100, 50}) {
		args.insert(args.begin() + at, "crash.psd");
		crashes += "crash.psd could not be loaded\n";
	}
	reachable_copy copy(crestpack, crestpack_helper);
	ASSERT_NE(copy.program, "");
	ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
	args.insert(args.begin(), {"--reuid=65533", "--regid=65533", "--clear-groups",
	                           "/usr/bin/prlimit", "--nproc=2", copy.program});
	// The leak check at exit needs a process of its own.
	setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
	int pid = start_program("/usr/bin/setpriv", args, dir.path, dir / "out", dir / "err");
	ASSERT_GT(pid, 0);
	std::set<int> templates;
	while (!process_gone_now(pid)) {
		if (int t = template_of(pid); t > 0)
			templates.insert(t);
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_EQ(wait_program(pid), 0);
	EXPECT_EQ(text_of(read_file(dir / "err")), crashes + "Processed 300 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	EXPECT_LE(templates.size(), 1u) << "a template started again after one could not fork";
}

// The template never holds an image, only /dev/null and its socket (and,
// for a moment, the socket of a helper it is forking); killed mid-run, it
// is started again for the next helper, and every record is exact.
TEST(Start, TemplateHoldsNoImageAndIsStartedAgainWhenKilled)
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

// The first helpers of a run start together, their answer regions made
// while the template loads: once four run (each lingers on its first
// file), each maps a memory file of its own, and the program holds none of
// their descriptors (each went to its helper); every record is exact. (On
// a busy machine a lingering helper may be taken to hold up its file, and
// another started beside it: more may be seen, each with a region of its
// own, and the program then holds a region's descriptor only while one of
// them starts.)
TEST(Start, HelpersStartedTogetherEachHaveARegionOfTheirOwn)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to read the helpers' maps");
	temp_dir dir;
	std::vector<std::string> good = good_pictures(dir, 200);
	std::set<std::string> regions;
	size_t helpers_seen = 0, mapping = 0;
	int program_holds = -1;
	run_result r = run_with_helpers(good, dir, 4, [&](int pid) {
		std::vector<int> helpers;
		while (helpers.size() < 4 && !process_gone_now(pid)) {
			helpers = helpers_of(pid);
			usleep(1000);
		}
		helpers_seen = helpers.size();
		for (int look = 0; look < 50 && program_holds != 0 && !process_gone_now(pid); look++) {
			int holds = 0;
			for (const std::string &d : descriptors_of(pid))
				holds += d.find("crestpack-answers") != std::string::npos;
			program_holds = program_holds < 0 || holds < program_holds ? holds : program_holds;
			usleep(1000);
		}
		for (int helper : helpers) {
			std::istringstream maps(proc_text(helper, "maps"));
			std::string line;
			while (std::getline(maps, line))
				if (line.find("crestpack-answers") != std::string::npos) {
					std::istringstream fields(line);
					std::string range, perms, offset, device, inode;
					fields >> range >> perms >> offset >> device >> inode;
					regions.insert(device + ":" + inode);
					mapping++;
					break;
				}
		}
	}, {hostile_helper.c_str(), "slow_first_file"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "Processed 200 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for(good));
	ASSERT_GE(helpers_seen, 4u);
	EXPECT_EQ(program_holds, 0);
	EXPECT_GE(mapping, 4u);
	EXPECT_EQ(regions.size(), mapping) << "two helpers share a region";
}

} // namespace
