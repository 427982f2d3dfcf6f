// --range: the bytes [start, end) of the uncompressed data. A seekable .xz
// file whose index reads has only the blocks that hold them decoded; any
// other input is decoded from its start, and what lies outside the range
// is dropped on its way out.
#pragma once

#include <stdint.h>

#include <span>

#include <lzma.h>

#include "file_io.h"
#include "progress.h"

// Starts a file. For a regular file that is .xz (by_index) reads its index,
// quietly, and keeps it; true when the file can be worked through by it.
[[nodiscard]] bool range_start_file(io_pair* pair, bool by_index);

// Decodes the blocks of the range from the index range_start_file kept,
// writing what lies in the range; true on failure (reported).
[[nodiscard]] bool range_run(io_pair* pair);

// What range_run has read and written, for the progress indicator.
progress_counts range_counts();

// The check of the last stream range_run read a block of, when there is one.
bool range_check(lzma_check* seen);

// The next piece of the whole decoded data, from a decoder that runs from
// the start: the part in the range is written. True on failure (reported).
[[nodiscard]] bool range_write(io_pair* pair, std::span<const uint8_t> piece);

// The whole range has gone by: a stream without blocks may stop here.
bool range_done();

// Writes what is held back; true on failure (reported).
[[nodiscard]] bool range_flush(io_pair* pair);

// How many bytes of the range came out, for -v.
uint64_t range_written();
