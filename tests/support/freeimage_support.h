// FreeImage for the tests that hold the program's pixel paths and header
// readers against the library's own: a fixture that initialises it,
// pictures to convert, and an image file open for an image source.
#ifndef CRESTPACK_TEST_FREEIMAGE_SUPPORT_H
#define CRESTPACK_TEST_FREEIMAGE_SUPPORT_H

#include "helper/decode/image_source.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

class FreeImageTest : public testing::Test {
protected:
	static void SetUpTestSuite() { FreeImage_Initialise(FALSE); }
};

using bitmap = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;

// A 32-bit picture whose channels and alpha take many values, alpha 0 and
// 1 among them.
inline bitmap busy_picture()
{
	bitmap dib(FreeImage_Allocate(60, 38, 32, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
	                              FI_RGBA_BLUE_MASK), FreeImage_Unload);
	for (int y = 0; y < 38; y++)
		for (int x = 0; x < 60; x++) {
			RGBQUAD q = {(BYTE)(x * 4 + y), (BYTE)(y * 7), (BYTE)(255 - x * 3),
			             (BYTE)((x * y) % 5 == 0 ? 0 : (x + y) % 4 == 0 ? 1 : x * 4)};
			FreeImage_SetPixelColor(dib.get(), x, y, &q);
		}
	return dib;
}

inline bitmap with_transparency(FIBITMAP *pal)
{
	BYTE table[256];
	for (int i = 0; i < 256; i++)
		table[i] = (BYTE)(i % 3 == 0 ? 0 : 255);
	FreeImage_SetTransparencyTable(pal, table, 256);
	return bitmap(pal, FreeImage_Unload);
}

// An image file open for an image_source, closed afterwards.
struct open_image {
	int fd;
	image_source src;
	explicit open_image(const std::string &path) : fd(::open(path.c_str(), O_RDONLY))
	{
		long size = (long)lseek(fd, 0, SEEK_END);
		ok = fd >= 0 && image_source_open(&src, fd, size) == 1;
	}
	~open_image() { close(fd); }
	bool ok;
};

#endif
