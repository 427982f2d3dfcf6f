#include "range.h"

#include <string.h>

#include <algorithm>

#include <lzma.h>

#include "hardware.h"
#include "message.h"
#include "moklib.h"
#include "settings.h"
#include "signals.h"
#include "threads.h"
#include "xzformat.h"
#include "xzindex.h"

namespace {

constexpr size_t io_buffer_size = 8192;

// The state of the file in progress: range_start_file resets it, and only
// this module touches it.
struct range_state {
    lzma_index* index = nullptr; // range_start_file: the file's, when it is worked through by it
    uint64_t pos = 0;            // range_write: bytes of the whole data gone by
    uint64_t written = 0;        // range_write: bytes of the range put out, or tested
    uint64_t read = 0;           // range_run: compressed bytes read
    size_t stage_len = 0;        // range_write, range_flush: bytes in stage
    bool check_known = false;    // range_run: check is that of the last stream read
    lzma_check check = LZMA_CHECK_NONE;
};

range_state st;
lzma_stream strm = LZMA_STREAM_INIT; // range_run's block decoder; ended after each file

// Output goes out in units counted from the start of the range, so that
// runs of zeros become holes as in plain decoding.
alignas(8) uint8_t stage[io_buffer_size];
alignas(8) uint8_t in_buf[io_buffer_size];
alignas(8) uint8_t out_buf[io_buffer_size];

[[nodiscard]] bool report(const io_pair* pair, lzma_ret ret)
{
    message_error("%s: %s", pair->in_name, message_strm(ret));
    return true;
}

// Gives strm the next piece of the *left bytes at *at once it has used the
// last one. True when reading failed (reported).
[[nodiscard]] bool refill(io_pair* pair, off_t* at, uint64_t* left)
{
    if (strm.avail_in != 0 || *left == 0)
        return false;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(*left, io_buffer_size));
    if (io_pread(pair, std::span(in_buf, take), *at))
        return true;
    *at += static_cast<off_t>(take);
    *left -= take;
    st.read += take;
    strm.next_in = in_buf;
    strm.avail_in = take;
    return false;
}

// The block at iter, from its header to its check; the part of its output
// in the range is written. True on failure (reported).
[[nodiscard]] bool decode_block(io_pair* pair, const lzma_index_iter& iter)
{
    const lzma_check check = iter.stream.flags->check;
    xzformat_block_header header;
    lzma_ret ret;
    if (xzformat_read_block_header(pair, iter, &header, &ret))
        return true;
    if (ret != LZMA_OK)
        return report(pair, ret);
    lzma_block& block = header.block;
    if (block.uncompressed_size != LZMA_VLI_UNKNOWN &&
        block.uncompressed_size != iter.block.uncompressed_size)
        return report(pair, LZMA_DATA_ERROR);
    block.uncompressed_size = iter.block.uncompressed_size;
    if (header.memusage == UINT64_MAX)
        return report(pair, LZMA_OPTIONS_ERROR);
    if (header.memusage > hardware_memlimit_get(op_decompress)) {
        message_error("%s: %s", pair->in_name, message_strm(LZMA_MEMLIMIT_ERROR));
        message_mem_needed(verb_error, header.memusage);
        return true;
    }
    // Decoded without a check it cannot verify, as plain decoding does.
    block.ignore_check = !lzma_check_is_supported(check);
    ret = lzma_block_decoder(&strm, &block);
    if (ret != LZMA_OK)
        return report(pair, ret);

    st.pos = iter.block.uncompressed_file_offset;
    off_t at = xzformat_to_off(iter.block.compressed_file_offset + block.header_size);
    uint64_t left = iter.block.total_size - block.header_size;
    strm.avail_in = 0;
    while (true) {
        if (user_abort || refill(pair, &at, &left))
            return true;
        strm.next_out = out_buf;
        strm.avail_out = io_buffer_size;
        ret = lzma_code(&strm, left == 0 ? LZMA_FINISH : LZMA_RUN);
        if (range_write(pair, std::span(out_buf, io_buffer_size - strm.avail_out)))
            return true;
        if (ret == LZMA_STREAM_END)
            return false;
        if (ret != LZMA_OK)
            return report(pair, ret);
        message_progress_update();
    }
}

