/*
 * Builds one lzma_index for a whole .xz file by walking its streams from the last to the first.
 * Each round skips the padding, decodes the footer, uses its size field to find and decode the
 * index, then jumps over the blocks to check the stream header. The finished index is put in front
 * of those already gathered. index_parse_state owns the liblzma objects until success hands the
 * combined index to the caller; a true return means failure and leaves the outputs unset.
 */
#include "xzindex.h"

#include <algorithm>
#include <span>

#include "hardware.h"
#include "message.h"
#include "moklib.h"
#include "xzformat.h"

namespace {

constexpr size_t io_buf_size = 8192;

struct io_buf {
    alignas(uint64_t) uint8_t u8[io_buf_size];
};

// The decoders' choice and --range read quietly: a file whose indexes do
// not read is decoded from its start instead, and its damage reported from
// there.
struct index_report {
    const io_pair* pair;
    bool quiet;

    // The result is true in quiet mode too, so that a caller can report and fail in one return
    // statement.
    [[nodiscard]] bool operator()(lzma_ret ret) const
    {
        if (!quiet)
            message_error("%s: %s", pair->in_name, message_strm(ret));
        return true;
    }
};

// Everything xzindex_read holds while it walks the file; freed on every
// path unless released to the caller.
struct index_parse_state {
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index* combined = nullptr;
    lzma_index* current = nullptr;

    index_parse_state() = default;
    index_parse_state(const index_parse_state&) = delete;
    index_parse_state& operator=(const index_parse_state&) = delete;

    // Safe at any stage: liblzma leaves current null until its index is fully decoded, and ending
    // a null index does nothing.
    ~index_parse_state()
    {
        lzma_end(&strm);
        lzma_index_end(combined, nullptr);
        lzma_index_end(current, nullptr);
    }

    lzma_index* release()
    {
        lzma_index* const index = combined;
        combined = nullptr;
        return index;
    }
};

bool word_is_zero(const uint8_t* p)
{
    return xzformat_read32le(p) == 0;
}

// Walks the streams from the end of the file to its start, so that stream
// padding, which only a footer can delimit, is found on the way.
} // namespace

