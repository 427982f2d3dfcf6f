/*
 * Turns the bytes of a .xz block header into a struct the caller holds: the filter chain, the
 * decoder's memory need and a flat summary of each filter. xzformat_read_block_header fetches the
 * bytes from where an index iterator points, decode_block_header parses them, and sum_up_filters
 * copies the options out. The sizes are then checked against the index.
 */
#include "xzformat.h"

#include <string.h>

#include <algorithm>

#include "filters.h"

// This module keeps no state of its own: each decoded block header belongs
// to the caller that holds it.

namespace {

// Needs a chain that was just decoded: it runs to the LZMA_VLI_UNKNOWN terminator and reads the
// LZMA and delta options without a null test.
void sum_up_filters(xzformat_block_header* header)
{
    const lzma_filter* const filters = header->filters;
    size_t n = 0;
    for (; filters[n].id != LZMA_VLI_UNKNOWN; ++n) {
        xzformat_filter_facts& f = header->filter_facts[n];
        f = {filters[n].id, 0, 0, 0, 0, 0, 0};
        const filter_info* const info = filters_find(f.id);
        if (info == nullptr)
            continue;
        switch (info->kind) {
        case filter_lzma1:
        case filter_lzma2: {
            const auto* opt = static_cast<const lzma_options_lzma*>(filters[n].options);
            f.dict = opt->dict_size;
            // The LZMA2 properties hold the dictionary size only.
            if (info->kind == filter_lzma1) {
                f.lc = opt->lc;
                f.lp = opt->lp;
                f.pb = opt->pb;
            }
            break;
        }
        case filter_bcj: {
            const auto* opt = static_cast<const lzma_options_bcj*>(filters[n].options);
            if (opt != nullptr)
                f.start = opt->start_offset;
            break;
        }
        case filter_delta:
            f.dist = static_cast<const lzma_options_delta*>(filters[n].options)->dist;
            break;
        }
    }
    header->filter_count = n;
}

} // namespace

bool xzformat_has_magic(std::span<const uint8_t> data)
{
    return data.size() >= xzformat_magic.size() &&
           memcmp(data.data(), xzformat_magic.data(), xzformat_magic.size()) == 0;
}

xzformat_block_header::~xzformat_block_header()
{
    xzformat_block_header_free(this);
}

void xzformat_block_header_free(xzformat_block_header* header)
{
    lzma_filters_free(header->filters, nullptr);
}

lzma_ret decode_block_header(xzformat_block_header* header, std::span<const uint8_t> buf,
                             lzma_check check)
{
    // lzma_block_header_decode overwrites the filter array, so options of an earlier decode would
    // leak if not freed first.
    xzformat_block_header_free(header);
    header->memusage = UINT64_MAX;
    header->filter_count = 0;
    if (buf.empty())
        return LZMA_BUF_ERROR;

    lzma_block& block = header->block;
    block = lzma_block{};
    // Version 1 only adds ignore_check, which the header decoder clears.
    block.version = 1;
    block.header_size = lzma_block_header_size_decode(buf[0]);
    block.check = check;
    block.filters = header->filters;
    // lzma_block_header_decode is given no length and reads header_size bytes, so the buffer must
    // be known to hold them.
    if (buf.size() < block.header_size)
        return LZMA_BUF_ERROR;

    const lzma_ret ret = lzma_block_header_decode(&block, nullptr, buf.data());
    if (ret != LZMA_OK)
        return ret;
    // Noted now because lzma_block_compressed_size later fills in a missing size, after which the
    // block no longer tells whether the header had it.
    header->compressed_recorded = block.compressed_size != LZMA_VLI_UNKNOWN;
    header->memusage = lzma_raw_decoder_memusage(header->filters);
    sum_up_filters(header);
    return LZMA_OK;
}

// The check type comes from the stream flags, so the index must have had them set, as xzindex_read
// does.
bool xzformat_read_block_header(io_pair* pair, const lzma_index_iter& iter,
                                xzformat_block_header* header, lzma_ret* ret)
{
    const lzma_check check = iter.stream.flags->check;
    const uint32_t check_size = lzma_check_size(check);
    // The index bounds a block's size from below by 5 bytes only, whatever
    // its check; a block that cannot hold its check is corrupt.
    *ret = LZMA_DATA_ERROR;
    if (iter.block.total_size <= check_size)
        return false;
    // Reads no further than a header could reach: a block of 40 bytes with an 8-byte check gives n
    // = 32.
    const size_t n = static_cast<size_t>(
        std::min<lzma_vli>(iter.block.total_size - check_size, LZMA_BLOCK_HEADER_SIZE_MAX));
    uint8_t buf[LZMA_BLOCK_HEADER_SIZE_MAX];
    if (io_pread(pair, std::span(buf, n), xzformat_to_off(iter.block.compressed_file_offset)))
        return true;
    // A zero here would be the start of an index.
    if (buf[0] == 0)
        return false;
    *ret = decode_block_header(header, std::span(buf, n), check);
    // The buffer held all the room the block has for a header, so running short is damage and not
    // a call for more input.
    if (*ret == LZMA_BUF_ERROR)
        *ret = LZMA_DATA_ERROR;
    if (*ret == LZMA_OK)
        *ret = lzma_block_compressed_size(&header->block, iter.block.unpadded_size);
    return false;
}
