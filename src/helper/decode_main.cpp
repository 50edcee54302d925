// crestpack-decode: the decoding helper the program starts for its images.
// It takes no arguments and reads no environment of the user's: the
// program hands it a socket and an answer region, and files one by one.
#include "helper/start.h"

int main()
{
	helper_main(helper_serve);
}
