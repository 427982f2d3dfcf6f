// The command line, the environment variables RUVO_DEFAULTS and RUVO_OPT and
// the invocation name, turned into the settings and the input names.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "settings.h"

struct args_result {
    char** input_names;        // names left after the options, or {"-"}
    size_t input_count;        // entries in input_names
    const char* namelist_name; // --files/--files0 file, stdin_filename, or null
    FILE* namelist_stream;     // the open name list, or null
    char namelist_delim;       // '\n' for --files, '\0' for --files0
};

// Fills args and the settings record, applies what options imply for one
// another and refuses what args_validate refuses before the compression
// settings are frozen; may end the process (fatal errors, help, version,
// --info-memory). The settings record has no other writer.
void args_parse(args_result* args, int argc, char** argv);

// Refuses what args_validate refuses once the compression settings are
// frozen; ends the process then.
void args_refuse_frozen();

// The combinations of options that are refused: the untranslated message of
// the first rule that s breaks, or null. Some rules are checked only once
// the compression settings are frozen (chain_frozen), whose own messages
// come first.
[[nodiscard]] const char* args_validate(const settings_record& s, bool chain_frozen);
