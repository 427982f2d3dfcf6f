#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "moklib.h"

void moklib_open_stdxxx(int failure_status)
{
    for (int i = 0; i <= 2; ++i) {
        if (fcntl(i, F_GETFD) != -1 || errno != EBADF)
            continue;

        // Open the wrong way round on purpose, so that any use of a
        // descriptor that was closed at start fails instead of touching data.
        const int fd = open("/dev/null", O_NOCTTY | (i == 0 ? O_WRONLY : O_RDONLY));
        if (fd != i) {
            if (fd != -1)
                (void)close(fd);
            exit(failure_status);
        }
    }
}
