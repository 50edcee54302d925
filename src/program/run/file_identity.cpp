// Files as the file system knows them.
#include "program/run/file_identity.h"

int identify_file(const char *path, file_id *id)
{
	struct stat st;
	// stat() follows symbolic links, so a link and its target give the same pair; on failure *id
	// is left unwritten.
	if (stat(path, &st) != 0)
		return 0;
	*id = {st.st_dev, st.st_ino};
	return 1;
}

bool is_one_of(const struct stat &st, const file_id *ids, int n)
{
	for (int i = 0; i < n; i++)
		if (ids[i].dev == st.st_dev && ids[i].ino == st.st_ino)
			return true;
	return false;
}
