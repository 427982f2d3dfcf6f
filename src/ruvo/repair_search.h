// The search of --repair for the one changed byte of a damaged block:
// single-bit, then single-byte changes tried in the stretch of the block
// before the point where its decoder fails, in worker processes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

#include <lzma.h>

enum repair_search_result : int {
    search_found = 0,       // *pos and *value make the block decode up to its chunk's end
    search_exhausted = 1,   // no single change of the stretch does
    search_timed_out = 2,   // the time ran out first
    search_not_tried = 3,   // a chain other than LZMA2 alone, or no stretch to search
    search_interrupted = 4, // the user interrupted us
};

// What a search tried, for the report and the benchmark.
struct repair_search_stats {
    uint64_t stretch_start = 0; // offset in the block of the first byte tried
    uint64_t stretch_end = 0;   // and of the byte after the last
    uint64_t candidates = 0;    // changes that decoded to their chunk's end, judged by accept
};

// Looks for a change of one byte of block (a block header whose CRC32
// holds, then its data, up to the end of the copy) of a stream with check
// that lets its LZMA2 chunk decode to its end; candidates come through
// accept, which decides with the whole block, in the order found, until
// it takes one. Gives up at deadline (CLOCK_MONOTONIC seconds). shed frees,
// in the worker processes, what they need not copy. workers: processes at
// once.
[[nodiscard]] repair_search_result
repair_search_block(std::span<const uint8_t> block, lzma_check check, uint64_t memlimit,
                    double deadline, uint32_t workers, void (*shed)(),
                    bool (*accept)(uint64_t pos, uint8_t value, void* ctx), void* ctx,
                    repair_search_stats* stats);

// Seconds of CLOCK_MONOTONIC.
double repair_search_now();
