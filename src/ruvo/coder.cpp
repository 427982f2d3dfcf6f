#include "coder.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <span>

#include "file_io.h"
#include "filters.h"
#include "hardware.h"
#include "jsonout.h"
#include "logs.h"
#include "message.h"
#include "moklib.h"
#include "progress.h"
#include "range.h"
#include "rsyncable.h"
#include "salvage.h"
#include "settings.h"
#include "signals.h"
#include "suffix.h"
#include "threads.h"
#include "util.h"
#include "xzformat.h"

namespace {

// The chain and check of the run: coder_set_compression_settings makes
// them from the settings before the first file, and nothing changes them
// after it.
struct coder_chain {
    lzma_filter filters[filters_max + 1]; // ended by LZMA_VLI_UNKNOWN
    size_t filters_count = 0;             // filters in the chain
    lzma_check check = LZMA_CHECK_NONE;   // the integrity check of .xz output
    lzma_options_lzma lzma_options{};     // the chain's LZMA options where the coder owns them
};

coder_chain chain;

// The one stream and its two buffers, reused for every file; the state of
// the file in progress is coder_run's.
lzma_stream strm = [] {
    lzma_stream init = LZMA_STREAM_INIT;
    init.allocator = threads_allocator;
    return init;
}();

// What the file in progress did with strm; coder_init resets it.
struct coder_state {
    bool threaded = false;            // setup_threaded: a threaded coder runs on strm
    bool finished = false;            // coder_run: its totals are final
    bool succeeded = false;           // coder_run: the whole input was coded
    bool header_read = false;         // coder_init: liblzma read the stream header, though
                                      // the set-up failed after it
    bool xz_header = false;           // read_stream_header: strm has read a .xz stream header
    bool replayed = false;            // coder_run: one_thread holds the single-threaded figures
    progress_counts one_thread{0, 0}; // what one thread read and wrote before the error
    const char* name = nullptr;       // coder_init: the source's name
    uint64_t in_size = 0;             // coder_init: bytes of a regular source; 0 when not known
    bool blockless = false;           // choose_path: an .lzma or raw stream
    bool following = false;           // choose_path: the walk beside the decoder finds where
                                      // a range's last block ends
    lzma_index* index = nullptr;      // file_index: the indexes of a regular .xz file; heap
    bool index_read = false;          // file_index: they were read, or tried

    // With a decoder for each stream: choose_path sets the plan, the coding
    // loop moves on through it.
    threads_stream_plan* plan = nullptr; // one entry for each stream; heap
    size_t plan_count = 0;               // entries in plan
    size_t plan_at = 0;                  // the stream being decoded
    bool plan_threaded = false;          // its decoder is the threaded one
    progress_counts base{0, 0};          // what the streams before it read and wrote
};

coder_state coder;

// 64-bit aligned: the sparse test reads whole words.
alignas(8) uint8_t in_buf[io_buffer_size];
alignas(8) uint8_t out_buf[io_buffer_size];

// .xz streams concatenated are decoded as one; a check that cannot be
// verified is only worth a warning.
constexpr uint32_t decoder_flags = LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED;

[[noreturn]] void memlimit_too_small(uint64_t memory_usage)
{
    message(verb_error, "%s", _("Memory usage limit is too low for the given filter setup."));
    message_mem_needed(verb_error, memory_usage);
    moklib_exit(status_error, status_error, false);
}

// Lowers the dictionary of the first LZMA filter in 1 MiB steps until the
// encoder fits under memory_limit.
void adjust_dictionary(uint64_t memory_usage, uint64_t memory_limit)
{
    if (!settings.auto_adjust || settings.format == fmt_raw)
        memlimit_too_small(memory_usage);

    size_t i = 0;
    while (chain.filters[i].id != LZMA_FILTER_LZMA1 && chain.filters[i].id != LZMA_FILTER_LZMA2) {
        if (chain.filters[i].id == LZMA_VLI_UNKNOWN)
            memlimit_too_small(memory_usage);
        ++i;
    }

    // The options of a custom chain belong to the settings; the run adjusts a
    // copy of its own.
    if (chain.filters[i].options != &chain.lzma_options) {
        chain.lzma_options = *static_cast<const lzma_options_lzma*>(chain.filters[i].options);
        chain.filters[i].options = &chain.lzma_options;
    }
    lzma_options_lzma* const opt = &chain.lzma_options;
    const uint32_t orig_dict_size = opt->dict_size;
    opt->dict_size &= ~((UINT32_C(1) << 20) - 1);

    while (true) {
        if (opt->dict_size < (UINT32_C(1) << 20))
            memlimit_too_small(memory_usage);

        memory_usage = threads_block_mode()
                           ? threads_encoder_memusage(chain.filters, chain.check, 1)
                           : lzma_raw_encoder_memusage(chain.filters);
        if (memory_usage == UINT64_MAX)
            message_bug();
        if (memory_usage <= memory_limit)
            break;

        opt->dict_size -= UINT32_C(1) << 20;
    }

    message(verb_warning,
            _("Adjusted LZMA%c dictionary size from %s MiB to %s MiB to not exceed "
              "the memory usage limit of %s MiB"),
            chain.filters[i].id == LZMA_FILTER_LZMA2 ? '2' : '1',
            uint64_to_str(orig_dict_size >> 20).str, uint64_to_str(opt->dict_size >> 20).str,
            uint64_to_str(round_up_to_mib(memory_limit)).str);
}

bool is_format_xz()
{
    return xzformat_has_magic(std::span<const uint8_t>(in_buf, strm.avail_in));
}

// .lzma has no magic bytes, so the 13-byte header is tested for being
// plausible: decodable properties, a usual dictionary size and a sane
// uncompressed size.
bool is_format_lzma()
{
    if (strm.avail_in < 13)
        return false;

    lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&filter, nullptr, in_buf, 5) != LZMA_OK)
        return false;

    const auto* const opt = static_cast<lzma_options_lzma*>(filter.options);
    const uint32_t dict_size = opt->dict_size;
    free(filter.options);

    // Powers of two and sums of two adjacent powers of two.
    if (dict_size != UINT32_MAX) {
        uint32_t d = dict_size - 1;
        d |= d >> 2;
        d |= d >> 3;
        d |= d >> 4;
        d |= d >> 8;
        d |= d >> 16;
        ++d;
        if (d != dict_size || dict_size == 0)
            return false;
    }

    const uint64_t uncompressed_size = xzformat_read64le(in_buf + 5);
    return uncompressed_size == UINT64_MAX || uncompressed_size <= (UINT64_C(1) << 38);
}

