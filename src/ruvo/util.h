// Numbers as text for people: decimal with the locale's thousand grouping,
// sizes scaled to a unit, and bounded appending into a buffer. Depends on
// nothing of the program, so that every layer may print numbers.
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

// The text of one number, returned by value: it lives as long as the
// caller keeps it, so numbers printed together never share storage. A
// temporary's .str is valid until the end of the full expression.
struct num_text {
    char str[128];
};

uint64_t round_up_to_mib(uint64_t n);

// Decimal text, thousands grouped where the locale does.
[[nodiscard]] num_text uint64_to_str(uint64_t value);

// value scaled to a unit between unit_min and unit_max, optionally
// followed by the exact byte count.
[[nodiscard]] num_text uint64_to_nicestr(uint64_t value, nicestr_unit unit_min,
                                         nicestr_unit unit_max, bool always_also_bytes);

// Appends to *pos within *left bytes; once the text does not fit, *left
// becomes 0 and nothing more is appended.
[[gnu::format(printf, 3, 4)]] void my_snprintf(char** pos, size_t* left, const char* fmt, ...);
