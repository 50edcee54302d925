// The direct pixel packing held against FreeImage's own conversions.
#include "helper/decode/logo_builder.h"
#include "support/freeimage_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

class Pixels : public FreeImageTest {};

// The long way round: FreeImage's raw 16-bit and 32-bit conversions of the
// whole image, a top-row-first copy of each, the colour from one and the
// opaque flag from the other.
void pack_logo_pixels_raw(FIBITMAP *dib, unsigned char *block)
{
	// Two top-row-first copies: 32-bit for the alpha, 5-5-5 for the colour.
	// A conversion that cannot handle the pixel type leaves its zeros.
	static_assert(FI_RGBA_ALPHA == 3);
	BYTE bgra[LOGO_WIDTH * LOGO_HEIGHT * 4] = {};
	BYTE words[LOGO_PIXEL_BYTES] = {};
	bitmap dib32(FreeImage_ConvertTo32Bits(dib), FreeImage_Unload);
	FreeImage_ConvertToRawBits(bgra, dib32.get(), LOGO_WIDTH * 4, 32,
	                           FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, TRUE);
	FreeImage_ConvertToRawBits(words, dib, LOGO_ROW_BYTES, 16,
	                           FI16_555_RED_MASK, FI16_555_GREEN_MASK, FI16_555_BLUE_MASK, TRUE);
	for (int k = 0; k < LOGO_WIDTH * LOGO_HEIGHT; k++) {
		unsigned word = [&] { uint16_t w; memcpy(&w, words + 2 * k, 2); return (unsigned)w; }();
		if (bgra[4 * k + FI_RGBA_ALPHA] != 0)
			word |= LOGO_OPAQUE;
		put_be16(block + 2 * k, word);
	}
}

TEST_F(Pixels, DirectPackingMatchesTheRawConversions)
{
	bitmap src = busy_picture();
	FIBITMAP *rgb = FreeImage_ConvertTo24Bits(src.get());
	struct {
		const char *label;
		bitmap dib;
	} cases[] = {
		{"32-bit", bitmap(FreeImage_Clone(src.get()), FreeImage_Unload)},
		{"24-bit", bitmap(FreeImage_Clone(rgb), FreeImage_Unload)},
		{"16-bit 5-5-5", bitmap(FreeImage_ConvertTo16Bits555(rgb), FreeImage_Unload)},
		{"16-bit 5-6-5", bitmap(FreeImage_ConvertTo16Bits565(rgb), FreeImage_Unload)},
		{"8-bit palette", bitmap(FreeImage_ColorQuantize(rgb, FIQ_WUQUANT), FreeImage_Unload)},
		{"8-bit palette, transparent entries",
		 with_transparency(FreeImage_ColorQuantize(rgb, FIQ_WUQUANT))},
		{"8-bit grey", bitmap(FreeImage_ConvertToGreyscale(rgb), FreeImage_Unload)},
		{"4-bit", bitmap(FreeImage_ConvertTo4Bits(rgb), FreeImage_Unload)},
		{"1-bit", bitmap(FreeImage_Threshold(rgb, 100), FreeImage_Unload)},
	};
	FreeImage_Unload(rgb);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		ASSERT_TRUE(c.dib);
		unsigned char direct[LOGO_PIXEL_BYTES], raw[LOGO_PIXEL_BYTES];
		memset(direct, 0xEE, sizeof direct);
		pack_logo_pixels(c.dib.get(), direct);
		pack_logo_pixels_raw(c.dib.get(), raw);
		EXPECT_EQ(memcmp(direct, raw, sizeof raw), 0);
	}
}

} // namespace
