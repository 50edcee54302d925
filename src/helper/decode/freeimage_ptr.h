// Owning handle for FreeImage bitmaps: released on every path.
#ifndef CRESTPACK_FREEIMAGE_PTR_H
#define CRESTPACK_FREEIMAGE_PTR_H

#include <FreeImage.h>
#include <memory>

struct freeimage_deleter {
	void operator()(FIBITMAP *dib) const { FreeImage_Unload(dib); }
};
using bitmap_ptr = std::unique_ptr<FIBITMAP, freeimage_deleter>;

#endif