// What the decoder that hit the limit needs; the threaded decoder reports
// the memory of its threads, not that of the block over the limit.
uint64_t memusage_needed()
{
    const bool threads = coder.plan != nullptr ? coder.plan_threaded : coder.threaded;
    if (threads && settings.mode != op_compress) {
        const uint64_t usage = xzformat_scan_memusage_over_limit();
        if (usage != UINT64_MAX)
            return usage;
    }
    return lzma_memusage(&strm);
}

// Lets liblzma read the stream header from the bytes in in_buf, so that its
// errors come before a destination file is created.
lzma_ret read_stream_header(format_type format)
{
    coder.xz_header = format == fmt_xz && strm.avail_in >= xzformat_header_size;
    strm.next_out = nullptr;
    strm.avail_out = 0;
    return lzma_code(&strm, LZMA_RUN);
}

lzma_ret setup_coding(format_type format)
{
    if (settings.mode == op_compress) {
        switch (format) {
        case fmt_xz:
            return lzma_stream_encoder(&strm, chain.filters, chain.check);
        case fmt_lzma:
            return lzma_alone_encoder(&strm,
                                      static_cast<lzma_options_lzma*>(chain.filters[0].options));
        case fmt_raw:
            return lzma_raw_encoder(&strm, chain.filters);
        case fmt_auto:
            break;
        }
        return LZMA_PROG_ERROR;
    }

    lzma_ret ret = LZMA_FORMAT_ERROR;
    switch (format) {
    case fmt_auto:
        return LZMA_FORMAT_ERROR;
    case fmt_xz:
        ret = lzma_stream_decoder(&strm, hardware_memlimit_get(op_decompress), decoder_flags);
        break;
    case fmt_lzma:
        ret = lzma_alone_decoder(&strm, hardware_memlimit_get(op_decompress));
        break;
    case fmt_raw:
        return lzma_raw_decoder(&strm, chain.filters);
    }
    return ret == LZMA_OK ? read_stream_header(format) : ret;
}

// Only .xz streams of blocks that record their sizes come here. Without
// LZMA_FAIL_FAST the threaded decoder gives the output and the error of
// the single-threaded one.
lzma_ret setup_threaded(format_type format)
{
    coder.threaded = true;
    if (settings.mode == op_compress) {
        const uint32_t threads = threads_encoder_for(chain.filters, coder.in_size);
        if (threads < threads_encoder_count()) {
            message(verb_debug, _("%s: Threads in use: %s, one for each block"), coder.name,
                    uint64_to_str(threads).str);
            hardware_mem_needed_under(verb_debug,
                                      threads_encoder_memusage(chain.filters, chain.check, threads),
                                      threads_encoder_limit());
        }
        return threads_encoder_init(&strm, chain.filters, chain.check, threads);
    }
    const lzma_ret ret =
        threads_decoder_init(&strm, hardware_memlimit_get(op_decompress), decoder_flags);
    return ret == LZMA_OK ? read_stream_header(format) : ret;
}

// The decoder of stream i of the plan; the streams are read one by one.
lzma_ret init_stream_decoder(size_t i)
{
    coder.plan_threaded = coder.plan[i].threaded;
    threads_huge_pages(coder.plan_threaded);
    const uint64_t limit = hardware_memlimit_get(op_decompress);
    return coder.plan_threaded ? threads_decoder_init(&strm, limit, LZMA_TELL_UNSUPPORTED_CHECK)
                               : lzma_stream_decoder(&strm, limit, LZMA_TELL_UNSUPPORTED_CHECK);
}

// --follow: the streams one by one, so that the end of each is seen as it
// comes; in threads where they are allowed, as a fast writer outruns one.
lzma_ret follow_decoder()
{
    const uint64_t limit = hardware_memlimit_get(op_decompress);
    return threads_decoder_wanted(true)
               ? threads_decoder_init(&strm, limit, LZMA_TELL_UNSUPPORTED_CHECK)
               : lzma_stream_decoder(&strm, limit, LZMA_TELL_UNSUPPORTED_CHECK);
}

lzma_ret setup_follow(format_type format)
{
    const lzma_ret ret = follow_decoder();
    return ret == LZMA_OK ? read_stream_header(format) : ret;
}

