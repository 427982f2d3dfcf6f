// The help texts are fixed, byte for byte: a new option is documented in
// man/ruvo.1.in, the README and the bash completion, never here.
#include "help.h"

#include <inttypes.h>
#include <stdio.h>

#include <array>

#include <lzma.h>

#include "filters.h"
#include "message.h"
#include "moklib.h"

namespace {

// Help pieces printed with puts, in order, between the usage line and the
// two address lines.
enum help_shown : int {
    // Equals neither value that message_help may skip, so these pieces appear in both forms.
    help_both = 0,
    // The short and the long help can word the same option differently by giving it one piece of
    // each kind, as -h and -H do.
    help_short = 1,
    help_long = 2,
    help_filters = 3, // the filters' own lines, from their table (long help only)
};

// One puts call of the help. The text is stored untranslated, because N_ only marks it for the
// message catalogue and keeps the table constexpr; the lookup with _() happens at printing time.
struct help_piece {
    help_shown shown;
    // Null only in the help_filters row, which therefore must not reach puts.
    const char* text;
    // False hands the text to puts as it stands, without a catalogue lookup.
    bool translated;
};

// Array order is output order. puts ends each piece with a newline, so a newline at the end of a
// text leaves an empty line after it, and one at the start an empty line before it: the "Operation
// modifiers" heading has both and stands between two empty lines. A changed text no longer matches
// its key in the translation catalogues.
constexpr std::array help_pieces{
    help_piece{help_long,
               N_("Mandatory arguments to long options are mandatory for short options too.\n"),
               true},
    help_piece{help_long, N_(" Operation mode:\n"), true},
    help_piece{help_both,
               N_("  -z, --compress      force compression\n"
                  "  -d, --decompress    force decompression\n"
                  "  -t, --test          test compressed file integrity\n"
                  "  -l, --list          list information about .xz files"),
               true},
    help_piece{help_long, N_("\n Operation modifiers:\n"), true},
    help_piece{help_both,
               N_("  -k, --keep          keep (don't delete) input files\n"
                  "  -f, --force         force overwrite of output file and (de)compress links\n"
                  "  -c, --stdout        write to standard output and don't delete input files"),
               true},
    help_piece{help_long,
               N_("      --no-sparse     do not create sparse files when decompressing\n"
                  "  -S, --suffix=.SUF   use the suffix `.SUF' on compressed files\n"
                  "      --files[=FILE]  read filenames to process from FILE; if FILE is\n"
                  "                      omitted, filenames are read from the standard input;\n"
                  "                      filenames must be terminated with the newline character\n"
                  "      --files0[=FILE] like --files but use the null character as terminator"),
               true},
    help_piece{help_long, N_("\n Basic file format and compression options:\n"), true},
    help_piece{help_long,
               N_("  -F, --format=FMT    file format to encode or decode; possible values are\n"
                  "                      `auto' (default), `xz', `lzma', and `raw'\n"
                  "  -C, --check=CHECK   integrity check type: `none' (use with caution),\n"
                  "                      `crc32', `crc64' (default), or `sha256'"),
               true},
    help_piece{help_both,
               N_("  -0 ... -9           compression preset; default is 6; take compressor *and*\n"
                  "                      decompressor memory usage into account before using 7-9!"),
               true},
    help_piece{help_both,
               N_("  -e, --extreme       try to improve compression ratio by using more CPU time;\n"
                  "                      does not affect decompressor memory requirements"),
               true},
    help_piece{help_long,
               N_("      --memlimit-compress=LIMIT\n"
                  "      --memlimit-decompress=LIMIT\n"
                  "  -M, --memlimit=LIMIT\n"
                  "                      set memory usage limit for compression, decompression,\n"
                  "                      or both; LIMIT is in bytes, % of RAM, or 0 for defaults"),
               true},
    help_piece{
        help_long,
        N_("      --no-adjust     if compression settings exceed the memory usage limit,\n"
           "                      give an error instead of adjusting the settings downwards"),
        true},
    help_piece{help_long,
               N_("\n Custom filter chain for compression (alternative for using presets):"), true},
    help_piece{help_filters, nullptr, false},
    help_piece{help_long, N_("\n Other options:\n"), true},
    help_piece{help_both,
               N_("  -q, --quiet         suppress warnings; specify twice to suppress errors too\n"
                  "  -v, --verbose       be verbose; specify twice for even more verbose"),
               true},
    help_piece{help_long, N_("  -Q, --no-warn       make warnings not affect the exit status"),
               true},
    help_piece{help_long,
               N_("      --robot         use machine-parsable messages (useful for scripts)"),
               true},
    help_piece{help_long, "", false},
    help_piece{help_long,
               N_("      --info-memory   display the total amount of RAM and the currently active\n"
                  "                      memory usage limits, and exit"),
               true},
    help_piece{help_long,
               N_("  -h, --help          display the short help (lists only the basic options)\n"
                  "  -H, --long-help     display this long help and exit"),
               true},
    help_piece{help_short,
               N_("  -h, --help          display this short help and exit\n"
                  "  -H, --long-help     display the long help (lists also the advanced options)"),
               true},
    help_piece{help_both, N_("  -V, --version       display the version number and exit"), true},
    help_piece{help_both, N_("\nWith no FILE, or when FILE is -, read standard input.\n"), true},
};

// Prints the help lines of filter_table in row order and frames each run of BCJ rows by looking at
// the neighbouring rows. With the present table, x86 follows an LZMA2 row and gets the empty line
// before it, and sparc precedes the delta row and gets bcj_options_help after it. A BCJ row placed
// apart from the others would form a second block with its own frame.
void print_filter_help()
{
    for (size_t i = 0; i < filter_table.size(); ++i) {
        const filter_info& f = filter_table[i];
        // The lzma2 row has no text because the lzma1 text covers both. The skip comes before the
        // block tests, so the first and last row of a BCJ run need a text of their own, or the
        // block loses its empty line or its options.
        if (f.help == nullptr)
            continue;
        // The other filters carry their leading newline inside their own text, so they need no
        // frame here.
        if (f.kind != filter_bcj) {
            puts(_(f.help));
            continue;
        }
        // The test for row 0 must come first: i is unsigned, and i - 1 would wrap around to a huge
        // index.
        if (i == 0 || filter_table[i - 1].kind != filter_bcj)
            putchar('\n');
        puts(_(f.help));
        // Likewise, the size test keeps i + 1 inside the table when the last row is a BCJ filter.
        if (i + 1 == filter_table.size() || filter_table[i + 1].kind != filter_bcj)
            puts(_(bcj_options_help));
    }
}

} // namespace

