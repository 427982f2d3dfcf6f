#include "blockscan.h"

#include <lzma.h>

namespace {

constexpr size_t stream_header_size = 12;
constexpr size_t stream_footer_size = 12;

enum scan_state : int {
    scan_stream_header,
    scan_block_or_index,
    scan_block_header,
    scan_skip,
    scan_index_vli,
    scan_padding,
    scan_unsized,
    scan_lost,
};

scan_state state = scan_lost;
uint64_t limit = UINT64_MAX;
uint64_t over_limit = UINT64_MAX; // the first block's need over limit
int first_block = -1;             // -1 unknown, 0 unsized, 1 sized

uint8_t header[1024]; // the stream or block header being collected
size_t header_len = 0;
size_t header_need = 0;
lzma_check stream_check = LZMA_CHECK_NONE;

uint64_t skip_left = 0; // bytes of a block body or a stream footer
scan_state after_skip = scan_block_or_index;

// A block that does not record its size is decoded to find its end.
lzma_stream unsized = LZMA_STREAM_INIT;
lzma_filter unsized_filters[LZMA_FILTERS_MAX + 1];
lzma_block unsized_block;
bool unsized_owned = false; // unsized_filters hold options to free

void unsized_free()
{
    lzma_end(&unsized);
    if (unsized_owned)
        lzma_filters_free(unsized_filters, nullptr);
    unsized_owned = false;
}

uint64_t vli = 0; // the index field being read
unsigned int vli_shift = 0;
uint64_t index_fields_left = 0; // 0 while the record count is read
bool index_count_read = false;
uint64_t index_len = 0; // index bytes so far, the indicator included

void lose()
{
    state = scan_lost;
    unsized_free();
    if (first_block < 0)
        first_block = 0;
}

void stream_header_done()
{
    lzma_stream_flags flags;
    if (lzma_stream_header_decode(&flags, header) != LZMA_OK) {
        lose();
        return;
    }
    stream_check = flags.check;
    state = scan_block_or_index;
}

void block_header_done()
{
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.header_size = static_cast<uint32_t>(header_need);
    block.check = stream_check;
    block.filters = filters;
    if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK) {
        lose();
        return;
    }

    const uint64_t usage = lzma_raw_decoder_memusage(filters);
    const bool over = usage == UINT64_MAX || usage > limit;
    if (over && over_limit == UINT64_MAX)
        over_limit = usage;

    const bool sized = block.compressed_size != LZMA_VLI_UNKNOWN;
    if (first_block < 0)
        first_block = sized ? 1 : 0;
    if (!sized) {
        // The decoder stops at a block over the limit, and so may we.
        if (over || first_block == 0) {
            lzma_filters_free(filters, nullptr);
            lose();
            return;
        }
        unsized_free();
        for (size_t i = 0; i <= LZMA_FILTERS_MAX; ++i)
            unsized_filters[i] = filters[i];
        unsized_owned = true;
        unsized_block = block;
        unsized_block.filters = unsized_filters;
        if (lzma_block_decoder(&unsized, &unsized_block) != LZMA_OK) {
            lose();
            return;
        }
        state = scan_unsized;
        return;
    }
    lzma_filters_free(filters, nullptr);

    skip_left = ((block.compressed_size + 3) & ~UINT64_C(3)) + lzma_check_size(stream_check);
    after_skip = scan_block_or_index;
    state = skip_left == 0 ? scan_block_or_index : scan_skip;
}

// One byte of the index after its indicator: the record count, two numbers
// per record, then padding and the CRC32.
void index_byte(uint8_t b)
{
    ++index_len;
    if (vli_shift > 56) {
        lose();
        return;
    }
    vli |= static_cast<uint64_t>(b & 0x7F) << vli_shift;
    vli_shift += 7;
    if ((b & 0x80) != 0)
        return;

    if (!index_count_read) {
        index_count_read = true;
        if (vli > UINT64_MAX / 2) {
            lose();
            return;
        }
        index_fields_left = vli * 2;
    } else {
        --index_fields_left;
    }
    vli = 0;
    vli_shift = 0;

    if (index_fields_left == 0) {
        skip_left = (4 - index_len % 4) % 4 + 4 + stream_footer_size;
        after_skip = scan_padding;
        state = scan_skip;
    }
}

} // namespace

void blockscan_start(uint64_t memlimit)
{
    unsized_free();
    state = scan_stream_header;
    limit = memlimit;
    over_limit = UINT64_MAX;
    first_block = -1;
    header_len = 0;
    header_need = stream_header_size;
}

void blockscan_feed(const uint8_t* buf, size_t size)
{
    size_t i = 0;
    while (i < size && state != scan_lost) {
        switch (state) {
        case scan_padding:
            // Stream padding is zeros; anything else starts a stream.
            if (buf[i] == 0) {
                ++i;
                break;
            }
            state = scan_stream_header;
            header_len = 0;
            header_need = stream_header_size;
            break;

        case scan_stream_header:
        case scan_block_header:
            while (i < size && header_len < header_need)
                header[header_len++] = buf[i++];
            if (header_len == header_need) {
                if (state == scan_stream_header)
                    stream_header_done();
                else
                    block_header_done();
            }
            break;

        case scan_block_or_index:
            if (buf[i] == 0) {
                ++i;
                state = scan_index_vli;
                vli = 0;
                vli_shift = 0;
                index_count_read = false;
                index_fields_left = 0;
                index_len = 1;
                if (first_block < 0)
                    first_block = 0;
                break;
            }
            state = scan_block_header;
            header_len = 0;
            header_need = lzma_block_header_size_decode(buf[i]);
            break;

        case scan_skip: {
            const uint64_t n = size - i < skip_left ? size - i : skip_left;
            i += static_cast<size_t>(n);
            skip_left -= n;
            if (skip_left == 0)
                state = after_skip;
            break;
        }

        case scan_index_vli:
            index_byte(buf[i++]);
            break;

        case scan_unsized: {
            static uint8_t sink[8192];
            unsized.next_in = buf + i;
            unsized.avail_in = size - i;
            unsized.next_out = sink;
            unsized.avail_out = sizeof(sink);
            const lzma_ret ret = lzma_code(&unsized, LZMA_RUN);
            i = size - unsized.avail_in;
            if (ret == LZMA_STREAM_END)
                state = scan_block_or_index;
            else if (ret != LZMA_OK)
                lose();
            break;
        }

        case scan_lost:
            lose();
            break;
        }
    }
}

bool blockscan_first_block_sized()
{
    return first_block == 1;
}

uint64_t blockscan_memusage_over_limit()
{
    return over_limit;
}
