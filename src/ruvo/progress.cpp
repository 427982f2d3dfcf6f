#include "progress.h"

#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>

#include "moklib.h"
#include "settings.h"
#include "signals.h"

namespace {

// The indicator's state: only this module touches it, from the main thread;
// the handler of the progress signals sets progress_needs_updating alone.
struct progress_state {
    bool progress_automatic = false;       // progress_init: standard error is a terminal
    unsigned int files_pos = 0;            // progress_set_filename: the current file, from 1
    unsigned int files_total = 0;          // progress_set_files; 0 when not known
    const char* filename = nullptr;        // progress_set_filename: not owned
    bool first_filename_printed = false;   // print_filename: some header is out
    bool current_filename_printed = false; // print_filename: the current file's header is out

    progress_counter counter = nullptr; // message_progress_start: whose totals are shown
    uint64_t start_time = 0;            // message_progress_start: µs
    uint64_t expected_in_size = 0;      // message_progress_start: 0 when not known
    bool progress_started = false;      // between message_progress_start and _end
    bool progress_active = false;       // a line ending in \r is shown
    bool waiting = false;               // progress_set_waiting: the input is awaited
};

progress_state progress;
const progress_shared* elsewhere = nullptr;        // progress_share
volatile sig_atomic_t progress_needs_updating = 0; // timer or SIGUSR1

// Returned by value: in a printing call such temporaries last until the call is done, which keeps
// their .str pointers valid.
num_text text_of(const char* str)
{
    num_text text;
    snprintf(text.str, sizeof(text.str), "%s", str);
    return text;
}

void print_filename()
{
    // A list under --json is the document alone.
    if (settings.robot || (settings.json && settings.mode == op_list) ||
        (progress.files_total == 1 && progress.filename == stdin_filename))
        return;

    const signals_guard guard;
    FILE* const file = settings.mode == op_list ? stdout : stderr;

    if (progress.first_filename_printed || (elsewhere != nullptr && elsewhere->header_shown))
        fputc('\n', file);
    progress.first_filename_printed = true;
    progress.current_filename_printed = true;

    if (progress.files_total == 0)
        fprintf(file, "%s (%u)\n", progress.filename, progress.files_pos);
    else
        fprintf(file, "%s (%u/%u)\n", progress.filename, progress.files_pos, progress.files_total);
}

void progress_signal_handler(int)
{
    // Stdio may not be used in a signal handler, so the printing waits for the next
    // message_progress_update.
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
    return my_time() - progress.start_time;
}

struct progress_positions {
    uint64_t in_pos;
    uint64_t compressed_pos;
    uint64_t uncompressed_pos;
};

progress_positions progress_pos()
{
    const progress_counts counts = progress.counter();
    if (settings.mode == op_compress)
        return {counts.in, counts.out, counts.in};
    return {counts.in, counts.in, counts.out};
}

// The status line, as an update (ending in \r) or a final line (\n).
void print_progress_line(const char* percentage, const char* sizes, const char* speed,
                         const char* elapsed, const char* remaining, char end)
{
    // printf counts bytes, so moklib_mbstr_fw supplies the widths for texts that may be multibyte.
    // The leading \r returns to the first column to overwrite the line shown.
    fprintf(stderr, "\r %*s %*s   %*s %10s   %10s%c", moklib_mbstr_fw(percentage, 6), percentage,
            moklib_mbstr_fw(sizes, 35), sizes, moklib_mbstr_fw(speed, 9), speed, elapsed, remaining,
            end);
}

void progress_flush(bool finished)
{
    if (!progress.progress_started || settings.verbosity < verb_verbose)
        return;

    const progress_positions pos = progress_pos();

    // Nothing has flowed yet, so there is nothing to tell.
    if (!finished && !progress.progress_active &&
        (pos.compressed_pos == 0 || pos.uncompressed_pos == 0))
        return;

    progress.progress_active = false;
    const uint64_t elapsed = progress_elapsed();
    const signals_guard guard;

    if (progress.progress_automatic) {
        const num_text percentage =
            finished ? text_of("100 %")
                     : progress_percentage(pos.in_pos, progress.expected_in_size);
        const num_text remaining =
            finished ? text_of("")
                     : progress_remaining(pos.in_pos, progress.expected_in_size, elapsed);
        print_progress_line(percentage.str,
                            progress_sizes(pos.compressed_pos, pos.uncompressed_pos, true).str,
                            progress_speed(pos.uncompressed_pos, elapsed).str,
                            progress_time(elapsed).str, remaining.str, '\n');
        return;
    }

    fprintf(stderr, "%s: ", progress.filename);
    if (!finished) {
        const num_text percentage = progress_percentage(pos.in_pos, progress.expected_in_size);
        if (percentage.str[0] != '-')
            fprintf(stderr, "%s, ", percentage.str);
    }
    fputs(progress_sizes(pos.compressed_pos, pos.uncompressed_pos, true).str, stderr);

    const num_text speed = progress_speed(pos.uncompressed_pos, elapsed);
    if (speed.str[0] != '\0')
        fprintf(stderr, ", %s", speed.str);
    const num_text elapsed_str = progress_time(elapsed);
    if (elapsed_str.str[0] != '\0')
        fprintf(stderr, ", %s", elapsed_str.str);
    fputc('\n', stderr);
}

} // namespace