bool xzindex_read(io_pair* pair, uint64_t memlimit_all, bool quiet, lzma_index** index,
                  uint64_t* padding_total)
{
    const index_report report{pair, quiet};
    const off_t file_size = pair->in_stat.st_size;
    if (file_size <= 0) {
        if (!quiet)
            message_error(_("%s: File is empty"), pair->in_name);
        return true;
    }
    if (file_size < xzformat_to_off(2 * xzformat_header_size)) {
        if (!quiet)
            message_error(_("%s: Too small to be a valid .xz file"), pair->in_name);
        return true;
    }

    io_buf buf;
    index_parse_state st;
    // At the top of each round pos is the end of the part not yet walked; within a round it moves
    // to the structure being read.
    int64_t pos = file_size;
    uint64_t padding_sum = 0;

    do {
        if (pos < xzformat_to_off(2 * xzformat_header_size))
            return report(LZMA_DATA_ERROR);
        pos -= xzformat_to_off(xzformat_header_size);
        lzma_vli stream_padding = 0;

        while (true) {
            if (pos < xzformat_to_off(xzformat_header_size))
                return report(LZMA_DATA_ERROR);
            if (io_pread(pair, std::span(buf.u8, xzformat_header_size), pos))
                return true;
            // A footer ends in its nonzero magic bytes, so a zero last word can only be padding.
            if (!word_is_zero(buf.u8 + 8))
                break;
            // Padding is counted in 4-byte words from the back. With 8 bytes of it, words 2 and 1
            // are zero and word 0 is not: pos drops by 8 and the next read ends exactly at the
            // footer's end.
            for (int i = 2; i >= 0 && word_is_zero(buf.u8 + 4 * i); --i) {
                stream_padding += 4;
                pos -= 4;
            }
        }

        lzma_stream_flags footer_flags;
        lzma_ret ret = lzma_stream_footer_decode(&footer_flags, buf.u8);
        if (ret != LZMA_OK)
            return report(ret);

        lzma_vli index_size = footer_flags.backward_size;
        // The index and a stream header must fit before the footer; this also keeps pos from going
        // negative in the subtractions below.
        if (static_cast<lzma_vli>(pos) < index_size + xzformat_header_size)
            return report(LZMA_DATA_ERROR);
        pos -= xzformat_to_off(index_size);

        // All indexes of the file together must stay under the limit.
        uint64_t memlimit = memlimit_all;
        uint64_t memused = 0;
        if (st.combined != nullptr) {
            memused = lzma_index_memused(st.combined);
            if (memused > memlimit)
                message_bug();
            memlimit -= memused;
        }

        ret = lzma_index_decoder(&st.strm, &st.current, memlimit);
        if (ret != LZMA_OK)
            return report(ret);

        // index_size counts the bytes still to be read, and pos moves forward again, back to the
        // footer's start when all are read.
        do {
            const size_t n = static_cast<size_t>(std::min<lzma_vli>(index_size, io_buf_size));
            if (io_pread(pair, std::span(buf.u8, n), pos))
                return true;
            pos += xzformat_to_off(n);
            index_size -= n;
            st.strm.next_in = buf.u8;
            st.strm.avail_in = n;
            ret = lzma_code(&st.strm, LZMA_RUN);
        } while (ret == LZMA_OK);

        // The index must end exactly where the footer says, with nothing unread in the file or
        // unused in the buffer.
        if (ret == LZMA_STREAM_END && (index_size != 0 || st.strm.avail_in != 0))
            ret = LZMA_DATA_ERROR;
        if (ret != LZMA_STREAM_END) {
            if (ret == LZMA_BUF_ERROR)
                ret = LZMA_DATA_ERROR;
            if (quiet)
                return true;
            message_error("%s: %s", pair->in_name, message_strm(ret));
            if (ret == LZMA_MEMLIMIT_ERROR) {
                // The decoder knows only its own share, so the memory of the combined index is
                // added back: with 30 MiB held and 80 MiB needed here, 110 MiB is shown. The sum
                // stops at UINT64_MAX.
                const uint64_t decoder_mem = lzma_memusage(&st.strm);
                message_mem_needed(verb_error, decoder_mem > UINT64_MAX - memused
                                                   ? UINT64_MAX
                                                   : decoder_mem + memused);
            }
            return true;
        }

        // From the footer's start back over index and header size, then over the blocks, lands on
        // the stream header. With the footer at 200, an index of 20 and blocks of 168, pos goes to
        // 168 and then to 0.
        pos -= xzformat_to_off(footer_flags.backward_size + xzformat_header_size);
        const lzma_vli blocks_size = lzma_index_total_size(st.current);
        if (static_cast<lzma_vli>(pos) < blocks_size)
            return report(LZMA_DATA_ERROR);
        pos -= xzformat_to_off(blocks_size);

        if (io_pread(pair, std::span(buf.u8, xzformat_header_size), pos))
            return true;
        lzma_stream_flags header_flags;
        ret = lzma_stream_header_decode(&header_flags, buf.u8);
        if (ret != LZMA_OK)
            return report(ret);
        ret = lzma_stream_flags_compare(&header_flags, &footer_flags);
        if (ret != LZMA_OK)
            return report(ret);

        // Both calls act on the last stream of an index, so they must come before the
        // concatenation. The padding keeps the file offsets of later streams right.
        if (lzma_index_stream_flags(st.current, &footer_flags) != LZMA_OK ||
            lzma_index_stream_padding(st.current, stream_padding) != LZMA_OK)
            message_bug();

        // The new index is of the earlier stream, so the combined one goes after it.
        if (st.combined != nullptr) {
            // On success liblzma takes over the second index, so the old combined pointer must not
            // be used again; on failure both stay owned by st and are freed there.
            ret = lzma_index_cat(st.current, st.combined, nullptr);
            if (ret != LZMA_OK)
                return report(ret);
        }
        st.combined = st.current;
        // Cleared so that the destructor does not free the same index through both pointers.
        st.current = nullptr;

        padding_sum += stream_padding;
    } while (pos > 0);

    *index = st.release();
    *padding_total = padding_sum;
    return false;
}
