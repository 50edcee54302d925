// The image library's calls that extract mode makes, reached through a
// table loaded with dlopen the first time extract mode needs them, so
// that the program maps the library only to encode pictures: build mode
// never loads it in the program (its helpers decode).
#ifndef CRESTPACK_IMAGE_LIBRARY_H
#define CRESTPACK_IMAGE_LIBRARY_H

#include <FreeImage.h>

struct image_library {
	decltype(&FreeImage_Allocate) Allocate;
	decltype(&FreeImage_GetScanLine) GetScanLine;
	decltype(&FreeImage_OpenMemory) OpenMemory;
	decltype(&FreeImage_SaveToMemory) SaveToMemory;
	decltype(&FreeImage_AcquireMemory) AcquireMemory;
	decltype(&FreeImage_CloseMemory) CloseMemory;
	decltype(&FreeImage_Unload) Unload;
};

// The library, loaded and initialised once, whichever thread asks first;
// null when it cannot be loaded.
const image_library *image_library_calls(void);

// Why it could not be loaded.
const char *image_library_error(void);

#endif
