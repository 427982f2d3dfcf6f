// The settings of the run: every option value, in one record that the
// command-line parser fills and every other module only reads. Plain data:
// this module depends on nothing of the program, so that a reader of a
// setting needs to know nothing of the parser.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <lzma.h>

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

// --block-size=auto: liblzma chooses (three times the dictionary, at least
// 1 MiB).
constexpr uint64_t block_size_auto = UINT64_MAX;

// The longest custom filter chain.
constexpr size_t filters_max = 4;

// Each field says what sets it. What the options imply for one another
// (-t implies -c and -k, say) is applied by the parser once all are read.
struct settings_record {
    operation_mode mode = op_compress;          // -z, -d, -t, -l and the invocation name
    format_type format = fmt_auto;              // -F and the invocation name; xz when compressing
    bool to_stdout = false;                     // -c, or implied by -t
    bool force = false;                         // -f
    bool keep_original = false;                 // -k, or implied by -c and -t
    bool robot = false;                         // --robot
    bool json = false;                          // --json
    bool auto_adjust = true;                    // cleared by --no-adjust
    bool salvage = false;                       // --salvage
    bool salvage_from_env = false;              // the last --salvage came from the environment
    bool sparse = true;                         // cleared by --no-sparse
    bool no_warn = false;                       // -Q: a final warning status becomes success
    message_verbosity verbosity = verb_warning; // one step up for each -v, down for each -q
    const char* suffix = nullptr;               // -S, a copy of its argument; null for none

    // The compression settings as given; the coder makes the run's chain
    // from them.
    uint32_t preset = LZMA_PRESET_DEFAULT;     // -0 ... -9
    bool extreme = false;                      // -e
    lzma_check check = LZMA_CHECK_NONE;        // -C; meant only when check_given
    bool check_given = false;                  // -C
    lzma_filter filters[filters_max + 1] = {}; // --lzma1 ... --delta; options owned here
    size_t filters_count = 0;                  // filters in the custom chain; 0 for a preset

    uint64_t memlimit_compress = 0;   // -M, --memlimit-compress: bytes, 0 is no limit
    uint64_t memlimit_decompress = 0; // -M, --memlimit-decompress: bytes, 0 is no limit
    uint32_t threads = 0;             // -T; 0 is one per processor
    uint64_t block_size = 0; // --block-size: input bytes per block, block_size_auto, 0 none
    bool block_size_from_env = false; // the last --block-size came from RUVO_DEFAULTS or RUVO_OPT
    bool rsyncable = false;           // --rsyncable
    bool rsyncable_from_env = false;  // the last --rsyncable came from RUVO_DEFAULTS or RUVO_OPT
    uint64_t memlimit_mt = 0;         // --memlimit-mt: bytes, 0 is no limit; meant only when given
    bool memlimit_mt_given = false;   // --memlimit-mt

    bool range_given = false;        // --range
    uint64_t range_start = 0;        // --range: the first byte of the uncompressed data wanted
    uint64_t range_end = UINT64_MAX; // --range: the byte after the last; UINT64_MAX: to the end

    uint32_t flush_timeout = 0;          // --flush-timeout: milliseconds of a pause; 0 is off
    bool flush_timeout_from_env = false; // the last --flush-timeout came from the environment
    bool follow = false;                 // --follow
    bool follow_from_env = false;        // the last --follow came from the environment

    bool repair = false;           // --repair, from the command line only
    bool mode_given = false;       // -z, -d, -t or -l on the command line
    uint64_t time_limit = 30;      // --time-limit: seconds --repair searches for changed bytes
    bool time_limit_given = false; // --time-limit
};

// The record of the run; written by args alone.
extern const settings_record& settings;

// The record to write: for args, and for tests that set up a run.
settings_record& settings_edit();

// "(stdin)": standard input wherever a file name is expected. Compare
// by address, never by text, so that a file of that name stays a file.
extern const char stdin_filename[];
