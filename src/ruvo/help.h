// The short and the long help and the version, in the plain and the robot
// form. Each prints, then ends the process.
#pragma once

[[noreturn]] void message_version();
[[noreturn]] void message_help(bool long_help);
