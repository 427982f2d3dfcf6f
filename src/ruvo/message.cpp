#include "message.h"

#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "args.h"
#include "hardware.h"
#include "main.h"
#include "moklib.h"
#include "signals.h"
#include "util.h"

const int message_progress_sigs[] = {SIGALRM, SIGUSR1, 0};

namespace {

int verbosity = verb_warning;          // changed by -v and -q while parsing
bool progress_automatic = false;       // standard error is a terminal
unsigned int files_pos = 0;            // position of the current file, from 1
unsigned int files_total = 0;          // 0 when the total is not known
const char* filename = nullptr;        // the current file, not owned
bool first_filename_printed = false;   // some header has been printed
bool current_filename_printed = false; // the current file's header is out

volatile sig_atomic_t progress_needs_updating = 0; // timer or SIGUSR1
lzma_stream* progress_strm = nullptr;              // whose totals are shown
uint64_t start_time = 0;                           // µs, when the file started
uint64_t expected_in_size = 0;                     // 0 when not known
bool progress_started = false;                     // between start and end
bool progress_active = false;                      // a line ending in \r is shown

void progress_flush(bool finished);

void print_filename()
{
    if (opt_robot || (files_total == 1 && filename == stdin_filename))
        return;

    const signals_guard guard;
    FILE* const file = opt_mode == op_list ? stdout : stderr;

    if (first_filename_printed)
        fputc('\n', file);
    first_filename_printed = true;
    current_filename_printed = true;

    if (files_total == 0)
        fprintf(file, "%s (%u)\n", filename, files_pos);
    else
        fprintf(file, "%s (%u/%u)\n", filename, files_pos, files_total);
}

[[gnu::format(printf, 2, 0)]] void vmessage(int level, const char* fmt, va_list ap)
{
    if (level > verbosity)
        return;

    const signals_guard guard;
    progress_flush(false);
    fprintf(stderr, _("%s: "), moklib_progname);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

void progress_signal_handler(int)
{
    progress_needs_updating = 1;
}

uint64_t my_time()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t progress_elapsed()
{
    return my_time() - start_time;
}

struct progress_positions {
    uint64_t in_pos;
    uint64_t compressed_pos;
    uint64_t uncompressed_pos;
};

progress_positions progress_pos()
{
    const uint64_t in = progress_strm->total_in;
    const uint64_t out = progress_strm->total_out;
    if (opt_mode == op_compress)
        return {in, out, in};
    return {in, in, out};
}

// The status line, as an update (ending in \r) or a final line (\n).
void print_progress_line(const char* percentage, const char* sizes, const char* speed,
                         const char* elapsed, const char* remaining, char end)
{
    fprintf(stderr, "\r %*s %*s   %*s %10s   %10s%c", moklib_mbstr_fw(percentage, 6), percentage,
            moklib_mbstr_fw(sizes, 35), sizes, moklib_mbstr_fw(speed, 9), speed, elapsed,
            remaining, end);
}

void progress_flush(bool finished)
{
    if (!progress_started || verbosity < verb_verbose)
        return;

    const progress_positions pos = progress_pos();

    // Nothing has flowed yet, so there is nothing to tell.
    if (!finished && !progress_active && (pos.compressed_pos == 0 || pos.uncompressed_pos == 0))
        return;

    progress_active = false;
    const uint64_t elapsed = progress_elapsed();
    const signals_guard guard;

    if (progress_automatic) {
        const char* const percentage =
            finished ? "100 %" : progress_percentage(pos.in_pos, expected_in_size);
        print_progress_line(percentage, progress_sizes(pos.compressed_pos, pos.uncompressed_pos, true),
                            progress_speed(pos.uncompressed_pos, elapsed), progress_time(elapsed),
                            finished ? "" : progress_remaining(pos.in_pos, expected_in_size, elapsed),
                            '\n');
        return;
    }

    fprintf(stderr, "%s: ", filename);
    if (!finished) {
        const char* const percentage = progress_percentage(pos.in_pos, expected_in_size);
        if (percentage[0] != '-')
            fprintf(stderr, "%s, ", percentage);
    }
    fputs(progress_sizes(pos.compressed_pos, pos.uncompressed_pos, true), stderr);

    const char* const speed = progress_speed(pos.uncompressed_pos, elapsed);
    if (speed[0] != '\0')
        fprintf(stderr, ", %s", speed);
    const char* const elapsed_str = progress_time(elapsed);
    if (elapsed_str[0] != '\0')
        fprintf(stderr, ", %s", elapsed_str);
    fputc('\n', stderr);
}

struct strm_text {
    lzma_ret code;
    const char* text;
};

constexpr std::array strm_texts{
    strm_text{LZMA_NO_CHECK, N_("No integrity check; not verifying file integrity")},
    strm_text{LZMA_UNSUPPORTED_CHECK,
              N_("Unsupported type of integrity check; not verifying file integrity")},
    strm_text{LZMA_MEMLIMIT_ERROR, N_("Memory usage limit reached")},
    strm_text{LZMA_FORMAT_ERROR, N_("File format not recognized")},
    strm_text{LZMA_OPTIONS_ERROR, N_("Unsupported options")},
    strm_text{LZMA_DATA_ERROR, N_("Compressed data is corrupt")},
    strm_text{LZMA_BUF_ERROR, N_("Unexpected end of input")},
};

// Help pieces printed with puts, in order, between the usage line and the
// two address lines.
enum help_shown { help_both, help_short, help_long };

struct help_piece {
    help_shown shown;
    const char* text;
    bool translated;
};

constexpr std::array help_pieces{
    help_piece{help_long, N_("Mandatory arguments to long options are mandatory for short options too.\n"), true},
    help_piece{help_long, N_(" Operation mode:\n"), true},
    help_piece{help_both, N_("  -z, --compress      force compression\n"
                             "  -d, --decompress    force decompression\n"
                             "  -t, --test          test compressed file integrity\n"
                             "  -l, --list          list information about .xz files"), true},
    help_piece{help_long, N_("\n Operation modifiers:\n"), true},
    help_piece{help_both, N_("  -k, --keep          keep (don't delete) input files\n"
                             "  -f, --force         force overwrite of output file and (de)compress links\n"
                             "  -c, --stdout        write to standard output and don't delete input files"), true},
    help_piece{help_long, N_("      --no-sparse     do not create sparse files when decompressing\n"
                             "  -S, --suffix=.SUF   use the suffix `.SUF' on compressed files\n"
                             "      --files[=FILE]  read filenames to process from FILE; if FILE is\n"
                             "                      omitted, filenames are read from the standard input;\n"
                             "                      filenames must be terminated with the newline character\n"
                             "      --files0[=FILE] like --files but use the null character as terminator"), true},
    help_piece{help_long, N_("\n Basic file format and compression options:\n"), true},
    help_piece{help_long, N_("  -F, --format=FMT    file format to encode or decode; possible values are\n"
                             "                      `auto' (default), `xz', `lzma', and `raw'\n"
                             "  -C, --check=CHECK   integrity check type: `none' (use with caution),\n"
                             "                      `crc32', `crc64' (default), or `sha256'"), true},
    help_piece{help_both, N_("  -0 ... -9           compression preset; default is 6; take compressor *and*\n"
                             "                      decompressor memory usage into account before using 7-9!"), true},
    help_piece{help_both, N_("  -e, --extreme       try to improve compression ratio by using more CPU time;\n"
                             "                      does not affect decompressor memory requirements"), true},
    help_piece{help_long, N_("      --memlimit-compress=LIMIT\n"
                             "      --memlimit-decompress=LIMIT\n"
                             "  -M, --memlimit=LIMIT\n"
                             "                      set memory usage limit for compression, decompression,\n"
                             "                      or both; LIMIT is in bytes, % of RAM, or 0 for defaults"), true},
    help_piece{help_long, N_("      --no-adjust     if compression settings exceed the memory usage limit,\n"
                             "                      give an error instead of adjusting the settings downwards"), true},
    help_piece{help_long, N_("\n Custom filter chain for compression (alternative for using presets):"), true},
    help_piece{help_long, N_("\n"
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
                             "                        depth=NUM  maximum search depth; 0=automatic (default)"), true},
    help_piece{help_long, N_("\n"
                             "  --x86[=OPTS]        x86 BCJ filter (32-bit and 64-bit)\n"
                             "  --powerpc[=OPTS]    PowerPC BCJ filter (big endian only)\n"
                             "  --ia64[=OPTS]       IA-64 (Itanium) BCJ filter\n"
                             "  --arm[=OPTS]        ARM BCJ filter (little endian only)\n"
                             "  --armthumb[=OPTS]   ARM-Thumb BCJ filter (little endian only)\n"
                             "  --sparc[=OPTS]      SPARC BCJ filter\n"
                             "                      Valid OPTS for all BCJ filters:\n"
                             "                        start=NUM  start offset for conversions (default=0)"), true},
    help_piece{help_long, N_("\n"
                             "  --delta[=OPTS]      Delta filter; valid OPTS (valid values; default):\n"
                             "                        dist=NUM   distance between bytes being subtracted\n"
                             "                                   from each other (1-256; 1)"), true},
    help_piece{help_long, N_("\n Other options:\n"), true},
    help_piece{help_both, N_("  -q, --quiet         suppress warnings; specify twice to suppress errors too\n"
                             "  -v, --verbose       be verbose; specify twice for even more verbose"), true},
    help_piece{help_long, N_("  -Q, --no-warn       make warnings not affect the exit status"), true},
    help_piece{help_long, N_("      --robot         use machine-parsable messages (useful for scripts)"), true},
    help_piece{help_long, "", false},
    help_piece{help_long, N_("      --info-memory   display the total amount of RAM and the currently active\n"
                             "                      memory usage limits, and exit"), true},
    help_piece{help_long, N_("  -h, --help          display the short help (lists only the basic options)\n"
                             "  -H, --long-help     display this long help and exit"), true},
    help_piece{help_short, N_("  -h, --help          display this short help and exit\n"
                              "  -H, --long-help     display the long help (lists also the advanced options)"), true},
    help_piece{help_both, N_("  -V, --version       display the version number and exit"), true},
    help_piece{help_both, N_("\nWith no FILE, or when FILE is -, read standard input.\n"), true},
};

constexpr std::array<std::string_view, 6> bcj_names{"x86", "powerpc", "ia64", "arm", "armthumb", "sparc"};
static_assert(LZMA_FILTER_SPARC - LZMA_FILTER_X86 + 1 == bcj_names.size());

struct named_value {
    uint32_t value;
    const char* name;
};

constexpr std::array mode_names{
    named_value{LZMA_MODE_FAST, "fast"},
    named_value{LZMA_MODE_NORMAL, "normal"},
};

constexpr std::array mf_names{
    named_value{LZMA_MF_HC3, "hc3"}, named_value{LZMA_MF_HC4, "hc4"},
    named_value{LZMA_MF_BT2, "bt2"}, named_value{LZMA_MF_BT3, "bt3"},
    named_value{LZMA_MF_BT4, "bt4"},
};

template <size_t N>
const char* name_of(const std::array<named_value, N>& table, uint32_t value)
{
    for (const named_value& entry : table)
        if (entry.value == value)
            return entry.name;
    return "UNKNOWN";
}

} // namespace

void message_init()
{
    progress_automatic = isatty(STDERR_FILENO) != 0;

    struct sigaction sa {};
    sa.sa_handler = &progress_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;

    for (size_t i = 0; message_progress_sigs[i] != 0; ++i)
        if (sigaction(message_progress_sigs[i], &sa, nullptr) != 0)
            message_signal_handler();
}

void message_verbosity_increase()
{
    if (verbosity < verb_debug)
        ++verbosity;
}

void message_verbosity_decrease()
{
    if (verbosity > verb_silent)
        --verbosity;
}

int message_verbosity_get()
{
    return verbosity;
}

void message_set_files(unsigned int files)
{
    files_total = files;
}

void message_filename(const char* src_name)
{
    ++files_pos;
    filename = src_name;

    if (verbosity >= verb_verbose && (progress_automatic || opt_mode == op_list))
        print_filename();
    else
        current_filename_printed = false;
}

void message(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(level, fmt, ap);
    va_end(ap);
}

void message_warning(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(verb_warning, fmt, ap);
    va_end(ap);
    set_exit_status(status_warning);
}

void message_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(verb_error, fmt, ap);
    va_end(ap);
    set_exit_status(status_error);
}

