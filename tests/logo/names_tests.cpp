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
#include <string>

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

// The name field's steps in their order: the base name, its first 99
// bytes, the cut at the last dot among them, then the first 23 bytes. A
// dot inside the first 23 bytes of a long name stays; a dot past the 99th
// byte cuts nothing.
TEST(Names, NameFieldTakesItsStepsInOrder)
{
	std::string long_dot = std::string(40, 'a') + "." + std::string(20, 'b') + ".png";
	std::string ab = "ab." + std::string(117, 'c') + ".png";   // the last dot past byte 99
	struct {
		std::string path, field;
	} cases[] = {
		{"logos/abc.defghijklmnopqrstuvwxyz0123456789.png", "abc.defghijklmnopqrstuv"},
		{"news.hd.bmp", std::string("news.hd\0bmp", 11) + std::string(12, '\0')},
		{long_dot, std::string(23, 'a')},
		{ab, std::string("ab\0", 3) + std::string(20, 'c')},
		{"x/.png", std::string("\0png", 4) + std::string(19, '\0')},
	};
	for (const auto &c : cases) {
		unsigned char field[23];
		memset(field, 0xEE, sizeof field);
		make_name_field(c.path.c_str(), field);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(field), 23), c.field) << c.path;
	}
}

} // namespace
