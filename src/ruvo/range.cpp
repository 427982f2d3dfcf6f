#include "range.h"

#include <lzma.h>

#include "hardware.h"
#include "message.h"
#include "moklib.h"
#include "settings.h"
#include "signals.h"
#include "threads.h"
#include "xzformat.h"

namespace {

// The state of the file in progress: range_start_file resets it, and only
// this module touches it.
struct range_state {
    io_pair* pair = nullptr;           // range_start_file: the file worked through
    const lzma_index* index = nullptr; // range_start_file: its index, when it is worked
                                       // through by it
    uint64_t read = 0;                 // range_run: compressed bytes read
    uint64_t decoded = 0;              // range_run: what their blocks decoded to
    bool check_known = false;          // range_run: check is that of the last stream read
    lzma_check check = LZMA_CHECK_NONE;
};

range_state range;
lzma_stream range_strm = LZMA_STREAM_INIT; // range_run's decoder; ended after each file

alignas(8) uint8_t in_buf[io_buffer_size];
alignas(8) uint8_t out_buf[io_buffer_size];

[[nodiscard]] bool report(const io_pair* pair, lzma_ret ret)
{
    message_error("%s: %s", pair->in_name, message_strm(ret));
    return true;
}

// The blocks from first on, in its stream, that hold bytes of the range
// and whose headers store the index's sizes; last gets the last of them.
// True when reading failed (reported).
[[nodiscard]] bool blocks_as_indexed(io_pair* pair, const lzma_index_iter& first,
                                     lzma_index_iter* last, size_t* count)
{
    *count = 0;
    // Reading the headers pays only where the threads will be used.
    lzma_index_iter next = first;
    for (size_t in_range = 1; in_range < 3; ++in_range)
        if (lzma_index_iter_next(&next, LZMA_INDEX_ITER_BLOCK) ||
            next.stream.number != first.stream.number ||
            next.block.uncompressed_file_offset >= settings.range_end)
            return false;
    next = first;
    do {
        bool as_indexed;
        if (xzformat_header_as_indexed(pair, next, next.block.compressed_file_offset,
                                       next.stream.flags->check, UINT64_MAX, &as_indexed))
            return true;
        if (!as_indexed)
            break;
        *last = next;
        ++*count;
    } while (!lzma_index_iter_next(&next, LZMA_INDEX_ITER_BLOCK) &&
             next.stream.number == first.stream.number &&
             next.block.uncompressed_file_offset < settings.range_end);
    return false;
}

// The blocks of run; *run.last moves to the last block decoded. True on
// failure (reported).
[[nodiscard]] bool decode_blocks(io_pair* pair, xzformat_run* run)
{
    xzformat_run_outcome outcome;
    // Three blocks or more go through the threads (for fewer, starting
    // them costs more than it saves), where no limit asks for the
    // single-threaded decoder's figures; so that the outcome is one
    // thread's, only blocks whose headers agree with the index.
    const uint64_t memlimit = hardware_memlimit_get(op_decompress);
    size_t count = 0;
    if (hardware_threadlimit_get() > 1 && memlimit == UINT64_MAX &&
        blocks_as_indexed(pair, run->first, &run->last, &count))
        return true;
    if (count >= 3) {
        const lzma_ret ret = threads_decoder_init(&range_strm, UINT64_MAX, 0);
        if (ret != LZMA_OK)
            return report(pair, ret);
        if (xzformat_decode_run_threaded(pair, *run, &range_strm, &range.read, &range.decoded,
                                         &outcome))
            return true;
        return outcome.ret != LZMA_OK &&
               report(pair, outcome.ret == LZMA_BUF_ERROR ? LZMA_DATA_ERROR : outcome.ret);
    }
    run->last = run->first;
    if (xzformat_decode_run(pair, *run, &range_strm, memlimit, &range.read, &range.decoded,
                            &outcome))
        return true;
    if (outcome.ret == LZMA_OK)
        return false;
    message_error("%s: %s", pair->in_name, message_strm(outcome.ret));
    if (outcome.ret == LZMA_MEMLIMIT_ERROR)
        message_mem_needed(verb_error, outcome.mem_needed);
    return true;
}

} // namespace

bool range_start_file(io_pair* pair, const lzma_index* index)
{
    range = range_state{};
    range.pair = pair;
    range.index = S_ISREG(pair->in_stat.st_mode) ? index : nullptr;
    return range.index != nullptr;
}

bool range_run(io_pair* pair)
{
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, range.index);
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
        range.check = check;
        range.check_known = true;
        xzformat_run run{iter,   iter,   iter.block.compressed_file_offset, *iter.stream.flags,
                         in_buf, out_buf};
        io_sink_position(pair, first);
        failed = decode_blocks(pair, &run);
        iter = run.last;
    }
    lzma_end(&range_strm);
    range.index = nullptr;
    // What was decoded before an error goes out, as plain decoding writes it.
    if (!user_abort && io_flush(pair))
        failed = true;
    return failed;
}

progress_counts range_counts()
{
    return {range.read, range.decoded};
}

bool range_check(lzma_check* seen)
{
    if (!range.check_known)
        return false;
    *seen = range.check;
    return true;
}
