// Allocation that cannot fail, parsing of numeric option values, and numbers
// formatted for people into four rotating 128-byte slots.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum nicestr_unit : int {
    unit_b = 0,
    unit_kib = 1,
    unit_mib = 2,
    unit_gib = 3,
    unit_tib = 4,
};

void* xrealloc(void* ptr, size_t size);
char* xstrdup(const char* src);

// Parses value (digits with an optional KiB/MiB/GiB suffix, or "max") within
// [min, max]; bad input is fatal, with messages naming name.
uint64_t str_to_uint64(const char* name, const char* value, uint64_t min, uint64_t max);

uint64_t round_up_to_mib(uint64_t n);

// Decimal text, thousands grouped where the locale does; slot is 0-3.
const char* uint64_to_str(uint64_t value, uint32_t slot);

// value scaled to a unit between unit_min and unit_max, optionally
// followed by the exact byte count; slot is 0-3.
const char* uint64_to_nicestr(uint64_t value, nicestr_unit unit_min, nicestr_unit unit_max,
                              bool always_also_bytes, uint32_t slot);

// Appends to *pos within *left bytes; once the text does not fit, *left
// becomes 0 and nothing more is appended.
[[gnu::format(printf, 3, 4)]] void my_snprintf(char** pos, size_t* left, const char* fmt, ...);

// The three refusals; each reports and returns true.
[[nodiscard]] bool is_empty_filename(const char* filename);
[[nodiscard]] bool is_tty_stdin();
[[nodiscard]] bool is_tty_stdout();