lzma_ret setup_streams(format_type format)
{
    coder.threaded = true;
    const lzma_ret ret = init_stream_decoder(0);
    return ret == LZMA_OK ? read_stream_header(format) : ret;
}

// The path reads what it needs itself: salvage the stream headers, so
// that a damaged one still leaves the blocks behind it to be saved;
// --range the blocks of the range.
lzma_ret setup_none(format_type)
{
    return LZMA_OK;
}

lzma_ret setup_copying(format_type)
{
    // No coder was set up to reset the totals the progress indicator shows.
    strm.total_in = 0;
    strm.total_out = 0;
    return LZMA_OK;
}

// The output of the coder; out_buf holds it.
[[nodiscard]] bool write_out(io_pair* pair, size_t size)
{
    return io_write(pair, std::span<const uint8_t>(out_buf, size));
}

// The totals of the one stream, for the progress indicator.
progress_counts strm_counts()
{
    return {coder.base.in + strm.total_in, coder.base.out + strm.total_out};
}

// A threaded coder's totals count what waits in its queues too. The
// threaded decoder reads ahead of an error, but its progress stops where the
// single-threaded decoder would, so the encoder alone ends on its totals.
progress_counts threaded_counts()
{
    if (coder.replayed)
        return coder.one_thread;
    // Once the whole input is decoded the totals are exact; the threads'
    // own figures may lag behind them.
    return coder.finished && (settings.mode == op_compress || coder.succeeded)
               ? strm_counts()
               : threads_progress(&strm);
}

// What the streams decoded one by one have read and written: the totals
// of the streams before, and of the decoder of the one in progress.
progress_counts streams_counts()
{
    if (coder.replayed)
        return coder.one_thread;
    if (!coder.plan_threaded || (coder.finished && coder.succeeded))
        return strm_counts();
    const progress_counts now = threads_progress(&strm);
    return {coder.base.in + now.in, coder.base.out + now.out};
}

// After an error, what one thread read and wrote; else the totals.
progress_counts threaded_totals()
{
    return coder.replayed ? coder.one_thread : strm_counts();
}

// What the single-threaded decoder would have read and written of the
// regular file of pair before the error that the threaded decoder met: the
// file is decoded again from its start in one thread, in the pieces of
// coder_normal, its output thrown away. Its totals when that cannot be done.
progress_counts replay_one_thread(io_pair* pair)
{
    lzma_stream one = LZMA_STREAM_INIT;
    progress_counts counts = strm_counts();
    if (lzma_stream_decoder(&one, hardware_memlimit_get(op_decompress), decoder_flags) != LZMA_OK) {
        lzma_end(&one);
        return counts;
    }

    off_t pos = 0;
    bool eof = false;
    bool failed = false;
    // The pieces of read_in: whole buffers, short only where the file ends.
    const auto refill = [&](size_t want) {
        size_t got = 0;
        failed = failed || io_pread_some(pair, std::span<uint8_t>(in_buf, want), pos, &got);
        pos += static_cast<off_t>(got);
        eof = got < want;
        one.next_in = in_buf;
        one.avail_in = got;
    };

    refill(io_buffer_size);
    one.next_out = nullptr;
    one.avail_out = 0;
    lzma_ret ret = lzma_code(&one, LZMA_RUN);
    one.next_out = out_buf;
    one.avail_out = io_buffer_size;
    while (!failed && (ret == LZMA_OK || ret == LZMA_NO_CHECK || ret == LZMA_UNSUPPORTED_CHECK)) {
        if (one.avail_in == 0 && !eof)
            refill(io_buffer_size);
        ret = lzma_code(&one, eof ? LZMA_FINISH : LZMA_RUN);
        if (one.avail_out == 0) {
            one.next_out = out_buf;
            one.avail_out = io_buffer_size;
        }
        if (ret == LZMA_STREAM_END && one.avail_in == 0 && !eof)
            refill(1);
    }
    if (!failed)
        counts = {one.total_in, one.total_out};
    lzma_end(&one);
    return counts;
}

// Reads the next buffer of input into strm; true on failure.
[[nodiscard]] bool read_in(io_pair* pair, size_t size)
{
    strm.next_in = in_buf;
    size_t got;
    const bool failed = io_read(pair, std::span<uint8_t>(in_buf, size), &got);
    strm.avail_in = got;
    // Where each stream has its own decoder, the follower of the blocks
    // goes with the threaded ones only: it would decode a plain stream's
    // blocks of unknown size a second time.
    if (coder.following || (coder.threaded && settings.mode != op_compress &&
                            (coder.plan == nullptr || coder.plan_threaded)))
        xzformat_scan_feed(in_buf, got);
    return failed;
}

// Reads past n bytes of input, which the decoders never see.
[[nodiscard]] bool skip_input(io_pair* pair, uint64_t n)
{
    while (n > 0) {
        if (strm.avail_in == 0) {
            if (pair->in_eof)
                break;
            if (read_in(pair, io_buffer_size))
                return true;
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, strm.avail_in));
        strm.next_in += take;
        strm.avail_in -= take;
        coder.base.in += take;
        n -= take;
    }
    return false;
}

