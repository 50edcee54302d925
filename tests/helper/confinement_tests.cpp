// A helper at work is confined: no capabilities, no new privileges, its
// filter and bounds, nothing of the program's memory or environment; and
// build mode never maps the image library in the program.
#include "support/helper_runs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <seccomp.h>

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

// A helper that cannot give up its capabilities (here a system call filter
// inherited from whoever ran the program refuses capset) decodes nothing:
// it ends before saying it is ready, and the run fails as with no helper.
TEST(Confinement, OfAHelperThatCannotBeConfinedDecodesNothing)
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

// The raw decoder's OpenMP pool is held to one thread in the helper (the
// filter ends a helper that starts a thread), and the camera raw still
// builds.
TEST(Confinement, CameraRawIsBuiltWithoutThreads)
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

// A helper at work on a file that loops, looked at from outside, whether
// forked from the template or exec'd: no capabilities even for root, no
// new privileges, the filter, bounds it cannot raise (a user's looser
// address space limit does not carry over), no descriptor but /dev/null,
// its socket and the file it was handed, and nothing of the program's
// environment, arguments or memory.
class Confinement : public testing::TestWithParam<bool> {};

TEST_P(Confinement, IsConfinedAndBoundedWhileItWorks)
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
	setup.fork_each = !GetParam();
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
		EXPECT_EQ(environment,
		          std::string("OMP_NUM_THREADS=1\0OMP_THREAD_LIMIT=1\0RAYON_NUM_THREADS=1\0", 57));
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

INSTANTIATE_TEST_SUITE_P(Kinds, Confinement, testing::Bool(),
                         [](const auto &info) { return info.param ? "Execd" : "Forked"; });

// Neither program loads a decoder: crestpack's build mode and crestpack-fit
// map neither the image library nor the SVG renderer, which only their
// helpers do (crestpack-decode never the renderer). The helpers' own maps
// show the search finds them.
TEST(Confinement, TheProgramsNeverMapADecoder)
{
	if (!have_proc())
		SKIP_FOR_WANT_OF("/proc, to read the program's maps");
	struct row {
		std::string program;
		std::vector<std::string> args;
		bool helper_renders;
		std::string err;
	} rows[] = {
		{crestpack, {"a.ppm", "loop.xbm"}, false,
		 "loop.xbm could not be loaded\nProcessed 1 files\n"},
		{crestpack_fit, {"-o", "out", "a.ppm", "loop.xbm"}, true,
		 "loop.xbm could not be decoded\n1 fitted, 1 failed\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.program);
		temp_dir dir;
		write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
		std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "loop.xbm");
		int pid = start_program(r.program, r.args, dir.path, dir / "out.txt", dir / "err");
		ASSERT_GT(pid, 0);
		int helper = wait_for_helper(pid);
		ASSERT_GT(helper, 0);
		ASSERT_TRUE(wait_for_descriptor(helper, "/loop.xbm"));
		bool program_maps = maps_library(pid, "libfreeimage") || maps_library(pid, "librsvg") ||
		                    maps_library(pid, "libcairo");
		bool helper_maps = maps_library(helper, "libfreeimage");
		bool helper_renders = maps_library(helper, "librsvg");
		int status = wait_program(pid);
		EXPECT_FALSE(program_maps);
		EXPECT_TRUE(helper_maps);
		EXPECT_EQ(helper_renders, r.helper_renders);
		EXPECT_EQ(status, r.helper_renders ? 1 : 0);
		EXPECT_EQ(text_of(read_file(dir / "err")), r.err);
	}
}

} // namespace
