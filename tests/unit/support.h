// Shared by the unit tests: the exit status the code under test recorded.
#pragma once

#include "main.h"

namespace test_support {
extern exit_status_type exit_status;
}
