// Every diagnostic of the program: verbosity, warnings, errors and the exit
// status they raise. The current file's header and progress line belong to
// the progress module, which a diagnostic completes first.
#pragma once

#include <stdarg.h>

#include <lzma.h>

#include "settings.h"

enum exit_status_type : int {
    status_success = 0,
    status_error = 1,
    status_warning = 2,
};

// Notes whether standard error is a terminal and installs the progress
// signals' handler; fatal when that fails.
void message_init();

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

// A line for programs (--robot) at the verbosity of errors, without the
// program's name.
[[gnu::format(printf, 1, 2)]] void message_robot(const char* fmt, ...);

// An error as message_error gives it, but that under --robot only its
// robot line, which the caller prints next, is shown: machine output keeps
// this text either way, so that --json says the same with --robot.
[[gnu::format(printf, 1, 2)]] void message_error_unless_robot(const char* fmt, ...);

// Called with the text of every warning and error, whatever the
// verbosity, before it is printed; null (the default) for none. Machine
// output keeps the text of a file's diagnostics this way.
using message_capture_fn = void (*)(bool is_error, const char* fmt, va_list ap);
void message_set_capture(message_capture_fn fn);

const char* message_strm(lzma_ret code);
void message_try_help();

// Records a new exit status; an error, once recorded, is never lowered.
void set_exit_status(exit_status_type new_status);

// The status recorded so far.
exit_status_type get_exit_status();

// The status the process ends with: a warning counts as success under -Q.
exit_status_type get_final_exit_status();

// Forgets the recorded status. The program records one run; the unit
// tests record many.
void reset_exit_status();
