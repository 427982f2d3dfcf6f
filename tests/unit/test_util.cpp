/*
 * Checks small helpers that parse numbers, format sizes, append text to a fixed buffer, allocate
 * memory and refuse empty filenames or terminals. Many cases sit in tables whose rows pair an
 * input with its expected result, and one test body runs through them. Calls that end the process
 * run in a child, where the exit code and the text on standard error are compared. The formatting
 * tables serve two tests, one in the C locale and one in en_US.UTF-8. Locale and exit status
 * belong to the whole process, so the tests that change them set them back.
 */
#include <fcntl.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "message.h"
#include "stderr_match.h"
#include "support.h"
#include "util.h"

namespace {

// Begins with the colon because the row for the empty string has no value to print before it.
constexpr const char* not_decimal = ": Value is not a non-negative decimal integer";
constexpr const char* valid_suffixes =
    "Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30).";

// The minimum is always 0 for these rows. max is the upper limit and also the result that the word
// "max" stands for, as in the row with 77.
struct parse_case {
    const char* value;
    uint64_t max;
    uint64_t expected;
};

class StrToUint64Good : public testing::TestWithParam<parse_case> {};

TEST_P(StrToUint64Good, Parses)
{
    const parse_case& c = GetParam();
    EXPECT_EQ(str_to_uint64("memlimit", c.value, 0, c.max), c.expected);
}

// Leading blanks and tabs are skipped, and leading zeros do no harm. Every spelling of a
// multiplier means a power of 1024, so "16KB" is 16 * 1024 = 16384 just like "16kiB". 17179869183G
// is the largest whole number of GiB that fits: (2^34 - 1) * 2^30 = 2^64 - 2^30. The last row
// equals its max, so the upper limit is inclusive.
INSTANTIATE_TEST_SUITE_P(
    Values, StrToUint64Good,
    testing::Values(parse_case{"0", UINT64_MAX, 0}, parse_case{"007", UINT64_MAX, 7},
                    parse_case{"  123", UINT64_MAX, 123}, parse_case{"\t 123", UINT64_MAX, 123},
                    parse_case{"16k", UINT64_MAX, 16384}, parse_case{"16K", UINT64_MAX, 16384},
                    parse_case{"16kiB", UINT64_MAX, 16384}, parse_case{"16KB", UINT64_MAX, 16384},
                    parse_case{"16M", UINT64_MAX, 16777216},
                    parse_case{"16Mi", UINT64_MAX, 16777216},
                    parse_case{"16MiB", UINT64_MAX, 16777216},
                    parse_case{"16mB", UINT64_MAX, 16777216},
                    parse_case{"3g", UINT64_MAX, UINT64_C(3) << 30},
                    parse_case{"16GiB", UINT64_MAX, UINT64_C(16) << 30},
                    parse_case{"17179869183G", UINT64_MAX, UINT64_MAX - (UINT64_C(1) << 30) + 1},
                    parse_case{"max", 4294967295, 4294967295}, parse_case{"  max", 77, 77},
                    parse_case{"18446744073709551615", UINT64_MAX, UINT64_MAX},
                    parse_case{"4294967296", 4294967296, 4294967296}));

TEST(StrToUint64, MinimumIsInclusive)
{
    EXPECT_EQ(str_to_uint64("dict", "4096", 4096, 8192), 4096U);
    // The limit applies to the value after multiplying: the digit 4 alone would be below 4096.
    EXPECT_EQ(str_to_uint64("dict", "4KiB", 4096, 8192), 4096U);
}

// lines holds views, not copies. They point into string literals, which live as long as the
// program does.
struct bad_parse_case {
    const char* value;
    uint64_t min;
    uint64_t max;
    std::vector<std::string_view> lines;
};

class StrToUint64Bad : public testing::TestWithParam<bad_parse_case> {};

TEST_P(StrToUint64Bad, IsFatal)
{
    const bad_parse_case& c = GetParam();
    // Runs the call in a child process, since a bad value exits with code 1 instead of returning.
    EXPECT_EXIT(str_to_uint64("memlimit", c.value, c.min, c.max), testing::ExitedWithCode(1),
                stderr_lines(c.lines));
}

constexpr const char* range_full = "Value of the option `memlimit' must be in the range [0, "
                                   "18446744073709551615]";

// The message quotes the text from where parsing stopped: "1.5M" gives ".5M" and "  -1" gives "-1"
// without its blanks. "max" must match exactly, so "Max" and "max " fail as numbers. The rows with
// UINT64_MAX as limit need overflow to be caught while parsing, because a wrapped value would pass
// the range check: 18446744073709551616 is 2^64 and would wrap to 0. 17179869184G overflows only
// in the multiplication, 2^34 * 2^30 = 2^64.
INSTANTIATE_TEST_SUITE_P(
    Values, StrToUint64Bad,
    testing::Values(
        bad_parse_case{"Max", 0, 100, {"Max: Value is not a non-negative decimal integer"}},
        bad_parse_case{"max ", 0, 100, {"max : Value is not a non-negative decimal integer"}},
        bad_parse_case{"", 0, 100, {not_decimal}},
        bad_parse_case{"  -1", 0, 100, {"-1: Value is not a non-negative decimal integer"}},
        bad_parse_case{"+1", 0, 100, {"+1: Value is not a non-negative decimal integer"}},
        bad_parse_case{"k", 0, 100, {"k: Value is not a non-negative decimal integer"}},
        bad_parse_case{"16Mib", 0, 100, {"Mib: Invalid multiplier suffix", valid_suffixes}},
        bad_parse_case{"16x", 0, 100, {"x: Invalid multiplier suffix", valid_suffixes}},
        bad_parse_case{"16 M", 0, 100, {" M: Invalid multiplier suffix", valid_suffixes}},
        bad_parse_case{"123 ", 0, 100, {" : Invalid multiplier suffix", valid_suffixes}},
        bad_parse_case{"1.5M", 0, 100, {".5M: Invalid multiplier suffix", valid_suffixes}},
        bad_parse_case{"16MiBs", 0, 100, {"MiBs: Invalid multiplier suffix", valid_suffixes}},
        bad_parse_case{"18446744073709551616", 0, UINT64_MAX, {range_full}},
        bad_parse_case{"99999999999999999999", 0, UINT64_MAX, {range_full}},
        bad_parse_case{"184467440737095516150", 0, UINT64_MAX, {range_full}},
        bad_parse_case{"17179869184G", 0, UINT64_MAX, {range_full}},
        bad_parse_case{"16GiB",
                       0,
                       4294967296,
                       {"Value of the option `memlimit' must be in the range [0, 4294967296]"}},
        bad_parse_case{"4095",
                       4096,
                       8192,
                       {"Value of the option `memlimit' must be in the range [4096, 8192]"}}));

// One byte past a full MiB already counts as another one. For UINT64_MAX the result is 2^64 / 2^20
// = 2^44; adding 2^20 - 1 before dividing would wrap and give a tiny number.
TEST(RoundUpToMib, Boundaries)
{
    constexpr std::array<std::array<uint64_t, 2>, 7> cases = {{
        {0, 0},
        {1, 1},
        {1048575, 1},
        {1048576, 1},
        {1048577, 2},
        {UINT64_C(5) << 20, 5},
        {UINT64_MAX, UINT64_C(1) << 44},
    }};
    for (const auto& [n, mib] : cases)
        EXPECT_EQ(round_up_to_mib(n), mib) << n;
}

// One value with its text in two locales. unit_min and unit_max bound the units that may be
// chosen, and with_bytes asks for the exact count in parentheses.
struct nicestr_case {
    uint64_t value;
    nicestr_unit unit_min;
    nicestr_unit unit_max;
    bool with_bytes;
    const char* plain;   // in the C locale
    const char* grouped; // in en_US.UTF-8
};

// A number moves to the next unit once it would show more than 9999 or 9999.9: 10000 / 1024 is
// 9.77, shown as 9.8 KiB. unit_max stops this, so 123456789 stays in bytes and UINT64_MAX reaches
// 2^64 / 2^40 = 16777216 TiB. unit_min works the other way: 500 / 1024 is shown as 0.5 KiB. Even
// with with_bytes set, the rows up to 9999 have no parentheses, since the exact count is added
// only to larger values.
constexpr std::array<nicestr_case, 12> nicestr_cases = {{
    {0, unit_b, unit_tib, true, "0 B", "0 B"},
    {9999, unit_b, unit_tib, true, "9999 B", "9,999 B"},
    {10000, unit_b, unit_tib, true, "9.8 KiB (10000 B)", "9.8 KiB (10,000 B)"},
    {10000, unit_b, unit_tib, false, "9.8 KiB", "9.8 KiB"},
    {10238976, unit_b, unit_tib, true, "9999.0 KiB (10238976 B)", "9,999.0 KiB (10,238,976 B)"},
    {10240000, unit_b, unit_tib, true, "9.8 MiB (10240000 B)", "9.8 MiB (10,240,000 B)"},
    // Just above 9999.9 KiB: staying in KiB would round to 10000.0.
    {10239949, unit_b, unit_tib, false, "9.8 MiB", "9.8 MiB"},
    {10239897, unit_b, unit_tib, false, "9999.9 KiB", "9,999.9 KiB"},
    {500, unit_kib, unit_tib, true, "0.5 KiB", "0.5 KiB"},
    {3 << 20, unit_mib, unit_tib, false, "3.0 MiB", "3.0 MiB"},
    {UINT64_MAX, unit_b, unit_tib, true, "16777216.0 TiB (18446744073709551615 B)",
     "16,777,216.0 TiB (18,446,744,073,709,551,615 B)"},
    {123456789, unit_b, unit_b, true, "123456789 B (123456789 B)", "123,456,789 B (123,456,789 B)"},
}};

struct decimal_case {
    uint64_t value;
    const char* plain;
    const char* grouped;
};

// 999 and 1000 lie on either side of the first separator.
constexpr std::array<decimal_case, 5> decimal_cases = {{
    {0, "0", "0"},
    {999, "999", "999"},
    {1000, "1000", "1,000"},
    {1234567, "1234567", "1,234,567"},
    {UINT64_MAX, "18446744073709551615", "18,446,744,073,709,551,615"},
}};

// Relies on LC_NUMERIC being "C", which is how a process starts and what GroupingLocale restores
// after its test.
TEST(Formatting, CLocaleHasNoSeparators)
{
    for (const nicestr_case& c : nicestr_cases)
        EXPECT_STREQ(uint64_to_nicestr(c.value, c.unit_min, c.unit_max, c.with_bytes).str, c.plain)
            << c.value;
    for (const decimal_case& c : decimal_cases)
        EXPECT_STREQ(uint64_to_str(c.value).str, c.plain);
}

// The grouping probe runs once per process and only asks whether the C
// library takes the flag; the separators come from the locale in force.
class GroupingLocale : public testing::Test {
  protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running, so a machine without this locale does
        // not report a failure.
        if (setlocale(LC_NUMERIC, "en_US.UTF-8") == nullptr)
            GTEST_SKIP() << "no en_US.UTF-8 locale on this machine";
    }

