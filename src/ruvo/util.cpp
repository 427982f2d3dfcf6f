#include "util.h"

#include <inttypes.h>
#include <limits.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace {

enum grouping_state : int {
    grouping_untested = 0,
    grouping_works = 1,
    grouping_fails = 2,
};

grouping_state thousand = grouping_untested; // set once by check_thousand_sep

constexpr std::array<const char*, 5> unit_names = {"B", "KiB", "MiB", "GiB", "TiB"};
static_assert(unit_names.size() == unit_tib + 1);

// glibc knows the ' flag of printf; GCC's ISO check (-Wpedantic) calls it
// unsupported, so the grouped formats are kept to this one place.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"

void check_thousand_sep()
{
    if (thousand != grouping_untested)
        return;

    char buf[8];
    buf[0] = '\0';
    snprintf(buf, sizeof(buf), "%'u", 1U);
    thousand = buf[0] == '1' ? grouping_works : grouping_fails;
}

// Whether the grouping flag adds separators in the locale now in force.
// Where it adds none (the C locale) numbers are written without printf:
// list mode formats several for every block.
bool locale_groups()
{
    const lconv* const lc = localeconv();
    return lc->thousands_sep[0] != '\0' && lc->grouping[0] != '\0' && lc->grouping[0] != CHAR_MAX;
}

void append_uint(char** pos, size_t* left, uint64_t value)
{
    if (thousand == grouping_works && locale_groups()) {
        my_snprintf(pos, left, "%'" PRIu64, value);
        return;
    }

    // Cut and terminated like my_snprintf's output when it does not fit.
    std::array<char, 20> digits;
    const size_t len =
        static_cast<size_t>(std::to_chars(digits.begin(), digits.end(), value).ptr - digits.data());
    if (*left == 0)
        return;
    const size_t n = std::min(len, *left - 1);
    memcpy(*pos, digits.data(), n);
    (*pos)[n] = '\0';
    if (n < len) {
        *left = 0;
        return;
    }
    *pos += n;
    *left -= n;
}

void append_scaled(char** pos, size_t* left, double value)
{
    if (thousand == grouping_works)
        my_snprintf(pos, left, "%'.1f", value);
    else
        my_snprintf(pos, left, "%.1f", value);
}

void append_exact_bytes(char** pos, size_t* left, uint64_t value)
{
    if (thousand == grouping_works)
        my_snprintf(pos, left, " (%'" PRIu64 " B)", value);
    else
        my_snprintf(pos, left, " (%" PRIu64 " B)", value);
}

#pragma GCC diagnostic pop

} // namespace

uint64_t round_up_to_mib(uint64_t n)
{
    return (n >> 20) + ((n & ((UINT64_C(1) << 20) - 1)) != 0);
}

num_text uint64_to_str(uint64_t value)
{
    check_thousand_sep();

    num_text text;
    char* pos = text.str;
    size_t left = sizeof(text.str);
    append_uint(&pos, &left, value);
    return text;
}

num_text uint64_to_nicestr(uint64_t value, nicestr_unit unit_min, nicestr_unit unit_max,
                           bool always_also_bytes)
{
    check_thousand_sep();

    num_text text;
    char* pos = text.str;
    size_t left = sizeof(text.str);
    size_t unit = unit_b;

    if ((unit_min == unit_b && value < 10000) || unit_max == unit_b) {
        append_uint(&pos, &left, value);
    } else {
        // Above 9999.9 the one decimal could round up to five digits.
        auto scaled = static_cast<double>(value);
        do {
            scaled /= 1024.0;
            ++unit;
        } while (unit < static_cast<size_t>(unit_min) ||
                 (scaled > 9999.9 && unit < static_cast<size_t>(unit_max)));
        append_scaled(&pos, &left, scaled);
    }

    my_snprintf(&pos, &left, " %s", unit_names[unit]);

    if (always_also_bytes && value >= 10000)
        append_exact_bytes(&pos, &left, value);

    return text;
}

void my_snprintf(char** pos, size_t* left, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int len = vsnprintf(*pos, *left, fmt, ap);
    va_end(ap);

    // Once the text is cut, *left stays 0 so that nothing more is appended
    // and what was written stays terminated.
    if (len < 0 || static_cast<size_t>(len) >= *left) {
        *left = 0;
        return;
    }

    *pos += len;
    *left -= static_cast<size_t>(len);
}
