// The names fitted pictures take: the output file's (NAME.png, NAME as
// crestpack derives it from the file's name) and the archive's 23-byte
// name field, and the report of names an archive would not keep apart.
#ifndef CRESTPACK_FIT_NAMES_H
#define CRESTPACK_FIT_NAMES_H

#include "logo/logo_archive.h"

// NAME as crestpack derives it: the first 99 bytes of the base name, cut
// at their last dot.
constexpr int FIT_NAME_BYTES = 100;
void fitted_name(const char *path, char (&name)[FIT_NAME_BYTES]);

// A fitted picture, as the report needs it.
struct fitted_file {
	const char *arg = nullptr;
	char name[FIT_NAME_BYTES] = {};
	unsigned char field[LOGO_NAME_BYTES] = {};
};

// Reports on standard error, in command-line order of the later file:
//   "A and B are both fitted to NAME.png: the later is kept"
//       for two files of one NAME (the second replaced the first's picture);
//   "A and B have the same name in an archive (FIELD)"
//       for two NAMEs whose first 23 bytes are the same (an archive
//       built of both keeps them under one name, and extract writes one);
//   "A: its name in an archive (FIELD) ends in a dot"
//       (extract would write FIELD.png with two dots).
// Each later file is paired with the first of its name field, and a
// field that ends in a dot is told once, at its first file. Returns the
// number of lines.
int report_name_clashes(const fitted_file *files, int n);

#endif
