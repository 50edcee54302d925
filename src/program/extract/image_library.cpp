// The image library loaded by its shared object's name, the one the
// build linked against, and its calls looked up by name.
#include "program/extract/image_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace {

struct loaded_library {
	image_library calls = {};
	bool loaded = false;
	char error[256] = {};
};

// Looks up `name` in `lib` into `fn`. Returns whether it was there.
template <typename F> bool look_up(void *lib, const char *name, F &fn)
{
	void *p = dlsym(lib, name);
	static_assert(sizeof p == sizeof fn);
	memcpy(&fn, &p, sizeof fn);
	return p != nullptr;
}

loaded_library load_library(void)
{
	loaded_library l;
	void *lib = dlopen(CRESTPACK_FREEIMAGE_SONAME, RTLD_NOW | RTLD_LOCAL);
	if (!lib) {
		snprintf(l.error, sizeof l.error, "%s", dlerror());
		return l;
	}
	image_library &c = l.calls;
	decltype(&FreeImage_Initialise) initialise = nullptr;
	bool found = look_up(lib, "FreeImage_Initialise", initialise) &&
	             look_up(lib, "FreeImage_Allocate", c.Allocate) &&
	             look_up(lib, "FreeImage_GetScanLine", c.GetScanLine) &&
	             look_up(lib, "FreeImage_OpenMemory", c.OpenMemory) &&
	             look_up(lib, "FreeImage_SaveToMemory", c.SaveToMemory) &&
	             look_up(lib, "FreeImage_AcquireMemory", c.AcquireMemory) &&
	             look_up(lib, "FreeImage_CloseMemory", c.CloseMemory) &&
	             look_up(lib, "FreeImage_Unload", c.Unload);
	if (!found) {
		snprintf(l.error, sizeof l.error, "%s", dlerror());
		return l;
	}
	initialise(FALSE);
	l.loaded = true;
	return l;
}

const loaded_library &library(void)
{
	static const loaded_library l = load_library();
	return l;
}

} // namespace

const image_library *image_library_calls(void)
{
	return library().loaded ? &library().calls : nullptr;
}

const char *image_library_error(void)
{
	return library().error;
}
