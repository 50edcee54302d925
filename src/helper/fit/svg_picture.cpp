// SVG drawings rendered by librsvg onto the 60 x 38 canvas.
#include "helper/fit/svg_picture.h"
#include "helper/fit/fit_box.h"
#include "logo/logo_archive.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

struct gobject_deleter {
	void operator()(void *object) const { g_object_unref(object); }
};
using handle_ptr = std::unique_ptr<RsvgHandle, gobject_deleter>;

struct surface_deleter {
	void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
using surface_ptr = std::unique_ptr<cairo_surface_t, surface_deleter>;

struct cairo_deleter {
	void operator()(cairo_t *cr) const { cairo_destroy(cr); }
};
using cairo_ptr = std::unique_ptr<cairo_t, cairo_deleter>;

// An error librsvg reports, released on every path.
struct error_holder {
	GError *error = nullptr;
	~error_holder() { g_clear_error(&error); }
};

// Whether `width` x `height` is a size a box can be made for.
bool usable_size(double width, double height)
{
	return width > 0 && height > 0 && std::isfinite(width) && std::isfinite(height);
}

// The drawing's own size: its width and height in pixels, or failing
// those (a size in percent, or none) its viewBox's.
bool drawing_size(RsvgHandle *handle, double *width, double *height)
{
	if (rsvg_handle_get_intrinsic_size_in_pixels(handle, width, height) &&
	    usable_size(*width, *height))
		return true;
	gboolean has_width, has_height, has_viewbox;
	RsvgLength w, h;
	RsvgRectangle viewbox = {};
	rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_viewbox,
	                                     &viewbox);
	*width = viewbox.width;
	*height = viewbox.height;
	return has_viewbox && usable_size(*width, *height);
}

// Cairo's premultiplied pixels, a 32-bit word each in host order (alpha
// in the top byte), as straight red, green, blue and alpha bytes.
void unpremultiply(cairo_surface_t *surface, unsigned char *picture)
{
	const unsigned char *data = cairo_image_surface_get_data(surface);
	int stride = cairo_image_surface_get_stride(surface);
	for (int y = 0; y < LOGO_HEIGHT; y++) {
		for (int x = 0; x < LOGO_WIDTH; x++) {
			uint32_t word;
			memcpy(&word, data + (size_t)y * stride + 4 * x, sizeof word);
			put_straight_pixel(picture + 4 * (y * LOGO_WIDTH + x), word >> 16 & 0xFF,
			                   word >> 8 & 0xFF, word & 0xFF, word >> 24);
		}
	}
}

} // namespace

bool looks_like_svg(const unsigned char *data, long size)
{
	if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B)
		return true;   // gzip: librsvg unpacks it
	long i = 0;
	if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
		i = 3;
	while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
		i++;
	return i < size && data[i] == '<';
}

logo_outcome render_svg(const unsigned char *data, long size, unsigned char *picture)
{
	error_holder e;
	// No base file: nothing the drawing names is loaded but data: URLs.
	handle_ptr handle(rsvg_handle_new_from_data(data, (gsize)size, &e.error));
	if (!handle)
		return LOGO_NOT_LOADABLE;
	double width, height;
	if (!drawing_size(handle.get(), &width, &height))
		return LOGO_NOT_LOADABLE;
	fit_box box = fit_picture_box(width, height, LOGO_WIDTH, LOGO_HEIGHT);
	surface_ptr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, LOGO_WIDTH, LOGO_HEIGHT));
	if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
		return LOGO_NOT_LOADABLE;
	cairo_ptr cr(cairo_create(surface.get()));
	if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
		return LOGO_NOT_LOADABLE;
	RsvgRectangle viewport = {(double)box.x, (double)box.y, (double)box.width, (double)box.height};
	if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &e.error))
		return LOGO_NOT_LOADABLE;
	cairo_surface_flush(surface.get());
	unpremultiply(surface.get(), picture);
	return LOGO_BUILT;
}

void svg_load_renderer(void)
{
	// Text in the generic families and styles a logo names, and embedded
	// pictures of the formats it embeds: each loads its part of the
	// renderer (fontconfig's configuration and caches, the fonts, the
	// pixbuf loaders) now, while files can still be opened.
	static const char drawing[] =
	    "<svg xmlns='http://www.w3.org/2000/svg' width='60' height='38'>"
	    "<text x='1' y='10' font-family='sans-serif'>Ab</text>"
	    "<text x='1' y='20' font-family='sans-serif' font-weight='bold'>Ab</text>"
	    "<text x='1' y='30' font-family='serif' font-style='italic'>Ab</text>"
	    "<text x='30' y='10' font-family='monospace'>Ab</text>"
	    "<image x='40' y='20' width='4' height='4' href='data:image/png;base64,"
	    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5E"
	    "rkJggg=='/>"
	    "<image x='46' y='20' width='4' height='4' href='data:image/gif;base64,"
	    "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7'/>"
	    "</svg>";
	unsigned char picture[FIT_PICTURE_BYTES];
	render_svg(reinterpret_cast<const unsigned char *>(drawing), sizeof drawing - 1, picture);
}