// A stream of the plan has ended: its padding is read past, and the next
// stream gets its decoder; *ret is that decoder's set-up, or stays
// LZMA_STREAM_END after the last stream. True when reading failed.
[[nodiscard]] bool next_stream(io_pair* pair, lzma_ret* ret)
{
    const uint64_t padding = coder.plan[coder.plan_at].padding;
    const bool last = coder.plan_at + 1 == coder.plan_count;
    if (!last) {
        coder.base.in += strm.total_in;
        coder.base.out += strm.total_out;
    }
    if (skip_input(pair, padding))
        return true;
    if (last)
        return false;
    *ret = init_stream_decoder(++coder.plan_at);
    // The follower of the blocks starts again where the threads do, so that
    // a block over the limit is told as one thread would tell it.
    if (coder.plan_threaded) {
        xzformat_scan_start(hardware_memlimit_get(op_decompress));
        xzformat_scan_feed(strm.next_in, strm.avail_in);
    }
    return false;
}

// Where the progress line and --json are told, they say what one thread
// would have read by the error that the threaded decoder met, which reads
// ahead.
void take_one_thread_figures(io_pair* pair)
{
    if (coder.threaded && settings.mode != op_compress && !user_abort &&
        S_ISREG(pair->in_stat.st_mode) && (settings.verbosity >= verb_verbose || settings.json)) {
        coder.one_thread = replay_one_thread(pair);
        coder.replayed = true;
    }
}

// What the coder has given goes out to the file at once.
[[nodiscard]] bool write_out_now(io_pair* pair)
{
    if (write_out(pair, io_buffer_size - strm.avail_out) || io_flush(pair))
        return true;
    strm.next_out = out_buf;
    strm.avail_out = io_buffer_size;
    return false;
}

// Everything given to the encoder is in the output, written out at once.
[[nodiscard]] bool flush_out(io_pair* pair)
{
    if (write_out_now(pair))
        return true;
    logs_flushed();
    return false;
}

// --follow: the decoder has given all that the file holds so far, which
// goes out before the file is awaited to grow. True on failure.
[[nodiscard]] bool follow_grow(io_pair* pair)
{
    if (write_out_now(pair))
        return true;
    return logs_follow_wait(pair->in_fd, pair->in_name, pair->in_stat, pair->in_read_to) ||
           read_in(pair, io_buffer_size);
}

// --follow: a stream has ended, and what the file holds after it now
// decides: nothing, and the writer has finished; padding and another
// stream, which gets a decoder of its own (*ret).
[[nodiscard]] bool follow_stream_end(io_pair* pair, lzma_ret* ret)
{
    uint64_t padding = 0;
    while (true) {
        if (strm.avail_in == 0) {
            if (read_in(pair, io_buffer_size))
                return true;
            if (strm.avail_in == 0) {
                pair->in_eof = true;
                break;
            }
        }
        if (*strm.next_in != 0)
            break;
        ++strm.next_in;
        --strm.avail_in;
        ++padding;
    }
    coder.base.in += padding;
    if (padding % 4 != 0) {
        *ret = LZMA_DATA_ERROR;
        return false;
    }
    if (strm.avail_in == 0)
        return false;
    // What cannot begin a stream header is not waited on.
    if (memcmp(strm.next_in, xzformat_magic.data(),
               std::min(strm.avail_in, xzformat_magic.size())) != 0) {
        *ret = LZMA_DATA_ERROR;
        return false;
    }
    coder.base.in += strm.total_in;
    coder.base.out += strm.total_out;
    *ret = follow_decoder();
    return false;
}

// The coding loop; at_stream_end, where each stream has its own decoder,
// moves on to the next stream when one has ended.
[[nodiscard]] bool code_loop(io_pair* pair, bool (*at_stream_end)(io_pair* pair, lzma_ret* ret))
{
    lzma_action action = pair->in_eof ? LZMA_FINISH : LZMA_RUN;
    bool failed = true;

    strm.next_out = out_buf;
    strm.avail_out = io_buffer_size;

    while (!user_abort) {
        if (strm.avail_in == 0 && action == LZMA_RUN && !pair->in_eof) {
            if (read_in(pair, io_buffer_size))
                break;
            if (pair->in_eof)
                action = LZMA_FINISH;
            // --flush-timeout: the input paused, and what it gave is flushed.
            else if (pair->in_paused && settings.mode == op_compress)
                action = coder.threaded ? LZMA_FULL_FLUSH : LZMA_SYNC_FLUSH;
        }

        // Nothing after the block that ends a range is decoded.
        const uint64_t stop_at = coder.following ? xzformat_scan_stop_at() : UINT64_MAX;
        if (stop_at >= strm.total_in && strm.avail_in > stop_at - strm.total_in)
            strm.avail_in = static_cast<size_t>(stop_at - strm.total_in);

        lzma_ret ret = lzma_code(&strm, action);

        if (strm.avail_out == 0) {
            if (write_out(pair, io_buffer_size))
                break;
            strm.next_out = out_buf;
            strm.avail_out = io_buffer_size;
            // A stream without blocks has no check to read on for once
            // nothing more of it is wanted.
            if (coder.blockless && io_sink_done(pair)) {
                failed = false;
                break;
            }
        }

        // No progress without more input, which is not an error for liblzma.
        if (ret == LZMA_BUF_ERROR && pair->in_follow && strm.avail_in == 0 && !pair->in_eof) {
            if (follow_grow(pair))
                break;
            continue;
        }

        if (ret == LZMA_STREAM_END && (action == LZMA_SYNC_FLUSH || action == LZMA_FULL_FLUSH)) {
            if (flush_out(pair))
                break;
            action = LZMA_RUN;
            continue;
        }

        if (ret == LZMA_STREAM_END && at_stream_end != nullptr) {
            if (at_stream_end(pair, &ret))
                break;
            if (pair->in_eof)
                action = LZMA_FINISH;
        }

        // Its check was verified as its last byte went in.
        if (ret == LZMA_OK && strm.total_in == stop_at) {
            failed = write_out(pair, io_buffer_size - strm.avail_out);
            break;
        }

        if (ret == LZMA_OK) {
            message_progress_update();
            continue;
        }

        // A missing or unsupported check is only worth a warning.
        const bool halt = ret != LZMA_NO_CHECK && ret != LZMA_UNSUPPORTED_CHECK;

        // The output so far goes out before what is said of the error.
        if (halt && (write_out(pair, io_buffer_size - strm.avail_out) || io_flush(pair)))
            break;

        if (ret == LZMA_STREAM_END) {
            // Concatenated .xz streams are taken by liblzma; anything left
            // after a .lzma or raw stream is garbage.
            if (strm.avail_in == 0 && !pair->in_eof && read_in(pair, 1))
                break;

            if (strm.avail_in == 0) {
                failed = false;
                break;
            }

            ret = LZMA_DATA_ERROR;
        }

        if (halt) {
            take_one_thread_figures(pair);
            message_error("%s: %s", pair->in_name, message_strm(ret));
        } else {
            message_warning("%s: %s", pair->in_name, message_strm(ret));
        }

        if (ret == LZMA_MEMLIMIT_ERROR)
            message_mem_needed(verb_error, memusage_needed());

        if (halt)
            break;

        message_progress_update();
    }

    return failed;
}

