// The .xz container, and everything the program knows of it: the fixed
// layout (magic bytes, header sizes, little-endian fields), block headers
// decoded, the indexes of a file read from its end, the tests salvage
// finds headers by, the walk that follows the container as its bytes go to
// the threaded decoder, and the decoding of a run of indexed blocks into
// the output sink. It rests on liblzma and the file pair alone: limits and
// choices come from the callers.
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

// A decoded block header. It owns the filter options that liblzma
// allocated, so that block and filters can serve lzma_block_decoder for as
// long as it lives; they are freed by the next xzformat_decode_block_header
// into it, by xzformat_block_header_free, or at its end.
struct xzformat_block_header {
    lzma_block block{}; // set by xzformat_decode_block_header
    lzma_filter filters[LZMA_FILTERS_MAX + 1] = {{LZMA_VLI_UNKNOWN, {}}};
    uint64_t memusage = UINT64_MAX;   // UINT64_MAX when no decoder takes the chain
    size_t filter_count = 0;          // filters in the chain
    bool compressed_recorded = false; // the header holds the compressed size

    xzformat_block_header() = default;
    xzformat_block_header(const xzformat_block_header&) = delete;
    xzformat_block_header& operator=(const xzformat_block_header&) = delete;
    ~xzformat_block_header();
};

// Decodes the block header at the start of buf, of a stream with check, into
// *header, whose earlier filter options it frees first. Returns LZMA_OK,
// LZMA_BUF_ERROR when buf ends before the header does, or what
// lzma_block_header_decode returned.
[[nodiscard]] lzma_ret xzformat_decode_block_header(xzformat_block_header* header,
                                                    std::span<const uint8_t> buf, lzma_check check);

// Reads and decodes the header of the block at iter of pair's file, found
// at file offset at, of a stream with check, and checks its compressed size against the index. True
// when reading failed (reported); otherwise *ret is LZMA_OK,
// LZMA_DATA_ERROR (a block too small for its check, an index where the
// header should be, a header longer than the block, or sizes the index
// contradicts), or what lzma_block_header_decode returned.
[[nodiscard]] bool xzformat_read_block_header(io_pair* pair, const lzma_index_iter& iter,
                                              uint64_t at, lzma_check check,
                                              xzformat_block_header* header, lzma_ret* ret);

// Frees the filter options of *header before its end.
void xzformat_block_header_free(xzformat_block_header* header);

// Sets up strm to decode the block of *header, whose sizes an index gives
// (unpadded LZMA_VLI_UNKNOWN: none), within memlimit; *mem_needed gets what
// its chain needs once the sizes agree. A check this build cannot verify is
// skipped where skip_unverifiable says so. LZMA_DATA_ERROR when the sizes
// disagree (the index's uncompressed size is taken all the same),
// LZMA_OPTIONS_ERROR when no decoder takes the chain, LZMA_MEMLIMIT_ERROR,
// or what lzma_block_decoder returns.
[[nodiscard]] lzma_ret xzformat_block_decoder(lzma_stream* strm, xzformat_block_header* header,
                                              lzma_vli unpadded, lzma_vli uncompressed,
                                              uint64_t memlimit, bool skip_unverifiable,
                                              uint64_t* mem_needed);

// Fills *index with the combined index of all streams of the regular file
// of pair, read from its end, in file order, and *padding_total with their
// stream padding. All indexes together stay under memlimit. True on
// failure: reported unless quiet, except a failed read, which is always
// reported; where the limit was too low, *mem_needed gets what they need
// (else 0), for the caller to say.
[[nodiscard]] bool xzformat_read_indexes(io_pair* pair, uint64_t memlimit, bool quiet,
                                         lzma_index** index, uint64_t* padding_total,
                                         uint64_t* mem_needed);

// The tests a damaged file's headers are found by. Each looks at the
// avail bytes at p.
// A stream header whose magic bytes and flags hold with their CRC32.
bool xzformat_is_stream_header(const uint8_t* p, size_t avail);
// A block header whose CRC32 holds, whatever its filters.
bool xzformat_header_crc_holds(const uint8_t* p, size_t avail);
// A block header of a stream with check that decodes.
bool xzformat_is_block_header(const uint8_t* p, size_t avail, lzma_check check);
// A block header whose CRC32 holds, of a stream with check, of the sizes
// an index gives where it stores them. One whose filters are not supported
// is taken too, so that its block is reported as that.
bool xzformat_is_indexed_block(const uint8_t* p, size_t avail, lzma_check check, lzma_vli unpadded,
                               lzma_vli uncompressed);
