// --salvage: every intact block of a damaged .xz file, at its place in the
// uncompressed data, and a report of each damaged region.
#pragma once

#include <stdint.h>

#include <span>

#include <lzma.h>

#include "file_io.h"
#include "progress.h"

// Decodes or tests the .xz source of pair, whose first bytes, head, have
// been read already. Damage is reported and keeps the source; true only
// when the file could not be worked through (a read or write failed, or
// the user interrupted us).
[[nodiscard]] bool salvage_run(io_pair* pair, std::span<const uint8_t> head);

// What salvage_run brought back, at -v; after the last line of progress.
void salvage_summary(io_pair* pair);

// The bytes salvage_run has read and written, for the progress indicator
// and --json.
progress_counts salvage_counts();

// The check of the last stream salvage_run worked through, when it knew
// one (a damaged stream header's comes from the stream footer).
bool salvage_check(lzma_check* seen);

// Whether head, the first bytes of a source that are not those of .xz, is
// still a .xz stream header whose magic bytes alone are damaged, or any 12
// bytes followed by a block header whose CRC32 holds: so that a damaged
// start is salvaged from input that cannot be read from its end too.
bool salvage_xz_head(std::span<const uint8_t> head);
