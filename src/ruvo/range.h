// --range: the bytes [start, end) of the uncompressed data. A seekable .xz
// file whose index reads has only the blocks that hold them decoded here;
// any other input is decoded from its start, and the output sink keeps
// only what lies in the range.
#pragma once

#include <lzma.h>

#include "file_io.h"
#include "progress.h"

// Starts a file whose index, when it has one that reads, is index (not
// owned; it lives until the file is done); true when the file is worked
// through by it.
[[nodiscard]] bool range_start_file(io_pair* pair, const lzma_index* index);

// Decodes the blocks of the range from the index range_start_file took,
// giving the output sink what they hold; true on failure (reported).
[[nodiscard]] bool range_run(io_pair* pair);

// What range_run has read and what its blocks decoded to, for the
// progress indicator.
progress_counts range_counts();

// The check of the last stream range_run read a block of, when there is one.
bool range_check(lzma_check* seen);
