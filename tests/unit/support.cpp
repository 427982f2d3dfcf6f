// What the driver provides to the other modules, so that the unit tests can
// link the core library without main and watch the exit status.
#include "support.h"

#include "main.h"

const char stdin_filename[] = "(stdin)";

namespace test_support {
exit_status_type exit_status = status_success;
}

void set_exit_status(exit_status_type new_status)
{
    if (test_support::exit_status != status_error)
        test_support::exit_status = new_status;
}

void set_exit_no_warn()
{
}
