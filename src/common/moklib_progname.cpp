/*
 * Keeps argv[0]'s own pointer for messages, without copying the text.
 */
#include "moklib.h"

const char* moklib_progname = nullptr;

void moklib_progname_init(char** argv)
{
    moklib_progname = argv[0];
}