[[nodiscard]] bool coder_normal(io_pair* pair)
{
    return code_loop(pair, nullptr);
}

[[nodiscard]] bool coder_follow(io_pair* pair)
{
    return code_loop(pair, follow_stream_end);
}

// A decoder for each stream, as the plan says.
[[nodiscard]] bool coder_streams(io_pair* pair)
{
    return code_loop(pair, next_stream);
}

// --rsyncable: the input goes to the threaded encoder in pieces that end
// at the block boundaries, each boundary a full barrier, which ends the
// block and starts the next one with a fresh encoder.
[[nodiscard]] bool coder_rsyncable(io_pair* pair)
{
    rsyncable_cutter cutter;
    rsyncable_start(&cutter, rsyncable_sizes_for(chain.filters));

    // The bytes of in_buf not yet handed to the encoder.
    std::span<const uint8_t> rest(strm.next_in, strm.avail_in);
    strm.avail_in = 0;
    lzma_action action = LZMA_RUN;
    bool paused = false; // --flush-timeout: a flush is due once rest is given

    strm.next_out = out_buf;
    strm.avail_out = io_buffer_size;

    while (!user_abort) {
        if (strm.avail_in == 0 && action == LZMA_RUN) {
            if (rest.empty() && !pair->in_eof) {
                if (read_in(pair, io_buffer_size))
                    break;
                rest = std::span<const uint8_t>(strm.next_in, strm.avail_in);
                strm.avail_in = 0;
                paused = pair->in_paused;
            }
            if (!rest.empty()) {
                bool boundary = false;
                const size_t n = rsyncable_scan(&cutter, rest, &boundary);
                strm.next_in = rest.data();
                strm.avail_in = n;
                rest = rest.subspan(n);
                if (boundary)
                    action = LZMA_FULL_BARRIER;
            } else if (paused) {
                paused = false;
                action = LZMA_FULL_FLUSH;
            } else if (pair->in_eof) {
                action = LZMA_FINISH;
            }
        }

        const lzma_ret ret = lzma_code(&strm, action);

        if (strm.avail_out == 0) {
            if (write_out(pair, io_buffer_size))
                break;
            strm.next_out = out_buf;
            strm.avail_out = io_buffer_size;
        }

        if (ret == LZMA_OK) {
            message_progress_update();
            continue;
        }

        if (ret == LZMA_STREAM_END && action == LZMA_FULL_BARRIER) {
            action = LZMA_RUN;
            continue;
        }

        // The flush ended the block where the encoder counts from anew.
        if (ret == LZMA_STREAM_END && action == LZMA_FULL_FLUSH) {
            if (flush_out(pair))
                break;
            cutter.in_block = 0;
            action = LZMA_RUN;
            continue;
        }

        if (ret == LZMA_STREAM_END)
            return write_out(pair, io_buffer_size - strm.avail_out);

        message_error("%s: %s", pair->in_name, message_strm(ret));
        if (ret == LZMA_MEMLIMIT_ERROR)
            message_mem_needed(verb_error, memusage_needed());
        break;
    }

    return true;
}

[[nodiscard]] bool coder_passthru(io_pair* pair)
{
    while (strm.avail_in != 0) {
        if (user_abort)
            return true;

        if (io_write(pair, std::span<const uint8_t>(in_buf, strm.avail_in)))
            return true;
        // The copy is all there is: nothing after the range is wanted.
        if (io_sink_done(pair))
            return false;

        strm.total_in += strm.avail_in;
        strm.total_out = strm.total_in;
        message_progress_update();

        if (read_in(pair, io_buffer_size))
            return true;
    }

    return false;
}

