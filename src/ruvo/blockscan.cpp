#include "blockscan.h"

#include <span>

#include <lzma.h>

#include "xzformat.h"

namespace {

enum scan_state : int {
    scan_stream_header = 0,
    scan_block_or_index = 1,
    scan_block_header = 2,
    scan_skip = 3,
    scan_index_vli = 4,
    scan_padding = 5,
    scan_unsized = 6,
    scan_lost = 7,
};

enum first_block_kind : int {
    first_unknown = -1,
    first_unsized = 0, // also when the first stream has no block, or the scan lost track first
    first_sized = 1,
};

// State of the one scan in progress; blockscan_start resets it, only this
// module touches it.
struct scan_run {
    scan_state state = scan_lost;                    // set by blockscan_feed and the steps it takes
    uint64_t limit = UINT64_MAX;                     // set by blockscan_start
    uint64_t over_limit = UINT64_MAX;                // set by block_header_done: the first block's
                                                     // need over limit
    first_block_kind first_block = first_unknown;    // set by the first header or index, lose
    lzma_vli first_block_size = LZMA_VLI_UNKNOWN;    // set by the first header: uncompressed
    uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX] = {}; // set by blockscan_feed: the stream or block
                                                     // header being collected
    size_t header_len = 0;                           // set by blockscan_feed
    size_t header_need = 0;                          // set by blockscan_feed: that header's size
    lzma_check stream_check = LZMA_CHECK_NONE;       // set by stream_header_done
    uint64_t skip_left = 0; // set by the header and index steps: bytes of a block body or a
                            // stream footer
    scan_state after_skip = scan_block_or_index; // set together with skip_left
    lzma_vli vli = 0;                            // set by lzma_vli_decode: the index field read
    size_t vli_pos = 0;                          // set by lzma_vli_decode: its bytes so far
    uint64_t index_fields_left = 0;              // set by index_field_done; 0 while the record
                                                 // count is read
    bool index_count_read = false;               // set by index_field_done
    uint64_t index_len = 0; // set by blockscan_feed: index bytes so far, the indicator included
};

scan_run st;

// The header of the last block seen, and the decoder of a block that does
// not record its size, which decodes with that header to find the block's
// end. They own memory, so they stay out of st; unsized_end frees it.
xzformat_block_header block_header; // set by block_header_done
lzma_stream unsized = LZMA_STREAM_INIT;

void unsized_end()
{
    lzma_end(&unsized);
    xzformat_block_header_free(&block_header);
}

void lose()
{
    st.state = scan_lost;
    unsized_end();
    if (st.first_block == first_unknown)
        st.first_block = first_unsized;
}

void stream_header_done()
{
    lzma_stream_flags flags;
    if (lzma_stream_header_decode(&flags, st.header) != LZMA_OK) {
        lose();
        return;
    }
    st.stream_check = flags.check;
    st.state = scan_block_or_index;
}

void block_header_done()
{
    // The decoder of an earlier unsized block has reached its end by now,
    // so the header it decoded with may go.
    if (decode_block_header(&block_header, std::span(st.header, st.header_need), st.stream_check) !=
        LZMA_OK) {
        lose();
        return;
    }

    const uint64_t usage = block_header.memusage;
    const bool over = usage == UINT64_MAX || usage > st.limit;
    if (over && st.over_limit == UINT64_MAX)
        st.over_limit = usage;

    const lzma_block& block = block_header.block;
    const bool sized = block.compressed_size != LZMA_VLI_UNKNOWN;
    if (st.first_block == first_unknown) {
        st.first_block = sized ? first_sized : first_unsized;
        st.first_block_size = block.uncompressed_size;
    }
    if (!sized) {
        // The decoder stops at a block over the limit, and so may we.
        if (over || st.first_block == first_unsized) {
            lose();
            return;
        }
        lzma_end(&unsized);
        if (lzma_block_decoder(&unsized, &block_header.block) != LZMA_OK) {
            lose();
            return;
        }
        st.state = scan_unsized;
        return;
    }

    st.skip_left = ((block.compressed_size + 3) & ~UINT64_C(3)) + lzma_check_size(st.stream_check);
    st.after_skip = scan_block_or_index;
    st.state = st.skip_left == 0 ? scan_block_or_index : scan_skip;
    xzformat_block_header_free(&block_header);
}

