#include <getopt.h>
#include <stdint.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "args.h"
#include "hardware.h"
#include "settings.h"

namespace {

using edit_fn = void (*)(settings_record& s);

// One row of the table: edit is applied to a default record, and args_validate is then asked for
// its verdict on it.
struct refusal_case {
    // Doubles as the test's name once its spaces are replaced, so it must be unique and hold only
    // letters, digits and spaces.
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    edit_fn edit;
    // Picks the rules that apply. JSON output while compressing is refused with false and passes
    // with true; salvage while compressing is the other way round.
    bool chain_frozen;
    const char* refused; // the message, or null
};

// These are whole messages, compared character by character, so rewording one in the program means
// changing it here too.
constexpr const char* json_only = "--json works only with --list or --test";
constexpr const char* block_xz_only = "--block-size works only with the .xz format";
constexpr const char* rsyncable_xz_only = "--rsyncable works only with the .xz format";
constexpr const char* salvage_only = "--salvage works only when decompressing or testing";
constexpr const char* robot_list_only =
    "Compression and decompression with --robot are not supported yet.";
constexpr const char* list_xz_only =
    "--list works only on .xz files (--format=xz or --format=auto)";

class Refusals : public testing::TestWithParam<refusal_case> {};

// Each row gets a fresh record, so no setting leaks from one row into the next.
TEST_P(Refusals, FirstRuleBroken)
{
    const refusal_case& c = GetParam();
    settings_record s;
    c.edit(s);
    const char* const got = args_validate(s, c.chain_frozen);
    // Acceptance has a branch of its own so that an unwanted refusal prints its text. The streamed
    // value is evaluated only on failure, when got is not null.
    if (c.refused == nullptr)
        EXPECT_EQ(got, nullptr) << got;
    else
        EXPECT_STREQ(got, c.refused);
}

// Refused rows stand beside accepted neighbours that differ in mode, format or chain_frozen. A
// rule that has grown too broad therefore fails the table just as a missing one does.
INSTANTIATE_TEST_SUITE_P(
    Rules, Refusals,
    testing::Values(refusal_case{"defaults", [](settings_record&) {}, false, nullptr},
                    refusal_case{"defaults frozen", [](settings_record&) {}, true, nullptr},
                    refusal_case{"json compress", [](settings_record& s) { s.json = true; }, false,
                                 json_only},
                    refusal_case{"json decompress",
                                 [](settings_record& s) {
                                     s.json = true;
                                     s.mode = op_decompress;
                                 },
                                 false, json_only},
                    refusal_case{"json test",
                                 [](settings_record& s) {
                                     // Testing produces a report, so the option that was refused
                                     // for decompression is accepted here.
                                     s.json = true;
                                     s.mode = op_test;
                                 },
                                 false, nullptr},
                    refusal_case{"json list",
                                 [](settings_record& s) {
                                     s.json = true;
                                     s.mode = op_list;
                                 },
                                 false, nullptr},
                    // Each rule belongs to one side of freezing the chain.
                    refusal_case{"json compress frozen", [](settings_record& s) { s.json = true; },
                                 true, nullptr},
                    refusal_case{"block size lzma",
                                 [](settings_record& s) {
                                     s.block_size = 1 << 20;
                                     s.format = fmt_lzma;
                                 },
                                 false, block_xz_only},
                    refusal_case{"block size raw",
                                 [](settings_record& s) {
                                     // The automatic size counts as a given block size as well, so
                                     // it is refused outside .xz like an explicit one.
                                     s.block_size = block_size_auto;
                                     s.format = fmt_raw;
                                 },
                                 false, block_xz_only},
                    refusal_case{"block size xz",
                                 [](settings_record& s) {
                                     s.block_size = 1 << 20;
                                     s.format = fmt_xz;
                                 },
                                 false, nullptr},
                    refusal_case{"block size when decompressing lzma",
                                 [](settings_record& s) {
                                     // The same size and format as in the refused lzma row. Only
                                     // the mode differs, which shows that the rule concerns
                                     // compression alone.
                                     s.block_size = 1 << 20;
                                     s.format = fmt_lzma;
                                     s.mode = op_decompress;
                                 },
                                 false, nullptr},
                    refusal_case{"rsyncable lzma",
                                 [](settings_record& s) {
                                     s.rsyncable = true;
                                     s.format = fmt_lzma;
                                 },
                                 false, rsyncable_xz_only},
                    refusal_case{"rsyncable xz",
                                 [](settings_record& s) {
                                     s.rsyncable = true;
                                     s.format = fmt_xz;
                                 },
                                 false, nullptr},
                    refusal_case{"rsyncable when testing raw",
                                 [](settings_record& s) {
                                     // The format would be refused when compressing; testing makes
                                     // the option harmless, as with the block size above.
                                     s.rsyncable = true;
                                     s.format = fmt_raw;
                                     s.mode = op_test;
                                 },
                                 false, nullptr},
                    refusal_case{"salvage compress", [](settings_record& s) { s.salvage = true; },
                                 true, salvage_only},
                    refusal_case{"salvage list",
                                 [](settings_record& s) {
                                     s.salvage = true;
                                     s.mode = op_list;
                                 },
                                 true, salvage_only},
                    refusal_case{"salvage test",
                                 [](settings_record& s) {
                                     s.salvage = true;
                                     s.mode = op_test;
                                 },
                                 true, nullptr},
                    refusal_case{"salvage before chain",
                                 [](settings_record& s) { s.salvage = true; }, false, nullptr},
                    refusal_case{"salvage before robot",
                                 [](settings_record& s) {
                                     // Pins the order of the checks: with both options set, the
                                     // salvage message must be the one returned.
                                     s.salvage = true;
                                     s.robot = true;
                                 },
                                 true, salvage_only},
                    refusal_case{"robot decompress",
                                 [](settings_record& s) {
                                     s.robot = true;
                                     s.mode = op_decompress;
                                 },
                                 true, robot_list_only},
                    refusal_case{"robot salvage",
                                 [](settings_record& s) {
                                     // Differs from the row above only in salvage, which lifts the
                                     // refusal of robot mode when decompressing.
                                     s.robot = true;
                                     s.salvage = true;
                                     s.mode = op_decompress;
                                 },
                                 true, nullptr},
                    refusal_case{"robot list",
                                 [](settings_record& s) {
                                     s.robot = true;
                                     s.mode = op_list;
                                 },
                                 true, nullptr},
                    refusal_case{"list lzma",
                                 [](settings_record& s) {
                                     s.mode = op_list;
                                     s.format = fmt_lzma;
                                 },
                                 true, list_xz_only},
                    refusal_case{"list raw",
                                 [](settings_record& s) {
                                     // Raw data is refused for listing just as .lzma is, with the
                                     // same message.
                                     s.mode = op_list;
                                     s.format = fmt_raw;
                                 },
                                 true, list_xz_only},
                    refusal_case{"list xz",
                                 [](settings_record& s) {
                                     s.mode = op_list;
                                     s.format = fmt_xz;
                                 },
                                 true, nullptr}),
    [](const testing::TestParamInfo<refusal_case>& param) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "json list"
        // becomes "json_list".
        std::string name;
        for (const char* p = param.param.what; *p != '\0'; ++p)
            name += *p == ' ' ? '_' : *p;
        return name;
    });