[[nodiscard]] bool run_salvage(io_pair* pair)
{
    return salvage_run(pair, std::span<const uint8_t>(in_buf, strm.avail_in));
}

progress_counts no_totals()
{
    return {0, 0};
}

// Only a .xz stream has a check to report.
bool strm_check(lzma_check* seen)
{
    if (!coder.xz_header)
        return false;
    *seen = lzma_get_check(&strm);
    return true;
}

bool no_check(lzma_check*)
{
    return false;
}

// One way through a file: how it is set up, how it runs, what the
// progress indicator and --json are told.
struct coder_path {
    lzma_ret (*setup)(format_type format); // LZMA_OK: ready to run
    bool (*run)(io_pair* pair);            // true on failure
    progress_counter counts;               // bytes in and out so far
    progress_counts (*totals)();           // what --json reports as read and written
    bool (*check)(lzma_check* seen);       // the check of the last stream read, when known
    void (*summary)(io_pair* pair);        // what -v says of the file after it, or null
};

enum coder_path_kind : int {
    path_coding = 0,    // liblzma's single-threaded coder on strm
    path_threaded = 1,  // liblzma's threaded encoder or decoder on strm
    path_copying = 2,   // decompressing with -c -f input that is not compressed
    path_salvage = 3,   // --salvage: past damage, block by block
    path_streams = 4,   // a decoder for each stream, the threaded one where it pays
    path_range = 5,     // --range: the blocks of the range, by the index
    path_rsyncable = 6, // --rsyncable: the threaded encoder, blocks cut by the content
    path_follow = 7,    // --follow: a regular .xz file decoded while it grows
};

constexpr std::array<coder_path, 8> coder_paths{{
    {.setup = setup_coding,
     .run = coder_normal,
     .counts = strm_counts,
     .totals = strm_counts,
     .check = strm_check},
    {.setup = setup_threaded,
     .run = coder_normal,
     .counts = threaded_counts,
     .totals = threaded_totals,
     .check = strm_check},
    {.setup = setup_copying,
     .run = coder_passthru,
     .counts = strm_counts,
     .totals = no_totals,
     .check = no_check},
    {.setup = setup_none,
     .run = run_salvage,
     .counts = salvage_counts,
     .totals = salvage_counts,
     .check = salvage_check,
     .summary = salvage_summary},
    {.setup = setup_streams,
     .run = coder_streams,
     .counts = streams_counts,
     .totals = threaded_totals,
     .check = strm_check},
    {.setup = setup_none,
     .run = range_run,
     .counts = range_counts,
     .totals = range_counts,
     .check = range_check},
    {.setup = setup_threaded,
     .run = coder_rsyncable,
     .counts = threaded_counts,
     .totals = threaded_totals,
     .check = strm_check},
    {.setup = setup_follow,
     .run = coder_follow,
     .counts = strm_counts,
     .totals = strm_counts,
     .check = strm_check},
}};

// The format of the bytes in in_buf, as far as the settings let it be
// recognised; fmt_auto when it is not.
format_type recognised_format()
{
    switch (settings.format) {
    case fmt_auto:
        return is_format_xz() ? fmt_xz : is_format_lzma() ? fmt_lzma : fmt_auto;
    case fmt_xz:
        return is_format_xz() ? fmt_xz : fmt_auto;
    case fmt_lzma:
        return is_format_lzma() ? fmt_lzma : fmt_auto;
    case fmt_raw:
        return fmt_raw;
    }
    return fmt_auto;
}

// --salvage takes .xz, what --format=xz says is .xz, and what may be .xz
// whose first bytes are damaged: a file known by its end, or by the bytes
// behind them.
bool salvage_taken(io_pair* pair)
{
    if (!settings.salvage || settings.format == fmt_lzma || settings.format == fmt_raw)
        return false;
    if (is_format_xz())
        return true;
    // A .xz stream footer at the end of the file, whose CRC32 holds, tells
    // more than the first bytes of a .lzma file, which have none.
    if (settings.format == fmt_auto && is_format_lzma())
        return xzformat_footer_at_end(pair);
    // Said to be .xz: whatever its first bytes, the blocks behind them are
    // looked for.
    if (settings.format == fmt_xz)
        return true;
    return xzformat_footer_at_end(pair) ||
           salvage_xz_head(std::span<const uint8_t>(in_buf, strm.avail_in));
}

// The indexes of a regular .xz file, read once for every path that asks;
// null where they do not read, and the file is decoded from its start.
const lzma_index* file_index(io_pair* pair, format_type format)
{
    if (format != fmt_xz || !S_ISREG(pair->in_stat.st_mode))
        return nullptr;
    if (!coder.index_read) {
        coder.index_read = true;
        uint64_t padding;
        uint64_t mem_needed;
        if (xzformat_read_indexes(pair, hardware_memlimit_get(op_decompress), true, &coder.index,
                                  &padding, &mem_needed))
            coder.index = nullptr;
    }
    return coder.index;
}

