// Which files the program opens and hands over: files and pipes only.
#include "program/pass/image_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

// What the program opens for the helper: image files and pipes, never
// views of processes or the kernel, devices or directories, whatever name
// or link leads there.
TEST(ImageFile, OnlyFilesAndPipesAreHandedOver)
{
	temp_dir dir;
	write_file(dir / "a.ppm", ppm_file(60, 38, gradient));
	ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
	ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
	struct {
		const char *name;
		const char *target;   // a link to this, or the file itself
		int opened;
		long size;
	} cases[] = {
		{"a.ppm", nullptr, 1, (long)ppm_file(60, 38, gradient).size()},
		{"pipe", nullptr, 1, -1},
		{"folder", nullptr, 0, 0},
		{"mem.png", "/proc/self/mem", 0, 0},
		{"environ.png", "/proc/self/environ", 0, 0},
		{"status.png", "/proc/self/status", 0, 0},
		{"zero.png", "/dev/zero", 0, 0},
		{"null.png", "/dev/null", 0, 0},
		{"sys.png", "/sys/kernel/mm/transparent_hugepage/enabled", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.target) {
			if (!file_exists(c.target))
				continue;
			ASSERT_EQ(symlink(c.target, (dir / c.name).c_str()), 0);
		}
		int fd = -1;
		long size = 0;
		int opened = ::open_image((dir / c.name).c_str(), &fd, &size);
		EXPECT_EQ(opened, c.opened);
		if (opened) {
			EXPECT_EQ(size, c.size);
			close(fd);
		} else {
			EXPECT_EQ(fd, -1);
		}
	}
}

} // namespace
