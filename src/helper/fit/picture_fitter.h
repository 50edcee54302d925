// The fitter's helper's work on one picture file: any raster picture the
// image library reads, or an SVG (or SVGZ) drawing, turned into a 60 x 38
// picture with its aspect kept, centred on a transparent canvas. Nothing
// here prints, writes a file or decides the opacity: the program thresholds
// the alpha and writes the PNG.
#ifndef CRESTPACK_PICTURE_FITTER_H
#define CRESTPACK_PICTURE_FITTER_H

#include "shared/helper_protocol.h"

// Recognises and fits the picture open on `fd` (`size` as for
// image_source_open) into the FIT_PICTURE_BYTES of `picture`, which are
// only written for LOGO_BUILT: red, green, blue and alpha, not
// premultiplied, top row first. A raster picture is shrunk (or enlarged) by
// the image library with a Lanczos filter over its premultiplied pixels;
// a drawing is rendered by librsvg straight at its size. The file is
// untrusted: call this only where a crash, a loop or a runaway allocation
// costs nothing but it.
logo_outcome fit_picture(int fd, long size, unsigned char *picture);

#endif