// The blocks first to last of one stream through the threaded decoder, fed
// that stream's header and then the blocks: they come out in order, each
// checked, and once the last has ended the decoder asks for the index it is
// never given. True on failure (reported).
[[nodiscard]] bool decode_blocks_threaded(io_pair* pair, const lzma_index_iter& first,
                                          const lzma_index_iter& last)
{
    uint8_t header[xzformat_header_size];
    if (io_pread(pair, header, xzformat_to_off(first.stream.compressed_offset)))
        return true;
    // The limit is none, or this way is not taken.
    lzma_ret ret = threads_decoder_init(&strm, UINT64_MAX, 0);
    if (ret != LZMA_OK)
        return report(pair, ret);
    strm.next_in = header;
    strm.avail_in = sizeof(header);

    st.pos = first.block.uncompressed_file_offset;
    const uint64_t out_end = last.block.uncompressed_file_offset + last.block.uncompressed_size;
    off_t at = xzformat_to_off(first.block.compressed_file_offset);
    uint64_t left = last.block.compressed_file_offset + last.block.total_size -
                    first.block.compressed_file_offset;
    while (true) {
        if (user_abort || refill(pair, &at, &left))
            return true;
        strm.next_out = out_buf;
        strm.avail_out = io_buffer_size;
        ret = lzma_code(&strm, left == 0 && strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        if (range_write(pair, std::span(out_buf, io_buffer_size - strm.avail_out)))
            return true;
        if (ret == LZMA_OK) {
            message_progress_update();
            continue;
        }
        if (ret == LZMA_BUF_ERROR && left == 0 && st.pos == out_end)
            return false;
        return report(pair, ret == LZMA_BUF_ERROR ? LZMA_DATA_ERROR : ret);
    }
}

// The blocks after first in its stream that hold bytes of the range; last
// gets the last of them.
size_t blocks_in_range_after(const lzma_index_iter& first, lzma_index_iter* last)
{
    *last = first;
    lzma_index_iter next = first;
    size_t n = 0;
    while (!lzma_index_iter_next(&next, LZMA_INDEX_ITER_BLOCK) &&
           next.stream.number == first.stream.number &&
           next.block.uncompressed_file_offset < settings.range_end) {
        *last = next;
        ++n;
    }
    return n;
}

} // namespace

bool range_start_file(io_pair* pair, bool by_index)
{
    lzma_index_end(st.index, nullptr);
    st = range_state{};
    uint64_t padding;
    return by_index && S_ISREG(pair->in_stat.st_mode) &&
           !xzindex_read(pair, hardware_memlimit_get(op_decompress), true, &st.index, &padding);
}

bool range_run(io_pair* pair)
{
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, st.index);
    lzma_vli warned_stream = 0; // stream numbers start at 1
    bool failed = false;
    while (!failed && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
        const uint64_t first = iter.block.uncompressed_file_offset;
        if (first >= settings.range_end)
            break;
        if (first + iter.block.uncompressed_size <= settings.range_start ||
            iter.block.uncompressed_size == 0)
            continue;
        const lzma_check check = iter.stream.flags->check;
        if (!lzma_check_is_supported(check) && warned_stream != iter.stream.number) {
            warned_stream = iter.stream.number;
            message_warning("%s: %s", pair->in_name, message_strm(LZMA_UNSUPPORTED_CHECK));
        }
        st.check = check;
        st.check_known = true;
        // Three blocks or more go through the threads (for fewer, starting
        // them costs more than it saves), where no limit asks for the
        // single-threaded decoder's figures.
        lzma_index_iter last;
        if (hardware_threadlimit_get() > 1 && hardware_memlimit_get(op_decompress) == UINT64_MAX &&
            blocks_in_range_after(iter, &last) >= 2) {
            failed = decode_blocks_threaded(pair, iter, last);
            iter = last;
        } else {
            failed = decode_block(pair, iter);
        }
    }
    lzma_end(&strm);
    lzma_index_end(st.index, nullptr);
    st.index = nullptr;
    // What was decoded before an error goes out, as plain decoding writes it.
    if (!user_abort && range_flush(pair))
        failed = true;
    return failed;
}

progress_counts range_counts()
{
    return {st.read, st.written};
}

bool range_check(lzma_check* seen)
{
    if (!st.check_known)
        return false;
    *seen = st.check;
    return true;
}

bool range_write(io_pair* pair, std::span<const uint8_t> piece)
{
    const uint64_t from = st.pos;
    st.pos += piece.size();
    const uint64_t lo = std::max(from, settings.range_start);
    const uint64_t hi = std::min(st.pos, settings.range_end);
    if (lo >= hi)
        return false;
    piece = piece.subspan(static_cast<size_t>(lo - from), static_cast<size_t>(hi - lo));
    st.written += piece.size();
    if (settings.mode == op_test)
        return false;
    while (!piece.empty()) {
        const size_t take = std::min(piece.size(), io_buffer_size - st.stage_len);
        memcpy(stage + st.stage_len, piece.data(), take);
        st.stage_len += take;
        piece = piece.subspan(take);
        if (st.stage_len == io_buffer_size && range_flush(pair))
            return true;
    }
    return false;
}

bool range_done()
{
    return st.pos >= settings.range_end;
}

bool range_flush(io_pair* pair)
{
    const size_t n = st.stage_len;
    st.stage_len = 0;
    return n != 0 && io_write(pair, std::span<const uint8_t>(stage, n));
}

uint64_t range_written()
{
    return st.written;
}
