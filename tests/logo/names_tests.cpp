// The name field's derivation from a file's path.
#include "logo/logo_name.h"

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

TEST(Names, BaseNameSplitsAtTheLastSeparatorAfterTheFirstCharacter)
{
	struct {
		const char *path, *base;
	} cases[] = {
		{"news.png", "news.png"},
		{"logos/news.png", "news.png"},
		{"C:\\logos\\news.png", "news.png"},
		{"\\news.png", "\\news.png"},
		{"/news.png", "/news.png"},
		{"a/", ""},
		{"", ""},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(base_name(c.path), c.base) << c.path;
}

TEST(Names, StripExtensionCutsAtTheLastDot)
{
	struct {
		const char *name, *stem;
	} cases[] = {
		{"news.hd.png", "news.hd"}, {"logo", "logo"}, {".png", ""}, {"a.", "a"},
	};
	for (const auto &c : cases) {
		char buf[32];
		strcpy(buf, c.name);
		strip_extension(buf);
		EXPECT_STREQ(buf, c.stem) << c.name;
	}
}

} // namespace
