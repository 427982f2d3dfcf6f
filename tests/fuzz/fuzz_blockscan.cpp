// The follower of the .xz container that the threaded decoder leans on, on
// arbitrary input: it must never crash or read out of bounds, and what it
// concludes may not depend on how the input is cut into pieces, since the
// decoder's reads cut it anywhere.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_support.h"
#include "xzformat.h"

namespace {

struct scan_result {
    uint64_t first_size;
    uint64_t over_limit;
};

scan_result scan(const uint8_t* data, size_t size, uint64_t memlimit, size_t piece)
{
    xzformat_scan_start(memlimit);
    for (size_t at = 0; at < size;) {
        const size_t n = piece == 0 || size - at < piece ? size - at : piece;
        xzformat_scan_feed(data + at, n);
        at += n;
        // A piece of the next size, so that cuts fall everywhere.
        if (piece != 0)
            piece = piece % 61 + 1;
    }
    return {xzformat_scan_first_block_size(), xzformat_scan_memusage_over_limit()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the pieces, the second the memory limit.
    const size_t piece = data[0];
    const uint64_t memlimit = data[1] == 0 ? UINT64_MAX : uint64_t{data[1]} << 16;
    const scan_result whole = scan(data + 2, size - 2, memlimit, 0);
    const scan_result cut = scan(data + 2, size - 2, memlimit, piece);
    FUZZ_CHECK(whole.first_size == cut.first_size);
    FUZZ_CHECK(whole.over_limit == cut.over_limit);
    return 0;
}
