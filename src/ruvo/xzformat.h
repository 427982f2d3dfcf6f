// The fixed layout of the .xz container: the magic bytes, the size of stream
// headers and footers, the little-endian fields, and block headers decoded.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <span>

#include <lzma.h>

#include "file_io.h"

// The first bytes of every stream header.
inline constexpr std::array<uint8_t, 6> xzformat_magic{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};

// A stream footer has the size of a stream header.
inline constexpr size_t xzformat_header_size = LZMA_STREAM_HEADER_SIZE;

// data starts with the magic bytes.
bool xzformat_has_magic(std::span<const uint8_t> data);

inline uint32_t xzformat_read32le(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t xzformat_read64le(const uint8_t* p)
{
    return static_cast<uint64_t>(xzformat_read32le(p)) |
           static_cast<uint64_t>(xzformat_read32le(p + 4)) << 32;
}

// The file offsets of liblzma are lzma_vli, which always fit an off_t.
inline off_t xzformat_to_off(lzma_vli pos)
{
    return static_cast<off_t>(pos);
}

// A filter of a block header with the options the header stores, as list
// mode shows them; options the filter's kind lacks stay 0, and so do all
// options of a filter the program does not know.
struct xzformat_filter_facts {
    lzma_vli id;         // the filter ID
    uint32_t dict;       // LZMA1, LZMA2
    uint32_t lc, lp, pb; // LZMA1
    uint32_t start;      // BCJ: 0 when the header stores no start offset
    uint32_t dist;       // delta
};

// A decoded block header. It owns the filter options that liblzma
// allocated, so that block and filters can serve lzma_block_decoder for as
// long as it lives; they are freed by the next decode_block_header into it,
// by xzformat_block_header_free, or at its end.
struct xzformat_block_header {
    lzma_block block{}; // set by decode_block_header
    lzma_filter filters[LZMA_FILTERS_MAX + 1] = {
        {LZMA_VLI_UNKNOWN, {}}};      // set by decode_block_header
    uint64_t memusage = UINT64_MAX;   // set by decode_block_header: UINT64_MAX when no decoder
                                      // takes the chain
    size_t filter_count = 0;          // set by decode_block_header
    bool compressed_recorded = false; // set by decode_block_header: the header holds the
                                      // compressed size
    xzformat_filter_facts filter_facts[LZMA_FILTERS_MAX] = {}; // set by decode_block_header

    xzformat_block_header() = default;
    xzformat_block_header(const xzformat_block_header&) = delete;
    xzformat_block_header& operator=(const xzformat_block_header&) = delete;
    ~xzformat_block_header();
};

// Decodes the block header at the start of buf, of a stream with check, into
// *header, whose earlier filter options it frees first. Returns LZMA_OK,
// LZMA_BUF_ERROR when buf ends before the header does, or what
// lzma_block_header_decode returned.
[[nodiscard]] lzma_ret decode_block_header(xzformat_block_header* header,
                                           std::span<const uint8_t> buf, lzma_check check);

// Reads and decodes the header of the block at iter of pair's file, and
// checks its compressed size against the index. True when reading failed
// (reported); otherwise *ret is LZMA_OK, LZMA_DATA_ERROR (a block too small
// for its check, an index where the header should be, a header longer than
// the block, or sizes the index contradicts), or what
// lzma_block_header_decode returned.
[[nodiscard]] bool xzformat_read_block_header(io_pair* pair, const lzma_index_iter& iter,
                                              xzformat_block_header* header, lzma_ret* ret);

// Frees the filter options of *header before its end.
void xzformat_block_header_free(xzformat_block_header* header);