coder_path_kind choose_path(io_pair* pair, format_type* format)
{
    if (settings.mode == op_compress) {
        *format = settings.format;
        if (*format != fmt_xz || !threads_block_mode())
            return path_coding;
        return settings.rsyncable ? path_rsyncable : path_threaded;
    }
    if (salvage_taken(pair))
        return path_salvage;

    *format = recognised_format();
    // Its end is only where the data is now.
    if (settings.follow && *format == fmt_xz && S_ISREG(pair->in_stat.st_mode)) {
        pair->in_follow = true;
        pair->in_eof = false;
        return path_follow;
    }
    if (settings.range_given && range_start_file(pair, file_index(pair, *format)))
        return path_range;
    coder.blockless = *format == fmt_lzma || *format == fmt_raw;
    if (*format == fmt_auto && settings.mode == op_decompress && settings.to_stdout &&
        settings.force)
        return path_copying;
    // A range of .xz decoded from its start ends with the block that holds
    // its end, which the walk beside the decoder finds; threads would read
    // ahead of it.
    if (*format == fmt_xz && settings.range_end != UINT64_MAX) {
        xzformat_scan_start(hardware_memlimit_get(op_decompress));
        xzformat_scan_stop_after(settings.range_end);
        xzformat_scan_feed(in_buf, strm.avail_in);
        coder.following = true;
        return path_coding;
    }
    // Only blocks that record their sizes can be split among threads.
    if (*format == fmt_xz && threads_decoder_wanted(S_ISREG(pair->in_stat.st_mode))) {
        xzformat_scan_start(hardware_memlimit_get(op_decompress));
        xzformat_scan_feed(in_buf, strm.avail_in);
        switch (threads_decoder_choice(pair, file_index(pair, *format),
                                       xzformat_scan_first_block_size(), &coder.plan,
                                       &coder.plan_count)) {
        case choice_plain:
            break;
        case choice_threaded:
            return path_threaded;
        case choice_streams:
            return path_streams;
        }
    }
    return path_coding;
}

// Sets up the way through the file whose first bytes are in in_buf, which
// *path gets; true when that failed (reported).
[[nodiscard]] bool coder_init(io_pair* pair, const coder_path** path)
{
    free(coder.plan);
    lzma_index_end(coder.index, nullptr);
    coder = coder_state{};
    coder.name = pair->in_name;
    if (S_ISREG(pair->in_stat.st_mode) && pair->in_stat.st_size > 0)
        coder.in_size = static_cast<uint64_t>(pair->in_stat.st_size);

    format_type format = fmt_auto;
    const coder_path_kind kind = choose_path(pair, &format);
    if (settings.follow && format == fmt_lzma) {
        message_error(_("%s: --follow works only on .xz files"), pair->in_name);
        return true;
    }
    threads_huge_pages(kind == path_threaded && settings.mode != op_compress);
    *path = &coder_paths[kind];

    const lzma_ret ret = (*path)->setup(format);
    if (ret == LZMA_NO_CHECK || ret == LZMA_UNSUPPORTED_CHECK) {
        message_warning("%s: %s", pair->in_name, message_strm(ret));
        return false;
    }
    if (ret != LZMA_OK) {
        // Only a block over the limit stops the decoder after a stream
        // header it has read.
        coder.header_read = coder.xz_header && ret == LZMA_MEMLIMIT_ERROR;
        take_one_thread_figures(pair);
        message_error("%s: %s", pair->in_name, message_strm(ret));
        if (ret == LZMA_MEMLIMIT_ERROR)
            message_mem_needed(verb_error, memusage_needed());
        return true;
    }
    return false;
}

// --follow: a regular file without a whole stream header yet, just created
// by its writer, is awaited to get one before its format is told. True on
// failure.
[[nodiscard]] bool await_header(io_pair* pair)
{
    if (!settings.follow || !S_ISREG(pair->in_stat.st_mode))
        return false;
    pair->in_follow = true;
    while (strm.avail_in < xzformat_header_size && pair->in_eof) {
        pair->in_eof = false;
        if (logs_follow_wait(pair->in_fd, pair->in_name, pair->in_stat, pair->in_read_to))
            return true;
        size_t got;
        if (io_read(pair,
                    std::span<uint8_t>(in_buf + strm.avail_in, io_buffer_size - strm.avail_in),
                    &got))
            return true;
        strm.avail_in += got;
        // Short again: the end of what is there now, as the first read took it.
        pair->in_eof = pair->in_paused && strm.avail_in < io_buffer_size;
    }
    pair->in_follow = false;
    return false;
}

// The destination: standard output, or the file named after the source.
[[nodiscard]] bool open_dest(io_pair* pair)
{
    if (settings.to_stdout || pair->in_name == stdin_filename)
        return io_open_dest(pair, nullptr);
    char* const name = suffix_get_dest_name(pair->in_name);
    return name == nullptr || io_open_dest(pair, name);
}

} // namespace

