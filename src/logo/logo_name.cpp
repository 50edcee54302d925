// A logo record's name field, made from the image file's name.
#include "logo/logo_name.h"
#include "logo/logo_archive.h"

#include <cstring>

constexpr int NAME_BUFFER_BYTES = 100;

const char *base_name(const char *path)
{
	const char *base = path;
	// A separator in the first position never splits the path.
	for (const char *p = path + (path[0] != '\0'); *p; p++)
		if (*p == '/' || *p == '\\')
			base = p + 1;
	return base;
}

void strip_extension(char *name)
{
	char *dot = strrchr(name, '.');
	if (dot)
		*dot = '\0';
}

void make_name_field(const char *path, unsigned char *field)
{
	// The rest of the buffer stays NUL; the field keeps whatever stands
	// behind the cut extension, as the archives have always held.
	char name[NAME_BUFFER_BYTES];
	strncpy(name, base_name(path), sizeof name);
	name[sizeof name - 1] = '\0';
	strip_extension(name);
	memcpy(field, name, LOGO_NAME_BYTES);
}
