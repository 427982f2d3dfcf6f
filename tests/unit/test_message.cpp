// The text forms of filter chains and liblzma return codes.
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>
#include <string>

#include "filters.h"
#include "message.h"

namespace {

struct optstr_case {
    uint32_t num;
    const char* text;
};

class Uint32ToOptstr : public testing::TestWithParam<optstr_case> {};

TEST_P(Uint32ToOptstr, UsesTheLargestExactUnit)
{
    EXPECT_STREQ(uint32_to_optstr(GetParam().num).str, GetParam().text);
}

// 1572864 is one and a half MiB, so it falls back to 1536KiB, and 1000000 is no multiple of 1024
// and stays a plain number. Zero divides by every unit and therefore gets the largest, 0MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, Uint32ToOptstr,
                         testing::Values(optstr_case{8388608, "8MiB"}, optstr_case{65536, "64KiB"},
                                         optstr_case{1000000, "1000000"},
                                         optstr_case{1572864, "1536KiB"}, optstr_case{0, "0MiB"},
                                         optstr_case{1023, "1023"}, optstr_case{4096, "4KiB"},
                                         optstr_case{UINT32_MAX, "4294967295"}));

lzma_options_lzma lzma_preset(uint32_t preset)
{
    lzma_options_lzma opt;
    // lzma_lzma_preset returns true on failure, that is, for a preset it does not support.
    EXPECT_FALSE(lzma_lzma_preset(&opt, preset));
    return opt;
}

std::string chain_text(const lzma_filter* filters, bool all_known)
{
    // message_filters_to_str is given no size, so every buffer passed to it must hold at least
    // filter_chain_text_size bytes.
    char buf[filter_chain_text_size];
    // Filled with a nonzero byte, so that the text ends only where the function wrote a
    // terminator.
    memset(buf, 'x', sizeof(buf));
    message_filters_to_str(buf, filters, all_known);
    return buf;
}

TEST(FiltersToStr, EveryKindOfFilter)
{
    lzma_options_lzma lz = lzma_preset(6);
    lzma_options_bcj bcj_zero{};
    lzma_options_bcj bcj_16{};
    bcj_16.start_offset = 16;
    lzma_options_delta delta{};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = 7;

    // No length is passed along with a chain; the entry with LZMA_VLI_UNKNOWN marks its end and
    // must be there.
    const lzma_filter chain[] = {
        {LZMA_FILTER_X86, &bcj_zero}, {LZMA_FILTER_SPARC, &bcj_16}, {LZMA_FILTER_DELTA, &delta},
        {LZMA_FILTER_LZMA2, &lz},     {LZMA_VLI_UNKNOWN, nullptr},
    };
    // Without all_known the LZMA2 filter shows just its dictionary size, while the other filters
    // read the same either way. A start offset of 0 is left out, so --x86 stands alone.
    EXPECT_EQ(chain_text(chain, false), "--x86 --sparc=start=16 --delta=dist=7 --lzma2=dict=8MiB");
    EXPECT_EQ(chain_text(chain, true),
              "--x86 --sparc=start=16 --delta=dist=7 "
              "--lzma2=dict=8MiB,lc=3,lp=0,pb=2,mode=normal,nice=64,mf=bt4,depth=0");

    // BCJ filters may have null options, which print like a start offset of zero.
    const lzma_filter bcj_without_options[] = {
        {LZMA_FILTER_POWERPC, nullptr},  {LZMA_FILTER_IA64, nullptr}, {LZMA_FILTER_ARM, nullptr},
        {LZMA_FILTER_ARMTHUMB, nullptr}, {LZMA_VLI_UNKNOWN, nullptr},
    };
    EXPECT_EQ(chain_text(bcj_without_options, true), "--powerpc --ia64 --arm --armthumb");
}

TEST(FiltersToStr, UnknownIdsModesAndMatchFinders)
{
    lzma_options_lzma lz = lzma_preset(1);
    // Neither LZMA_MODE_FAST (1) nor LZMA_MODE_NORMAL (2), but still within the range of the enum.
    lz.mode = static_cast<lzma_mode>(3);
    lz.mf = static_cast<lzma_match_finder>(0x1F); // unnamed, but within the enum's range
    lz.depth = 0;
    // An unknown ID must not end the listing: the filter after it is still printed in full.
    const lzma_filter chain[] = {
        {0x4242, nullptr},
        {LZMA_FILTER_LZMA1, &lz},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    EXPECT_EQ(
        chain_text(chain, true),
        "--UNKNOWN --lzma1=dict=1MiB,lc=3,lp=0,pb=2,mode=UNKNOWN,nice=128,mf=UNKNOWN,depth=0");
}

TEST(FiltersToStr, LongChainIsCutNotOverrun)
{
    lzma_options_lzma lz = lzma_preset(6);
    lzma_filter chain[41];
    // One such filter takes 67 characters, so 40 of them with 39 spaces would need 2719, which has
    // to be more than the buffer holds for the cut to happen.
    for (size_t i = 0; i < 40; ++i)
        chain[i] = {LZMA_FILTER_LZMA2, &lz};
    chain[40] = {LZMA_VLI_UNKNOWN, nullptr};

    // The 16 extra bytes lie beyond the size the function may use and reveal any write past it.
    char buf[filter_chain_text_size + 16];
    memset(buf, 'x', sizeof(buf));
    message_filters_to_str(buf, chain, true);
    const std::string text = buf;
    // Cut at the end of the buffer, terminated, and nothing past it touched.
    EXPECT_EQ(text.size(), filter_chain_text_size - 1);
    EXPECT_EQ(text.substr(0, 20), "--lzma2=dict=8MiB,lc");
    for (size_t i = filter_chain_text_size; i < sizeof(buf); ++i)
        EXPECT_EQ(buf[i], 'x');
}

TEST(MessageStrm, TextsOfReturnCodes)
{
    EXPECT_STREQ(message_strm(LZMA_NO_CHECK), "No integrity check; not verifying file integrity");
    EXPECT_STREQ(message_strm(LZMA_UNSUPPORTED_CHECK),
                 "Unsupported type of integrity check; not verifying file integrity");
    // The system supplies this text, so it is compared with strerror and not with a fixed string.
    EXPECT_STREQ(message_strm(LZMA_MEM_ERROR), strerror(ENOMEM));
    EXPECT_STREQ(message_strm(LZMA_MEMLIMIT_ERROR), "Memory usage limit reached");
    EXPECT_STREQ(message_strm(LZMA_FORMAT_ERROR), "File format not recognized");
    EXPECT_STREQ(message_strm(LZMA_OPTIONS_ERROR), "Unsupported options");
    EXPECT_STREQ(message_strm(LZMA_DATA_ERROR), "Compressed data is corrupt");
    EXPECT_STREQ(message_strm(LZMA_BUF_ERROR), "Unexpected end of input");
    // Codes that are no errors to report and values without a name share one fallback text, so the
    // function returns a usable string for them too.
    for (const lzma_ret code : {LZMA_OK, LZMA_STREAM_END, LZMA_GET_CHECK, LZMA_PROG_ERROR,
                                static_cast<lzma_ret>(99), static_cast<lzma_ret>(127)})
        EXPECT_STREQ(message_strm(code), "Internal error (bug)");
}

} // namespace
