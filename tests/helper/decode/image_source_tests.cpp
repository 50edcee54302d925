// The image source: a descriptor read whole or through its block cache,
// as a stream FreeImage can seek.
#include "support/freeimage_support.h"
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

// A large file read through the block cache gives the bytes the file
// holds, whatever the reads: small ones across block ends, skips ahead and
// back, reads larger than a block, reads past the end; and read whole
// afterwards it gives the same.
TEST(ImageSource, CachedReadsGiveTheFilesBytes)
{
	temp_dir dir;
	bytes data(5 << 20);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (unsigned char)(i * 7 + i / 4093);
	write_file(dir / "big", data);
	int fd = open((dir / "big").c_str(), O_RDONLY);
	image_source src;
	ASSERT_EQ(image_source_open(&src, fd, (long)data.size()), 1);
	fi_handle h = src.handle();
	struct step {
		long at;
		unsigned size, count;
	} steps[] = {{0, 4, 1}, {16380, 1, 9}, {16384 * 3 - 2, 2, 3}, {3 << 20, 100000, 1},
	             {100, 1, 30}, {(5 << 20) - 5, 1, 10}, {40000, 16384, 3}, {70000, 3, 1000}};
	for (const step &s : steps) {
		SCOPED_TRACE(s.at);
		ASSERT_EQ(src.io.seek_proc(h, s.at, SEEK_SET), 0);
		std::vector<unsigned char> buf((size_t)s.size * s.count);
		unsigned items = src.io.read_proc(buf.data(), s.size, s.count, h);
		size_t left = data.size() - (size_t)s.at;
		size_t bytes = buf.size() < left ? buf.size() : left;
		EXPECT_EQ(items, bytes / s.size);
		EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + (long)bytes, data.begin() + s.at));
		EXPECT_EQ(src.io.tell_proc(h), s.at + (long)bytes);
	}
	ASSERT_EQ(image_source_load_whole(&src), 1);
	ASSERT_EQ(image_source_rewind(&src), 1);
	std::vector<unsigned char> all(data.size());
	EXPECT_EQ(src.io.read_proc(all.data(), 1, (unsigned)all.size(), h), all.size());
	EXPECT_TRUE(std::equal(all.begin(), all.end(), data.begin()));
	close(fd);
}

TEST(ImageSource, SeeksLikeAFileStream)
{
	// Past the end is a position like any other, where reads find nothing;
	// only a position before the start is refused.
	temp_dir dir;
	write_file(dir / "ten", bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
	for (long memory_max : {IMAGE_SOURCE_MEMORY_MAX, 0L}) {
	SCOPED_TRACE(memory_max ? "read whole" : "read on demand");
	int fd = open((dir / "ten").c_str(), O_RDONLY);
	image_source src;
	ASSERT_EQ(image_source_open(&src, fd, 10, memory_max), 1);
	unsigned char buf[8];
	fi_handle h = src.handle();
	EXPECT_EQ(src.io.seek_proc(h, 8, SEEK_SET), 0);
	EXPECT_EQ(src.io.read_proc(buf, 4, 1, h), 0u);     // a partial item counts as none
	EXPECT_EQ(buf[0], 8);
	EXPECT_EQ(src.io.tell_proc(h), 10);
	EXPECT_EQ(src.io.seek_proc(h, 100, SEEK_CUR), 0);
	EXPECT_EQ(src.io.tell_proc(h), 110);
	EXPECT_EQ(src.io.read_proc(buf, 1, 8, h), 0u);
	EXPECT_EQ(src.io.seek_proc(h, -3, SEEK_END), 0);
	EXPECT_EQ(src.io.read_proc(buf, 1, 8, h), 3u);
	EXPECT_EQ(buf[2], 9);
	EXPECT_NE(src.io.seek_proc(h, -1, SEEK_SET), 0);
	EXPECT_EQ(src.io.tell_proc(h), 10);
	// A position past what a long holds is refused, not wrapped round.
	EXPECT_EQ(src.io.seek_proc(h, LONG_MAX - 5, SEEK_SET), 0);
	EXPECT_NE(src.io.seek_proc(h, 10, SEEK_CUR), 0);
	EXPECT_NE(src.io.seek_proc(h, LONG_MAX, SEEK_END), 0);
	EXPECT_EQ(src.io.tell_proc(h), LONG_MAX - 5);
	close(fd);
	}
}

} // namespace