void message_fatal(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(verb_error, fmt, ap);
    va_end(ap);
    moklib_exit(status_error, status_error, false);
}

void message_bug()
{
    message_fatal("%s", _("Internal error (bug)"));
}

void message_signal_handler()
{
    message_fatal("%s", _("Cannot establish signal handlers"));
}

const char* message_strm(lzma_ret code)
{
    if (code == LZMA_MEM_ERROR)
        return strerror(ENOMEM);
    for (const strm_text& entry : strm_texts)
        if (entry.code == code)
            return _(entry.text);
    return _("Internal error (bug)");
}

void message_mem_needed(int level, uint64_t memusage)
{
    if (level > verbosity)
        return;

    // The progress line that message() completes first is built in slots 0
    // and 1, so both numbers are copied out of them beforehand.
    char memusagestr[128];
    snprintf(memusagestr, sizeof(memusagestr), "%s", uint64_to_str(round_up_to_mib(memusage), 0));
    const uint64_t memlimit = hardware_memlimit_get(opt_mode);

    if (memlimit == UINT64_MAX) {
        message(level, _("%s MiB of memory is required. The limiter is disabled."), memusagestr);
        return;
    }

    char memlimitstr[128];
    if (memlimit < (UINT64_C(1) << 20))
        snprintf(memlimitstr, sizeof(memlimitstr), "%s B", uint64_to_str(memlimit, 1));
    else
        snprintf(memlimitstr, sizeof(memlimitstr), "%s MiB",
                 uint64_to_str(round_up_to_mib(memlimit), 1));

    message(level, _("%s MiB of memory is required. The limit is %s."), memusagestr, memlimitstr);
}

