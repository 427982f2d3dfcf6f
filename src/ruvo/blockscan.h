// Follows the .xz container as its bytes go into the threaded decoder, to
// know what the single-threaded decoder would report: which block first
// needs more memory than the limit, and how much. The threaded decoder
// reports what its threads hold instead. Blocks that do not record their
// compressed size cannot be skipped; the scan then gives up.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Starts a new file; memlimit is the decoder's hard limit.
void blockscan_start(uint64_t memlimit);

void blockscan_feed(const uint8_t* buf, size_t size);

// The first block header seen records its sizes, so that the threaded
// decoder can split the work.
bool blockscan_first_block_sized();

// The uncompressed size the first block header records; LZMA_VLI_UNKNOWN
// unless it records both sizes.
uint64_t blockscan_first_block_size();

// The memory the single-threaded decoder would need for the first block
// that is over the limit; UINT64_MAX when no such block has been seen.
uint64_t blockscan_memusage_over_limit();
