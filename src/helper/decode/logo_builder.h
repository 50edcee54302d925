// The helper's work on one image file: its pixel block, decoded and packed.
// The name field is the program's (logo/logo_name.h). Nothing here prints,
// writes a file or reads the run options: the program reports the outcome
// and appends the record.
#ifndef CRESTPACK_LOGO_BUILDER_H
#define CRESTPACK_LOGO_BUILDER_H

#include "logo/logo_archive.h"
#include "shared/helper_protocol.h"

#include <FreeImage.h>

// Recognises, checks and converts the image file open on `fd` (`size` as
// for image_source_open) into the LOGO_PIXEL_BYTES of `block`, which are
// only written for LOGO_BUILT. The image is untrusted: call this only
// where a crash, a loop or a runaway allocation costs nothing but it.
logo_outcome build_logo_pixels(int fd, long size, unsigned char *block);

// Writes the LOGO_PIXEL_BYTES of the pixel block for `dib`, top row first:
// 5-5-5 colour, opaque flag where alpha is not zero, big-endian words.
// Float pixels are linear light, encoded as sRGB. Returns 0, writing
// nothing, for a pixel type with no conversion to colour.
int pack_logo_pixels(FIBITMAP *dib, unsigned char *block);

// A 32-bit BMP whose fourth byte is 0 in every pixel is the common
// X8R8G8B8 layout, where that byte is unused, not transparency: `dib`
// (of any size) is made opaque. Any other picture is left as it is.
void opaque_if_alpha_unused(FIBITMAP *dib);

// Linear light to an 8-bit sRGB value: clamped to [0, 1], then the sRGB
// transfer function, rounded.
unsigned srgb8(float linear);

#endif