void message_try_help()
{
    message(verb_warning, _("Try `%s --help' for more information."), moklib_progname);
}

const char* uint32_to_optstr(uint32_t num)
{
    static char buf[16];
    if ((num & ((UINT32_C(1) << 20) - 1)) == 0)
        snprintf(buf, sizeof(buf), "%" PRIu32 "MiB", num >> 20);
    else if ((num & ((UINT32_C(1) << 10) - 1)) == 0)
        snprintf(buf, sizeof(buf), "%" PRIu32 "KiB", num >> 10);
    else
        snprintf(buf, sizeof(buf), "%" PRIu32, num);
    return buf;
}

void message_filters_to_str(char buf[filter_chain_text_size], const lzma_filter* filters,
                            bool all_known)
{
    char* pos = buf;
    size_t left = filter_chain_text_size;
    buf[0] = '\0';

    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
        my_snprintf(&pos, &left, "%s", i == 0 ? "--" : " --");
        const lzma_vli id = filters[i].id;

        if (id == LZMA_FILTER_LZMA1 || id == LZMA_FILTER_LZMA2) {
            const auto* opt = static_cast<const lzma_options_lzma*>(filters[i].options);
            my_snprintf(&pos, &left, "lzma%c=dict=%s", id == LZMA_FILTER_LZMA2 ? '2' : '1',
                        uint32_to_optstr(opt->dict_size));
            if (all_known)
                my_snprintf(&pos, &left, ",lc=%" PRIu32 ",lp=%" PRIu32 ",pb=%" PRIu32
                            ",mode=%s,nice=%" PRIu32 ",mf=%s,depth=%" PRIu32,
                            opt->lc, opt->lp, opt->pb, name_of(mode_names, opt->mode),
                            opt->nice_len, name_of(mf_names, opt->mf), opt->depth);
        } else if (id >= LZMA_FILTER_X86 && id <= LZMA_FILTER_SPARC) {
            const std::string_view name = bcj_names[id - LZMA_FILTER_X86];
            my_snprintf(&pos, &left, "%.*s", static_cast<int>(name.size()), name.data());
            const auto* opt = static_cast<const lzma_options_bcj*>(filters[i].options);
            if (opt != nullptr && opt->start_offset != 0)
                my_snprintf(&pos, &left, "=start=%" PRIu32, opt->start_offset);
        } else if (id == LZMA_FILTER_DELTA) {
            const auto* opt = static_cast<const lzma_options_delta*>(filters[i].options);
            my_snprintf(&pos, &left, "delta=dist=%" PRIu32, opt->dist);
        } else {
            my_snprintf(&pos, &left, "UNKNOWN");
        }
    }
}

