// mincat (.xz) and oldcat (.lzma, MINCAT_LZMA): decompress files to standard
// output with nothing but liblzma and stdio. Every failure ends the run.

#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include <lzma.h>

#include "moklib.h"

namespace {

#ifdef MINCAT_LZMA
#define MINCAT_NAME   "oldcat"
#define MINCAT_FORMAT ".lzma"
#else
#define MINCAT_NAME   "mincat"
#define MINCAT_FORMAT ".xz"
#endif

constexpr size_t buf_size = 1024;

// Lowered by each -q; messages are shown while it is non-zero.
unsigned display_errors = 2;

// Adds the program name and the newline itself, so formats are passed without them. Silencing
// changes only the message; callers still exit with 1.
[[gnu::format(printf, 1, 2)]] void my_errorf(const char* fmt, ...)
{
    if (display_errors == 0)
        return;

    fprintf(stderr, "%s: ", moklib_progname);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

[[noreturn]] void help()
{
    // Printed apart from the usage line so that a '%' in an address is
    // never taken for a conversion.
    static constexpr const char body[] =
        "Uncompress files in the " MINCAT_FORMAT " format to the standard output.\n"
        "\n"
        "  -c, --stdout       (ignored)\n"
        "  -d, --decompress   (ignored)\n"
        "  -k, --keep         (ignored)\n"
        "  -q, --quiet        specify *twice* to suppress errors\n"
        "  -Q, --no-warn      (ignored)\n"
        "  -h, --help         display this help and exit\n"
        "  -V, --version      display the version number and exit\n"
        "\n"
        "With no FILE, or when FILE is -, read standard input.\n"
        "\n"
        "Report bugs to <" RUVO_BUGREPORT "> (in English or Finnish).\n"
        "Ruvotools home page: <" RUVO_HOMEPAGE ">\n";

    printf("Usage: %s [OPTION]... [FILE]...\n", moklib_progname);
    fputs(body, stdout);
    moklib_exit(0, 1, display_errors != 0);
}

[[noreturn]] void version()
{
    printf(MINCAT_NAME " (Ruvotools) " RUVO_VERSION "\nliblzma %s\n", lzma_version_string());
    moklib_exit(0, 1, display_errors != 0);
}

void parse_options(int argc, char** argv)
{
    // Long names map to the short letters, so the switch below handles both forms.
    static const std::array<option, 10> long_opts = {{
        {"stdout", no_argument, nullptr, 'c'},
        {"to-stdout", no_argument, nullptr, 'c'},
        {"decompress", no_argument, nullptr, 'd'},
        {"uncompress", no_argument, nullptr, 'd'},
        {"keep", no_argument, nullptr, 'k'},
        {"quiet", no_argument, nullptr, 'q'},
        {"no-warn", no_argument, nullptr, 'Q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    }};

    int c;
    while ((c = getopt_long(argc, argv, "cdkM:hqQV", long_opts.data(), nullptr)) != -1) {
        switch (c) {
        case 'c':
        case 'd':
        case 'k':
        case 'Q':
            break;
        case 'q':
            // The test keeps the unsigned counter from wrapping at a third -q, which would turn
            // the messages back on. One -q leaves 1, so errors still show; two leave 0.
            if (display_errors > 0)
                --display_errors;
            break;
        case 'h':
            help();
        case 'V':
            version();
        default:
            // -M is parsed but never acted on; getopt_long has already
            // complained about anything else that lands here.
            exit(1);
        }
    }
}

// Covers the codes a decoder can return for bad input; LZMA_BUF_ERROR means no more progress was
// possible, which here is a truncated file.
const char* ret_text(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
        return strerror(ENOMEM);
    case LZMA_FORMAT_ERROR:
        return "File format not recognized";
    case LZMA_OPTIONS_ERROR:
        return "Unsupported compression options";
    case LZMA_DATA_ERROR:
        return "File is corrupt";
    case LZMA_BUF_ERROR:
        return "Unexpected end of input";
    default:
        return "Internal error (bug)";
    }
}

// Returns only when the file was decoded completely; any failure exits. The same strm is passed
// for every file, and starting a decoder on it again replaces the previous one.
void uncompress(lzma_stream* strm, FILE* file, const char* name)
{
#ifdef MINCAT_LZMA
    // This decoder stops at the end of its one stream without being told that the input is over,
    // so action stays LZMA_RUN in this build.
    lzma_ret ret = lzma_alone_decoder(strm, UINT64_MAX);
#else
    // With LZMA_CONCATENATED, LZMA_STREAM_END comes only after LZMA_FINISH, which is why end of
    // file changes the action below.
    lzma_ret ret = lzma_stream_decoder(strm, UINT64_MAX, LZMA_CONCATENATED);
#endif
    if (ret != LZMA_OK) {
        my_errorf("%s", ret == LZMA_MEM_ERROR ? strerror(ENOMEM) : "Internal error (bug)");
        exit(1);
    }

    uint8_t in_buf[buf_size];
    uint8_t out_buf[buf_size];
    // Input counters are not reset by starting a decoder, so they are set here to force a read
    // from the new file.
    strm->avail_in = 0;
    strm->next_out = out_buf;
    strm->avail_out = buf_size;
    lzma_action action = LZMA_RUN;

    while (true) {
        if (strm->avail_in == 0) {
            strm->next_in = in_buf;
            strm->avail_in = fread(in_buf, 1, buf_size, file);
            // fread returns a short count for both an error and the end of the file, so ferror has
            // to tell them apart before the data is used.
            if (ferror(file)) {
                my_errorf("%s: Error reading input file: %s", name, strerror(errno));
                exit(1);
            }
#ifndef MINCAT_LZMA
            // The last bytes and LZMA_FINISH may go into the same call: a 1500-byte file is read
            // as 1024 and then 476, and the second read sets end of file.
            if (feof(file))
                action = LZMA_FINISH;
#endif
        }

        ret = lzma_code(strm, action);

        // Any result other than LZMA_OK also flushes, so what was decoded before an error still
        // reaches the output, as does the final partial buffer. With 300 bytes free, n is 724.
        if (strm->avail_out == 0 || ret != LZMA_OK) {
            const size_t n = buf_size - strm->avail_out;
            if (fwrite(out_buf, 1, n, stdout) != n) {
                my_errorf("Cannot write to standard output: %s", strerror(errno));
                exit(1);
            }
            strm->next_out = out_buf;
            strm->avail_out = buf_size;
        }

        if (ret == LZMA_OK)
            continue;

        if (ret == LZMA_STREAM_END) {
#ifdef MINCAT_LZMA
            // One .lzma stream per file: anything after it is damage.
            uint8_t extra;
            // Both places must be empty: bytes already in in_buf, and the file itself, where one
            // more read has to hit the end. feof rules out a read that failed for another reason.
            if (strm->avail_in == 0 && fread(&extra, 1, 1, file) == 0 && feof(file))
                return;
            // Replaces LZMA_STREAM_END so that the common report below prints the corruption
            // message.
            ret = LZMA_DATA_ERROR;
#else
            return;
#endif
        }

        my_errorf("%s: %s", name, ret_text(ret));
        exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    moklib_progname_init(argv);
    parse_options(argc, argv);

    // Initialised once, before the first file; the static initialiser must not be applied again
    // while the stream holds a decoder's memory.
    lzma_stream strm = LZMA_STREAM_INIT;

    if (optind == argc) {
        uncompress(&strm, stdin, "(stdin)");
    } else {
        for (int i = optind; i < argc; ++i) {
            if (strcmp(argv[i], "-") == 0) {
                uncompress(&strm, stdin, "(stdin)");
                // Passes over fclose, since standard input was not opened here.
                continue;
            }

            FILE* file = fopen(argv[i], "rb");
            if (file == nullptr) {
                my_errorf("%s: %s", argv[i], strerror(errno));
                // Unlike hdrpeek, the first file that cannot be opened ends the run, and later
                // names are not tried.
                exit(1);
            }
            uncompress(&strm, file, argv[i]);
            fclose(file);
        }
    }

    // Reached only when every file succeeded. Closing standard output may still fail, which turns
    // the status into 1; the message is held back after two -q.
    moklib_exit(0, 1, display_errors != 0);
}