// The record after parsing argv as the command line, from the defaults,
// with RUVO_DEFAULTS or RUVO_OPT set where a value is given.
const settings_record& parsed(std::vector<const char*> words, const char* defaults = nullptr,
                              const char* opt = nullptr)
{
    unsetenv("RUVO_DEFAULTS");
    unsetenv("RUVO_OPT");
    if (defaults != nullptr)
        setenv("RUVO_DEFAULTS", defaults, 1);
    if (opt != nullptr)
        setenv("RUVO_OPT", opt, 1);
    hardware_init();
    settings_record& s = settings_edit();
    for (size_t i = 0; i < s.filters_count; ++i)
        free(s.filters[i].options);
    s = settings_record{};
    optind = 0;
    std::vector<char*> argv;
    for (const char* w : words)
        argv.push_back(const_cast<char*>(w));
    argv.push_back(nullptr);
    args_result args;
    args_parse(&args, static_cast<int>(words.size()), argv.data());
    unsetenv("RUVO_DEFAULTS");
    unsetenv("RUVO_OPT");
    return settings;
}

// Covers settings nobody asked for by name: testing implies standard output and keeping the
// source, standard output implies keeping the source, and the mode decides the default format.
TEST(ArgsParse, WhatOptionsImply)
{
    const settings_record& test = parsed({"ruvo", "-t"});
    EXPECT_TRUE(test.to_stdout);
    EXPECT_TRUE(test.keep_original);

    // From here on the reference named test shows this command line as well, since both refer to
    // the same record.
    const settings_record& to_stdout = parsed({"ruvo", "-dc"});
    EXPECT_TRUE(to_stdout.keep_original);

    EXPECT_EQ(parsed({"ruvo", "-z"}).format, fmt_xz);
    EXPECT_EQ(parsed({"ruvo", "-d"}).format, fmt_auto);

    // The program name alone selects mode and format, even with a directory in front of it. It
    // does not switch output to standard output.
    const settings_record& unlzma = parsed({"/bin/unlzma"});
    EXPECT_EQ(unlzma.mode, op_decompress);
    EXPECT_EQ(unlzma.format, fmt_lzma);
    EXPECT_FALSE(unlzma.to_stdout);
}

