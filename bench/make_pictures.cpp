// Writes N pictures of the sizes logo packs hold, for the fitter's bench:
// half SVG drawings (400 x 240: a gradient referred to by id, a style
// class, a clip path, shapes and a line of text) and half PNG pictures
// (220 x 132, 8-bit RGBA: a transparent canvas, a rounded badge and a
// disc with soft edges), each a little different.
//
//   make_pictures FOLDER N
#include <FreeImage.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void write_svg(const std::string &path, int i)
{
	FILE *f = fopen(path.c_str(), "w");
	if (!f) {
		perror(path.c_str());
		exit(1);
	}
	int hue = (i * 37) % 360, r = 20 + i % 60;
	fprintf(f,
	        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"240\" "
	        "viewBox=\"0 0 400 240\">\n"
	        "<defs><linearGradient id=\"SVGID_%d_\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
	        "<stop offset=\"0\" stop-color=\"hsl(%d,80%%,55%%)\"/>"
	        "<stop offset=\"1\" stop-color=\"hsl(%d,70%%,30%%)\"/></linearGradient>"
	        "<clipPath id=\"c\"><rect x=\"10\" y=\"10\" width=\"380\" height=\"220\" rx=\"30\"/>"
	        "</clipPath>"
	        "<style>.st0{fill:#ffffff}.st1{fill:none;stroke:#ffffff;stroke-width:8}</style></defs>\n"
	        "<g clip-path=\"url(#c)\"><rect width=\"400\" height=\"240\" fill=\"url(#SVGID_%d_)\"/>"
	        "</g>\n"
	        "<circle class=\"st1\" cx=\"90\" cy=\"120\" r=\"%d\"/>\n"
	        "<path class=\"st0\" d=\"M160 60 L%d 60 L%d 180 L160 180 Z\"/>\n"
	        "<text x=\"180\" y=\"210\" font-family=\"sans-serif\" font-size=\"28\" "
	        "fill=\"#ffffff\">TV %d</text>\n"
	        "</svg>\n",
	        i, hue, (hue + 40) % 360, i, r, 240 + i % 100, 220 + i % 120, i);
	fclose(f);
}

void write_png(const std::string &path, int i)
{
	const int w = 220, h = 132;
	FIBITMAP *dib = FreeImage_Allocate(w, h, 32);
	if (!dib) {
		fputs("no memory\n", stderr);
		exit(1);
	}
	double cx = 60 + i % 40, cy = 66, radius = 40 + i % 20;
	for (int y = 0; y < h; y++) {
		BYTE *p = FreeImage_GetScanLine(dib, h - 1 - y);
		for (int x = 0; x < w; x++, p += 4) {
			// A badge with rounded corners, and a disc on it, their
			// edges a pixel soft.
			double dx = x < 20 ? 20 - x : x > 199 ? x - 199 : 0;
			double dy = y < 20 ? 20 - y : y > 111 ? y - 111 : 0;
			double badge = 16 - std::sqrt(dx * dx + dy * dy) + 0.5;
			double disc = radius - std::hypot(x - cx, y - cy) + 0.5;
			double a = badge < 0 ? 0 : badge > 1 ? 1 : badge;
			double d = disc < 0 ? 0 : disc > 1 ? 1 : disc;
			p[FI_RGBA_RED] = (BYTE)(40 + (i * 13) % 200 * (1 - d) + 255 * d);
			p[FI_RGBA_GREEN] = (BYTE)(90 * (1 - d) + 255 * d);
			p[FI_RGBA_BLUE] = (BYTE)((i * 7) % 255 * (1 - d) + 255 * d);
			p[FI_RGBA_ALPHA] = (BYTE)(255 * a + 0.5);
		}
	}
	if (!FreeImage_Save(FIF_PNG, dib, path.c_str(), 0)) {
		fprintf(stderr, "%s cannot be written\n", path.c_str());
		exit(1);
	}
	FreeImage_Unload(dib);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: make_pictures FOLDER N\n", stderr);
		return 2;
	}
	std::string folder = argv[1];
	int n = atoi(argv[2]);
	FreeImage_Initialise(FALSE);
	for (int i = 0; i < n; i++) {
		char name[32];
		snprintf(name, sizeof name, "/picon%05d.%s", i, i % 2 ? "svg" : "png");
		if (i % 2)
			write_svg(folder + name, i);
		else
			write_png(folder + name, i);
	}
	FreeImage_DeInitialise();
	return 0;
}
