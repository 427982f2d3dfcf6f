#include "settings.h"

operation_mode opt_mode = op_compress;
format_type opt_format = fmt_auto;
bool opt_stdout = false;
bool opt_force = false;
bool opt_keep_original = false;
bool opt_robot = false;
bool opt_json = false;
bool opt_auto_adjust = true;
bool opt_salvage = false;

message_verbosity verbosity = verb_warning;

const char stdin_filename[] = "(stdin)";
