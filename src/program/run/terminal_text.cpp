// Names from outside made safe to show on a terminal: a file or record name
// can hold any bytes, and a terminal acts on some of them.
#include "program/run/terminal_text.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr int SHOWN_TEXT_BYTES = 1024;
// Ends a name cut for length. The program reads no locale, so the mark is
// ASCII.
constexpr char CUT_MARK[] = "...";

int terminal = -1;   // not asked yet

// The length of the well-formed UTF-8 sequence at `p` (the Unicode
// standard's table of well-formed byte sequences: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when `p` begins none.
int utf8_sequence(const unsigned char *p)
{
	unsigned char c = p[0];
	int n;
	unsigned char low = 0x80, high = 0xBF;   // the second byte's range
	if (c >= 0xC2 && c <= 0xDF)
		n = 2;
	else if (c >= 0xE0 && c <= 0xEF)
		n = 3;
	else if (c >= 0xF0 && c <= 0xF4)
		n = 4;
	else
		return 0;
	if (c == 0xE0)
		low = 0xA0;
	else if (c == 0xED)
		high = 0x9F;
	else if (c == 0xF0)
		low = 0x90;
	else if (c == 0xF4)
		high = 0x8F;
	if (p[1] < low || p[1] > high)
		return 0;
	for (int i = 2; i < n; i++)
		if (p[i] < 0x80 || p[i] > 0xBF)
			return 0;
	return n;
}

int32_t code_point(const unsigned char *p, int n)
{
	int32_t cp = n == 2 ? p[0] & 0x1F : n == 3 ? p[0] & 0x0F : p[0] & 0x07;
	for (int i = 1; i < n; i++)
		cp = cp << 6 | (p[i] & 0x3F);
	return cp;
}

// Characters a terminal acts on or that reorder what it shows: the C1
// controls and every character with the Bidi_Control property.
bool shown_as_mark(int32_t cp)
{
	return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
	       (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

const char *shown_text(const char *text)
{
	static char buf[SHOWN_TEXT_BYTES];
	if (terminal < 0)
		terminal = isatty(2);
	if (!terminal)
		return text;
	constexpr size_t room = SHOWN_TEXT_BYTES - sizeof CUT_MARK;
	size_t out = 0;
	const unsigned char *p = (const unsigned char *)text;
	while (*p) {
		int n = *p >= 0x80 ? utf8_sequence(p) : *p >= 0x20 && *p != 0x7F;
		bool mark = n == 0 || (n > 1 && shown_as_mark(code_point(p, n)));
		size_t width = mark ? 1 : (size_t)n;
		if (out + width > room) {
			memcpy(buf + out, CUT_MARK, sizeof CUT_MARK - 1);
			out += sizeof CUT_MARK - 1;
			break;
		}
		if (mark)
			buf[out] = '?';
		else
			memcpy(buf + out, p, (size_t)n);
		out += width;
		p += n == 0 ? 1 : n;
	}
	buf[out] = '\0';
	return buf;
}
