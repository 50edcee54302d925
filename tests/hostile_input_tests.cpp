// Damaged and hostile images cost only themselves: whatever a file makes
// the image library do (crash, loop, allocate without bound, print), the
// run goes on, the file is reported, the archive holds whole records of
// the good images, and no process of the program outlives it.
#include "decode_worker.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;   // no address space limit, no filter
#else
constexpr bool sanitized = false;
#endif

const std::string crestpack = CRESTPACK_BIN;
const std::string fixtures = FIXTURES_DIR;

bytes record_for(const std::string &file)
{
	std::string stem = file.substr(0, file.rfind('.'));
	return make_record(stem + '\0' + file.substr(stem.size() + 1), expected_pixel_block(gradient));
}

bytes records_for(const std::vector<std::string> &files)
{
	std::vector<bytes> records;
	for (const std::string &f : files)
		records.push_back(record_for(f));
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

struct hostile_case {
	const char *file;
	const char *what;
	bool built;             // the good picture inside it still makes a record
};

void PrintTo(const hostile_case &c, std::ostream *os) { *os << c.file; }

const hostile_case hostile_cases[] = {
	{"truncated.xbm", "60 x 38 XBM cut short after a comma: the decoder loops", false},
	{"zero-chunk.mng", "MNG ending in a zero-length chunk: the reader loops at the end", false},
	{"text-2gb.png", "43-byte PNG whose text chunk declares 2 GB", false},
	{"progressive-24000.jpg", "progressive JPEG declaring 24000 x 24000", false},
	{"huge-tile.tif", "60 x 38 TIFF in one tile declared 65536 x 32768", false},
	{"thumbnail-bomb.jpg", "60 x 38 JPEG whose thumbnail declares 16384 x 16384", true},
	{"talkative.tif", "60 x 38 TIFF whose tags make the TIFF library print", true},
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
	if (sanitized && c.built && std::string(c.file) == "thumbnail-bomb.jpg")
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
	EXPECT_EQ(r.err, "Created logo.dat\nProcessing a.ppm\nProcessing " + f + "\n" +
	                     (c.built ? "" : f + " could not be loaded\n") + "Processing b.ppm\n" +
	                     (c.built ? "Processed 3 files\n" : "Processed 2 files\n"));
	bytes archive = read_file(dir / "logo.dat");
	if (!c.built) {
		EXPECT_EQ(archive, records_for({"a.ppm", "b.ppm"}));
		return;
	}
	ASSERT_EQ(archive.size(), 3u * 4703);
	bytes a = record_for("a.ppm");
	EXPECT_EQ(bytes(archive.begin(), archive.begin() + 4703), a);
	EXPECT_EQ(bytes(archive.begin() + 2 * 4703, archive.end()), record_for("b.ppm"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HostileImage, testing::ValuesIn(hostile_cases),
                         [](const auto &info) {
	                         std::string n = info.param.file;
	                         for (char &ch : n)
		                         if (!isalnum((unsigned char)ch))
			                         ch = '_';
	                         return n;
                         });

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
	std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
	std::string line;
	while (std::getline(in, line))
		if (line.compare(0, key.size(), key) == 0)
			return line;
	return "";
}

// The soft limit in a /proc/PID/limits line.
std::string soft_limit(const std::string &line)
{
	std::istringstream in(line.substr(26));
	std::string soft;
	in >> soft;
	return soft;
}

int wait_for_worker(int pid)
{
	for (int i = 0; i < 500; i++) {
		std::vector<int> children = child_processes(pid);
		if (!children.empty())
			return children[0];
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return -1;
}

TEST(Worker, IsConfinedAndBoundedWhileItWorks)
{
	temp_dir dir;
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "slow.xbm");
	int pid = start_program(crestpack, {"slow.xbm"}, dir.path, dir / "out", dir / "err");
	int worker = wait_for_worker(pid);
	ASSERT_GT(worker, 0);
	// Its CPU limit is set once it has the file.
	std::string cpu;
	for (int i = 0; i < 500 && (cpu.empty() || cpu == "unlimited"); i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		cpu = soft_limit(proc_line(worker, "limits", "Max cpu time"));
	}
	std::string status_nnp = proc_line(worker, "status", "NoNewPrivs:");
	std::string status_seccomp = proc_line(worker, "status", "Seccomp:");
	std::string address = soft_limit(proc_line(worker, "limits", "Max address space"));
	std::string core = soft_limit(proc_line(worker, "limits", "Max core file size"));
	std::string fsize = soft_limit(proc_line(worker, "limits", "Max file size"));
	EXPECT_EQ(wait_program(pid), 0);

	ASSERT_NE(cpu, "unlimited");
	EXPECT_LE(std::stoul(cpu), 4u);   // one file's 2 s, on top of the little used before
	EXPECT_EQ(core, "0");
	EXPECT_EQ(fsize, "0");
	if (!sanitized) {
		EXPECT_EQ(status_nnp, "NoNewPrivs:\t1");
		EXPECT_EQ(status_seccomp, "Seccomp:\t2");
		EXPECT_EQ(address, std::to_string(256 << 20));
	}
	std::string err;
	for (unsigned char ch : read_file(dir / "err"))
		err += (char)ch;
	EXPECT_EQ(err, "slow.xbm could not be loaded\nProcessed 0 files\n");
}

// What the filter lets a confined process do, tried in a child.
TEST(Worker, FilterRefusesFilesSocketsAndPrograms)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(sv[0]);
		unsigned char result[5] = {};
		if (worker_confine(sv[1])) {
			result[0] = 1;
			result[1] = open("/dev/null", O_RDONLY) < 0 && errno == EPERM;
			result[2] = socket(AF_UNIX, SOCK_STREAM, 0) < 0 && errno == EPERM;
			char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
			result[3] = execv("/bin/true", argv) < 0 && errno == EPERM;
			result[4] = write(1, "x", 1) < 0 && errno == EPERM;
		}
		if (write(sv[1], result, sizeof result) != (ssize_t)sizeof result)
			_exit(1);
		_exit(0);
	}
	close(sv[1]);
	unsigned char result[5] = {};
	EXPECT_EQ(recv(sv[0], result, sizeof result, MSG_WAITALL), (ssize_t)sizeof result);
	// The sanitizers' exit checks are refused too, and say so by status.
	int status = wait_program(pid);
	if (!sanitized) {
		EXPECT_EQ(status, 0);
	}
	close(sv[0]);
	EXPECT_EQ(result[0], 1) << "filter installed";
	EXPECT_EQ(result[1], 1) << "open refused";
	EXPECT_EQ(result[2], 1) << "socket refused";
	EXPECT_EQ(result[3], 1) << "exec refused";
	EXPECT_EQ(result[4], 1) << "write to another descriptor refused";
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

TEST(Worker, DiesWithTheProgramWhichLeavesWholeRecords)
{
	temp_dir dir;
	std::vector<std::string> files;
	bytes ppm = ppm_file(60, 38, gradient);
	for (int i = 0; i < 70; i++) {
		std::string name = "p" + std::to_string(i) + ".ppm";
		write_file(dir / name, ppm);
		files.push_back(name);
	}
	std::filesystem::copy_file(fixtures + "/truncated.xbm", dir / "slow.xbm");
	files.push_back("slow.xbm");
	files.push_back("p0.ppm");

	int pid = start_program(crestpack, files, dir.path, dir / "out", dir / "err");
	int worker = wait_for_worker(pid);
	ASSERT_GT(worker, 0);
	// The first 64 records are written once the worker is on the slow file.
	for (int i = 0; i < 500 && read_file(dir / "logo.dat").size() < 64 * 4703; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	kill(pid, SIGTERM);
	EXPECT_EQ(wait_program(pid), 128 + SIGTERM);
	EXPECT_TRUE(process_gone(worker));

	bytes archive = read_file(dir / "logo.dat");
	EXPECT_EQ(archive.size() % 4703, 0u);
	EXPECT_GE(archive.size(), 64u * 4703);
	files.resize(archive.size() / 4703);
	EXPECT_EQ(archive, records_for(files));
}

// A pipe whose writer never writes: the worker waits for ever, the
// program does not.
TEST(Worker, StalledWorkerIsGivenUp)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
	int writer = open((dir / "pipe").c_str(), O_RDWR);   // a writer that stays silent
	ASSERT_GE(writer, 0);
	run_result r = run_program(crestpack, {"a.ppm", "pipe", "a.ppm"}, dir.path);
	close(writer);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "pipe could not be loaded\nProcessed 2 files\n");
	EXPECT_EQ(read_file(dir / "logo.dat"), records_for({"a.ppm", "a.ppm"}));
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

} // namespace
