// SVG drawings, rendered by librsvg onto the canvas. The drawing is read
// from memory with no base location, so that librsvg loads nothing it
// names (images, stylesheets, included files) but data: URLs; the helper's
// filter would refuse the opening anyway.
#ifndef CRESTPACK_SVG_PICTURE_H
#define CRESTPACK_SVG_PICTURE_H

#include "shared/helper_protocol.h"

// Whether the `size` bytes at `data`, which the image library did not
// recognise, may be a drawing for librsvg: markup (after any byte-order
// mark and white space) or gzip-compressed (SVGZ).
bool looks_like_svg(const unsigned char *data, long size);

// Renders the drawing into `picture` (as fit_picture() fills it):
// LOGO_BUILT, or LOGO_NOT_LOADABLE when librsvg cannot read or render it,
// or it has no size of its own (no width and height, and no viewBox).
logo_outcome render_svg(const unsigned char *data, long size, unsigned char *picture);

// Loads what librsvg reaches for only when it first renders (its fonts
// and font configuration, the pixbuf loaders of embedded pictures, the
// type system), by rendering a small drawing that uses them: called
// before the helper is confined, which then lets it open none of them.
void svg_load_renderer(void);

#endif
