/*
 * Checks the parsers that turn option strings into liblzma's option structures for LZMA, delta and
 * BCJ filters. For good strings the returned structure is compared with the expected values and
 * then freed by the test, since the caller owns it. For bad strings the parser does not return but
 * prints a message and exits, so those cases run in a child process, where the exit status and the
 * lines on standard error are checked.
 */
#include <stdint.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <string_view>
#include <vector>

#include <lzma.h>

#include "options.h"
#include "stderr_match.h"

namespace {

lzma_options_lzma preset(uint32_t level)
{
    lzma_options_lzma opt{};
    // A true result means that the preset is not supported; opt would then not hold a usable
    // expectation.
    EXPECT_FALSE(lzma_lzma_preset(&opt, level));
    return opt;
}

// The expected result is described as a preset plus the changes that adjust makes to it, so a case
// names only what differs from the preset.
struct lzma_case {
    const char* text;
    uint32_t preset;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*adjust)(lzma_options_lzma& opt);
};

// For strings whose result is the bare preset.
void keep(lzma_options_lzma&)
{}

class LzmaOptions : public testing::TestWithParam<lzma_case> {};

TEST_P(LzmaOptions, Applied)
{
    const lzma_case& c = GetParam();
    // Starts from liblzma's own preset values, so the table does not repeat them.
    lzma_options_lzma want = preset(c.preset);
    c.adjust(want);

    lzma_options_lzma* const got = options_lzma(c.text);
    // Compared member by member, because the structure also has reserved members and padding that
    // say nothing about the parsing.
    EXPECT_EQ(got->dict_size, want.dict_size);
    // No option string can name a preset dictionary, so both of its members must stay empty.
    EXPECT_EQ(got->preset_dict, nullptr);
    EXPECT_EQ(got->preset_dict_size, 0U);
    EXPECT_EQ(got->lc, want.lc);
    EXPECT_EQ(got->lp, want.lp);
    EXPECT_EQ(got->pb, want.pb);
    EXPECT_EQ(got->mode, want.mode);
    EXPECT_EQ(got->nice_len, want.nice_len);
    EXPECT_EQ(got->mf, want.mf);
    EXPECT_EQ(got->depth, want.depth);
    EXPECT_EQ(got->ext_flags, 0U);
    // The parser allocates the structure with the malloc family and hands it over, so it takes
    // free and not delete.
    free(got);
}

// Options apply from left to right and a preset replaces everything before it:
// "preset=9,dict=1MiB" keeps the 1 MiB, while "dict=1MiB,preset=9" ends as plain preset 9. Rules
// that join several options are checked after the whole string, so "lc=4,lp=1,preset=6" passes
// although 4 + 1 exceeds the allowed sum of 4. A null or empty string gives preset 6, and
// "dict=max" is 1536 MiB, the upper end of the range.
INSTANTIATE_TEST_SUITE_P(
    Strings, LzmaOptions,
    testing::Values(
        lzma_case{nullptr, 6, keep}, lzma_case{"", 6, keep}, lzma_case{",,", 6, keep},
        lzma_case{"preset=9,dict=1MiB", 9, [](lzma_options_lzma& o) { o.dict_size = 1 << 20; }},
        lzma_case{"dict=1MiB,preset=9", 9, keep}, lzma_case{"lc=4,lp=1,preset=6", 6, keep},
        lzma_case{"preset=6e", 6 | LZMA_PRESET_EXTREME, keep}, lzma_case{"preset=0", 0, keep},
        lzma_case{"preset=1e,depth=7", 1 | LZMA_PRESET_EXTREME,
                  [](lzma_options_lzma& o) { o.depth = 7; }},
        lzma_case{"dict=4096", 6, [](lzma_options_lzma& o) { o.dict_size = 4096; }},
        lzma_case{"dict=max", 6, [](lzma_options_lzma& o) { o.dict_size = 1536 << 20; }},
        lzma_case{"dict=64KiB", 6, [](lzma_options_lzma& o) { o.dict_size = 64 << 10; }},
        lzma_case{"dict=1GiB", 6, [](lzma_options_lzma& o) { o.dict_size = 1 << 30; }},
        lzma_case{"lc=3,lp=1,pb=0", 6,
                  [](lzma_options_lzma& o) {
                      // Here lc + lp is exactly 4, the largest sum that is accepted.
                      o.lc = 3;
                      o.lp = 1;
                      o.pb = 0;
                  }},
        lzma_case{"lc=0,lp=4,pb=4", 6,
                  [](lzma_options_lzma& o) {
                      // lp can reach its maximum of 4 only when lc is 0.
                      o.lc = 0;
                      o.lp = 4;
                      o.pb = 4;
                  }},
        lzma_case{"mode=fast", 6, [](lzma_options_lzma& o) { o.mode = LZMA_MODE_FAST; }},
        lzma_case{"preset=1,mode=normal", 1,
                  [](lzma_options_lzma& o) { o.mode = LZMA_MODE_NORMAL; }},
        lzma_case{"mf=hc3", 6, [](lzma_options_lzma& o) { o.mf = LZMA_MF_HC3; }},
        lzma_case{"mf=hc4,nice=4", 6,
                  [](lzma_options_lzma& o) {
                      o.mf = LZMA_MF_HC4;
                      // The smallest nice value that hc4 accepts; 3 is among the bad cases.
                      o.nice_len = 4;
                  }},
        lzma_case{"mf=bt2,nice=2", 6,
                  [](lzma_options_lzma& o) {
                      o.mf = LZMA_MF_BT2;
                      // bt2 needs only 2, which is also the lower end of the range for nice.
                      o.nice_len = 2;
                  }},
        lzma_case{"mf=bt3", 6, [](lzma_options_lzma& o) { o.mf = LZMA_MF_BT3; }},
        lzma_case{"preset=1,mf=bt4", 1, [](lzma_options_lzma& o) { o.mf = LZMA_MF_BT4; }},
        lzma_case{"nice=273", 6, [](lzma_options_lzma& o) { o.nice_len = 273; }},
        lzma_case{",nice=64,,depth=0,", 6,
                  [](lzma_options_lzma& o) {
                      // These are the values preset 6 has anyway; the case is about the empty
                      // items between, before and after the commas being skipped.
                      o.nice_len = 64;
                      o.depth = 0;
                  }},
        lzma_case{"depth=max", 6, [](lzma_options_lzma& o) { o.depth = UINT32_MAX; }}));

