// BMP files rewritten into the form FreeImage's loader accepts.
//
// Debian's FreeImage refuses every BMP whose info header is not the
// 40-byte kind, though image editors write the 108- and 124-byte (V4, V5)
// kinds by default, and its RLE8 decoder fails on the end-of-line code
// that most encoders put before the end-of-bitmap code. Only the container
// changes: the header is cut to 40 bytes (with the colour masks behind it
// for BI_BITFIELDS), the palette and pixels move up with the offsets, and
// that one end-of-line code is dropped. No pixel is decoded here.
#ifndef CRESTPACK_BMP_CONTAINER_H
#define CRESTPACK_BMP_CONTAINER_H

#include "helper/decode/image_source.h"

// Rewrites the BMP held in memory by `src` when FreeImage would refuse it
// as it stands; leaves any other content alone. Returns 0 only when no
// memory was left for the rewrite.
int bmp_for_freeimage(image_source *src);

#endif
