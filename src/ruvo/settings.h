// The settings of the run, filled in by the command-line parser and read
// everywhere else. Plain data: this module depends on nothing, so that a
// reader of a setting needs to know nothing of the parser.
#pragma once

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

enum message_verbosity : int {
    verb_silent = 0,
    verb_error = 1,
    verb_warning = 2,
    verb_verbose = 3,
    verb_debug = 4,
};

extern operation_mode opt_mode; // set by -z, -d, -t, -l and the invocation name
extern format_type opt_format;  // set by -F and the invocation name
extern bool opt_stdout;         // -c, or implied by -t
extern bool opt_force;          // -f
extern bool opt_keep_original;  // -k, or implied by -c and -t
extern bool opt_robot;          // --robot
extern bool opt_json;           // --json
extern bool opt_auto_adjust;    // cleared by --no-adjust
extern bool opt_salvage;        // --salvage

// Changed by -v and -q while parsing, through message_verbosity_increase
// and message_verbosity_decrease.
extern message_verbosity verbosity;

// "(stdin)": standard input wherever a file name is expected. Compare
// by address, never by text, so that a file of that name stays a file.
extern const char stdin_filename[];