// A null and an empty string both leave the distance at 1. "max" stands for the upper end of the
// option's range, here 256, and stray commas are skipped as in the LZMA strings.
TEST(DeltaOptions, DistanceDefaultsToOne)
{
    struct {
        const char* text;
        uint32_t dist;
    } const cases[] = {
        {nullptr, 1}, {"", 1}, {"dist=256", 256}, {"dist=max", 256}, {",dist=7,", 7}};

    for (const auto& c : cases) {
        lzma_options_delta* const got = options_delta(c.text);
        EXPECT_EQ(got->type, LZMA_DELTA_TYPE_BYTE) << c.text;
        EXPECT_EQ(got->dist, c.dist) << c.text;
        free(got);
    }
}

// The suffix multiplies by a power of two, 16 * 1024 = 16384, and "max" is the full 32-bit range.
// Without a string the offset is 0.
TEST(BcjOptions, StartOffset)
{
    struct {
        const char* text;
        uint32_t start;
    } const cases[] = {{nullptr, 0}, {"start=16KiB", 16384}, {"start=max", UINT32_MAX}};

    for (const auto& c : cases) {
        lzma_options_bcj* const got = options_bcj(c.text);
        EXPECT_EQ(got->start_offset, c.start) << c.text;
        free(got);
    }
}

// The three parsers return different types; wrappers with one signature let the table of bad
// strings hold any of them. The result is freed in case the parser accepts the string and returns.
void parse_lzma(const char* text)
{
    free(options_lzma(text));
}

void parse_delta(const char* text)
{
    free(options_delta(text));
}

void parse_bcj(const char* text)
{
    free(options_bcj(text));
}

struct bad_case {
    void (*parse)(const char* text);
    const char* text;
    // The lines expected on standard error, in order. The views do not own their text, so they
    // must refer to string literals or other storage that outlives the tests.
    std::vector<std::string_view> lines;
};

class BadOptions : public testing::TestWithParam<bad_case> {};

TEST_P(BadOptions, IsFatal)
{
    const bad_case& c = GetParam();
    // The parser itself must exit with status 1; if it accepts the string and returns, the check
    // fails.
    EXPECT_EXIT(c.parse(c.text), testing::ExitedWithCode(1), stderr_lines(c.lines)) << c.text;
}

