#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>
#include <vector>

#include <lzma.h>

#include "filters.h"
#include "list.h"
#include "lzma_encode.h"
#include "xzformat.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes sample(size_t size)
{
    bytes data(size);
    // The pattern repeats every 42 bytes and uses only the letters a to l, so it compresses well
    // and is the same on each run.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>('a' + i % 6 + i % 7);
    return data;
}

// A whole block as lzma_block_buffer_encode writes it: its header records
// both sizes.
bytes sized_block(const bytes& data, lzma_filter* chain, lzma_check check)
{
    lzma_block block{};
    block.version = 1;
    block.check = check;
    block.filters = chain;
    // The bound covers the worst case, so the encoder cannot run out of room; the unused rest is
    // cut off afterwards.
    bytes out(lzma_block_buffer_bound(data.size()));
    size_t out_pos = 0;
    EXPECT_EQ(lzma_block_buffer_encode(&block, nullptr, data.data(), data.size(), out.data(),
                                       &out_pos, out.size()),
              LZMA_OK);
    out.resize(out_pos);
    return out;
}

// The block of a stream from lzma_stream_encoder, whose header records no
// size, with the rest of the stream behind it.
bytes unsized_block(const bytes& data, lzma_filter* chain, lzma_check check)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder(&strm, chain, check), LZMA_OK);
    const bytes out = encode_all(&strm, data);
    // Drops the stream header, so the block header starts at index 0 as it does in the result of
    // sized_block.
    return bytes(out.begin() + xzformat_header_size, out.end());
}

// Only the header, of a block with the given sizes.
bytes header_only(lzma_filter* chain, lzma_vli compressed, lzma_vli uncompressed)
{
    lzma_block block{};
    block.version = 1;
    block.check = LZMA_CHECK_CRC64;
    block.compressed_size = compressed;
    block.uncompressed_size = uncompressed;
    block.filters = chain;
    // Has to run before the encoding: it works out header_size from the sizes and filters, and the
    // buffer is allocated from that. A size of LZMA_VLI_UNKNOWN is left out of the header.
    EXPECT_EQ(lzma_block_header_size(&block), LZMA_OK);
    bytes out(block.header_size);
    EXPECT_EQ(lzma_block_header_encode(&block, out.data()), LZMA_OK);
    return out;
}

// header with the bits of flip flipped in its byte at; sealed, its CRC32
// holds again.
bytes changed(bytes header, size_t at, uint8_t flip, bool sealed)
{
    // header came in by value, so the caller's bytes stay as they are. A flip of 0 with sealed set
    // changes nothing but the checksum, which is how a header written by hand gets a valid one.
    uint8_t* const p = header.data();
    p[at] ^= flip;
    if (sealed) {
        // The last four bytes hold the CRC32 of everything before them, lowest byte first.
        const size_t n = header.size() - 4;
        const uint32_t crc = lzma_crc32(p, n, 0);
        for (size_t k = 0; k < 4; ++k)
            p[n + k] = static_cast<uint8_t>(crc >> (8 * k));
    }
    return header;
}

lzma_options_lzma lzma_opts(uint32_t dict_size)
{
    lzma_options_lzma opt;
    // The preset fills in all the fields; only the dictionary size is then replaced.
    lzma_lzma_preset(&opt, 1);
    opt.dict_size = dict_size;
    return opt;
}

