/*
 * Wraps allocation, number parsing and a few input checks so that failures are reported here
 * through the message module. Option numbers go through str_to_uint64, which handles "max", lets
 * str_to_uint64_parse do the digits and suffix, then turns its error code into a fatal message or
 * checks the range. Allocation failure is fatal too, while the file name and terminal checks
 * report and return true, leaving the caller to go on.
 */
#include "support.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "message.h"
#include "moklib.h"

namespace {

struct suffix_multiplier {
    char letter;
    uint64_t multiplier;
};

// Letters match exactly, so both cases are listed. The tail never changes the value: 16M and 16MB
// are both 16 * 2^20 = 16777216.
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
        // No letter appears twice in the table, so a bad tail settles it.
        return 0;
    }
    return 0;
}

[[noreturn]] void error_range(const char* name, uint64_t min, uint64_t max)
{
    message_fatal(_("Value of the option `%s' must be in the range [%" PRIu64 ", %" PRIu64 "]"),
                  name, min, max);
}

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
    // The extra byte makes memcpy take the terminator along.
    const size_t size = strlen(src) + 1;
    return static_cast<char*>(memcpy(xrealloc(nullptr, size), src, size));
}

number_error str_to_uint64_parse(const char* value, uint64_t* result)
{
    while (*value == ' ' || *value == '\t')
        ++value;

    if (*value < '0' || *value > '9')
        return number_not_integer;

    uint64_t n = 0;
    do {
        // Both checks come before the arithmetic, since unsigned overflow would wrap silently. For
        // 18446744073709551616, n reaches 1844674407370955161 and passes here, becomes
        // 18446744073709551610, and the last digit 6 exceeds the 5 still free.
        if (n > UINT64_MAX / 10)
            return number_too_large;
        n *= 10;

        const auto digit = static_cast<uint64_t>(*value - '0');
        if (n > UINT64_MAX - digit)
            return number_too_large;
        n += digit;
        ++value;
    } while (*value >= '0' && *value <= '9');

    if (*value != '\0') {
        const uint64_t multiplier = suffix_to_multiplier(value);
        if (multiplier == 0)
            return number_bad_suffix;
        // With G, the largest n that passes is 2^34 - 1 = 17179869183.
        if (n > UINT64_MAX / multiplier)
            return number_too_large;
        n *= multiplier;
    }

    *result = n;
    return number_ok;
}

void number_suffixes_fatal()
{
    message_fatal(_("Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30)."));
}

uint64_t str_to_uint64(const char* name, const char* value, uint64_t min, uint64_t max)
{
    // Blanks are skipped here too, so that "max" compares equal and the digit count below starts
    // at the number.
    while (*value == ' ' || *value == '\t')
        ++value;

    if (strcmp(value, "max") == 0)
        return max;

    uint64_t result = 0;
    switch (str_to_uint64_parse(value, &result)) {
    case number_ok:
        break;
    case number_not_integer:
        message_fatal(_("%s: Value is not a non-negative decimal integer"), value);
    case number_bad_suffix: {
        // The part the digits leave.
        size_t digits = 0;
        while (value[digits] >= '0' && value[digits] <= '9')
            ++digits;
        // For 12x this prints x alone.
        message(verb_error, _("%s: Invalid multiplier suffix"), value + digits);
        number_suffixes_fatal();
    }
    case number_too_large:
        error_range(name, min, max);
    }

    // Checked after the multiplier is applied, so the limits, both inclusive, are in final units.
    if (result < min || result > max)
        error_range(name, min, max);

    return result;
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