    void TearDown() override
    {
        setlocale(LC_NUMERIC, "C");
    }
};

TEST_F(GroupingLocale, SeparatorsAppear)
{
    for (const nicestr_case& c : nicestr_cases)
        EXPECT_STREQ(uint64_to_nicestr(c.value, c.unit_min, c.unit_max, c.with_bytes).str,
                     c.grouped)
            << c.value;
    for (const decimal_case& c : decimal_cases)
        EXPECT_STREQ(uint64_to_str(c.value).str, c.grouped);
}

// Every number is a value of its own: texts taken earlier stay as they were.
TEST(Formatting, TextsAreValues)
{
    // Several results are held at once. If the functions shared one static buffer, all of them
    // would show the last number written.
    const std::array<num_text, 3> texts = {uint64_to_str(11), uint64_to_str(22),
                                           uint64_to_nicestr(33, unit_b, unit_tib, false)};
    const num_text again = uint64_to_nicestr(55, unit_b, unit_tib, false);
    EXPECT_STREQ(texts[0].str, "11");
    EXPECT_STREQ(texts[1].str, "22");
    EXPECT_STREQ(texts[2].str, "33 B");
    EXPECT_STREQ(again.str, "55 B");
}

// used is how far the write position moved, and left is the room that remains, counting the byte
// for the terminator.
struct append_case {
    std::vector<const char*> pieces;
    const char* text;
    size_t used;
    size_t left;
};

