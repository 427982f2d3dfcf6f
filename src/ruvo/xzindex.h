// The indexes of a seekable .xz file, read from its end: what list mode
// shows, and what the choice of decoder and --range go by.
#pragma once

#include <stdint.h>

#include <lzma.h>

#include "file_io.h"

// Fills *index with the combined index of all streams in file order and
// *padding_total with their stream padding. All indexes together stay
// under memlimit. True on failure: reported unless quiet, except a failed
// read, which is always reported.
[[nodiscard]] bool xzindex_read(io_pair* pair, uint64_t memlimit, bool quiet, lzma_index** index,
                                uint64_t* padding_total);
