// --rsyncable: blocks that end where the content says, so that an edit
// changes the block it falls in and leaves the blocks after it alone. A
// block ends after a byte where a rolling hash of the last 64 bytes falls
// below a threshold, once the block has its least size; a block that
// reaches its greatest size ends there.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

#include <lzma.h>

// The block sizes for a chain, in input bytes.
struct rsyncable_sizes {
    uint64_t min;     // no boundary before this
    uint64_t average; // what the threshold aims at
    uint64_t max;     // a boundary here at the latest
};

// The greatest is --block-size=SIZE, by default liblzma's automatic block
// size (three times the LZMA2 dictionary, at least 1 MiB): with as many
// threads as blocks the longest block sets the time, so none is longer
// than the blocks of --block-size=auto. The average is half the greatest,
// the least an eighth.
rsyncable_sizes rsyncable_sizes_for(const lzma_filter* filters);

// Where the boundaries of one file are found; rsyncable_start resets it.
struct rsyncable_cutter {
    rsyncable_sizes sizes{};
    uint64_t threshold = 0; // a boundary where the hash is below it
    uint64_t hash = 0;      // the gear hash of the last 64 bytes
    uint64_t in_block = 0;  // bytes of the current block so far
};

void rsyncable_start(rsyncable_cutter* cutter, const rsyncable_sizes& sizes);

// How many of the bytes of data belong to the current block; *boundary
// tells whether the block ends after them.
size_t rsyncable_scan(rsyncable_cutter* cutter, std::span<const uint8_t> data, bool* boundary);