class MySnprintf : public testing::TestWithParam<append_case> {};

TEST_P(MySnprintf, AppendsUntilFull)
{
    const append_case& c = GetParam();
    char buf[8];
    // The filler shows a missing terminator: the comparison would then run on into the X bytes.
    memset(buf, 'X', sizeof(buf));
    buf[0] = '\0';
    char* pos = buf;
    size_t left = sizeof(buf);
    for (const char* piece : c.pieces)
        my_snprintf(&pos, &left, "%s", piece);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(static_cast<size_t>(pos - buf), c.used);
    EXPECT_EQ(left, c.left);
}

// A piece that fits moves the position. One that does not is cut to the room left, the position
// stays and left drops to 0, after which further pieces change nothing. With "abc", "defgh", "i"
// the first leaves 5 bytes; "defgh" needs 6 with its terminator, so "defg" is written, used stays
// 3, and "i" is dropped.
INSTANTIATE_TEST_SUITE_P(Pieces, MySnprintf,
                         testing::Values(append_case{{"abc", "def"}, "abcdef", 6, 2},
                                         append_case{{"abcdefg"}, "abcdefg", 7, 1},
                                         append_case{{"abcdefg", "x", "y"}, "abcdefg", 7, 0},
                                         append_case{{"abc", "defgh", "i"}, "abcdefg", 3, 0},
                                         append_case{{"", "abcdefghij"}, "abcdefg", 0, 0}));

