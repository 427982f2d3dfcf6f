// hdrpeek: prints what the 13-byte header of .lzma files says, without
// decompressing anything.

#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include <libintl.h>
#include <lzma.h>

#include "moklib.h"

namespace {

// 5 bytes of LZMA properties (one for lc, lp and pb, four for the dictionary size), then 8 bytes
// of uncompressed size.
constexpr size_t header_size = 13;
constexpr size_t props_size = 5;

constexpr const char* stdin_name = "(stdin)";

[[noreturn]] void help()
{
    printf(_("Usage: %s [--help] [--version] [FILE]...\n"
             "Show information stored in the .lzma file header"),
           moklib_progname);
    fputs(_("\nWith no FILE, or when FILE is -, read standard input.\n"), stdout);
    fputs("\n", stdout);
    printf(_("Report bugs to <%s> (in English or Finnish).\n"), RUVO_BUGREPORT);
    printf(_("%s home page: <%s>\n"), "Ruvotools", RUVO_HOMEPAGE);
    moklib_exit(0, 1, true);
}

[[noreturn]] void version()
{
    fputs("hdrpeek (Ruvotools) " RUVO_VERSION "\n", stdout);
    moklib_exit(0, 1, true);
}

void parse_args(int argc, char** argv)
{
    enum {
        // Starts at 1 to stay clear of getopt_long's own results: -1 at the end and '?' for an
        // error.
        opt_help = 1,
        opt_version
    };

    static const std::array<option, 3> long_opts = {{
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
        {nullptr, 0, nullptr, 0},
    }};

    int c;
    while ((c = getopt_long(argc, argv, "", long_opts.data(), nullptr)) != -1) {
        switch (c) {
        case opt_help:
            help();
        case opt_version:
            version();
        default:
            exit(1);
        }
    }
}

// Rounds down: 8 MiB gives 23, and so does 12 MiB. Both 0 and 1 give 0.
uint32_t my_log2(uint32_t n)
{
    uint32_t e = 0;
    while (n > 1) {
        n >>= 1;
        ++e;
    }
    return e;
}

// Nearest whole MiB, halves up; written so that no field value can overflow.
uint64_t round_mib(uint64_t n)
{
    // Bit 19 is the half: 1.5 MiB gives 1 + 1 = 2. Adding half a MiB before the shift would wrap
    // for sizes near 2^64.
    return (n >> 20) + ((n >> 19) & 1);
}

// True on failure, already reported.
[[nodiscard]] bool hdrpeek(const char* name, FILE* file)
{
    uint8_t buf[header_size];
    if (fread(buf, 1, header_size, file) != header_size) {
        const char* reason =
            ferror(file) ? strerror(errno) : _("File is too small to be a .lzma file");
        fprintf(stderr, "%s: %s: %s\n", moklib_progname, name, reason);
        return true;
    }

    lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
    // On success this allocates filter.options, which is freed at the end of the function.
    switch (lzma_properties_decode(&filter, nullptr, buf, props_size)) {
    case LZMA_OK:
        break;
    case LZMA_OPTIONS_ERROR:
        fprintf(stderr, "%s: %s: %s\n", moklib_progname, name, _("Not a .lzma file"));
        return true;
    case LZMA_MEM_ERROR:
        fprintf(stderr, "%s: %s\n", moklib_progname, strerror(ENOMEM));
        // Running out of memory ends the whole run, whereas a bad file is reported through the
        // return value so that the next one is still tried.
        exit(1);
    default:
        fprintf(stderr, "%s: %s\n", moklib_progname, _("Internal error (bug)"));
        exit(1);
    }

    uint64_t uncompressed = 0;
    // The size is little-endian, so the loop goes from byte 12 down to byte 5: 00 01 followed by
    // zeros gives 256.
    for (size_t i = header_size; i > props_size; --i)
        uncompressed = (uncompressed << 8) | buf[i - 1];

    // Compares pointers, not text, so a real file called "(stdin)" still has its name printed.
    if (name != stdin_name)
        printf("%s\n", name);

    fputs("Uncompressed size:             ", stdout);
    // All bits set is the format's mark for a size not known when the file was written.
    if (uncompressed == UINT64_MAX)
        fputs("Unknown", stdout);
    else
        printf("%" PRIu64 " MB (%" PRIu64 " bytes)", round_mib(uncompressed), uncompressed);

    const auto* opt = static_cast<const lzma_options_lzma*>(filter.options);
    printf("\nDictionary size:               %" PRIu64 " MB (2^%" PRIu32 " bytes)\n"
           "Literal context bits (lc):     %" PRIu32 "\n"
           "Literal pos bits (lp):         %" PRIu32 "\n"
           "Number of pos bits (pb):       %" PRIu32 "\n",
           round_mib(opt->dict_size), my_log2(opt->dict_size), opt->lc, opt->lp, opt->pb);

    free(filter.options);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    moklib_progname_init(argv);
    // Must come before parse_args, because the help text is already translated.
    setlocale(LC_ALL, "");
    bindtextdomain("ruvo", RUVO_LOCALEDIR);
    textdomain("ruvo");

    parse_args(argc, argv);

    bool failed = false;

    if (optind == argc) {
        failed = hdrpeek(stdin_name, stdin);
    } else {
        putchar('\n');
        for (int i = optind; i < argc; ++i) {
            if (strcmp(argv[i], "-") == 0) {
                if (hdrpeek(stdin_name, stdin))
                    failed = true;
                // Skips the fclose below, leaving standard input open.
                continue;
            }

            FILE* file = fopen(argv[i], "r");
            if (file == nullptr) {
                fprintf(stderr, "%s: %s: %s\n", moklib_progname, argv[i], strerror(errno));
                failed = true;
                continue;
            }

            if (hdrpeek(argv[i], file))
                failed = true;
            putchar('\n');
            fclose(file);
        }
    }

    // One failed file is enough for status 1. With status 0, moklib_exit still checks that
    // standard output could be written.
    moklib_exit(failed ? 1 : 0, 1, true);
}
