// Test input made by liblzma's encoders: the whole of it through an encoder
// that the test has set up, and its output.
#pragma once

#include <stdint.h>

#include <gtest/gtest.h>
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