TEST(XzformatBlockHeader, DecodesTheHeadersOfRealBlocks)
{
    const bytes data = sample(100000);
    lzma_options_lzma opt = lzma_opts(1 << 20);
    lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    for (const lzma_check check : {LZMA_CHECK_NONE, LZMA_CHECK_CRC32, LZMA_CHECK_SHA256}) {
        const bytes sized = sized_block(data, chain, check);
        xzformat_block_header header;
        ASSERT_EQ(xzformat_decode_block_header(&header, sized, check), LZMA_OK);
        const lzma_block& block = header.block;
        EXPECT_EQ(block.header_size, lzma_block_header_size_decode(sized[0]));
        EXPECT_EQ(block.check, check);
        EXPECT_EQ(block.uncompressed_size, data.size());
        // The sizes lead to the end of the block.
        EXPECT_EQ(lzma_block_total_size(&block), sized.size());

        const bytes unsized = unsized_block(data, chain, check);
        ASSERT_EQ(xzformat_decode_block_header(&header, unsized, check), LZMA_OK);
        EXPECT_EQ(header.block.compressed_size, LZMA_VLI_UNKNOWN);
        EXPECT_EQ(header.block.uncompressed_size, LZMA_VLI_UNKNOWN);
        ASSERT_EQ(header.filter_count, 1U);
        list_filter_facts facts[LZMA_FILTERS_MAX];
        ASSERT_EQ(list_sum_up_filters(header.filters, facts), 1U);
        EXPECT_EQ(facts[0].id, LZMA_FILTER_LZMA2);
        EXPECT_EQ(facts[0].dict, UINT32_C(1) << 20);

        // The header serves a decoder, which finds the block's end.
        lzma_stream strm = LZMA_STREAM_INIT;
        ASSERT_EQ(lzma_block_decoder(&strm, &header.block), LZMA_OK);
        bytes out(data.size());
        strm.next_in = unsized.data() + header.block.header_size;
        strm.avail_in = unsized.size() - header.block.header_size;
        strm.next_out = out.data();
        strm.avail_out = out.size();
        EXPECT_EQ(lzma_code(&strm, LZMA_RUN), LZMA_STREAM_END);
        lzma_end(&strm);
        EXPECT_EQ(out, data);
        EXPECT_EQ(header.block.uncompressed_size, data.size());
    }
}

// What goes wrong with a header comes back as liblzma says it, and leaves
// no filter behind.
TEST(XzformatBlockHeader, PassesRefusalsThrough)
{
    lzma_options_lzma opt = lzma_opts(1 << 20);
    lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const bytes good = header_only(chain, 1000, 5000);

    // One filter of an ID that no decoder knows, without properties.
    const bytes unknown_filter = changed({0x01, 0x00, 0x7E, 0x00, 0, 0, 0, 0}, 0, 0, true);
    const bytes cut(good.begin(), good.end() - 1);

    struct refusal_case {
        const char* name;
        bytes header;
        lzma_ret ret;
    };

    const refusal_case cases[] = {
        {"broken CRC", changed(good, 2, 0x01, false), LZMA_DATA_ERROR},
        {"reserved bits", changed(good, 1, 0x04, true), LZMA_OPTIONS_ERROR},
        {"unknown filter", unknown_filter, LZMA_OPTIONS_ERROR},
        {"cut", cut, LZMA_BUF_ERROR},
        {"empty", {}, LZMA_BUF_ERROR},
    };
    for (const refusal_case& c : cases) {
        xzformat_block_header header;
        // A header decoded before must not survive a refusal.
        ASSERT_EQ(xzformat_decode_block_header(&header, good, LZMA_CHECK_CRC64), LZMA_OK);
        EXPECT_EQ(xzformat_decode_block_header(&header, c.header, LZMA_CHECK_CRC64), c.ret)
            << c.name;
        EXPECT_EQ(header.filters[0].id, LZMA_VLI_UNKNOWN) << c.name;
        EXPECT_EQ(header.filter_count, 0U) << c.name;
        EXPECT_EQ(header.memusage, UINT64_MAX) << c.name;
    }
}

