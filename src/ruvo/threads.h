// The threaded coders of liblzma: --block-size and --rsyncable make
// compression to .xz write independent blocks through the threaded
// encoder, whose output does not depend on the number of threads;
// decompression of .xz takes the threaded decoder where more than one
// thread is allowed and the blocks pay for it (threads_decoder_choice).
// Thread counts always give way to the memory usage limits.
#pragma once

#include <stdint.h>

#include <lzma.h>

#include "file_io.h"
#include "progress.h"

// --block-size or --rsyncable was given: compression to .xz goes through
// the threaded encoder.
bool threads_block_mode();

// The largest block size liblzma's threaded encoder takes.
uint64_t threads_block_size_max();

// Memory the threaded encoder needs for filters and check with threads;
// UINT64_MAX when liblzma rejects the options.
uint64_t threads_encoder_memusage(const lzma_filter* filters, lzma_check check, uint32_t threads);

// Settles the number of encoder threads: the thread limit, lowered one by
// one while the usage is above memory_limit. Returns the
// usage for the count in use; the caller adjusts the dictionary when even
// one thread does not fit.
uint64_t threads_encoder_settle(const lzma_filter* filters, lzma_check check,
                                uint64_t memory_limit);

// --memlimit-mt, or a quarter of the usable RAM; UINT64_MAX for none.
uint64_t threads_memlimit_mt();

// Threads the encoder uses, once settled.
uint32_t threads_encoder_count();

// The memory usage limit the threads were settled under: the smaller of
// --memlimit-mt and the compression limit.
uint64_t threads_encoder_limit();

// The threads for in_size bytes of input (0: not known) under filters: no
// more than it has blocks, and no more than settled; where that is fewer
// than the file would take for the memory, -v says so, once a run.
uint32_t threads_encoder_for(const lzma_filter* filters, uint64_t in_size);

// Whether .xz streams whose first block records its sizes may be decoded by
// the threaded decoder: more than one thread, and for input that cannot be
// read again (seekable false) neither -v nor --json.
bool threads_decoder_wanted(bool seekable);

// How a stream of a file is decoded when each takes its own decoder.
struct threads_stream_plan {
    bool threaded;    // by the threaded decoder, else by the plain one
    uint64_t padding; // bytes of stream padding after it
};

// Whether blocks that decode to uncompressed bytes in all are worth the
// threaded decoder: two or more, of 4 KiB of output or more on average.
bool threads_blocks_pay(uint64_t blocks, uint64_t uncompressed);

enum threads_choice : int {
    choice_plain = 0,    // one plain decoder for the file
    choice_threaded = 1, // one threaded decoder for the file
    choice_streams = 2,  // a decoder for each stream, as the plan says
};

// Where the threaded decoder is faster than one thread, for the .xz source
// of pair, whose first block records first_block_size bytes of output
// (LZMA_VLI_UNKNOWN: it does not record both sizes). Blocks of less than
// 4 KiB of output cost the threads more than they save, and a stream of one
// block runs in one thread inside the threaded decoder, slower than in the
// plain one. A file whose index was read (index not null) is judged by it,
// stream by stream; when its streams differ, *plan gets a heap array of
// *count entries, one for each stream, which the caller frees. Any other
// file is judged by its first block.
threads_choice threads_decoder_choice(io_pair* pair, const lzma_index* index,
                                      uint64_t first_block_size, threads_stream_plan** plan,
                                      size_t* count);

// The allocator of the coders' stream, set once: liblzma wants it to stay
// until the stream ends. It hands out malloc's memory, and for the threaded
// decoder's large buffers memory advised to take huge pages.
extern const lzma_allocator* const threads_allocator;

// The one switch of the huge pages: on while a threaded decoder is set up
// and runs, off before any other coder is set up on the stream.
void threads_huge_pages(bool on);

// The coders on strm; the hooked signals are held back while liblzma sets
// up, so that no thread it starts can ever take them.
lzma_ret threads_encoder_init(lzma_stream* strm, const lzma_filter* filters, lzma_check check,
                              uint32_t threads);
lzma_ret threads_decoder_init(lzma_stream* strm, uint64_t memlimit_stop, uint32_t flags);

// What went into and came out of the threads so far, not what waits in
// liblzma's queues.
progress_counts threads_progress(lzma_stream* strm);
