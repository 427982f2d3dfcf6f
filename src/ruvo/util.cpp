#include "util.h"

#include <assert.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "message.h"
#include "moklib.h"

namespace {

enum grouping_state : int {
    grouping_untested = 0,
    grouping_works = 1,
    grouping_fails = 2,
};

grouping_state thousand = grouping_untested; // set once by check_thousand_sep

constexpr size_t buf_size = 128;
constexpr size_t slot_count = 4;
std::array<std::array<char, buf_size>, slot_count> bufs; // results of the formatters

constexpr std::array<const char*, 5> unit_names = {"B", "KiB", "MiB", "GiB", "TiB"};
static_assert(unit_names.size() == unit_tib + 1);

struct suffix_multiplier {
    char letter;
    uint64_t multiplier;
};

constexpr std::array<suffix_multiplier, 6> multipliers = {{
    {'k', UINT64_C(1) << 10},
    {'K', UINT64_C(1) << 10},
    {'m', UINT64_C(1) << 20},
    {'M', UINT64_C(1) << 20},
    {'g', UINT64_C(1) << 30},
    {'G', UINT64_C(1) << 30},
}};

// What may follow the letter of a suffix: 16M, 16Mi, 16MiB and 16MB.
constexpr std::array<std::string_view, 4> suffix_tails = {"", "i", "iB", "B"};

// The multiplier a suffix stands for, 0 when it is not a valid suffix.
uint64_t suffix_to_multiplier(const char* suffix)
{
    for (const suffix_multiplier& m : multipliers) {
        if (m.letter != suffix[0])
            continue;
        const std::string_view tail(suffix + 1);
        for (const std::string_view t : suffix_tails)
            if (tail == t)
                return m.multiplier;
        return 0;
    }
    return 0;
}

[[noreturn]] void error_range(const char* name, uint64_t min, uint64_t max)
{
    message_fatal(_("Value of the option `%s' must be in the range [%" PRIu64 ", %" PRIu64 "]"),
                  name, min, max);
}

char* slot_buf(uint32_t slot)
{
    assert(slot < slot_count);
    return bufs[slot].data();
}

// glibc knows the ' flag of printf; GCC's ISO check (-Wpedantic) calls it
// unsupported, so the grouped formats are kept to this one place.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"

void check_thousand_sep(uint32_t slot)
{
    if (thousand != grouping_untested)
        return;

    char* const buf = slot_buf(slot);
    buf[0] = '\0';
    snprintf(buf, buf_size, "%'u", 1U);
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

void* xrealloc(void* ptr, size_t size)
{
    // realloc(p, 0) may free p and return null without failing.
    void* const p = realloc(ptr, size == 0 ? 1 : size);
    if (p == nullptr)
        message_fatal("%s", strerror(errno));
    return p;
}

char* xstrdup(const char* src)
{
    const size_t size = strlen(src) + 1;
    return static_cast<char*>(memcpy(xrealloc(nullptr, size), src, size));
}

uint64_t str_to_uint64(const char* name, const char* value, uint64_t min, uint64_t max)
{
    while (*value == ' ' || *value == '\t')
        ++value;

    if (strcmp(value, "max") == 0)
        return max;

    if (*value < '0' || *value > '9')
        message_fatal(_("%s: Value is not a non-negative decimal integer"), value);

    uint64_t result = 0;
    do {
        if (result > UINT64_MAX / 10)
            error_range(name, min, max);
        result *= 10;

        const auto digit = static_cast<uint64_t>(*value - '0');
        if (result > UINT64_MAX - digit)
            error_range(name, min, max);
        result += digit;
        ++value;
    } while (*value >= '0' && *value <= '9');

    if (*value != '\0') {
        const uint64_t multiplier = suffix_to_multiplier(value);
        if (multiplier == 0) {
            message(verb_error, _("%s: Invalid multiplier suffix"), value);
            message_fatal(_("Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30)."));
        }

        if (result > UINT64_MAX / multiplier)
            error_range(name, min, max);
        result *= multiplier;
    }

    if (result < min || result > max)
        error_range(name, min, max);

    return result;
}

uint64_t round_up_to_mib(uint64_t n)
{
    return (n >> 20) + ((n & ((UINT64_C(1) << 20) - 1)) != 0);
}

const char* uint64_to_str(uint64_t value, uint32_t slot)
{
    check_thousand_sep(slot);

    char* pos = slot_buf(slot);
    size_t left = buf_size;
    append_uint(&pos, &left, value);
    return slot_buf(slot);
}

const char* uint64_to_nicestr(uint64_t value, nicestr_unit unit_min, nicestr_unit unit_max,
                              bool always_also_bytes, uint32_t slot)
{
    check_thousand_sep(slot);

    char* pos = slot_buf(slot);
    size_t left = buf_size;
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

    return slot_buf(slot);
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

bool is_empty_filename(const char* filename)
{
    if (filename[0] == '\0') {
        message_error(_("Empty filename, skipping"));
        return true;
    }
    return false;
}

bool is_tty_stdin()
{
    if (isatty(STDIN_FILENO)) {
        message_error(_("Compressed data cannot be read from a terminal"));
        return true;
    }
    return false;
}

bool is_tty_stdout()
{
    if (isatty(STDOUT_FILENO)) {
        message_error(_("Compressed data cannot be written to a terminal"));
        return true;
    }
    return false;
}
