// Helpers shared by the test programs: temporary folders, files as bytes,
// pictures written byte by byte, and running the real binary.
#ifndef CRESTPACK_TEST_SUPPORT_H
#define CRESTPACK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

// A fresh folder under the system's temporary folder, removed afterwards.
struct temp_dir {
	std::string path;
	temp_dir();
	~temp_dir();
	std::string operator/(const std::string &name) const { return path + "/" + name; }
};

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
void write_file(const std::string &path, const std::string &text);
bool file_exists(const std::string &path);

struct run_result {
	int status = -1;      // exit status, or 128 + signal
	std::string out;      // standard output
	std::string err;      // standard error
};

// Runs `program` with `args` in folder `cwd`, no standard input.
// `address_space` (bytes, 0 for none) caps the process's memory, except
// in sanitizer builds, which reserve vast shadow memory. `file_size`
// (bytes, 0 for none) is a file-size limit as `ulimit -f` sets it: a write
// past it raises SIGXFSZ, whose default action ends the process. With
// `close_stderr` the program starts with descriptor 2 closed.
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &cwd, unsigned long long address_space = 0,
                       const std::vector<std::string> &env = {},
                       unsigned long long file_size = 0, bool close_stderr = false);

// Starts `program` like run_program() and returns its process id; its
// output goes to `out_path` and `err_path`. Reap it with wait_program().
// With `own_group` it leads a process group of its own, whose id is its
// process id.
int start_program(const std::string &program, const std::vector<std::string> &args,
                  const std::string &cwd, const std::string &out_path, const std::string &err_path,
                  bool own_group = false);

// Starts `program` like start_program(), its standard error on `err_fd`.
int start_program_into(const std::string &program, const std::vector<std::string> &args,
                       const std::string &cwd, const std::string &out_path, int err_fd);

// Waits for a process started by start_program(): its exit status, or 128
// + signal.
int wait_program(int pid);

// Runs `program` with its standard output, its standard error or both on
// a pipe whose reader has gone (SIGPIPE at its default action), the others
// on files, which the result holds.
run_result run_into_closed_pipes(const std::string &program, const std::vector<std::string> &args,
                          const std::string &cwd, bool on_stdout, bool on_stderr);

// Runs `program` with its standard error on a pseudo-terminal in raw mode;
// `err` is what reached the terminal.
run_result run_on_terminal(const std::string &program, const std::vector<std::string> &args,
                           const std::string &cwd);

// Runs `program` with standard error closed, in a mount namespace of its
// own whose /dev is empty (root only): the status is 125 when that could
// not be arranged.
run_result run_without_dev(const std::string &program, const std::vector<std::string> &args,
                           const std::string &cwd);

// The environment that preloads the tests' late errors (late_errors.cpp)
// into the program, with `setting` (LATE_CLOSE_FAILS=... or
// LATE_READ_FAILS=...).
std::vector<std::string> late_errors(const std::string &setting);

// Whether this run must have everything the tests need (the environment
// variable CRESTPACK_FULL_MACHINE is 1, as `./dev.sh test` sets it in CI):
// a test that would skip for want of something then fails instead, so
// that a skip cannot hide a lost test.
bool full_machine_expected();

// Skips the test because the machine lacks `what`, or fails it where a
// full machine is expected.
#define SKIP_FOR_WANT_OF(what)                                                      \
	do {                                                                        \
		if (full_machine_expected())                                        \
			FAIL() << "this machine lacks " << (what)                   \
			       << ", which a full machine (CRESTPACK_FULL_MACHINE=1) has"; \
		GTEST_SKIP() << "this machine lacks " << (what);                    \
	} while (0)

// Whether /proc is mounted, for tests that look at processes through it.
bool have_proc();

// For test programs that run the program in build mode: a global test
// environment that skips every test where /proc is missing, since the
// program in the build tree finds its decoding helper through
// /proc/self/exe (an installed one falls back to its installed path).
// Register it with testing::AddGlobalTestEnvironment().
testing::Environment *program_needs_proc();

// Whether `command` is found on the PATH.
bool have_command(const std::string &command);

// A folder any user can enter, holding a copy of the program at `program`
// and of its decoding helper at `helper`, laid out as they are (the
// program finds its helper by where it lies), for a test that runs it as
// another user: the build tree may lie in a folder that user cannot reach
// (a clone under /root). `program` is empty on failure.
struct reachable_copy {
	temp_dir dir;
	std::string program;
	reachable_copy(const std::string &program, const std::string &helper);
};

// The process ids of the children of process `pid`.
// The text of /proc/PID/FILE, or "" when it cannot be read (the process
// has ended).
std::string proc_text(int pid, const std::string &file);

std::vector<int> child_processes(int pid);

// A picture as test cases describe it: x from the left, y from the top.
struct rgba {
	unsigned char r, g, b, a;
	bool operator==(const rgba &) const = default;
};
using picture = std::function<rgba(int x, int y)>;

// Every pixel different enough to show a flipped or mirrored picture.
rgba gradient(int x, int y);

// The gradient with alpha 0, 1, 128 and 255 in turn: everything above 0
// counts as opaque.
rgba alpha_steps(int x, int y);

// Little-endian integers appended to `b`.
void put_le16(bytes &b, unsigned v);
void put_le32(bytes &b, unsigned v);

// Files written byte by byte, without the image library, so that a row
// order mistake cannot cancel itself out.
bytes ppm_file(int width, int height, const picture &pic);     // rows top first
bytes bmp24_file(int width, int height, const picture &pic);   // rows bottom first
bytes tga32_file(int width, int height, const picture &pic, bool top_first);

// The pixel block the archive must hold for `pic` (60 x 38): 5-5-5 colour,
// opaque where alpha is not zero, big-endian, top row first.
bytes expected_pixel_block(const picture &pic);

// A whole record: name field (`name` padded with NULs to 23 bytes, or
// exactly 23 bytes given), pixel block, trailer of zeros.
bytes make_record(const std::string &name, const bytes &pixel_block);

// Records laid back to back, as an archive holds them.
bytes archive_of(const std::vector<bytes> &records);

// The record a 60 x 38 file of the gradient named `file` makes: the name
// without its extension, the extension's bytes behind the NUL as the
// builder leaves them.
bytes gradient_record(const std::string &file);

// A file name as a test name: every character but letters and digits
// becomes '_'.
std::string test_name_of(const std::string &file);

// A camera raw in DNG form, written byte by byte, from a sensor of
// `width` x `height`: with `colour_filter`, one 16-bit sample per pixel
// behind an RGGB filter, which the raw decoder demosaics with a pool of
// threads; otherwise linear RGB samples, red growing along the sensor's
// rows. `orientation` as TIFF numbers it (1 upright, 6 a quarter turn
// clockwise). With `wide_pixels` each sensor pixel is twice as wide as it
// is high (DefaultScale 2:1), and the picture is stretched to twice the
// sensor's width.
bytes dng_file(int width, int height, bool colour_filter, int orientation,
               bool wide_pixels = false);

#endif
