#include "threads.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>

#include "filters.h"
#include "hardware.h"
#include "message.h"
#include "moklib.h"
#include "rsyncable.h"
#include "settings.h"
#include "signals.h"
#include "support.h"
#include "util.h"
#include "xzformat.h"

namespace {

// Long enough not to wake idle threads for nothing, short enough that the
// progress line and a signal are seen while the workers are busy.
constexpr uint32_t coder_timeout_ms = 300;

uint32_t encoder_threads = 1;      // settled by threads_encoder_settle
uint32_t encoder_wanted = 1;       // threads_encoder_settle: what -T allowed
uint64_t encoder_cap = UINT64_MAX; // threads_encoder_settle: the limit they were settled under
bool reduction_told = false;       // threads_encoder_for: the cut by memory was said

// The most threads liblzma's threaded coders accept.
constexpr uint32_t liblzma_threads_max = 16384;

uint32_t clamp_threads(uint32_t threads)
{
    return threads > liblzma_threads_max ? liblzma_threads_max : threads;
}

// --memlimit-mt, or a quarter of the usable RAM; UINT64_MAX for none. The
// cgroup's files are read once per run, not once per file.
uint64_t memlimit_mt()
{
    static const uint64_t default_memlimit_mt = hardware_usable_ram() / 4;
    return !settings.memlimit_mt_given ? default_memlimit_mt
           : settings.memlimit_mt == 0 ? UINT64_MAX
                                       : settings.memlimit_mt;
}

lzma_mt encoder_options(const lzma_filter* filters, lzma_check check, uint32_t threads)
{
    lzma_mt mt{};
    mt.threads = threads;
    // With --rsyncable the coder ends each block at its boundary; the
    // encoder's own cut at the greatest size falls where the cutter's does.
    mt.block_size = settings.rsyncable                       ? rsyncable_sizes_for(filters).max
                    : settings.block_size == block_size_auto ? 0
                                                             : settings.block_size;
    mt.timeout = coder_timeout_ms;
    mt.filters = filters;
    mt.check = check;
    return mt;
}

// The threaded decoder fills a fresh output buffer of a whole block's size
// for every block, and its input buffer too; in 4 KiB pages each fill is a
// fault per page. Only its buffers are given huge pages: the encoder's
// buffers are bounds that stay partly untouched, which huge pages would add
// to the resident memory.
constexpr size_t huge_page_size = size_t{2} << 20;
std::atomic<bool> huge_pages{false}; // read by liblzma's threads too

void* coder_alloc(void*, size_t nmemb, size_t size)
{
    const size_t bytes = nmemb * size; // liblzma passes nmemb = 1
    if (bytes < huge_page_size || !huge_pages.load(std::memory_order_relaxed))
        return malloc(bytes);
    void* ptr = nullptr;
    if (posix_memalign(&ptr, huge_page_size, bytes) != 0)
        return nullptr;
    // Only advice: without transparent huge pages nothing changes.
    madvise(ptr, bytes & ~(huge_page_size - 1), MADV_HUGEPAGE);
    return ptr;
}

void coder_free(void*, void* ptr)
{
    free(ptr);
}

constexpr lzma_allocator allocator{coder_alloc, coder_free, nullptr};

} // namespace

const lzma_allocator* const threads_allocator = &allocator;

void threads_huge_pages(bool on)
{
    huge_pages.store(on, std::memory_order_relaxed);
}

bool threads_block_mode()
{
    return settings.block_size != 0 || settings.rsyncable;
}

uint64_t threads_block_size_max()
{
    // liblzma refuses a size whose buffers it cannot count; the bound does
    // not depend on the chain, so any chain finds it.
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 0))
        message_bug();
    const lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_mt mt{};
    mt.threads = 1;
    mt.filters = chain;
    mt.check = LZMA_CHECK_CRC64;
    uint64_t low = 1;
    uint64_t high = UINT64_MAX;
    while (low < high) {
        mt.block_size = low + (high - low) / 2 + 1;
        if (lzma_stream_encoder_mt_memusage(&mt) != UINT64_MAX)
            low = mt.block_size;
        else
            high = mt.block_size - 1;
    }
    return low;
}

uint64_t threads_encoder_memusage(const lzma_filter* filters, lzma_check check, uint32_t threads)
{
    const lzma_mt mt = encoder_options(filters, check, threads);
    return lzma_stream_encoder_mt_memusage(&mt);
}

uint64_t threads_encoder_settle(const lzma_filter* filters, lzma_check check, uint64_t memory_limit)
{
    // The soft limit cuts the threads, never the dictionary.
    const uint64_t cap = std::min(memory_limit, memlimit_mt());
    const uint32_t wanted = clamp_threads(hardware_threadlimit_get());
    uint32_t threads = wanted;
    uint64_t usage = threads_encoder_memusage(filters, check, threads);
    while (usage != UINT64_MAX && usage > cap && threads > 1) {
        --threads;
        usage = threads_encoder_memusage(filters, check, threads);
    }

    encoder_threads = threads;
    encoder_wanted = wanted;
    encoder_cap = cap;
    return usage;
}

uint64_t threads_encoder_limit()
{
    return encoder_cap;
}

uint64_t threads_memlimit_mt()
{
    return memlimit_mt();
}

uint32_t threads_encoder_count()
{
    return encoder_threads;
}

