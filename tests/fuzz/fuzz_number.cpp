// str_to_uint64 on arbitrary text and bounds, against an independent
// reading of the same rules: whatever it accepts is exactly the value the
// text stands for, within the bounds; everything else ends with status 1.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <optional>
#include <string_view>

#include "fuzz_support.h"
#include "support.h"

namespace {

// Bundles one str_to_uint64 call behind a single pointer, as fuzz_exited passes on just a context.
// The result means something only if the call returned.
struct call {
    const char* text;
    uint64_t min;
    uint64_t max;
    uint64_t result;
};

// Gives no value where the parser has to exit. "max" must be all that is left after the leading
// blanks, and needs no range check because min <= max.
std::optional<uint64_t> expected_value(std::string_view s, uint64_t min, uint64_t max)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    if (s == "max")
        return max;
    if (s.empty() || s.front() < '0' || s.front() > '9')
        return std::nullopt;

    uint64_t value = 0;
    bool overflow = false;
    // The flag stays set once raised, since the builtins store the wrapped value, which could land
    // within the bounds again.
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        overflow |= __builtin_mul_overflow(value, 10, &value);
        overflow |= __builtin_add_overflow(value, static_cast<uint64_t>(s.front() - '0'), &value);
        s.remove_prefix(1);
    }

    uint64_t multiplier = 1;
    if (!s.empty()) {
        // Both tables share one index: "4KiB" finds K at 1, scales by 1 << 10 and gives 4096. A
        // lone unit is refused, as in "5B".
        constexpr std::string_view letters = "kKmMgG";
        constexpr std::array<uint64_t, 6> scale = {1 << 10, 1 << 10, 1 << 20,
                                                   1 << 20, 1 << 30, 1 << 30};
        const size_t letter = letters.find(s.front());
        const std::string_view tail = s.substr(1);
        if (letter == std::string_view::npos ||
            (tail != "" && tail != "i" && tail != "iB" && tail != "B"))
            return std::nullopt;
        multiplier = scale[letter];
    }
    overflow |= __builtin_mul_overflow(value, multiplier, &value);

    if (overflow || value < min || value > max)
        return std::nullopt;
    return value;
}

void parse(void* ctx)
{
    auto* const c = static_cast<call*>(ctx);
    c->result = str_to_uint64("fuzz", c->text, c->min, c->max);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 * sizeof(uint64_t))
        return 0;

    call c{};
    memcpy(&c.min, data, sizeof(c.min));
    memcpy(&c.max, data + sizeof(c.min), sizeof(c.max));
    // Small bounds are where the range checks matter; every caller keeps min <= max.
    c.min %= UINT64_C(1) << (c.min >> 58);
    // The top six bits of min chose its modulus, a shift of 0 to 63, but max is still unreduced,
    // so either may be the larger.
    if (c.min > c.max)
        std::swap(c.min, c.max);

    const size_t len = size - 2 * sizeof(uint64_t);
    char* const text = static_cast<char*>(malloc(len + 1));
    memcpy(text, data + 2 * sizeof(uint64_t), len);
    text[len] = '\0';
    c.text = text;

    // Both sides get the text as a C string, so a zero byte in the input ends it for both.
    const std::optional<uint64_t> expected = expected_value(text, c.min, c.max);
    int status = 0;
    if (fuzz_exited(parse, &c, &status)) {
        FUZZ_CHECK(status == 1);
        FUZZ_CHECK(!expected.has_value());
    } else {
        FUZZ_CHECK(expected.has_value());
        FUZZ_CHECK(c.result == *expected);
    }

    // Allocated before fuzz_exited began tracking, so the text is not among the blocks freed after
    // an exit and is released here on both paths.
    free(text);
    return 0;
}
