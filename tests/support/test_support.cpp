/*
 * Runs programs in child processes and reports how they ended, looks at processes through /proc,
 * and builds pictures, records and camera raws byte by byte. The runners describe a run in a
 * `launch` and hand it to launch_program(), which forks, sets the child up and executes the
 * program; wait_program() then reaps it and makes one number of its end. Output mostly goes to
 * files in a temp_dir, read back only once the process has ended. The file builders ask a
 * `picture` for each pixel, counted from the top left, and append little-endian numbers through
 * put_le16() and put_le32().
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

temp_dir::temp_dir()
{
	// mkdtemp() writes the folder's final name over the X's, so it needs a string of our own to
	// change.
	std::string tmpl = (std::filesystem::temp_directory_path() / "crestpack-test-XXXXXX").string();
	if (!mkdtemp(tmpl.data()))
		abort();
	path = tmpl;
}

temp_dir::~temp_dir()
{
	// With an error code remove_all() reports a failed removal there instead of throwing, which in
	// a destructor would end the test program.
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

bytes read_file(const std::string &path)
{
	// A file that cannot be opened reads as empty, just like an empty one; file_exists() tells the
	// two apart.
	std::ifstream in(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &data)
{
	std::ofstream out(path, std::ios::binary);
	out.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
}

void write_file(const std::string &path, const std::string &text)
{
	write_file(path, bytes(text.begin(), text.end()));
}

bool file_exists(const std::string &path)
{
	struct stat st;
	// lstat() does not follow links, so a symbolic link counts as existing even when its target is
	// missing.
	return lstat(path.c_str(), &st) == 0;
}

static std::string slurp(const std::string &path)
{
	bytes b = read_file(path);
	return std::string(b.begin(), b.end());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

namespace {

// How a run departs from the plain one; the defaults ask for nothing special. 0 means no limit and
// -1 means the output file is used. `env` is borrowed, so the vector must live until
// launch_program() returns.
struct launch {
	unsigned long long address_space = 0, file_size = 0;
	const std::vector<std::string> *env = nullptr;
	bool close_stderr = false;
	int out_fd = -1, err_fd = -1;   // in place of the output files
	bool hide_dev = false;          // an empty /dev of its own
	bool own_group = false;         // a process group of its own
};

// Runs `program` in a child. The test process may run threads (a pipe's
// writer, a watcher): one may hold the allocator's lock when it forks,
// so the child allocates nothing between fork and exec. Its arguments and
// environment are laid out first.
pid_t launch_program(const std::string &program, const std::vector<std::string> &args,
                     const std::string &cwd, const std::string &out_path,
                     const std::string &err_path, const launch &how)
{
	// The pointers borrow the callers' strings, which outlive the fork; the child has its own copy
	// of them.
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	// The environment, with `how.env`'s settings in place of any of the
	// same names.
	std::vector<char *> envp;
	for (char **e = environ; *e; e++) {
		bool replaced = false;
		if (how.env)
			for (const std::string &set : *how.env) {
				// The comparison takes in the '=', so that "PATH=x" replaces "PATH=/bin" but
				// leaves "PATHS=y" alone. A setting without '=' replaces nothing and is still
				// added below.
				size_t eq = set.find('=');
				if (eq != std::string::npos && strncmp(*e, set.c_str(), eq + 1) == 0)
					replaced = true;
			}
		if (!replaced)
			envp.push_back(*e);
	}
	if (how.env)
		for (const std::string &set : *how.env)
			envp.push_back(const_cast<char *>(set.c_str()));
	envp.push_back(nullptr);
	// A failed fork returns -1 to the caller as well, and wait_program() passes that on as status
	// -1.
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	if (how.own_group)
		setpgid(0, 0);
	// The files are opened before chdir(), so relative output paths count from the test's folder,
	// while a relative `program` is looked up from `cwd`. /dev/null must also be opened before
	// /dev is hidden.
	int in = open("/dev/null", O_RDONLY);
	int out = how.out_fd >= 0 ? dup(how.out_fd) : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	int err = how.err_fd >= 0 ? dup(how.err_fd) : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	// The set-up has exit codes of its own: 126 here, 125 for the hidden /dev, 127 for a failed
	// exec. _exit() keeps the child from running the test process's exit handlers or flushing its
	// copied stdio buffers.
	if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
	    dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0)
		_exit(126);
	close(in);
	close(out);
	close(err);
	// The program should hold the pipe or terminal only as its standard descriptors. When both
	// outputs share one descriptor, the second close() merely fails with EBADF.
	if (how.out_fd > 2)
		close(how.out_fd);
	if (how.err_fd > 2)
		close(how.err_fd);
	// A new namespace may still share mount events with the old one; making its mounts private
	// first keeps the empty /dev from appearing in the test machine's own tree.
	if (how.hide_dev && (unshare(CLONE_NEWNS) != 0 ||
	                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
	                     mount("none", "/dev", "tmpfs", 0, "size=64k") != 0))
		_exit(125);
	// Closed only after the set-up, which needs descriptor 2 for dup2(). The next descriptor
	// opened then gets number 2.
	if (how.close_stderr)
		close(2);
	if (how.address_space && !sanitized) {
		struct rlimit rl = {how.address_space, how.address_space};
		setrlimit(RLIMIT_AS, &rl);
	}
	if (how.file_size) {
		// An ignored signal stays ignored across exec, and a write past the limit would then fail
		// with EFBIG instead of ending the program.
		signal(SIGXFSZ, SIG_DFL);
		struct rlimit rl = {how.file_size, how.file_size};
		setrlimit(RLIMIT_FSIZE, &rl);
	}
	execve(program.c_str(), argv.data(), envp.data());
	_exit(127);
}

} // namespace

int wait_program(int pid)
{
	int status = 0;
	// A pid of 0 or -1 must not reach waitpid(), which would take it to mean some other child and
	// reap that one.
	if (pid <= 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	// A program killed by SIGKILL (9) gives 137, the same number as one that exits with 137
	// itself.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int start_program(const std::string &program, const std::vector<std::string> &args,
                  const std::string &cwd, const std::string &out_path, const std::string &err_path,
                  bool own_group)
{
	launch how;
	how.own_group = own_group;
	pid_t pid = launch_program(program, args, cwd, out_path, err_path, how);
	// Once this returns, the caller can signal the group through -pid, even if the child has not
	// run yet. If the child has already called exec, this call fails, but by then the child has
	// made the group itself.
	if (own_group && pid > 0)
		setpgid(pid, pid);   // in both, so that neither side races the other
	return pid;
}

int start_program_into(const std::string &program, const std::vector<std::string> &args,
                       const std::string &cwd, const std::string &out_path, int err_fd)
{
	launch how;
	how.err_fd = err_fd;
	// The empty error path is never opened, since `err_fd` takes its place.
	return launch_program(program, args, cwd, out_path, "", how);
}

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &cwd, unsigned long long address_space,
                       const std::vector<std::string> &env, unsigned long long file_size,
                       bool close_stderr)
{
	temp_dir io;
	std::string out_path = io / "stdout", err_path = io / "stderr";
	launch how;
	how.address_space = address_space;
	how.file_size = file_size;
	how.env = &env;
	how.close_stderr = close_stderr;
	run_result r;
	// The program is reaped before its files are read, so all it wrote is in them. `io` removes
	// them on return.
	r.status = wait_program(launch_program(program, args, cwd, out_path, err_path, how));
	r.out = slurp(out_path);
	r.err = slurp(err_path);
	return r;
}

run_result run_into_closed_pipes(const std::string &program, const std::vector<std::string> &args,
                                 const std::string &cwd, bool on_stdout, bool on_stderr)
{
	temp_dir io;
	run_result r;
	int p[2];
	if (pipe(p) != 0)
		return r;
	close(p[0]);   // the reader has gone before anything is written
	launch how;
	how.out_fd = on_stdout ? p[1] : -1;
	how.err_fd = on_stderr ? p[1] : -1;
	// Inherited as the default action, whatever the test process does.
	signal(SIGPIPE, SIG_DFL);
	r.status = wait_program(launch_program(program, args, cwd, io / "stdout", io / "stderr", how));
	close(p[1]);
	r.out = on_stdout ? "" : slurp(io / "stdout");
	r.err = on_stderr ? "" : slurp(io / "stderr");
	return r;
}

run_result run_on_terminal(const std::string &program, const std::vector<std::string> &args,
                           const std::string &cwd)
{
	temp_dir io;
	run_result r;
	int master, slave;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
		return r;
	struct termios raw;
	tcgetattr(slave, &raw);
	cfmakeraw(&raw);   // every byte as the program wrote it
	tcsetattr(slave, TCSANOW, &raw);
	launch how;
	how.err_fd = slave;
	pid_t pid = launch_program(program, args, cwd, io / "stdout", io / "stderr", how);
	// The test's own copy must go before the loop: while it is open the terminal still has a
	// holder, and read() would wait for ever instead of failing with EIO.
	close(slave);
	char buf[4096];
	ssize_t n;
	// EIO once the last holder of the terminal's other side has closed it.
	while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
		if (n > 0)
			r.err.append(buf, (size_t)n);
	close(master);
	// Reaped only after the terminal is drained: a program that fills the terminal's buffer blocks
	// until someone reads, so waiting first could hang both.
	r.status = wait_program(pid);
	r.out = slurp(io / "stdout");
	return r;
}

run_result run_without_dev(const std::string &program, const std::vector<std::string> &args,
                           const std::string &cwd)
{
	temp_dir io;
	launch how;
	how.hide_dev = true;
	how.close_stderr = true;
	run_result r;
	r.status = wait_program(launch_program(program, args, cwd, io / "stdout", io / "stderr", how));
	r.out = slurp(io / "stdout");
	return r;
}

bool full_machine_expected()
{
	const char *v = getenv("CRESTPACK_FULL_MACHINE");
	// Only the exact value "1" counts; unset, empty or anything else means an ordinary machine.
	return v && strcmp(v, "1") == 0;
}

bool have_proc()
{
	struct stat st;
	// Looks for a file inside, since an empty /proc folder may exist with nothing mounted on it.
	return stat("/proc/self/status", &st) == 0;
}

namespace {

struct proc_environment : testing::Environment {
	void SetUp() override
	{
		// The macro's FAIL() and GTEST_SKIP() return from the function they stand in, so it has to
		// be used directly in a void one such as this.
		if (!have_proc())
			SKIP_FOR_WANT_OF("/proc, by which the program in the build tree finds its "
			                 "decoding helper");
	}
};

} // namespace

testing::Environment *program_needs_proc()
{
	// googletest owns the environment once it is registered and deletes it; the caller must not.
	return new proc_environment;
}

bool have_command(const std::string &command)
{
	// The name is passed as the script's $0 and not pasted into its text, so spaces or quotes in
	// it are not read as shell syntax.
	return run_program("/bin/sh", {"-c", "command -v \"$0\" >/dev/null", command}, "/").status == 0;
}

reachable_copy::reachable_copy(const std::string &from, const std::string &helper)
{
	namespace fs = std::filesystem;
	fs::path from_dir = fs::path(from).parent_path();
	fs::path to = fs::path(dir.path) / "bin" / fs::path(from).filename();
	// The helper keeps its place relative to the program: with /b/src/prog and /b/lib/helper the
	// relative path is ../lib/helper, and the copy goes to bin/../lib/helper in the new folder.
	// The path therefore passes through bin, which must exist too.
	fs::path helper_to = to.parent_path() / fs::relative(helper, from_dir);
	std::error_code ec;
	fs::create_directories(helper_to.parent_path(), ec);
	fs::create_directories(to.parent_path(), ec);
	if (!fs::copy_file(from, to, ec) || !fs::copy_file(helper, helper_to, ec))
		return;
	// Every folder on the way open to all.
	for (fs::path p = helper_to.parent_path(); p.string().size() >= dir.path.size(); p = p.parent_path())
		chmod(p.c_str(), 0755);
	chmod(to.parent_path().c_str(), 0755);
	if (chmod(to.c_str(), 0755) != 0 || chmod(helper_to.c_str(), 0755) != 0)
		return;
	// Set last, so a name here means that both copies were made and opened to others.
	program = to.string();
}

std::string proc_text(int pid, const std::string &file)
{
	// Not a stream: a read of a process that ends meanwhile fails with
	// ESRCH, which a file stream turns into an exception.
	std::string text;
	int fd = open(("/proc/" + std::to_string(pid) + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, (size_t)n);
	close(fd);
	// A read that fails part way drops what was read before it, so callers never see half a file.
	return n < 0 ? std::string() : text;
}

std::vector<int> child_processes(int pid)
{
	std::vector<int> children;
	// The kernel lists children by the thread that started them; this is the main thread's list. A
	// process that has ended gives an empty one.
	std::istringstream in(proc_text(pid, "task/" + std::to_string(pid) + "/children"));
	int child;
	while (in >> child)
		children.push_back(child);
	return children;
}

void put_le16(bytes &b, unsigned v)
{
	b.push_back((unsigned char)v);
	b.push_back((unsigned char)(v >> 8));
}

void put_le32(bytes &b, unsigned v)
{
	// The low half goes first: 0x12345678 becomes 78 56 34 12.
	put_le16(b, v & 0xFFFF);
	put_le16(b, v >> 16);
}

rgba gradient(int x, int y)
{
	// In a 60 x 38 picture nothing wraps: red ends at 59 * 4 = 236, green at 37 * 6 = 222, and
	// blue falls from 255 to 19. Red and blue start to wrap at x = 64.
	return {(unsigned char)(x * 4), (unsigned char)(y * 6), (unsigned char)(255 - x * 4), 255};
}

rgba alpha_steps(int x, int y)
{
	static const unsigned char alpha[] = {0, 1, 128, 255};
	rgba c = gradient(x, y);
	// The steps run diagonally, so neighbours in a row or a column differ in alpha: pixel (1, 2)
	// gets alpha[3], which is 255.
	c.a = alpha[(x + y) % 4];
	return c;
}

bytes ppm_file(int width, int height, const picture &pic)
{
	std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
	bytes b(head.begin(), head.end());
	for (int y = 0; y < height; y++)
		for (int x = 0; x < width; x++) {
			rgba c = pic(x, y);
			b.insert(b.end(), {c.r, c.g, c.b});
		}
	return b;
}

bytes bmp24_file(int width, int height, const picture &pic)
{
	// BMP rows are padded to a multiple of four bytes: for width 5, 15 bytes become (15 + 3) & ~3
	// = 16. At width 60 the row is 180 bytes and needs no padding.
	unsigned row = (unsigned)(width * 3 + 3) & ~3u;
	bytes b = {'B', 'M'};
	// The pixels start at byte 54, behind a 14-byte file header and a 40-byte picture header.
	put_le32(b, 54 + row * height);
	put_le32(b, 0);
	put_le32(b, 54);
	put_le32(b, 40);
	put_le32(b, (unsigned)width);
	put_le32(b, (unsigned)height);   // positive: bottom row first
	put_le16(b, 1);
	put_le16(b, 24);
	put_le32(b, 0);
	put_le32(b, row * height);
	put_le32(b, 2835);
	put_le32(b, 2835);
	put_le32(b, 0);
	put_le32(b, 0);
	for (int y = height - 1; y >= 0; y--) {
		for (int x = 0; x < width; x++) {
			rgba c = pic(x, y);
			b.insert(b.end(), {c.b, c.g, c.r});
		}
		b.resize(b.size() + row - width * 3, 0);
	}
	return b;
}

bytes tga32_file(int width, int height, const picture &pic, bool top_first)
{
	// The 2 in the third byte marks uncompressed true colour; there is no colour map and no
	// identification text.
	bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	put_le16(b, (unsigned)width);
	put_le16(b, (unsigned)height);
	b.push_back(32);
	b.push_back(top_first ? 0x28 : 0x08);   // 8 alpha bits, row order
	for (int i = 0; i < height; i++) {
		int y = top_first ? i : height - 1 - i;
		for (int x = 0; x < width; x++) {
			rgba c = pic(x, y);
			b.insert(b.end(), {c.b, c.g, c.r, c.a});
		}
	}
	return b;
}

bytes expected_pixel_block(const picture &pic)
{
	bytes b;
	for (int y = 0; y < 38; y++)
		for (int x = 0; x < 60; x++) {
			rgba c = pic(x, y);
			// Each channel keeps its top five bits. gradient(10, 10) is (40, 60, 215), which
			// reduces to 5, 7 and 26 and packs to 0x14FA; the opaque bit makes it 0x94FA, stored
			// as 94 FA. A transparent pixel keeps its colour bits and only lacks the top one.
			unsigned w = (c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3;
			if (c.a != 0)
				w |= 0x8000;
			b.push_back((unsigned char)(w >> 8));
			b.push_back((unsigned char)w);
		}
	return b;
}

bytes make_record(const std::string &name, const bytes &pixel_block)
{
	bytes r(name.begin(), name.end());
	// Pads a short name and cuts a long one at 23 bytes. With the 4560 bytes of a 60 x 38 block
	// the record reaches 4583, and the last resize adds 120 zeros.
	r.resize(23, 0);
	r.insert(r.end(), pixel_block.begin(), pixel_block.end());
	r.resize(4703, 0);
	return r;
}

bytes archive_of(const std::vector<bytes> &records)
{
	bytes a;
	for (const bytes &r : records)
		a.insert(a.end(), r.begin(), r.end());
	return a;
}

bytes gradient_record(const std::string &file)
{
	// "a.png" becomes "a", a NUL and "png". `file` must contain a dot: without one the second
	// substr() would start past the end and throw.
	std::string stem = file.substr(0, file.rfind('.'));
	return make_record(stem + '\0' + file.substr(stem.size() + 1), expected_pixel_block(gradient));
}

std::string test_name_of(const std::string &file)
{
	std::string n = file;
	// Different files can end up with one name: "a-b.png" and "a_b.png" both give "a_b_png". The
	// cast is needed because isalnum() is undefined for negative characters.
	for (char &ch : n)
		if (!isalnum((unsigned char)ch))
			ch = '_';
	return n;
}

bytes dng_file(int width, int height, bool colour_filter, int orientation, bool wide_pixels)
{
	struct entry {
		unsigned tag, type;
		std::vector<unsigned> values;   // SHORT, LONG or BYTE items; rationals as pairs
		std::string text;               // ASCII
	};
	// TIFF's type numbers. The count below relies on the pair types being those from RATIONAL up.
	constexpr unsigned BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10;
	bytes pixels;
	for (int y = 0; y < height; y++)
		for (int x = 0; x < width; x++)
			if (colour_filter) {
				put_le16(pixels, (unsigned)(x * 1000 + y * 700) & 0xFFFF);
			} else {
				put_le16(pixels, (unsigned)(x * 65535 / width));
				put_le16(pixels, (unsigned)(y * 65535 / height));
				put_le16(pixels, 30000);
			}
	// Must match the number of 16-bit values written for each pixel above.
	unsigned samples = colour_filter ? 1 : 3;
	// TIFF wants the entries in ascending order of tag, so a new one has to go in its place; that
	// is why the filter's two tags are added between these and the DNG ones. Tag 273, the place of
	// the pixels, is 0 until the layout is known. All rows form a single strip.
	std::vector<entry> entries = {
		{254, LONG, {0}, ""}, {256, LONG, {(unsigned)width}, ""}, {257, LONG, {(unsigned)height}, ""},
		{258, SHORT, std::vector<unsigned>(samples, 16), ""}, {259, SHORT, {1}, ""},
		{262, SHORT, {colour_filter ? 32803u : 34892u}, ""}, {271, ASCII, {}, "Test"},
		{272, ASCII, {}, "Test"}, {273, LONG, {0}, ""}, {274, SHORT, {(unsigned)orientation}, ""},
		{277, SHORT, {samples}, ""}, {278, LONG, {(unsigned)height}, ""},
		{279, LONG, {(unsigned)pixels.size()}, ""}, {284, SHORT, {1}, ""},
	};
	if (colour_filter)
		entries.insert(entries.end(), {{33421, SHORT, {2, 2}, ""}, {33422, BYTE, {0, 1, 1, 2}, ""}});
	entries.insert(entries.end(), {
		{50706, BYTE, {1, 4, 0, 0}, ""}, {50708, ASCII, {}, "Test"}, {50717, LONG, {65535}, ""},
		// DefaultScale: pixels as wide as they are high, or twice as wide.
		{50718, RATIONAL, {wide_pixels ? 2u : 1u, 1, 1, 1}, ""},
		// An identity colour matrix and a neutral white balance.
		{50721, SRATIONAL, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1}, ""},
		{50728, RATIONAL, {1, 1, 1, 1, 1, 1}, ""}, {50778, SHORT, {21}, ""},
	});
	// Where values too long for their entry begin: after the 8-byte header, the entry count, 12
	// bytes per entry and the 4-byte link to a next directory. With the 21 entries of a linear
	// picture that is 266. It must be computed after the last entry is added.
	unsigned data_at = 8 + 2 + 12 * (unsigned)entries.size() + 4;
	bytes ifd, data;
	put_le16(ifd, (unsigned)entries.size());
	size_t strip_offset_at = 0;
	for (const entry &e : entries) {
		bytes value;
		if (e.type == ASCII)
			value.insert(value.end(), e.text.c_str(), e.text.c_str() + e.text.size() + 1);
		for (unsigned v : e.values) {
			if (e.type == BYTE)
				value.push_back((unsigned char)v);
			else if (e.type == SHORT)
				put_le16(value, v);
			else
				put_le32(value, v);
		}
		// Counts items, not bytes: text includes its closing NUL, so "Test" counts 5, and the
		// colour matrix's 18 numbers count as 9 rationals.
		unsigned count = e.type == ASCII       ? (unsigned)value.size()
		                 : e.type >= RATIONAL ? (unsigned)e.values.size() / 2
		                                      : (unsigned)e.values.size();
		put_le16(ifd, e.tag);
		put_le16(ifd, e.type);
		put_le32(ifd, count);
		// Tag, type and count are already in `ifd`, so its end is where this entry's value goes;
		// the 8 is the file header in front.
		if (e.tag == 273)
			strip_offset_at = 8 + ifd.size();
		// Values of up to four bytes stand in the entry itself, padded with zeros; longer ones go
		// to `data`, and the entry holds their offset. Padding to an even length keeps each offset
		// even, as TIFF requires.
		if (value.size() <= 4) {
			value.resize(4);
			ifd.insert(ifd.end(), value.begin(), value.end());
		} else {
			put_le32(ifd, data_at + (unsigned)data.size());
			data.insert(data.end(), value.begin(), value.end());
			if (data.size() % 2)
				data.push_back(0);
		}
	}
	put_le32(ifd, 0);
	bytes file = {'I', 'I', 42, 0};
	put_le32(file, 8);
	file.insert(file.end(), ifd.begin(), ifd.end());
	file.insert(file.end(), data.begin(), data.end());
	// Only now is the place of the pixels known; it is written over the 0 of tag 273, low byte
	// first.
	unsigned pixels_at = (unsigned)file.size();
	for (int i = 0; i < 4; i++)
		file[strip_offset_at + i] = (unsigned char)(pixels_at >> (8 * i));
	file.insert(file.end(), pixels.begin(), pixels.end());
	return file;
}

// Meant for run_program()'s `env`, where these settings replace any LD_PRELOAD or ASAN_OPTIONS the
// test process itself was given.
std::vector<std::string> late_errors(const std::string &setting)
{
	// The sanitizers' runtime would refuse to run after a preloaded library.
	return {std::string("LD_PRELOAD=") + LATE_ERRORS, "ASAN_OPTIONS=verify_asan_link_order=0", setting};
}