void coder_set_compression_settings()
{
    if (settings.filters_count == 0) {
        if (settings.format == fmt_raw) {
            message(verb_warning, "%s", _("Using a preset in raw mode is discouraged."));
            message(verb_warning, "%s",
                    _("The exact options of the presets may vary between software versions."));
        }

        const uint32_t preset = settings.preset | (settings.extreme ? LZMA_PRESET_EXTREME : 0);
        if (lzma_lzma_preset(&chain.lzma_options, preset))
            message_bug();

        chain.filters[0].id = settings.format == fmt_lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
        chain.filters[0].options = &chain.lzma_options;
        chain.filters_count = 1;
    } else {
        chain.filters_count = settings.filters_count;
        for (size_t i = 0; i < chain.filters_count; ++i)
            chain.filters[i] = settings.filters[i];
    }

    chain.filters[chain.filters_count].id = LZMA_VLI_UNKNOWN;

    if (settings.format == fmt_lzma) {
        if (chain.filters_count != 1 || chain.filters[0].id != LZMA_FILTER_LZMA1)
            message_fatal("%s", _("The .lzma format supports only the LZMA1 filter"));
    } else if (settings.format == fmt_xz) {
        for (size_t i = 0; i < chain.filters_count; ++i)
            if (chain.filters[i].id == LZMA_FILTER_LZMA1)
                message_fatal("%s", _("LZMA1 cannot be used with the .xz format"));
    }

    message_filters_show(verb_debug, chain.filters);

    // The threaded encoder's usage depends on the check, so it is settled
    // first.
    if (settings.check_given)
        chain.check = settings.check;
    else
        chain.check =
            lzma_check_is_supported(LZMA_CHECK_CRC64) ? LZMA_CHECK_CRC64 : LZMA_CHECK_CRC32;
    const bool threaded = settings.mode == op_compress && threads_block_mode();

    const uint64_t memory_limit = hardware_memlimit_get(settings.mode);
    const uint64_t memory_usage =
        threaded ? threads_encoder_settle(chain.filters, chain.check, memory_limit)
        : settings.mode == op_compress ? lzma_raw_encoder_memusage(chain.filters)
                                       : lzma_raw_decoder_memusage(chain.filters);
    if (memory_usage == UINT64_MAX)
        message_fatal("%s", _("Unsupported filter chain or filter options"));

    // The threads were settled under their own limit, which is the one to tell.
    hardware_mem_needed_under(verb_debug, memory_usage,
                              threaded ? threads_encoder_limit() : memory_limit);

    if (settings.mode == op_compress) {
        const uint64_t decmem = lzma_raw_decoder_memusage(chain.filters);
        if (decmem != UINT64_MAX)
            message(verb_debug, _("Decompression will need %s MiB of memory."),
                    uint64_to_str(round_up_to_mib(decmem)).str);
    }

    if (memory_usage > memory_limit)
        adjust_dictionary(memory_usage, memory_limit);

    // Blocks too large for the machine would fail once output has begun.
    if (threaded) {
        const uint64_t need = threads_encoder_memusage(chain.filters, chain.check, 1);
        const uint64_t usable = hardware_usable_ram();
        if (need > usable)
            message_fatal(_("--block-size: blocks of this size need %s MiB of memory, but only "
                            "%s MiB can be used"),
                          uint64_to_str(round_up_to_mib(need)).str,
                          uint64_to_str(round_up_to_mib(usable)).str);
    }

    if (threaded)
        message(verb_debug, _("Threads in use: %s"), uint64_to_str(threads_encoder_count()).str);
}

void coder_run(const char* filename)
{
    message_filename(filename);
    if (settings.json)
        jsonout_file_begin(filename);

    // -c lets anything readable through; -f links and odd modes.
    const io_src_checks checks{settings.to_stdout || settings.force, !settings.to_stdout,
                               !settings.force};
    io_pair* const pair = io_open_src(filename, checks);
    if (pair == nullptr) {
        if (settings.json)
            jsonout_test_end({false, false, LZMA_CHECK_NONE, 0, 0});
        return;
    }
    io_sink_set(pair, {settings.mode == op_test, settings.range_start, settings.range_end});

    bool success = false;
    const coder_path* path = nullptr; // set once the file's way through is chosen
    bool setup_failed = true;

    if (!read_in(pair, io_buffer_size) && !await_header(pair)) {
        setup_failed = coder_init(pair, &path);
        if (!setup_failed && !user_abort && (settings.mode == op_test || !open_dest(pair))) {
            const off_t size = pair->in_stat.st_size;
            // A file that grows has no size to reach.
            message_progress_start(path->counts,
                                   size > 0 && !pair->in_follow ? static_cast<uint64_t>(size) : 0);
            bool failed = path->run(pair);
            // The output is complete before the last line of -v.
            if (!user_abort && io_flush(pair))
                failed = true;
            coder.finished = true;
            coder.succeeded = !failed;
            success = !failed;
            message_progress_end(success);
            if (path->summary != nullptr)
                path->summary(pair);
            if (settings.range_given)
                message(verb_verbose, _("%s: %s bytes of the range"), pair->in_name,
                        uint64_to_str(io_sink_kept(pair)).str);
        }
    }

    io_close(pair, success);

    if (settings.json) {
        // A set-up that failed read what it tells of only where liblzma read
        // a .xz stream header, as salvage does before a block over the limit.
        const bool told = path != nullptr && (!setup_failed || coder.header_read);
        progress_counts counts = told ? path->totals() : progress_counts{0, 0};
        // Of a range, what is written is what lies in it.
        if (settings.range_given)
            counts.out = io_sink_kept(pair);
        lzma_check seen = LZMA_CHECK_NONE;
        const bool check_known = told && path->check(&seen);
        jsonout_test_end({success, check_known, seen, counts.in, counts.out});
    }
    lzma_index_end(coder.index, nullptr);
    coder.index = nullptr;
}

void coder_release()
{
    lzma_end(&strm);
}

uint64_t coder_encoder_memusage()
{
    return threads_block_mode() ? threads_encoder_memusage(chain.filters, chain.check, 1)
                                : lzma_raw_encoder_memusage(chain.filters);
}