TEST(ArgsParse, LaterOptionsWin)
{
    // The repeated options show the order: -T0 replaces -T3, and the two -v outweigh the earlier
    // -q. The -e flag is kept beside the preset level, so the 3 survives it.
    const settings_record& s = parsed({"ruvo", "-t", "-q", "-v", "-v", "-T3", "-T0", "-3", "-e"});
    EXPECT_EQ(s.verbosity, verb_verbose);
    EXPECT_EQ(s.threads, 0U);
    EXPECT_EQ(s.preset, 3U);
    EXPECT_TRUE(s.extreme);

    // A preset discards the custom chain scanned before it; a chain after
    // a preset stays.
    EXPECT_EQ(parsed({"ruvo", "-t", "--delta", "--lzma2", "-6"}).filters_count, 0U);
    const settings_record& chain = parsed({"ruvo", "-t", "-6", "--delta", "--lzma2"});
    ASSERT_EQ(chain.filters_count, 2U);
    EXPECT_EQ(chain.filters[0].id, LZMA_FILTER_DELTA);
    EXPECT_EQ(chain.filters[1].id, LZMA_FILTER_LZMA2);
    // The entry after the last filter must carry this id, because liblzma finds the end of a chain
    // by it and is given no count.
    EXPECT_EQ(chain.filters[2].id, LZMA_VLI_UNKNOWN);
}

// Here the order decides. A single block given after --rsyncable switches it off, while
// --rsyncable given last stays on and leaves the block size at 0. A real size such as 8 MiB, or
// 8388608 bytes, goes with it in the order tested.
TEST(ArgsParse, OneBlockEndsRsyncable)
{
    EXPECT_FALSE(parsed({"ruvo", "--rsyncable", "--block-size=none"}).rsyncable);
    const settings_record& s = parsed({"ruvo", "--block-size=none", "--rsyncable"});
    EXPECT_TRUE(s.rsyncable);
    EXPECT_EQ(s.block_size, 0U);
    const settings_record& max = parsed({"ruvo", "--rsyncable", "--block-size=8MiB"});
    EXPECT_TRUE(max.rsyncable);
    EXPECT_EQ(max.block_size, UINT64_C(8) << 20);
}

