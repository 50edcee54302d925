// Fitted names and their clashes.
#include "program/fit/fit_names.h"
#include "logo/logo_name.h"
#include "program/run/terminal_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

void fitted_name(const char *path, char (&name)[FIT_NAME_BYTES])
{
	strncpy(name, base_name(path), FIT_NAME_BYTES);
	name[FIT_NAME_BYTES - 1] = '\0';
	strip_extension(name);
}

namespace {

// The name field as text: up to its first NUL, at most 23 bytes.
const char *field_text(const unsigned char *field, char (&text)[LOGO_NAME_BYTES + 1])
{
	memcpy(text, field, LOGO_NAME_BYTES);
	text[LOGO_NAME_BYTES] = '\0';
	return text;
}

} // namespace

int report_name_clashes(const fitted_file *files, int n)
{
	// Each file's first file of the same name field: files of one field
	// stand together, in command-line order, once sorted.
	std::unique_ptr<int[]> order(new (std::nothrow) int[n > 0 ? 2 * n : 1]);
	if (!order)
		return 0;
	int *first = order.get() + n;
	for (int i = 0; i < n; i++)
		order[i] = i;
	// The name is the field up to its first NUL: what lies behind it
	// (the extension's bytes) shows nowhere.
	auto same_name = [files](int a, int b) {
		return strncmp(reinterpret_cast<const char *>(files[a].field),
		               reinterpret_cast<const char *>(files[b].field), LOGO_NAME_BYTES);
	};
	std::stable_sort(order.get(), order.get() + n,
	                 [&](int a, int b) { return same_name(a, b) < 0; });
	for (int i = 0; i < n; i++)
		first[order[i]] = i > 0 && same_name(order[i], order[i - 1]) == 0
		                      ? first[order[i - 1]]
		                      : order[i];
	int lines = 0;
	char text[LOGO_NAME_BYTES + 1];
	for (int i = 0; i < n; i++) {
		const fitted_file &f = files[i], &g = files[first[i]];
		size_t len = strlen(field_text(f.field, text));
		if (first[i] == i && len > 0 && text[len - 1] == '.') {
			fprintf(stderr, "%s: its name in an archive ", shown_text(f.arg));
			fprintf(stderr, "(%s) ends in a dot\n", shown_text(text));
			lines++;
		}
		if (first[i] == i)
			continue;
		fprintf(stderr, "%s and ", shown_text(g.arg));
		if (strcmp(f.name, g.name) == 0) {
			fprintf(stderr, "%s are both fitted to ", shown_text(f.arg));
			fprintf(stderr, "%s.png: the later is kept\n", shown_text(f.name));
		} else {
			fprintf(stderr, "%s have the same name in an archive ", shown_text(f.arg));
			fprintf(stderr, "(%s)\n", shown_text(text));
		}
		lines++;
	}
	return lines;
}