// A stream header that decodes to the flags of footer.
bool xzformat_is_stream_header_of(const uint8_t* p, size_t avail, const lzma_stream_flags& footer);
// The flags of a stream header whose magic bytes alone are damaged: the
// flags and their CRC32 behind them hold.
bool xzformat_flags_behind_magic(const uint8_t* p, size_t avail, lzma_stream_flags* flags);

// Whether the header at file offset at of the block at iter, of a stream
// with check, stores both sizes, they are the index's, and its chain needs
// no more than memlimit. The threaded decoder then checks the block
// against the very sizes the block decoder would take from the index (of
// a block without them, liblzma's threads decode one after another). True
// when reading failed (reported).
[[nodiscard]] bool xzformat_header_as_indexed(io_pair* pair, const lzma_index_iter& iter,
                                              uint64_t at, lzma_check check, uint64_t memlimit,
                                              bool* as_indexed);

// The regular file of pair ends in a stream footer that decodes, stream
// padding after it allowed.
bool xzformat_footer_at_end(io_pair* pair);

// The walk that follows the container as its bytes go into the threaded
// decoder, to know what the single-threaded decoder would report: which
// block first needs more memory than the limit, and how much. The threaded
// decoder reports what its threads hold instead. Blocks that do not record
// their compressed size cannot be skipped; the walk then gives up.
// Starts a new file; memlimit is the decoder's hard limit.
void xzformat_scan_start(uint64_t memlimit);
void xzformat_scan_feed(const uint8_t* buf, size_t size);
// The uncompressed size the first block header records; LZMA_VLI_UNKNOWN
// unless it records both sizes.
uint64_t xzformat_scan_first_block_size();
// The memory the single-threaded decoder would need for the first block
// that is over the limit; UINT64_MAX when no such block has been seen.
uint64_t xzformat_scan_memusage_over_limit();
// After xzformat_scan_start: the wanted output ends at out_end, so that
// the walk finds the block that holds its last byte; it gives up at a block
// whose header does not tell its uncompressed size.
void xzformat_scan_stop_after(uint64_t out_end);
// The input offset where that block ends, after its check; UINT64_MAX
// while not known.
uint64_t xzformat_scan_stop_at();

// A run of blocks of one stream of an index, first to last, the header of
// first at file offset at (where the index puts it, or where it was found);
// flags are the stream's. The bytes are read through in, the decoder's
// output goes through out into the output sink of the pair.
struct xzformat_run {
    lzma_index_iter first;
    lzma_index_iter last;
    uint64_t at;
    lzma_stream_flags flags;
    std::span<uint8_t> in;
    std::span<uint8_t> out;
};

struct xzformat_run_outcome {
    lzma_ret ret = LZMA_OK;   // LZMA_OK: every block of the run decoded through its check
    lzma_index_iter failed{}; // with another ret: the first block not known to be intact
    uint64_t intact = 0;      // blocks of the run before failed
    uint64_t produced = 0;    // output given to the sink, of the intact blocks and failed
    uint64_t mem_needed = 0;  // with LZMA_MEMLIMIT_ERROR in one thread
};

// Decodes the run in one thread, block by block, each checked against the
// index and within memlimit. *read and *written are raised as bytes are
// read and given, for the progress indicator. True when reading or writing
// failed or the user interrupted us; damage is in the outcome.
[[nodiscard]] bool xzformat_decode_run(io_pair* pair, const xzformat_run& run, lzma_stream* strm,
                                       uint64_t memlimit, uint64_t* read, uint64_t* written,
                                       xzformat_run_outcome* outcome);

// The same through the threaded .xz decoder the caller set up on strm,
// fed a stream header made of the flags and then the blocks. Without
// LZMA_FAIL_FAST it gives all that one thread would before an error, so
// the blocks that ended before its output did are intact; the outcome's
// ret is then the threaded decoder's, which for the failed block may not
// be one thread's.
[[nodiscard]] bool xzformat_decode_run_threaded(io_pair* pair, const xzformat_run& run,
                                                lzma_stream* strm, uint64_t* read,
                                                uint64_t* written, xzformat_run_outcome* outcome);