void message_filters_show(int level, const lzma_filter* filters)
{
    if (level > verbosity)
        return;

    char buf[filter_chain_text_size];
    message_filters_to_str(buf, filters, true);
    fprintf(stderr, _("%s: Filter chain: %s\n"), moklib_progname, buf);
}

void message_version()
{
    if (opt_robot) {
        printf("RUVO_VERSION=%u\nLIBLZMA_VERSION=%" PRIu32 "\n", 50000042U, lzma_version_number());
    } else {
        printf("ruvo (Ruvotools) 5.0.4\n");
        printf("liblzma %s\n", lzma_version_string());
    }
    moklib_exit(status_success, status_error, verbosity != verb_silent);
}

void message_help(bool long_help)
{
    printf(_("Usage: %s [OPTION]... [FILE]...\n"
             "Compress or decompress FILEs in the .xz format.\n\n"),
           moklib_progname);

    const help_shown skipped = long_help ? help_short : help_long;
    for (const help_piece& piece : help_pieces)
        if (piece.shown != skipped)
            puts(piece.translated ? _(piece.text) : piece.text);

    printf(_("Report bugs to <%s> (in English or Finnish).\n"), RUVO_BUGREPORT);
    printf(_("%s home page: <%s>\n"), "Ruvotools", RUVO_HOMEPAGE);
    moklib_exit(status_success, status_error, verbosity != verb_silent);
}

