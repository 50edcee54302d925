// Where a picture goes on the 60 x 38 canvas: as large as fits with its
// aspect kept, centred; and how its pixels are put there.
#ifndef CRESTPACK_FIT_BOX_H
#define CRESTPACK_FIT_BOX_H

struct fit_box {
	int x = 0, y = 0;           // its top-left corner on the canvas
	int width = 0, height = 0;  // at least 1 x 1
};

// The box of a picture of `width` x `height` (in pixels, or any unit both
// share), each more than zero, on a canvas of `canvas_width` x
// `canvas_height`: the larger scale at which both sides fit, each side
// rounded to the nearest pixel (at least one), centred with any odd pixel
// left over to the right and below.
fit_box fit_picture_box(double width, double height, int canvas_width, int canvas_height);

// Puts a premultiplied pixel (`red`, `green` and `blue` already times
// `alpha` / 255, as scaling and rendering leave them) at `out` as straight
// red, green, blue and alpha bytes.
void put_straight_pixel(unsigned char *out, unsigned red, unsigned green, unsigned blue,
                        unsigned alpha);

#endif