TEST(ArgsParse, FlushTimeoutOnlyWhereAnEncoderFlushes)
{
    EXPECT_EQ(parsed({"ruvo", "--flush-timeout=250"}).flush_timeout, 250U);
    EXPECT_EQ(parsed({"ruvo", "-F", "raw", "--flush-timeout=max"}).flush_timeout, 86400000U);
    EXPECT_EQ(parsed({"ruvo", "--flush-timeout=250", "--flush-timeout=0"}).flush_timeout, 0U);
    for (const char* mode : {"-d", "-t", "-l"})
        EXPECT_EQ(parsed({"ruvo", mode, "--flush-timeout=250"}).flush_timeout, 0U) << mode;
    EXPECT_EQ(parsed({"ruvo", "-F", "lzma"}, "--flush-timeout=250").flush_timeout, 0U);
    EXPECT_EQ(parsed({"ruvo"}, nullptr, "--flush-timeout=250").flush_timeout, 250U);
}

TEST(ArgsParse, FollowFromTheEnvironmentOnlyWhereItApplies)
{
    EXPECT_TRUE(parsed({"ruvo", "-dc"}, "--follow").follow);
    EXPECT_TRUE(parsed({"ruvo", "-t"}, nullptr, "--follow").follow);
    for (std::vector<const char*> words :
         std::vector<std::vector<const char*>>{{"ruvo"},
                                               {"ruvo", "-l"},
                                               {"ruvo", "-d"},
                                               {"ruvo", "-dc", "--range=1-2"},
                                               {"ruvo", "-t", "--salvage"},
                                               {"ruvo", "-dc", "-F", "lzma"}})
        EXPECT_FALSE(parsed(words, "--follow").follow) << words.back();
    EXPECT_TRUE(parsed({"ruvo", "-d", "--follow"}).follow);
}

// The single -M option must reach both the compression and the decompression limit, while the long
// options set one limit each.
TEST(ArgsParse, MemoryLimitsInBytes)
{
    const settings_record& percent = parsed({"ruvo", "-t", "-M", "50%"});
    EXPECT_EQ(percent.memlimit_compress, hardware_percent_of_ram(50));
    EXPECT_EQ(percent.memlimit_decompress, hardware_percent_of_ram(50));

    // The three limits differ, so a value stored in the wrong field shows up: 10 MiB is 10485760
    // bytes, 0 stays 0, and 1% is a share of the memory.
    const settings_record& split = parsed(
        {"ruvo", "-t", "--memlimit-compress=10MiB", "--memlimit-decompress=0", "--memlimit-mt=1%"});
    EXPECT_EQ(split.memlimit_compress, UINT64_C(10) << 20);
    EXPECT_EQ(split.memlimit_decompress, 0U);
    EXPECT_EQ(split.memlimit_mt, hardware_percent_of_ram(1));
    EXPECT_TRUE(split.memlimit_mt_given);
}

// What --range keeps of its text; UINT64_MAX as the end is the end of the data.
struct range_case {
    const char* text;
    uint64_t start;
    uint64_t end;
};

class RangeParse : public testing::TestWithParam<range_case> {};

