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

// The three refusals; each reports and returns true.
[[nodiscard]] bool is_empty_filename(const char* filename);
[[nodiscard]] bool is_tty_stdin();
[[nodiscard]] bool is_tty_stdout();