// A number of the index after its indicator is read: the record count, then
// two per record; padding and the CRC32 follow. lzma_vli_decode keeps the
// count under LZMA_VLI_MAX, so twice it fits.
void index_field_done()
{
    if (!st.index_count_read) {
        st.index_count_read = true;
        st.index_fields_left = st.vli * 2;
    } else {
        --st.index_fields_left;
    }
    st.vli_pos = 0;

    if (st.index_fields_left == 0) {
        st.skip_left = (4 - st.index_len % 4) % 4 + 4 + xzformat_header_size;
        st.after_skip = scan_padding;
        st.state = scan_skip;
    }
}

} // namespace

void blockscan_start(uint64_t memlimit)
{
    unsized_end();
    st = {};
    st.state = scan_stream_header;
    st.limit = memlimit;
    st.header_need = xzformat_header_size;
}

void blockscan_feed(const uint8_t* buf, size_t size)
{
    size_t i = 0;
    while (i < size && st.state != scan_lost) {
        switch (st.state) {
        case scan_padding:
            // Stream padding is zeros; anything else starts a stream.
            if (buf[i] == 0) {
                ++i;
                break;
            }
            st.state = scan_stream_header;
            st.header_len = 0;
            st.header_need = xzformat_header_size;
            break;

        case scan_stream_header:
        case scan_block_header:
            while (i < size && st.header_len < st.header_need)
                st.header[st.header_len++] = buf[i++];
            if (st.header_len == st.header_need) {
                if (st.state == scan_stream_header)
                    stream_header_done();
                else
                    block_header_done();
            }
            break;

        case scan_block_or_index:
            if (buf[i] == 0) {
                ++i;
                st.state = scan_index_vli;
                st.vli_pos = 0;
                st.index_count_read = false;
                st.index_fields_left = 0;
                st.index_len = 1;
                if (st.first_block == first_unknown)
                    st.first_block = first_unsized;
                break;
            }
            st.state = scan_block_header;
            st.header_len = 0;
            st.header_need = lzma_block_header_size_decode(buf[i]);
            break;

        case scan_skip: {
            const uint64_t n = size - i < st.skip_left ? size - i : st.skip_left;
            i += static_cast<size_t>(n);
            st.skip_left -= n;
            if (st.skip_left == 0)
                st.state = st.after_skip;
            break;
        }

        case scan_index_vli: {
            // An index that liblzma refuses ends the scan: the decoder stops
            // there too.
            const size_t from = i;
            const lzma_ret ret = lzma_vli_decode(&st.vli, &st.vli_pos, buf, &i, size);
            st.index_len += i - from;
            if (ret == LZMA_STREAM_END)
                index_field_done();
            else if (ret != LZMA_OK)
                lose();
            break;
        }

        case scan_unsized: {
            static uint8_t sink[8192];
            unsized.next_in = buf + i;
            unsized.avail_in = size - i;
            unsized.next_out = sink;
            unsized.avail_out = sizeof(sink);
            const lzma_ret ret = lzma_code(&unsized, LZMA_RUN);
            i = size - unsized.avail_in;
            if (ret == LZMA_STREAM_END)
                st.state = scan_block_or_index;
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
    return st.first_block == first_sized;
}

uint64_t blockscan_first_block_size()
{
    return st.first_block == first_sized ? st.first_block_size : LZMA_VLI_UNKNOWN;
}

uint64_t blockscan_memusage_over_limit()
{
    return st.over_limit;
}
