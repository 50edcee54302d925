// A logo record's name field, made from the image file's name.
#ifndef CRESTPACK_LOGO_NAME_H
#define CRESTPACK_LOGO_NAME_H

// The part of `path` after its last '/' or '\' at index 1 or later.
const char *base_name(const char *path);

// Cuts `name` at its last '.'.
void strip_extension(char *name);

// The 23-byte name field for the image file `path`.
void make_name_field(const char *path, unsigned char *field);

#endif