bool progress_init()
{
    progress.progress_automatic = isatty(STDERR_FILENO) != 0;

    struct sigaction sa {};

    sa.sa_handler = &progress_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;

    for (size_t i = 0; message_progress_sigs[i] != 0; ++i)
        if (sigaction(message_progress_sigs[i], &sa, nullptr) != 0)
            return true;
    return false;
}

void progress_set_files(unsigned int files)
{
    progress.files_total = files;
}

void progress_set_filename(const char* src_name)
{
    ++progress.files_pos;
    progress.filename = src_name;

    if (settings.verbosity >= verb_verbose &&
        (progress.progress_automatic || settings.mode == op_list))
        print_filename();
    else
        progress.current_filename_printed = false;
}

void progress_set_waiting(bool waiting)
{
    progress.waiting = waiting;
}

void progress_set_position(unsigned int files_done, bool header_shown)
{
    progress.files_pos = files_done;
    progress.first_filename_printed = header_shown;
}

unsigned int progress_files_done()
{
    return progress.files_pos;
}

bool progress_header_shown()
{
    return progress.first_filename_printed;
}

void progress_share(const progress_shared* shared)
{
    elsewhere = shared;
}

bool progress_take_request()
{
    const bool asked = progress_needs_updating != 0;
    progress_needs_updating = 0;
    return asked;
}

void progress_flush_line()
{
    progress_flush(false);
}

void message_progress_start(progress_counter new_counter, uint64_t in_size)
{
    progress.counter = new_counter;
    progress.expected_in_size = in_size;
    progress.start_time = my_time();
    progress.progress_started = true;

    if (settings.verbosity >= verb_verbose && progress.progress_automatic) {
        alarm(0);
        progress_needs_updating = 0;
        alarm(1);
    }
}

void message_progress_update()
{
    // A file ahead of its turn keeps the request for its turn.
    if (progress_needs_updating == 0 ||
        (elsewhere != nullptr && elsewhere->in_turn != progress.files_pos))
        return;

    const uint64_t elapsed = progress_elapsed();
    const progress_positions pos = progress_pos();
    const signals_guard guard;

    if (!progress.current_filename_printed)
        print_filename();

    const num_text remaining =
        progress.waiting ? text_of(_("waiting"))
                         : progress_remaining(pos.in_pos, progress.expected_in_size, elapsed);
    print_progress_line(progress_percentage(pos.in_pos, progress.expected_in_size).str,
                        progress_sizes(pos.compressed_pos, pos.uncompressed_pos, false).str,
                        progress_speed(pos.uncompressed_pos, elapsed).str,
                        progress_time(elapsed).str, remaining.str, '\r');
    progress_needs_updating = 0;

    if (settings.verbosity >= verb_verbose && progress.progress_automatic) {
        progress.progress_active = true;
        alarm(1);
    } else {
        // Asked for by SIGUSR1: the line stays as a line of its own.
        fputc('\n', stderr);
    }
}

void message_progress_end(bool success)
{
    progress_flush(success);
    progress.progress_started = false;
}

num_text progress_percentage(uint64_t in_pos, uint64_t expected)
{
    // in_pos can pass expected when the input grows while being read.
    if (expected == 0 || in_pos > expected)
        return text_of("--- %");

    // Never 100 % while running: that is kept for the final line.
    num_text text;
    snprintf(text.str, sizeof(text.str), "%.1f %%",
             static_cast<double>(in_pos) / static_cast<double>(expected) * 99.9);
    return text;
}

num_text progress_sizes(uint64_t compressed_pos, uint64_t uncompressed_pos, bool final)
{
    num_text text;
    char* pos = text.str;
    size_t left = sizeof(text.str);
    // Running updates stay at MiB or above, so the unit does not jump about; a completed line may
    // go down to bytes.
    const nicestr_unit unit_min = final ? unit_b : unit_mib;

    my_snprintf(&pos, &left, "%s / %s",
                uint64_to_nicestr(compressed_pos, unit_min, unit_tib, false).str,
                uint64_to_nicestr(uncompressed_pos, unit_min, unit_tib, false).str);

    // With no uncompressed data there is no ratio; 16.0 is just a value above 9.999, so that ">
    // 9.999" is printed. 300 of 1000 bytes gives "= 0.300".
    const double ratio = uncompressed_pos > 0 ? static_cast<double>(compressed_pos) /
                                                    static_cast<double>(uncompressed_pos)
                                              : 16.0;
    if (ratio > 9.999)
        my_snprintf(&pos, &left, " > %.3f", 9.999);
    else
        my_snprintf(&pos, &left, " = %.3f", ratio);
    return text;
}

