// Helpers that report through the message module: allocation that cannot
// fail, parsing of numeric option values, and the three refusals of file
// names and terminals.
#pragma once

#include <stddef.h>
#include <stdint.h>

void* xrealloc(void* ptr, size_t size);
char* xstrdup(const char* src);

// Parses value (digits with an optional KiB/MiB/GiB suffix, or "max") within
// [min, max]; bad input is fatal, with messages naming name.
uint64_t str_to_uint64(const char* name, const char* value, uint64_t min, uint64_t max);

enum number_error : int {
    number_ok = 0,
    number_not_integer = 1, // no digits where the number starts
    number_bad_suffix = 2,  // not KiB, MiB or GiB
    number_too_large = 3,   // above UINT64_MAX
};

// What str_to_uint64 parses, without the range and without a message:
// *result is set when number_ok is returned. "max" is not a number here.
[[nodiscard]] number_error str_to_uint64_parse(const char* value, uint64_t* result);

// The line that lists the valid suffixes, then the end of the process.
[[noreturn]] void number_suffixes_fatal();

// The three refusals; each reports and returns true.
[[nodiscard]] bool is_empty_filename(const char* filename);
[[nodiscard]] bool is_tty_stdin();
[[nodiscard]] bool is_tty_stdout();
