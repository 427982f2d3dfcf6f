#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "moklib.h"

void moklib_exit(int status, int failure_status, bool report_stdout_error)
{
    if (status != failure_status) {
        const bool ferror_err = ferror(stdout) != 0;
        const bool fclose_err = fclose(stdout) != 0;
        const int close_errno = errno; // before gettext gets a chance to touch it

        if (ferror_err || fclose_err) {
            status = failure_status;
            // A close error leaves errno meaningful; a sticky ferror does not.
            if (report_stdout_error)
                fprintf(stderr, "%s: %s: %s\n", moklib_progname,
                        _("Writing to standard output failed"),
                        fclose_err ? strerror(close_errno) : _("Unknown error"));
        }
    }

    if (status != failure_status) {
        const bool ferror_err = ferror(stderr) != 0;
        const bool fclose_err = fclose(stderr) != 0;
        if (ferror_err || fclose_err)
            status = failure_status;
    }

    exit(status);
}