// The facts of each filter are those list mode shows, and the filters
// stay usable for the chain text while the header lives.
TEST(XzformatBlockHeader, SumsUpTheChain)
{
    lzma_options_delta delta{};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = 7;
    lzma_options_bcj bcj_at{};
    bcj_at.start_offset = 4096;
    lzma_options_lzma lzma2 = lzma_opts(3 << 20);
    lzma_options_lzma small = lzma_opts(1 << 16);

    lzma_filter with_start[] = {{LZMA_FILTER_DELTA, &delta},
                                {LZMA_FILTER_X86, &bcj_at},
                                {LZMA_FILTER_LZMA2, &lzma2},
                                {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_filter plain[] = {
        {LZMA_FILTER_ARM, nullptr}, {LZMA_FILTER_LZMA2, &small}, {LZMA_VLI_UNKNOWN, nullptr}};

    struct chain_case {
        lzma_filter* chain;
        std::vector<list_filter_facts> facts;
        const char* text;
    };

    const chain_case cases[] = {
        {with_start,
         {{LZMA_FILTER_DELTA, 0, 0, 0, 0, 0, 7},
          {LZMA_FILTER_X86, 0, 0, 0, 0, 4096, 0},
          {LZMA_FILTER_LZMA2, 3 << 20, 0, 0, 0, 0, 0}},
         "--delta=dist=7 --x86=start=4096 --lzma2=dict=3MiB"},
        {plain,
         {{LZMA_FILTER_ARM, 0, 0, 0, 0, 0, 0}, {LZMA_FILTER_LZMA2, 1 << 16, 0, 0, 0, 0, 0}},
         "--arm --lzma2=dict=64KiB"},
    };
    for (const chain_case& c : cases) {
        xzformat_block_header header;
        ASSERT_EQ(xzformat_decode_block_header(
                      &header, header_only(c.chain, LZMA_VLI_UNKNOWN, 123456), LZMA_CHECK_CRC64),
                  LZMA_OK)
            << c.text;
        EXPECT_EQ(header.memusage, lzma_raw_decoder_memusage(c.chain)) << c.text;
        ASSERT_EQ(header.filter_count, c.facts.size()) << c.text;
        list_filter_facts facts[LZMA_FILTERS_MAX];
        ASSERT_EQ(list_sum_up_filters(header.filters, facts), c.facts.size()) << c.text;
        for (size_t i = 0; i < c.facts.size(); ++i) {
            const list_filter_facts& got = facts[i];
            const list_filter_facts& want = c.facts[i];
            EXPECT_EQ(got.id, want.id) << c.text << " filter " << i;
            EXPECT_EQ(got.dict, want.dict) << c.text << " filter " << i;
            EXPECT_EQ(got.lc, want.lc) << c.text << " filter " << i;
            EXPECT_EQ(got.lp, want.lp) << c.text << " filter " << i;
            EXPECT_EQ(got.pb, want.pb) << c.text << " filter " << i;
            EXPECT_EQ(got.start, want.start) << c.text << " filter " << i;
            EXPECT_EQ(got.dist, want.dist) << c.text << " filter " << i;
        }
        char text[filter_chain_text_size];
        message_filters_to_str(text, header.filters, false);
        EXPECT_STREQ(text, c.text);
    }
}

// A chain the header can hold but no decoder takes has no memory figure.
TEST(XzformatBlockHeader, ChainNoDecoderTakesNeedsNoMemoryFigure)
{
    lzma_options_lzma opt = lzma_opts(1 << 20);
    lzma_options_delta delta{};
    delta.type = LZMA_DELTA_TYPE_BYTE;
    delta.dist = 1;
    lzma_filter lzma2_first[] = {
        {LZMA_FILTER_LZMA2, &opt}, {LZMA_FILTER_DELTA, &delta}, {LZMA_VLI_UNKNOWN, nullptr}};
    xzformat_block_header header;
    ASSERT_EQ(
        xzformat_decode_block_header(&header, header_only(lzma2_first, 100, 200), LZMA_CHECK_CRC64),
        LZMA_OK);
    EXPECT_EQ(header.memusage, UINT64_MAX);
    EXPECT_EQ(header.filter_count, 2U);
}

TEST(Xzformat, TellsTheMagicBytes)
{
    lzma_stream_flags flags{};
    flags.check = LZMA_CHECK_CRC64;
    bytes stream_header(xzformat_header_size);
    ASSERT_EQ(lzma_stream_header_encode(&flags, stream_header.data()), LZMA_OK);
    EXPECT_TRUE(xzformat_has_magic(stream_header));
    // Exactly the magic bytes are enough, one fewer is not, and an empty span has to be refused
    // without reading from it.
    EXPECT_TRUE(xzformat_has_magic(std::span(stream_header.data(), xzformat_magic.size())));
    EXPECT_FALSE(xzformat_has_magic(std::span(stream_header.data(), xzformat_magic.size() - 1)));
    EXPECT_FALSE(xzformat_has_magic({}));
    // Spoils one magic byte at a time, so a comparison that left out a position would be noticed.
    for (size_t i = 0; i < xzformat_magic.size(); ++i) {
        EXPECT_FALSE(xzformat_has_magic(changed(stream_header, i, 0x20, false))) << i;
    }
}

TEST(Xzformat, ReadsLittleEndianFields)
{
    // All bytes differ, so a wrong order shows. The highest has its top bit set, which would
    // reveal a sign extension in the 64-bit value.
    const uint8_t field[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
    EXPECT_EQ(xzformat_read32le(field), UINT32_C(0x04030201));
    EXPECT_EQ(xzformat_read64le(field), UINT64_C(0xF807060504030201));
}

} // namespace