TEST_P(RangeParse, StartAndEnd)
{
    const range_case& c = GetParam();
    const std::string option = std::string("--range=") + c.text;
    const settings_record& s = parsed({"ruvo", "-dc", option.c_str()});
    EXPECT_TRUE(s.range_given);
    EXPECT_EQ(s.range_start, c.start);
    EXPECT_EQ(s.range_end, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RangeParse,
    testing::Values(range_case{"5-9", 5, 9}, range_case{"5+4", 5, 9}, range_case{"7-7", 7, 7},
                    range_case{"5-", 5, UINT64_MAX}, range_case{"5-max", 5, UINT64_MAX},
                    range_case{"5+max", 5, UINT64_MAX}, range_case{"1KiB-max", 1024, UINT64_MAX},
                    range_case{"0+max", 0, UINT64_MAX},
                    // The largest end there is, given either way.
                    range_case{"0-18446744073709551615", 0, UINT64_MAX},
                    range_case{"1+18446744073709551614", 1, UINT64_MAX},
                    range_case{"18446744073709551615-", UINT64_MAX, UINT64_MAX}),
    [](const testing::TestParamInfo<range_case>& param) {
        std::string name;
        for (const char* p = param.param.text; *p != '\0'; ++p)
            name += *p == '-' ? "_to_" : *p == '+' ? "_plus_" : std::string(1, *p);
        return name;
    });

constexpr const char* range_salvage = "--range cannot be used with --salvage";

// A --salvage of the environment is left out wherever the command line's
// is refused; the command line's stays and is refused.
struct salvage_source_case {
    const char* what;
    std::vector<const char*> words;
    const char* defaults; // RUVO_DEFAULTS, or null
    const char* opt;      // RUVO_OPT, or null
    bool salvage;         // what the record keeps
    const char* refused;  // the message once the chain is frozen, or null
};

class SalvageSource : public testing::TestWithParam<salvage_source_case> {};

TEST_P(SalvageSource, KeptOrRefused)
{
    const salvage_source_case& c = GetParam();
    const settings_record& s = parsed(c.words, c.defaults, c.opt);
    EXPECT_EQ(s.salvage, c.salvage);
    const char* const before = args_validate(s, false);
    EXPECT_EQ(before, nullptr) << before;
    const char* const got = args_validate(s, true);
    if (c.refused == nullptr)
        EXPECT_EQ(got, nullptr) << got;
    else
        EXPECT_STREQ(got, c.refused);
}

constexpr const char* salvage = "--salvage";

INSTANTIATE_TEST_SUITE_P(
    Environment, SalvageSource,
    testing::Values(
        salvage_source_case{"compress", {"ruvo", "-c"}, salvage, nullptr, false, nullptr},
        salvage_source_case{
            "compress lzma", {"ruvo", "-c", "-Flzma"}, nullptr, salvage, false, nullptr},
        salvage_source_case{"lzma link", {"lzma"}, salvage, nullptr, false, nullptr},
        salvage_source_case{"list", {"ruvo", "-l"}, nullptr, salvage, false, nullptr},
        salvage_source_case{
            "range decompress", {"ruvo", "-dc", "--range=1-2"}, salvage, nullptr, false, nullptr},
        salvage_source_case{
            "range test", {"ruvo", "-t", "--range=0-"}, nullptr, salvage, false, nullptr},
        salvage_source_case{"range from the environment too",
                            {"ruvo", "-t"},
                            "--range=0-",
                            salvage,
                            false,
                            nullptr},
        salvage_source_case{"decompress", {"ruvo", "-d"}, salvage, nullptr, true, nullptr},
        salvage_source_case{"test raw", {"ruvo", "-t", "-Fraw"}, nullptr, salvage, true, nullptr},
        salvage_source_case{"unlzma link", {"unlzma"}, salvage, nullptr, true, nullptr},
        salvage_source_case{
            "command line list", {"ruvo", "-l", salvage}, nullptr, nullptr, true, salvage_only},
        salvage_source_case{
            "command line compress", {"ruvo", "-c", salvage}, nullptr, nullptr, true, salvage_only},
        salvage_source_case{"command line range",
                            {"ruvo", "-dc", "--range=1-2", salvage},
                            nullptr,
                            nullptr,
                            true,
                            range_salvage},
        // The command line's, scanned last, is the one that counts.
        salvage_source_case{"command line after the environment",
                            {"ruvo", "-l", salvage},
                            salvage,
                            salvage,
                            true,
                            salvage_only},
        salvage_source_case{"range of the environment with the command line's",
                            {"ruvo", "-t", salvage},
                            "--range=0-",
                            nullptr,
                            true,
                            range_salvage}),
    [](const testing::TestParamInfo<salvage_source_case>& param) {
        std::string name;
        for (const char* p = param.param.what; *p != '\0'; ++p)
            name += *p == ' ' || *p == '\'' ? '_' : *p;
        return name;
    });

} // namespace
