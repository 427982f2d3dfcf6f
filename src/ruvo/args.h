// The command line, the environment variables RUVO_DEFAULTS and RUVO_OPT and
// the invocation name, turned into the global options and the input names.
#pragma once

#include <stddef.h>
#include <stdio.h>

enum operation_mode : int {
    op_compress = 0,
    op_decompress = 1,
    op_test = 2,
    op_list = 3,
};

enum format_type : int {
    fmt_auto = 0,
    fmt_xz = 1,
    fmt_lzma = 2,
    fmt_raw = 3,
};

struct args_result {
    char** input_names;        // names left after the options, or {"-"}
    size_t input_count;        // entries in input_names
    const char* namelist_name; // --files/--files0 file, stdin_filename, or null
    FILE* namelist_stream;     // the open name list, or null
    char namelist_delim;       // '\n' for --files, '\0' for --files0
};

extern operation_mode opt_mode;  // set by -z, -d, -t, -l and the invocation name
extern format_type opt_format;   // set by -F and the invocation name
extern bool opt_stdout;          // -c, or implied by -t
extern bool opt_force;           // -f
extern bool opt_keep_original;   // -k, or implied by -c and -t
extern bool opt_robot;           // --robot
extern bool opt_auto_adjust;     // cleared by --no-adjust

// Fills args and every global option; may end the process (fatal errors,
// help, version, --info-memory).
void args_parse(args_result* args, int argc, char** argv);
