// Every diagnostic of the program: verbosity, warnings, errors and their
// effect on the exit status; the progress indicator; help, version and the
// text form of filter chains.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <lzma.h>

enum message_verbosity : int {
    verb_silent = 0,
    verb_error = 1,
    verb_warning = 2,
    verb_verbose = 3,
    verb_debug = 4,
};

// SIGALRM, SIGUSR1, 0: the signals that ask for a progress update.
extern const int message_progress_sigs[];

constexpr size_t filter_chain_text_size = 512;

void message_init();
void message_verbosity_increase();
void message_verbosity_decrease();
int message_verbosity_get();

// Number of files for the headers' position counter; 0 when unknown.
void message_set_files(unsigned int files);

// Makes name current for messages and the progress indicator.
void message_filename(const char* src_name);

[[gnu::format(printf, 2, 3)]] void message(int level, const char* fmt, ...);
[[gnu::format(printf, 1, 2)]] void message_warning(const char* fmt, ...);
[[gnu::format(printf, 1, 2)]] void message_error(const char* fmt, ...);
[[noreturn, gnu::format(printf, 1, 2)]] void message_fatal(const char* fmt, ...);
[[noreturn]] void message_bug();
[[noreturn]] void message_signal_handler();

const char* message_strm(lzma_ret code);
void message_mem_needed(int level, uint64_t memusage);
void message_try_help();

// Filter chains in the syntax of the filter options.
const char* uint32_to_optstr(uint32_t num);
void message_filters_to_str(char buf[filter_chain_text_size], const lzma_filter* filters,
                            bool all_known);
void message_filters_show(int level, const lzma_filter* filters);

[[noreturn]] void message_version();
[[noreturn]] void message_help(bool long_help);

// The progress indicator of one file.
void message_progress_start(lzma_stream* strm, uint64_t in_size);
void message_progress_update();
void message_progress_end(bool success);

// The fields of the progress line, each in a static buffer of its own that
// the next call overwrites; times are microseconds.
const char* progress_percentage(uint64_t in_pos, uint64_t expected_in_size);
const char* progress_sizes(uint64_t compressed_pos, uint64_t uncompressed_pos, bool final);
const char* progress_speed(uint64_t uncompressed_pos, uint64_t elapsed);
const char* progress_time(uint64_t elapsed);
const char* progress_remaining(uint64_t in_pos, uint64_t expected_in_size, uint64_t elapsed);