void message_progress_start(lzma_stream* strm, uint64_t in_size)
{
    progress_strm = strm;
    expected_in_size = in_size;
    start_time = my_time();
    progress_started = true;

    if (verbosity >= verb_verbose && progress_automatic) {
        alarm(0);
        progress_needs_updating = 0;
        alarm(1);
    }
}

void message_progress_update()
{
    if (progress_needs_updating == 0)
        return;

    const uint64_t elapsed = progress_elapsed();
    const progress_positions pos = progress_pos();
    const signals_guard guard;

    if (!current_filename_printed)
        print_filename();

    print_progress_line(progress_percentage(pos.in_pos, expected_in_size),
                        progress_sizes(pos.compressed_pos, pos.uncompressed_pos, false),
                        progress_speed(pos.uncompressed_pos, elapsed), progress_time(elapsed),
                        progress_remaining(pos.in_pos, expected_in_size, elapsed), '\r');
    progress_needs_updating = 0;

    if (verbosity >= verb_verbose && progress_automatic) {
        progress_active = true;
        alarm(1);
    } else {
        // Asked for by SIGUSR1: the line stays as a line of its own.
        fputc('\n', stderr);
    }
}

void message_progress_end(bool success)
{
    progress_flush(success);
    progress_started = false;
}

const char* progress_percentage(uint64_t in_pos, uint64_t expected)
{
    static char buf[16];
    if (expected == 0 || in_pos > expected)
        return "--- %";

    // Never 100 % while running: that is kept for the final line.
    snprintf(buf, sizeof(buf), "%.1f %%",
             static_cast<double>(in_pos) / static_cast<double>(expected) * 99.9);
    return buf;
}

