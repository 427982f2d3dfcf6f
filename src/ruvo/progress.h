// The current file as messages and the progress indicator see it: its
// header line, the progress line rewritten once a second on a terminal,
// the line SIGUSR1 asks for, and the summary at the end of a file.
#pragma once

#include <stdint.h>

#include <atomic>

#include "util.h"

// Bytes the coder has read and written so far.
struct progress_counts {
    uint64_t in;
    uint64_t out;
};

// Asked for the counts whenever a line is printed, so that any coder, not
// only one liblzma stream, can feed the indicator.
using progress_counter = progress_counts (*)();

// Notes whether standard error is a terminal and installs the handler of
// the progress signals; true when that fails (not reported).
[[nodiscard]] bool progress_init();

// Number of files for the headers' position counter; 0 when unknown.
void progress_set_files(unsigned int files);

// Makes name current and prints its header where that is due.
void progress_set_filename(const char* src_name);

// The progress indicator of one file; in_size is 0 when not known.
void message_progress_start(progress_counter counter, uint64_t in_size);
void message_progress_update();
void message_progress_end(bool success);

// While a guard lives, the progress line says that the input is awaited
// (--follow) where it would estimate the time left.
void progress_set_waiting(bool waiting);

struct progress_waiting_guard {
    progress_waiting_guard()
    {
        progress_set_waiting(true);
    }

    ~progress_waiting_guard()
    {
        progress_set_waiting(false);
    }

    progress_waiting_guard(const progress_waiting_guard&) = delete;
    progress_waiting_guard& operator=(const progress_waiting_guard&) = delete;
};

// Where files are worked on in other processes: the files before the next
// one and whether a header is out, set in the process that works on it and
// taken back by the one that writes its output.
void progress_set_position(unsigned int files_done, bool header_shown);
[[nodiscard]] unsigned int progress_files_done();
[[nodiscard]] bool progress_header_shown();

// Where files are worked on in other processes, what the process that
// writes them shares: whether a header is out, and the position of the
// file in turn, the only one whose progress is told.
struct progress_shared {
    std::atomic<bool> header_shown{false};
    std::atomic<unsigned int> in_turn{0};
};

void progress_share(const progress_shared* shared);

// Whether a progress signal came since the last call, which clears it.
[[nodiscard]] bool progress_take_request();

// Completes a progress line that is shown, so that a diagnostic can follow.
void progress_flush_line();

// The fields of the progress line; times are microseconds.
[[nodiscard]] num_text progress_percentage(uint64_t in_pos, uint64_t expected_in_size);
[[nodiscard]] num_text progress_sizes(uint64_t compressed_pos, uint64_t uncompressed_pos,
                                      bool final);
[[nodiscard]] num_text progress_speed(uint64_t uncompressed_pos, uint64_t elapsed);
[[nodiscard]] num_text progress_time(uint64_t elapsed);
[[nodiscard]] num_text progress_remaining(uint64_t in_pos, uint64_t expected_in_size,
                                          uint64_t elapsed);
