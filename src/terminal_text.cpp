#include "terminal_text.h"

#include <unistd.h>

#include <cstring>

namespace {

constexpr int SHOWN_TEXT_BYTES = 1024;

int terminal = -1;   // not asked yet

// The length of the well-formed UTF-8 sequence at `p` that encodes a
// printable character; minus its length for a C1 control character; 0
// for a byte that begins no such sequence.
int printable_sequence(const unsigned char *p)
{
	unsigned char c = p[0];
	int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
	for (int i = 1; i < n; i++)
		if ((p[i] & 0xC0) != 0x80)
			return 0;
	if (n == 2 && c == 0xC2 && p[1] <= 0x9F)
		return -2;   // U+0080 to U+009F: the C1 controls
	return n;
}

} // namespace

const char *shown_text(const char *text)
{
	static char buf[SHOWN_TEXT_BYTES];
	if (terminal < 0)
		terminal = isatty(2);
	if (!terminal)
		return text;
	size_t out = 0;
	for (const unsigned char *p = (const unsigned char *)text; *p && out + 5 < SHOWN_TEXT_BYTES;) {
		int n = *p >= 0x80 ? printable_sequence(p) : *p >= 0x20 && *p != 0x7F;
		if (n <= 0) {
			buf[out++] = '?';
			p += n < 0 ? -n : 1;
			continue;
		}
		memcpy(buf + out, p, (size_t)n);
		out += (size_t)n;
		p += n;
	}
	buf[out] = '\0';
	return buf;
}
