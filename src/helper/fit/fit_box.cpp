// The picture's box on the canvas.
#include "helper/fit/fit_box.h"

#include <cmath>

fit_box fit_picture_box(double width, double height, int canvas_width, int canvas_height)
{
	double sx = canvas_width / width, sy = canvas_height / height;
	fit_box b;
	// The smaller scale wins, so both sides fit: 100 x 50 on 60 x 38 compares 0.6 with 0.76 and
	// becomes 60 x 30, at y = 4.
	if (sx <= sy) {
		b.width = canvas_width;
		b.height = (int)std::lround(height * sx);
	} else {
		b.height = canvas_height;
		b.width = (int)std::lround(width * sy);
	}
	// A 1 x 10000 picture rounds to width 0.
	if (b.width < 1)
		b.width = 1;
	if (b.height < 1)
		b.height = 1;
	if (b.width > canvas_width)
		b.width = canvas_width;
	if (b.height > canvas_height)
		b.height = canvas_height;
	b.x = (canvas_width - b.width) / 2;
	b.y = (canvas_height - b.height) / 2;
	return b;
}

void put_straight_pixel(unsigned char *out, unsigned red, unsigned green, unsigned blue,
                        unsigned alpha)
{
	const unsigned c[3] = {red, green, blue};
	for (int i = 0; i < 3; i++) {
		// Adding half of alpha rounds to nearest: 64 at alpha 128 gives 128.
		unsigned v = alpha == 0 ? 0 : (c[i] * 255 + alpha / 2) / alpha;
		// A colour above its alpha exceeds 255 and would wrap in the cast.
		out[i] = (unsigned char)(v > 255 ? 255 : v);
	}
	out[3] = (unsigned char)alpha;
}
