// crestpack: builds logo archives from 60 x 38 images and extracts them
// back into PNG files.
#include "program/run_driver.h"

int main(int argc, char **argv)
{
	return run_driver(argc, argv);
}