// A name is split from its value at the first equals sign, so "mf=hc4=" complains about the value
// "hc4=". Names and values are case-sensitive. The nice minimum depends on the match finder and is
// checked at the end, so "nice=2,mf=bt3" fails although nice comes first and 2 is within its own
// range. Numbers are tested just outside their limits: 4095 for dict, 274 for nice, and
// 4294967296, one more than 32 bits hold, for depth and, as 4GiB, for start.
INSTANTIATE_TEST_SUITE_P(
    Strings, BadOptions,
    testing::Values(
        bad_case{
            parse_lzma, "dict", {"dict: Options must be `name=value' pairs separated with commas"}},
        bad_case{parse_lzma,
                 "nice=64,dict",
                 {"nice=64,dict: Options must be `name=value' pairs separated with commas"}},
        bad_case{parse_lzma,
                 "nice=64,dict=",
                 {"nice=64,dict=: Options must be `name=value' pairs separated with commas"}},
        bad_case{parse_lzma,
                 "preset=",
                 {"preset=: Options must be `name=value' pairs separated with commas"}},
        bad_case{parse_delta,
                 "dist",
                 {"dist: Options must be `name=value' pairs separated with "
                  "commas"}},
        bad_case{parse_lzma, "=5", {": Invalid option name"}},
        bad_case{parse_lzma, "Dict=1MiB", {"Dict: Invalid option name"}},
        bad_case{parse_lzma, "start=0", {"start: Invalid option name"}},
        bad_case{parse_delta, "start=0", {"start: Invalid option name"}},
        bad_case{parse_bcj, "dist=1", {"dist: Invalid option name"}},
        bad_case{parse_lzma, "mode=Fast", {"Fast: Invalid option value"}},
        bad_case{parse_lzma, "mf=bt5", {"bt5: Invalid option value"}},
        bad_case{parse_lzma, "mf=hc4=", {"hc4=: Invalid option value"}},
        bad_case{parse_lzma, "preset=10", {"Unsupported LZMA1/LZMA2 preset: 10"}},
        bad_case{parse_lzma, "preset=6x", {"Unsupported LZMA1/LZMA2 preset: 6x"}},
        bad_case{parse_lzma, "preset=6ee", {"Unsupported LZMA1/LZMA2 preset: 6ee"}},
        bad_case{parse_lzma, "preset=e", {"Unsupported LZMA1/LZMA2 preset: e"}},
        bad_case{parse_lzma, "preset= 6", {"Unsupported LZMA1/LZMA2 preset:  6"}},
        bad_case{parse_lzma, "lc=4,lp=1", {"The sum of lc and lp must not exceed 4"}},
        bad_case{
            parse_lzma, "mf=hc4,nice=3", {"The selected match finder requires at least nice=4"}},
        bad_case{
            parse_lzma, "nice=2,mf=bt3", {"The selected match finder requires at least nice=3"}},
        bad_case{parse_lzma,
                 "dict=4095",
                 {"Value of the option `dict' must be in the range [4096, 1610612736]"}},
        bad_case{parse_lzma,
                 "dict=2GiB",
                 {"Value of the option `dict' must be in the range [4096, 1610612736]"}},
        bad_case{parse_lzma, "lc=5", {"Value of the option `lc' must be in the range [0, 4]"}},
        bad_case{parse_lzma, "lp=5", {"Value of the option `lp' must be in the range [0, 4]"}},
        bad_case{parse_lzma, "pb=5", {"Value of the option `pb' must be in the range [0, 4]"}},
        bad_case{
            parse_lzma, "nice=1", {"Value of the option `nice' must be in the range [2, 273]"}},
        bad_case{
            parse_lzma, "nice=274", {"Value of the option `nice' must be in the range [2, 273]"}},
        bad_case{parse_lzma,
                 "depth=4294967296",
                 {"Value of the option `depth' must be in the range [0, 4294967295]"}},
        bad_case{
            parse_delta, "dist=0", {"Value of the option `dist' must be in the range [1, 256]"}},
        bad_case{
            parse_delta, "dist=257", {"Value of the option `dist' must be in the range [1, 256]"}},
        bad_case{parse_bcj,
                 "start=4GiB",
                 {"Value of the option `start' must be in the range [0, 4294967295]"}},
        bad_case{parse_lzma,
                 "dict=1x",
                 {"x: Invalid multiplier suffix",
                  "Valid suffixes are `KiB' (2^10), `MiB' (2^20), and `GiB' (2^30)."}},
        bad_case{parse_lzma, "dict=-1", {"-1: Value is not a non-negative decimal integer"}}));

} // namespace