// Prints the program's version and that of liblzma, then exits. The robot form gives both as
// numbers in NAME=value lines for scripts, and none of the output goes through translation.
void message_version()
{
    if (settings.robot) {
        // lzma_version_number and lzma_version_string report the library in use at run time, which
        // can differ from the headers the program was built with.
        printf("RUVO_VERSION=%u\nLIBLZMA_VERSION=%" PRIu32 "\n", RUVO_VERSION_NUMBER,
               lzma_version_number());
    } else {
        printf("ruvo (Ruvotools) %s\n", RUVO_VERSION);
        printf("liblzma %s\n", lzma_version_string());
    }
    // This call must not return, because the function is declared noreturn. Its last argument is
    // false only at verb_silent.
    moklib_exit(status_success, status_error, settings.verbosity != verb_silent);
}

// Prints the usage line, the chosen pieces of help_pieces and the two address lines, then exits.
// Both forms come from the one table, so their shared pieces cannot drift apart.
void message_help(bool long_help)
{
    // The translated string is itself the format, so each translation has to keep its single %s.
    printf(_("Usage: %s [OPTION]... [FILE]...\n"
             "Compress or decompress FILEs in the .xz format.\n\n"),
           moklib_progname);

    // Only one kind has to be left out: the long help drops help_short and prints help_both and
    // help_long, while the short help drops help_long.
    const help_shown skipped = long_help ? help_short : help_long;
    for (const help_piece& piece : help_pieces) {
        // Tested before the skip rule, because help_filters never equals skipped: in the short
        // help its null text would otherwise be passed to puts.
        if (piece.shown == help_filters) {
            if (long_help)
                print_filter_help();
        } else if (piece.shown != skipped) {
            puts(piece.translated ? _(piece.text) : piece.text);
        }
    }

    printf(_("Report bugs to <%s> (in English or Finnish).\n"), RUVO_BUGREPORT);
    // The name is an argument, which keeps it out of the string that translators see.
    printf(_("%s home page: <%s>\n"), "Ruvotools", RUVO_HOMEPAGE);
    moklib_exit(status_success, status_error, settings.verbosity != verb_silent);
}
