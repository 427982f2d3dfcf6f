/*
 * Checks a cutter that splits a byte stream into blocks at places chosen by the content, and the
 * function that derives its size limits. The cut helper drives one cutter through a whole buffer
 * and returns the block lengths, which the tests hold against the limits, against other piece
 * sizes and against the same data with one byte inserted. The last test works on the shared
 * settings instead, so it has to put block_size back to 0 when it is done.
 */
#include <stdint.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "rsyncable.h"
#include "settings.h"

namespace {

// The proportions match those rsyncable_sizes_for gives in the last test: the average is half of
// the maximum and the minimum an eighth of it.
constexpr rsyncable_sizes small{1024, 4096, 8192};

// The sizes of the blocks data is cut into, fed in pieces of piece bytes.
std::vector<size_t> cut(const std::vector<uint8_t>& data, size_t piece,
                        const rsyncable_sizes& sizes = small)
{
    rsyncable_cutter cutter;
    rsyncable_start(&cutter, sizes);
    std::vector<size_t> blocks;
    size_t in_block = 0;
    for (size_t at = 0; at < data.size();) {
        const size_t len = std::min(piece, data.size() - at);
        bool boundary = false;
        // A scan may take fewer than len bytes, so the loop moves on by the count it returns and
        // offers the rest again in the next round.
        const size_t n = rsyncable_scan(&cutter, std::span(&data[at], len), &boundary);
        EXPECT_GT(n, 0U);
        at += n;
        in_block += n;
        if (boundary) {
            blocks.push_back(in_block);
            in_block = 0;
        }
    }
    // The end of the data is no boundary, so the last block can be shorter than the minimum.
    if (in_block > 0)
        blocks.push_back(in_block);
    return blocks;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    // The C++ standard fixes the output of mt19937 for a given seed, so the bytes, and with them
    // the boundaries, are the same on every run.
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(n);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(gen());
    return data;
}

// Words from a small vocabulary: text the hash sees repeat.
std::vector<uint8_t> text_bytes(size_t n)
{
    static const char* const words[] = {"the ",   "block ", "ends ", "where ", "content ",
                                        "says\n", "of ",    "a ",    "file ",  "and "};
    std::mt19937 gen(7);
    std::vector<uint8_t> data;
    while (data.size() < n)
        for (const char* p = words[gen() % 10]; *p != '\0' && data.size() < n; ++p)
            data.push_back(static_cast<uint8_t>(*p));
    return data;
}

TEST(Rsyncable, SizesHoldOnAnyData)
{
    const std::vector<std::vector<uint8_t>> inputs{
        random_bytes(1 << 20, 1), std::vector<uint8_t>(1 << 20, 0), text_bytes(1 << 20)};
    for (const auto& data : inputs) {
        const std::vector<size_t> blocks = cut(data, 8192);
        // Leaves out the last block, which ends with the data. Writing i + 1 on the left also
        // avoids wrapping below zero when blocks is empty.
        for (size_t i = 0; i + 1 < blocks.size(); ++i) {
            EXPECT_GE(blocks[i], small.min);
            EXPECT_LE(blocks[i], small.max);
        }
    }
    // Zeros have no boundary of their own; the greatest size cuts them.
    for (size_t size : cut(std::vector<uint8_t>(1 << 20, 0), 8192))
        EXPECT_EQ(size, small.max);
    // The average is near the aim on data that varies.
    const std::vector<size_t> blocks = cut(random_bytes(8 << 20, 2), 8192);
    // 8 MiB cut at 4096 on average gives 2048 blocks; the 15 percent allowed below lets about 1781
    // to 2409 pass.
    const double average = static_cast<double>(8 << 20) / static_cast<double>(blocks.size());
    EXPECT_GT(average, 0.85 * small.average);
    EXPECT_LT(average, 1.15 * small.average);
}

TEST(Rsyncable, BoundariesDoNotDependOnThePieces)
{
    const std::vector<uint8_t> data = text_bytes(300000);
    const std::vector<size_t> whole = cut(data, data.size());
    // With one byte per call, whatever the cutter needs to find a boundary has to survive in its
    // state between calls.
    EXPECT_EQ(cut(data, 1), whole);
    EXPECT_EQ(cut(data, 8192), whole);
    EXPECT_EQ(cut(data, 777), whole);
}

TEST(Rsyncable, AnEditMovesOnlyTheBoundariesNearIt)
{
    const std::vector<uint8_t> data = random_bytes(1 << 20, 3);
    std::vector<uint8_t> edited(data.size() + 1);
    std::copy(data.begin(), data.begin() + 1000, edited.begin());
    // Offset 1000 lies below the minimum of 1024, so the new byte falls into the first block
    // wherever that block ends.
    edited[1000] = 0x55;
    std::copy(data.begin() + 1000, data.end(), edited.begin() + 1001);
    const std::vector<size_t> a = cut(data, 8192);
    const std::vector<size_t> b = cut(edited, 8192);
    ASSERT_EQ(a.size(), b.size());
    // The block with the edit grows by the byte; every later one is equal.
    EXPECT_EQ(b[0], a[0] + 1);
    for (size_t i = 1; i < a.size(); ++i)
        EXPECT_EQ(a[i], b[i]) << "block " << i;
}

TEST(Rsyncable, SizesFollowTheDictionaryOrTheBlockSize)
{
    lzma_options_lzma opt{};
    opt.dict_size = 8 << 20;
    const lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    settings_edit().block_size = 0;
    rsyncable_sizes sizes = rsyncable_sizes_for(chain);
    // Without a block size the maximum is three times the dictionary: 3 * 8 MiB = 24 MiB, then
    // half and an eighth of that.
    EXPECT_EQ(sizes.max, UINT64_C(24) << 20);
    EXPECT_EQ(sizes.average, UINT64_C(12) << 20);
    EXPECT_EQ(sizes.min, UINT64_C(3) << 20);

    opt.dict_size = 64 << 10; // liblzma's auto is never under 1 MiB
    EXPECT_EQ(rsyncable_sizes_for(chain).max, UINT64_C(1) << 20);

    // A block size that is set wins over the dictionary, which is still 64 KiB here.
    settings_edit().block_size = UINT64_C(16) << 20;
    sizes = rsyncable_sizes_for(chain);
    EXPECT_EQ(sizes.max, UINT64_C(16) << 20);
    EXPECT_EQ(sizes.min, UINT64_C(2) << 20);
    settings_edit().block_size = 0;
}

} // namespace