TEST(Allocation, NeverReturnsNull)
{
    // Shrinking to nothing may free the block; that is not running out.
    void* const p = xrealloc(xrealloc(nullptr, 16), 0);
    // The C library may return null for a size of 0, and a plain null check would take that for a
    // failure. The caller is to get a pointer it can pass to free in this case too.
    EXPECT_NE(p, nullptr);
    free(p);

    char* const copy = xstrdup("name=value");
    EXPECT_STREQ(copy, "name=value");
    free(copy);
}

TEST(Refusals, EmptyFilenameIsAnError)
{
    // An earlier test may have raised the exit status, and the checks below compare it with exact
    // values.
    reset_exit_status();
    EXPECT_FALSE(is_empty_filename("x"));
    EXPECT_EQ(get_exit_status(), status_success);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(is_empty_filename(""));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(get_exit_status(), status_error);
    EXPECT_TRUE(testing::internal::RE::FullMatch(err, stderr_lines({"Empty filename, skipping"})))
        << err;
    reset_exit_status();
}

// check takes no argument and looks at a fixed standard descriptor, so fd has to name that same
// one.
struct tty_case {
    int fd;
    bool (*check)();
    const char* message;
};

class TerminalRefusal : public testing::TestWithParam<tty_case> {};

// The check runs in a child with the descriptor on /dev/null or on a
// pseudo-terminal; exit code 3 says it returned true, 4 false.
[[noreturn]] void check_on(const tty_case& c, bool terminal)
{
    int fd = -1;
    if (terminal) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        // The other side of the pseudo-terminal can be opened only after grantpt and unlockpt.
        // Codes 10 and 11 differ from 3 and 4, so a failed setup cannot pass for an answer of the
        // check.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            _exit(10);
        fd = open(ptsname(master), O_RDWR | O_NOCTTY);
    } else {
        fd = open("/dev/null", O_RDWR);
    }
    // Puts the file in place of standard input or output. Standard error is left alone, as the
    // message is read from there.
    if (fd < 0 || dup2(fd, c.fd) < 0)
        _exit(11);
    _exit(c.check() ? 3 : 4);
}

TEST_P(TerminalRefusal, RefusesOnlyTerminals)
{
    const tty_case& c = GetParam();
    // For /dev/null the check must also stay silent, which the empty pattern demands.
    EXPECT_EXIT(check_on(c, false), testing::ExitedWithCode(4), "^$");
    EXPECT_EXIT(check_on(c, true), testing::ExitedWithCode(3), stderr_lines({c.message}));
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, TerminalRefusal,
    testing::Values(tty_case{0, is_tty_stdin, "Compressed data cannot be read from a terminal"},
                    tty_case{1, is_tty_stdout, "Compressed data cannot be written to a terminal"}));

} // namespace