num_text progress_speed(uint64_t uncompressed_pos, uint64_t elapsed)
{
    if (elapsed < 3000000)
        return text_of("");

    static constexpr std::array<const char*, 3> units{"KiB/s", "MiB/s", "GiB/s"};
    size_t unit = 0;

    // Bytes and microseconds give KiB/s: 20971520 bytes in 4000000 µs are 20971520 / 4096 = 5120,
    // which the loop turns into "5.0 MiB/s".
    double speed = static_cast<double>(uncompressed_pos) /
                   (static_cast<double>(elapsed) * (1024.0 / 1000000.0));
    while (speed > 999.0) {
        speed /= 1024.0;
        // Beyond GiB/s no unit is left, so no speed is shown.
        if (++unit == units.size())
            return text_of("");
    }

    num_text text;
    snprintf(text.str, sizeof(text.str), "%.*f %s", speed > 9.9 ? 0 : 1, speed, units[unit]);
    return text;
}

num_text progress_time(uint64_t elapsed)
{
    const uint64_t seconds64 = elapsed / 1000000;
    const uint32_t seconds = static_cast<uint32_t>(seconds64);
    // 35999999 s is 9999:59:59, ten characters, the width of the column. 75 gives "1:15" and 3725
    // gives "1:02:05".
    if (seconds == 0 || seconds > 35999999)
        return text_of("");

    num_text text;
    if (seconds < 3600)
        snprintf(text.str, sizeof(text.str), "%" PRIu32 ":%02" PRIu32, seconds / 60, seconds % 60);
    else
        snprintf(text.str, sizeof(text.str), "%" PRIu32 ":%02" PRIu32 ":%02" PRIu32, seconds / 3600,
                 (seconds % 3600) / 60, seconds % 60);
    return text;
}

num_text progress_remaining(uint64_t in_pos, uint64_t expected, uint64_t elapsed)
{
    // An estimate needs 512 KiB of input and 8 seconds behind it; this also keeps in_pos from
    // being 0 in the division below.
    if (expected == 0 || in_pos > expected || in_pos < (UINT64_C(1) << 19) || elapsed < 8000000)
        return text_of("");

    // Assumes the rest goes at the average rate so far: 25 of 100 MiB in 10 s leaves 75 * 10 / 25
    // = 30 s.
    const double estimate = static_cast<double>(expected - in_pos) *
                            (static_cast<double>(elapsed) / 1000000.0) /
                            static_cast<double>(in_pos);
    // Converting a double that uint32_t cannot hold is undefined, so this precedes the cast.
    if (estimate >= 4294967296.0)
        return text_of("");

    uint32_t e = static_cast<uint32_t>(estimate);
    if (e < 1)
        e = 1;

    num_text text;
    char* const buf = text.str;
    const size_t size = sizeof(text.str);

    // Each row rounds up, so the estimate never promises too little.
    if (e <= 10) {
        snprintf(buf, size, "%" PRIu32 " s", e);
    } else if (e <= 50) {
        // Next multiple of 5: 11 gives 15, 50 stays 50.
        snprintf(buf, size, "%" PRIu32 " s", (e + 4) / 5 * 5);
    } else if (e <= 590) {
        e = (e + 9) / 10 * 10;
        snprintf(buf, size, "%" PRIu32 " min %" PRIu32 " s", e / 60, e % 60);
    } else if (e <= 3540) {
        // 3540 s gives "59 min", the highest this row may show; 3541 s falls to the next row,
        // becomes 3600 and prints as "1 h 0 min".
        snprintf(buf, size, "%" PRIu32 " min", (e + 59) / 60);
    } else if (e <= 35400) {
        e = (e + 599) / 600 * 600;
        snprintf(buf, size, "%" PRIu32 " h %" PRIu32 " min", e / 3600, (e % 3600) / 60);
    } else if (e <= 82800) {
        snprintf(buf, size, "%" PRIu32 " h", (e + 3599) / 3600);
    } else if (e <= 860400) {
        // 82801 s becomes 24 hours, printed as "1 d 0 h".
        const uint32_t hours = (e + 3599) / 3600;
        snprintf(buf, size, "%" PRIu32 " d %" PRIu32 " h", hours / 24, hours % 24);
    } else if (e <= 86313600) {
        snprintf(buf, size, "%" PRIu32 " d", (e + 86399) / 86400);
    } else {
        // Past 999 days nothing is shown.
        return text_of("");
    }
    return text;
}
