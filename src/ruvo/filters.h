// What the program knows about each filter, in one table: its option name,
// its liblzma ID, the parser of its option string and its lines of the long
// help. The long options, the chain that the parser builds, the text form
// of chains (debug output and list mode) and the help all come from it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string_view>

#include <lzma.h>

#include "moklib.h"
#include "options.h"
#include "util.h"

enum filter_kind : int {
    filter_lzma1 = 0,
    filter_lzma2 = 1,
    filter_bcj = 2,
    filter_delta = 3,
};

struct filter_info {
    std::string_view name;           // the long option and the name in chain text
    lzma_vli id;                     // liblzma's filter ID
    filter_kind kind;                // decides the options shown in chain text
    void* (*parse)(const char* str); // a new options record, owned by the chain
    const char* help;                // lines of the long help; null where an
                                     // earlier row's lines cover this filter too
};

// In the order of the long-option table and of the help. Rows of BCJ
// filters stand together: their help lines share one block, headed by an
// empty line and ended by bcj_options_help.
inline constexpr std::array filter_table{
    filter_info{
        "lzma1", LZMA_FILTER_LZMA1, filter_lzma1,
        [](const char* str) -> void* { return options_lzma(str); },
        N_("\n"
           "  --lzma1[=OPTS]      LZMA1 or LZMA2; OPTS is a comma-separated list of zero or\n"
           "  --lzma2[=OPTS]      more of the following options (valid values; default):\n"
           "                        preset=PRE reset options to a preset (0-9[e])\n"
           "                        dict=NUM   dictionary size (4KiB - 1536MiB; 8MiB)\n"
           "                        lc=NUM     number of literal context bits (0-4; 3)\n"
           "                        lp=NUM     number of literal position bits (0-4; 0)\n"
           "                        pb=NUM     number of position bits (0-4; 2)\n"
           "                        mode=MODE  compression mode (fast, normal; normal)\n"
           "                        nice=NUM   nice length of a match (2-273; 64)\n"
           "                        mf=NAME    match finder (hc3, hc4, bt2, bt3, bt4; bt4)\n"
           "                        depth=NUM  maximum search depth; 0=automatic (default)")},
    filter_info{"lzma2", LZMA_FILTER_LZMA2, filter_lzma2,
                [](const char* str) -> void* { return options_lzma(str); }, nullptr},
    filter_info{"x86", LZMA_FILTER_X86, filter_bcj,
                [](const char* str) -> void* { return options_bcj(str); },
                N_("  --x86[=OPTS]        x86 BCJ filter (32-bit and 64-bit)")},
    filter_info{"powerpc", LZMA_FILTER_POWERPC, filter_bcj,
                [](const char* str) -> void* { return options_bcj(str); },
                N_("  --powerpc[=OPTS]    PowerPC BCJ filter (big endian only)")},
    filter_info{"ia64", LZMA_FILTER_IA64, filter_bcj,
                [](const char* str) -> void* { return options_bcj(str); },
                N_("  --ia64[=OPTS]       IA-64 (Itanium) BCJ filter")},
    filter_info{"arm", LZMA_FILTER_ARM, filter_bcj,
                [](const char* str) -> void* { return options_bcj(str); },
                N_("  --arm[=OPTS]        ARM BCJ filter (little endian only)")},
    filter_info{"armthumb", LZMA_FILTER_ARMTHUMB, filter_bcj,
                [](const char* str) -> void* { return options_bcj(str); },
                N_("  --armthumb[=OPTS]   ARM-Thumb BCJ filter (little endian only)")},
    filter_info{"sparc", LZMA_FILTER_SPARC, filter_bcj,
                [](const char* str) -> void* { return options_bcj(str); },
                N_("  --sparc[=OPTS]      SPARC BCJ filter")},
    filter_info{"delta", LZMA_FILTER_DELTA, filter_delta,
                [](const char* str) -> void* { return options_delta(str); },
                N_("\n"
                   "  --delta[=OPTS]      Delta filter; valid OPTS (valid values; default):\n"
                   "                        dist=NUM   distance between bytes being subtracted\n"
                   "                                   from each other (1-256; 1)")},
};

inline constexpr const char* bcj_options_help =
    N_("                      Valid OPTS for all BCJ filters:\n"
       "                        start=NUM  start offset for conversions (default=0)");

constexpr size_t filter_chain_text_size = 512;

// The row of a filter ID; null for an ID the program does not know.
const filter_info* filters_find(lzma_vli id);

// The block size liblzma's threaded encoder takes for --block-size=auto
// with the chain: three times the LZMA2 dictionary, at least 1 MiB.
uint64_t filters_auto_block_size(const lzma_filter* filters);

// A size in the syntax of the filter options: the largest unit that
// divides it exactly.
[[nodiscard]] num_text uint32_to_optstr(uint32_t num);

// Filter chains in the syntax of the filter options; all_known adds every
// LZMA option, not only the dictionary size.
void message_filters_to_str(char buf[filter_chain_text_size], const lzma_filter* filters,
                            bool all_known);

// The chain with all details on standard error, at level and above.
void message_filters_show(int level, const lzma_filter* filters);
