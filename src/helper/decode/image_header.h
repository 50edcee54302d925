// The size of a picture, read before its pixels are decoded, so that an
// image of the wrong size is refused without paying for its decoding (a
// small compressed file can declare billions of pixels).
#ifndef CRESTPACK_IMAGE_HEADER_H
#define CRESTPACK_IMAGE_HEADER_H

#include "helper/decode/image_source.h"

// Puts the width and height that loading `fif` from `src` would give into
// *width and *height and returns 1; returns 0 when that cannot be told
// without decoding, and for files FreeImage's loader would refuse, which
// the bounded decode then reports as not loadable. Each answer mirrors
// what Debian 12's FreeImage 3.18 loader of that format reads (see each
// reader). Leaves the stream at an unspecified position. A camera raw
// file is answered only when no quarter turn and no stretch of one side
// can make its sensor 60 x 38.
int read_image_size(FREE_IMAGE_FORMAT fif, image_source *src, unsigned *width, unsigned *height);

#endif