const char* progress_sizes(uint64_t compressed_pos, uint64_t uncompressed_pos, bool final)
{
    static char buf[128];
    char* pos = buf;
    size_t left = sizeof(buf);
    const nicestr_unit unit_min = final ? unit_b : unit_mib;

    my_snprintf(&pos, &left, "%s / %s",
                uint64_to_nicestr(compressed_pos, unit_min, unit_tib, false, 0),
                uint64_to_nicestr(uncompressed_pos, unit_min, unit_tib, false, 1));

    const double ratio = uncompressed_pos > 0 ? static_cast<double>(compressed_pos) /
                                                    static_cast<double>(uncompressed_pos)
                                              : 16.0;
    if (ratio > 9.999)
        my_snprintf(&pos, &left, " > %.3f", 9.999);
    else
        my_snprintf(&pos, &left, " = %.3f", ratio);
    return buf;
}

const char* progress_speed(uint64_t uncompressed_pos, uint64_t elapsed)
{
    static char buf[16];
    if (elapsed < 3000000)
        return "";

    static constexpr std::array<const char*, 3> units{"KiB/s", "MiB/s", "GiB/s"};
    size_t unit = 0;

    double speed = static_cast<double>(uncompressed_pos) /
                   (static_cast<double>(elapsed) * (1024.0 / 1000000.0));
    while (speed > 999.0) {
        speed /= 1024.0;
        if (++unit == units.size())
            return "";
    }

    snprintf(buf, sizeof(buf), "%.*f %s", speed > 9.9 ? 0 : 1, speed, units[unit]);
    return buf;
}

const char* progress_time(uint64_t elapsed)
{
    static char buf[11];
    const uint64_t seconds64 = elapsed / 1000000;
    const uint32_t seconds = static_cast<uint32_t>(seconds64);
    if (seconds == 0 || seconds > 35999999)
        return "";

    if (seconds < 3600)
        snprintf(buf, sizeof(buf), "%" PRIu32 ":%02" PRIu32, seconds / 60, seconds % 60);
    else
        snprintf(buf, sizeof(buf), "%" PRIu32 ":%02" PRIu32 ":%02" PRIu32, seconds / 3600,
                 (seconds % 3600) / 60, seconds % 60);
    return buf;
}

const char* progress_remaining(uint64_t in_pos, uint64_t expected, uint64_t elapsed)
{
    static char buf[11];
    if (expected == 0 || in_pos > expected || in_pos < (UINT64_C(1) << 19) || elapsed < 8000000)
        return "";

    const double estimate = static_cast<double>(expected - in_pos) *
                            (static_cast<double>(elapsed) / 1000000.0) /
                            static_cast<double>(in_pos);
    if (estimate >= 4294967296.0)
        return "";

    uint32_t e = static_cast<uint32_t>(estimate);
    if (e < 1)
        e = 1;

    // Each row rounds up, so the estimate never promises too little.
    if (e <= 10) {
        snprintf(buf, sizeof(buf), "%" PRIu32 " s", e);
    } else if (e <= 50) {
        snprintf(buf, sizeof(buf), "%" PRIu32 " s", (e + 4) / 5 * 5);
    } else if (e <= 590) {
        e = (e + 9) / 10 * 10;
        snprintf(buf, sizeof(buf), "%" PRIu32 " min %" PRIu32 " s", e / 60, e % 60);
    } else if (e <= 3540) {
        snprintf(buf, sizeof(buf), "%" PRIu32 " min", (e + 59) / 60);
    } else if (e <= 35400) {
        e = (e + 599) / 600 * 600;
        snprintf(buf, sizeof(buf), "%" PRIu32 " h %" PRIu32 " min", e / 3600, (e % 3600) / 60);
    } else if (e <= 82800) {
        snprintf(buf, sizeof(buf), "%" PRIu32 " h", (e + 3599) / 3600);
    } else if (e <= 860400) {
        const uint32_t hours = (e + 3599) / 3600;
        snprintf(buf, sizeof(buf), "%" PRIu32 " d %" PRIu32 " h", hours / 24, hours % 24);
    } else if (e <= 86313600) {
        snprintf(buf, sizeof(buf), "%" PRIu32 " d", (e + 86399) / 86400);
    } else {
        return "";
    }
    return buf;
}
