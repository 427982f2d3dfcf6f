#include "rsyncable.h"

#include <algorithm>
#include <array>

#include "filters.h"
#include "settings.h"

namespace {

// Fixed for all time: the boundaries of every file depend on these numbers,
// and files made on any machine by any version must cut alike.
constexpr uint64_t splitmix64(uint64_t* state)
{
    uint64_t z = (*state += UINT64_C(0x9E3779B97F4A7C15));
    z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
    return z ^ (z >> 31);
}

constexpr std::array<uint64_t, 256> gear = [] {
    std::array<uint64_t, 256> table{};
    uint64_t state = UINT64_C(0x7273796E6361626C);
    for (uint64_t& entry : table)
        entry = splitmix64(&state);
    return table;
}();

} // namespace

rsyncable_sizes rsyncable_sizes_for(const lzma_filter* filters)
{
    uint64_t max = settings.block_size;
    if (max == 0 || max == block_size_auto)
        max = filters_auto_block_size(filters);
    return {std::max<uint64_t>(max / 8, 1), std::max<uint64_t>(max / 2, 1), max};
}

void rsyncable_start(rsyncable_cutter* cutter, const rsyncable_sizes& sizes)
{
    *cutter = {};
    cutter->sizes = sizes;
    // Past the least size a boundary comes after each byte with the chance
    // 1/spread. Cut short at twice the average, the blocks of such a
    // geometric spread of 7/8 of the average come out near the average.
    const uint64_t spread = std::max<uint64_t>(sizes.average - sizes.average / 8, 1);
    cutter->threshold = UINT64_MAX / spread;
}

size_t rsyncable_scan(rsyncable_cutter* cutter, std::span<const uint8_t> data, bool* boundary)
{
    *boundary = false;
    uint64_t hash = cutter->hash;
    uint64_t in_block = cutter->in_block;
    const uint64_t room = cutter->sizes.max - in_block;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), room));
    // Each byte is shifted out of the hash 64 bytes later: its high bits,
    // which the threshold tests, depend on the whole window.
    size_t i = 0;
    const uint64_t skip = in_block < cutter->sizes.min ? cutter->sizes.min - in_block : 0;
    for (; i < n && i < skip; ++i)
        hash = (hash << 1) + gear[data[i]];
    for (; i < n; ++i) {
        hash = (hash << 1) + gear[data[i]];
        if (hash < cutter->threshold) {
            ++i;
            *boundary = true;
            break;
        }
    }
    in_block += i;
    if (in_block == cutter->sizes.max)
        *boundary = true;
    if (*boundary)
        in_block = 0;
    cutter->hash = hash;
    cutter->in_block = in_block;
    return i;
}
