// The command line, the environment variables RUVO_DEFAULTS and RUVO_OPT and
// the invocation name, turned into the settings and the input names.
#pragma once

#include <stddef.h>
#include <stdio.h>

struct args_result {
    char** input_names;        // names left after the options, or {"-"}
    size_t input_count;        // entries in input_names
    const char* namelist_name; // --files/--files0 file, stdin_filename, or null
    FILE* namelist_stream;     // the open name list, or null
    char namelist_delim;       // '\n' for --files, '\0' for --files0
};

// Fills args and every setting, then validates them with args_validate;
// may end the process (fatal errors, help, version, --info-memory).
void args_parse(args_result* args, int argc, char** argv);

// The rules between options, once everything is parsed: what one option
// implies for others, the compression settings frozen, and the
// combinations refused (fatal).
void args_validate();
