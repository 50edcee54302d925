// crestpack-fit-decode: the fitter's helper, which turns any picture, SVG
// included, into a 60 x 38 picture. Like crestpack-decode it takes no
// arguments and reads no environment of the user's; it loads its renderer
// before it is confined, and is always exec'd.
#include "helper/fit/picture_fitter.h"
#include "helper/fit/svg_picture.h"
#include "helper/start.h"

#include <malloc.h>

namespace {

unsigned char fitted(int fd, long size, unsigned char *picture)
{
	return fit_picture(fd, size, picture);
}

void serve_fitting(int sock, helper_shared *shared)
{
	helper_serve_answers(sock, shared, fitted, FIT_ANSWER_BYTES);
}

} // namespace

int main()
{
	helper_kind_setup setup;
	setup.load = svg_load_renderer;
	setup.threads = true;
	setup.address_space = FIT_HELPER_ADDRESS_SPACE;
	setup.answer_bytes = FIT_ANSWER_BYTES;
	// The renderer's threads take their memory from the one arena, not
	// one of 64 MB each in the address space.
	mallopt(M_ARENA_MAX, 1);
	helper_main(serve_fitting, nullptr, nullptr, &setup);
}
