// Format recognition of the coder on arbitrary first blocks: the .xz magic,
// and the plausibility test of a .lzma header against an independent
// statement of it (decodable properties, a dictionary size that is 2^n or
// 2^n + 2^(n-1) or all ones, an uncompressed size unknown or at most 2^38).
// The tests live inside the coder module, so it is compiled in here.
#include <string.h>

#include "coder.cpp"
#include "fuzz_support.h"

namespace {

bool plausible_dict_size(uint32_t d)
{
    if (d == UINT32_MAX)
        return true;
    if (d == 0)
        return false;
    const uint32_t odd = d >> __builtin_ctz(d);
    return odd == 1 || odd == 3;
}

bool expected_lzma(const uint8_t* data, size_t size)
{
    if (size < 13)
        return false;
    lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&filter, nullptr, data, 5) != LZMA_OK)
        return false;
    free(filter.options);

    uint32_t dict = 0;
    uint64_t usize = 0;
    for (int i = 3; i >= 0; --i)
        dict = dict << 8 | data[1 + i];
    for (int i = 7; i >= 0; --i)
        usize = usize << 8 | data[5 + i];
    return plausible_dict_size(dict) && (usize == UINT64_MAX || usize <= (UINT64_C(1) << 38));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t n = size < sizeof(in_buf) ? size : sizeof(in_buf);
    memcpy(in_buf, data, n);
    strm.next_in = in_buf;
    strm.avail_in = n;

    static constexpr uint8_t xz_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    FUZZ_CHECK(is_format_xz() == (n >= 6 && memcmp(data, xz_magic, 6) == 0));
    FUZZ_CHECK(is_format_lzma() == expected_lzma(data, n));
    return 0;
}
