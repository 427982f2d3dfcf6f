// Test input made by liblzma's encoders: the whole of it through an encoder
// that the test has set up, and its output.
#pragma once

#include <stdint.h>

#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>

#include <lzma.h>

// Runs data through the encoder strm to its end, then ends strm.
inline std::vector<uint8_t> encode_all(lzma_stream* strm, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
    strm->next_in = data.data();
    strm->avail_in = data.size();
    strm->next_out = out.data();
    strm->avail_out = out.size();
    EXPECT_EQ(lzma_code(strm, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(strm->total_out);
    lzma_end(strm);
    return out;
}

// Text of eight letters in a seeded order, which LZMA2 packs well.
inline std::vector<uint8_t> sample_text(size_t size, uint32_t seed = 12345)
{
    std::vector<uint8_t> data(size);
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        data[i] = static_cast<uint8_t>("abcdefgh"[(x >> 16) % 8]);
    }
    return data;
}

// A stream of blocks of block_size (0: one block without recorded sizes).
inline std::vector<uint8_t> encode_stream(const std::vector<uint8_t>& data, uint32_t dict_size,
                                          uint64_t block_size, lzma_check check)
{
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 0);
    opt.dict_size = dict_size;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret;
    if (block_size == 0) {
        ret = lzma_stream_encoder(&strm, filters, check);
    } else {
        lzma_mt mt{};
        mt.threads = 2;
        mt.block_size = block_size;
        mt.filters = filters;
        mt.check = check;
        ret = lzma_stream_encoder_mt(&strm, &mt);
    }
    EXPECT_EQ(ret, LZMA_OK);
    return encode_all(&strm, data);
}

inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> pieces)
{
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& p : pieces)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}
