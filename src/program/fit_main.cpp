// crestpack-fit: turns pictures of any size, SVG included, into the
// 60 x 38 pictures crestpack builds its archives from.
#include "program/fit/fit_driver.h"

int main(int argc, char **argv)
{
	return fit_driver(argc, argv);
}
