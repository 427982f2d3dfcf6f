#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <lzma.h>

#include "file_io.h"
#include "hardware.h"
#include "lzma_encode.h"
#include "settings.h"
#include "threads.h"
#include "xzformat.h"

namespace {

using bytes = std::vector<uint8_t>;

// One stream: blocks of block_size, or one block without recorded sizes (0).
bytes stream(size_t size, uint64_t block_size)
{
    return encode_stream(sample_text(size, 7), 1 << 18, block_size,
                         block_size == 0 ? LZMA_CHECK_CRC32 : LZMA_CHECK_CRC64);
}

// threads_decoder_choice for file as a regular file; the plan's threaded
// streams as 't', the others as '-'.
std::string choice(const bytes& file, uint64_t first_block_size)
{
    char name[] = "/tmp/ruvo-choice-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    hardware_init();
    io_pair* const pair = io_open_src(name, {true, true, false});
    EXPECT_NE(pair, nullptr);
    // As the coder does: the indexes, where they read, judge the file.
    lzma_index* index = nullptr;
    uint64_t padding;
    uint64_t mem_needed;
    if (xzformat_read_indexes(pair, hardware_memlimit_get(op_decompress), true, &index, &padding,
                              &mem_needed))
        index = nullptr;
    threads_stream_plan* plan = nullptr;
    size_t count = 0;
    std::string result;
    switch (threads_decoder_choice(pair, index, first_block_size, &plan, &count)) {
    case choice_plain:
        result = "plain";
        break;
    case choice_threaded:
        result = "threaded";
        break;
    case choice_streams:
        for (size_t i = 0; i < count; ++i)
            result += plan[i].threaded ? 't' : '-';
        break;
    }
    free(plan);
    lzma_index_end(index, nullptr);
    io_close(pair, false);
    unlink(name);
    return result;
}

constexpr uint64_t KiB = 1024;

TEST(DecoderChoice, ThreadsWhereTheStreamsSplit)
{
    const bytes multi = stream(2000 * KiB, 64 * KiB);
    EXPECT_EQ(choice(multi, 64 * KiB), "threaded");
    // A small stream costs little either way, padding and an empty stream
    // nothing: one threaded decoder takes them all.
    EXPECT_EQ(choice(join({multi, stream(10 * KiB, 0), bytes(8, 0), stream(0, 0)}), 64 * KiB),
              "threaded");
    // A stream of one block without sizes would run in one thread inside
    // the threaded decoder, slower than the plain one: each stream gets the
    // decoder that suits it.
    EXPECT_EQ(choice(join({multi, stream(1000 * KiB, 0)}), 64 * KiB), "t-");
    EXPECT_EQ(choice(join({stream(1000 * KiB, 0), multi, stream(10 * KiB, 0)}), LZMA_VLI_UNKNOWN),
              "-t-");
    // Blocks of too little output each.
    EXPECT_EQ(choice(join({multi, stream(400 * KiB, 1 * KiB)}), 64 * KiB), "t-");
    EXPECT_EQ(choice(stream(400 * KiB, 1 * KiB), 1 * KiB), "plain");
    // Many streams of one block each.
    EXPECT_EQ(choice(join({stream(300 * KiB, 0), stream(300 * KiB, 0)}), 300 * KiB), "plain");
}

TEST(DecoderChoice, FirstBlockDecidesWithoutAnIndex)
{
    const bytes multi = stream(2000 * KiB, 64 * KiB);
    // A cut file has no index to read; its first block decides.
    const bytes cut(multi.begin(), multi.begin() + static_cast<std::ptrdiff_t>(multi.size() / 2));
    EXPECT_EQ(choice(cut, 64 * KiB), "threaded");
    EXPECT_EQ(choice(cut, 1), "plain");
    EXPECT_EQ(choice(cut, LZMA_VLI_UNKNOWN), "plain");
}

} // namespace