namespace {

// Measured with 2 to 15 threads: with blocks of 4 KiB of output the threaded
// decoder is faster than one thread at any count (at 2 threads by a tenth);
// below about 1 KiB it is slower at every count, and with one-byte blocks
// twenty times slower.
constexpr uint64_t threads_block_min = 4 << 10;

// A stream smaller than this takes little time however it is decoded: it
// does not sway the choice, and where each stream takes its own decoder it
// takes the plain one.
constexpr uint64_t threads_stream_small = 64 << 10;

// Whether the stream at iter is worth the threads: enough blocks of enough
// output each, the first of which records its sizes (the index cannot tell).
// Reading that header is one short read per stream.
bool stream_pays(io_pair* pair, lzma_index_iter* iter)
{
    const lzma_vli blocks = iter->stream.block_count;
    if (!threads_blocks_pay(blocks, iter->stream.uncompressed_size) ||
        lzma_index_iter_next(iter, LZMA_INDEX_ITER_BLOCK))
        return false;
    xzformat_block_header header;
    lzma_ret ret;
    return !xzformat_read_block_header(pair, *iter, iter->block.compressed_file_offset,
                                       iter->stream.flags->check, &header, &ret) &&
           ret == LZMA_OK && header.compressed_recorded &&
           header.block.uncompressed_size != LZMA_VLI_UNKNOWN;
}

// The choice by the index: one decoder for the whole file where every
// stream of some size takes the same one, else a decoder for each stream.
threads_choice index_choice(io_pair* pair, const lzma_index* index, threads_stream_plan** plan,
                            size_t* count)
{
    const lzma_vli streams = lzma_index_stream_count(index);
    auto* const each = static_cast<threads_stream_plan*>(
        xrealloc(nullptr, static_cast<size_t>(streams) * sizeof(threads_stream_plan)));
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    bool any_plain = false;
    bool any_threaded = false;
    for (size_t i = 0; !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM); ++i) {
        const bool small = iter.stream.uncompressed_size < threads_stream_small;
        const bool threaded = !small && stream_pays(pair, &iter);
        each[i] = {threaded, iter.stream.padding};
        any_threaded = any_threaded || threaded;
        any_plain = any_plain || (!small && !threaded);
    }
    if (any_threaded && any_plain) {
        *plan = each;
        *count = static_cast<size_t>(streams);
        return choice_streams;
    }
    free(each);
    return any_threaded ? choice_threaded : choice_plain;
}

} // namespace

bool threads_blocks_pay(uint64_t blocks, uint64_t uncompressed)
{
    return blocks >= 2 && uncompressed / blocks >= threads_block_min;
}

threads_choice threads_decoder_choice(io_pair* pair, const lzma_index* index,
                                      uint64_t first_block_size, threads_stream_plan** plan,
                                      size_t* count)
{
    *plan = nullptr;
    *count = 0;
    if (index != nullptr)
        return index_choice(pair, index, plan, count);
    // A file without an index that reads is decoded by its first block, as
    // a pipe is: the decoders give the same output and errors.
    return first_block_size != LZMA_VLI_UNKNOWN && first_block_size >= threads_block_min
               ? choice_threaded
               : choice_plain;
}

bool threads_decoder_wanted(bool seekable)
{
    // The final line of -v and the bytes of --json tell how much input one
    // thread would have read before an error. The threaded decoder reads
    // ahead; its figure is had again by decoding the file once more in one
    // thread, which only a file that can be read again allows.
    return hardware_threadlimit_get() > 1 &&
           (seekable || (settings.verbosity < verb_verbose && !settings.json));
}

uint32_t threads_encoder_for(const lzma_filter* filters, uint64_t in_size)
{
    uint64_t want = encoder_wanted;
    if (in_size != 0) {
        // Content-defined blocks are known not to be shorter than their
        // least size.
        uint64_t block =
            settings.rsyncable ? rsyncable_sizes_for(filters).min : settings.block_size;
        if (block == block_size_auto)
            block = filters_auto_block_size(filters);
        want = std::min<uint64_t>(want, in_size / block + (in_size % block != 0 ? 1 : 0));
    }
    // Said once, where a file in fact gets fewer threads for the memory.
    if (want > encoder_threads && !reduction_told) {
        reduction_told = true;
        message(verb_verbose,
                _("Reduced the number of threads from %s to %s to not exceed the memory "
                  "usage limit of %s MiB"),
                uint64_to_str(want).str, uint64_to_str(encoder_threads).str,
                uint64_to_str(round_up_to_mib(encoder_cap)).str);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(encoder_threads, want));
}

lzma_ret threads_encoder_init(lzma_stream* strm, const lzma_filter* filters, lzma_check check,
                              uint32_t threads)
{
    const lzma_mt mt = encoder_options(filters, check, threads);
    const signals_guard guard;
    return lzma_stream_encoder_mt(strm, &mt);
}

lzma_ret threads_decoder_init(lzma_stream* strm, uint64_t memlimit_stop, uint32_t flags)
{
    lzma_mt mt{};
    mt.flags = flags;
    mt.threads = clamp_threads(hardware_threadlimit_get());
    mt.timeout = coder_timeout_ms;
    mt.memlimit_stop = memlimit_stop;
    mt.memlimit_threading = memlimit_mt();
    if (mt.memlimit_threading > memlimit_stop)
        mt.memlimit_threading = memlimit_stop;
    const signals_guard guard;
    return lzma_stream_decoder_mt(strm, &mt);
}

progress_counts threads_progress(lzma_stream* strm)
{
    uint64_t in = 0;
    uint64_t out = 0;
    lzma_get_progress(strm, &in, &out);
    return {in, out};
}
