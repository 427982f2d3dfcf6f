#include <stdint.h>

#include <gtest/gtest.h>
#include <vector>

#include <lzma.h>

#include "lzma_encode.h"
#include "xzformat.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t MiB = UINT64_C(1) << 20;

bytes sample(size_t size)
{
    return sample_text(size);
}

bytes compress(const bytes& data, uint32_t dict_size, uint64_t block_size, lzma_check check)
{
    return encode_stream(data, dict_size, block_size, check);
}

struct scan_result {
    bool sized;
    // Memory needed by the first block above the limit, or UINT64_MAX when none is.
    uint64_t over;
};

scan_result scan(const bytes& xz, uint64_t limit, size_t chunk)
{
    xzformat_scan_start(limit);
    for (size_t i = 0; i < xz.size(); i += chunk)
        xzformat_scan_feed(xz.data() + i, std::min(chunk, xz.size() - i));
    return {xzformat_scan_first_block_size() != LZMA_VLI_UNKNOWN,
            xzformat_scan_memusage_over_limit()};
}

// Must build the same filter chain as encode_stream, preset 0 with only the dictionary changed, or
// the expected need would not match the encoded blocks.
uint64_t need(uint32_t dict_size)
{
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 0);
    opt.dict_size = dict_size;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_decoder_memusage(filters);
}

// The scan must find the same block whatever the pieces the input comes in,
// across blocks, checks, index, footer, stream padding and streams.
TEST(Blockscan, FindsTheFirstBlockOverTheLimitInAnyPieces)
{
    const bytes data = sample(300000);
    const bytes small = compress(data, 64 << 10, 40000, LZMA_CHECK_CRC64);
    const bytes big = compress(data, 8 * MiB, 50000, LZMA_CHECK_SHA256);
    const bytes unsized_small = compress(data, 64 << 10, 0, LZMA_CHECK_CRC32);
    const bytes unsized_big = compress(data, 16 * MiB, 0, LZMA_CHECK_NONE);
    // Stream padding has to be zero bytes in a multiple of four.
    const bytes padding(8, 0);

    struct scan_case {
        bytes xz;
        bool sized;
        uint64_t over; // at a limit of 2 MiB
    };

    // At 2 MiB the 64 KiB dictionaries fit and those of 8 and 16 MiB do not. Where both large ones
    // occur, the earlier must be reported; sized depends on the very first block alone.
    const scan_case cases[] = {
        {small, true, UINT64_MAX},
        {big, true, need(8 * MiB)},
        {join({small, padding, small, big}), true, need(8 * MiB)},
        {join({small, unsized_small, padding, unsized_big, big}), true, need(16 * MiB)},
        {join({unsized_small, big}), false, UINT64_MAX},
        {join({unsized_big, big}), false, need(16 * MiB)},
    };
    for (const scan_case& c : cases) {
        // Single bytes split every field, and 7 keeps shifting against the format's four-byte
        // alignment.
        for (const size_t chunk : {size_t{1}, size_t{7}, size_t{8192}, c.xz.size()}) {
            const scan_result r = scan(c.xz, 2 * MiB, chunk);
            EXPECT_EQ(r.sized, c.sized) << chunk;
            EXPECT_EQ(r.over, c.over) << chunk;
        }
    }
}

// Indexes of other lengths end at other offsets from a multiple of four.
TEST(Blockscan, FollowsIndexesOfEveryPadding)
{
    const bytes data = sample(200000);
    const bytes big = compress(data, 8 * MiB, 50000, LZMA_CHECK_CRC64);
    for (const uint64_t block_size : {UINT64_C(20000), UINT64_C(25000), UINT64_C(30000),
                                      UINT64_C(40000), UINT64_C(70000), UINT64_C(100000)}) {
        const bytes xz = join({compress(data, 64 << 10, block_size, LZMA_CHECK_CRC32), big});
        EXPECT_EQ(scan(xz, 2 * MiB, 8192).over, need(8 * MiB)) << block_size;
    }
}

// A record count of more than one byte, its bytes fed one at a time too.
TEST(Blockscan, FollowsAnIndexOfManyRecords)
{
    const bytes data = sample(200000);
    // 200000 bytes in blocks of 1000 give 200 records. An index number holds seven bits per byte,
    // so any count above 127 needs a second one.
    const bytes many = compress(data, 64 << 10, 1000, LZMA_CHECK_CRC32);
    const bytes big = compress(data, 8 * MiB, 50000, LZMA_CHECK_CRC64);
    const bytes padding(4, 0);
    const bytes xz = join({many, padding, many, big});
    for (const size_t chunk : {size_t{1}, size_t{8192}})
        EXPECT_EQ(scan(xz, 2 * MiB, chunk).over, need(8 * MiB)) << chunk;
}

TEST(Blockscan, GarbageIsNoBlock)
{
    // With a limit of 0 any block recognised would count as over it, so UINT64_MAX proves that
    // none was.
    const bytes garbage(5000, 0x42);
    const scan_result r = scan(garbage, 0, 100);
    EXPECT_FALSE(r.sized);
    EXPECT_EQ(r.over, UINT64_MAX);
}

} // namespace
