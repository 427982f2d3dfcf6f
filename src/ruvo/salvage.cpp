#include "salvage.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>

#include <lzma.h>

#include "hardware.h"
#include "jsonout.h"
#include "message.h"
#include "moklib.h"
#include "settings.h"
#include "signals.h"
#include "support.h"
#include "threads.h"
#include "util.h"
#include "xzformat.h"

namespace {

// Room for any block header ahead of the bytes being looked at.
constexpr size_t window_size = 65536 + LZMA_BLOCK_HEADER_SIZE_MAX;
// How far from where its index puts it a block header or stream header is
// looked for, when bytes were lost or added before it.
constexpr uint64_t search_reach = uint64_t{1} << 20;

// A stream or block number or a size that is not known, as after a search
// has skipped bytes.
constexpr uint64_t unknown = UINT64_MAX;

enum forward_expect : int {
    expect_stream_header = 0,
    expect_element = 1, // a block header or the index
    expect_padding = 2, // stream padding, a stream header or the end
};

// The walk from the start of a file that has no readable index.
struct forward_state {
    forward_expect expect = expect_stream_header; // set by salvage_forward and resync
    lzma_stream_flags flags{};                    // set by a stream header, check by guess_check
    uint64_t stream_no = 0;                       // set by a stream header and resync
    uint64_t block_no = 0;                        // set by a stream header, resync, count_block
    lzma_index_hash* hash = nullptr; // set by new_hash: the blocks of this stream, while all
                                     // are known
    bool flags_read = false;         // set by a stream header: flags are this stream's
    uint64_t unsure_from = unknown;  // set by resync_after_block: the output after a damaged
                                     // block whose next header lay where it said, which only
                                     // the index can confirm
};

// A block of the stream walked, taken where the block before it put it,
// and where its output starts.
struct seen_block {
    lzma_vli unpadded;
    lzma_vli uncompressed;
    uint64_t out_at;
};

// The most blocks of one stream held to compare with its index.
constexpr size_t seen_max = size_t{1} << 16;

// A stream as its footer and index describe it, read from the end of a
// regular file.
struct indexed_stream {
    lzma_index* index = nullptr;   // its blocks; freed by salvage_run
    lzma_stream_flags flags{};     // the footer's, which stand in for a damaged header's
    uint64_t header_at = 0;        // where its stream header is, or should be
    uint64_t header_indexed = 0;   // where the index puts the stream header
    uint64_t index_at = 0;         // where its index starts
    lzma_ret header_ret = LZMA_OK; // what the stream header at header_at decoded to
    bool lost_before = false;      // its blocks do not fit before its index: bytes were lost
};

// State of the one salvage in progress; salvage_run resets it, only this
// module touches it. The window and the buffers, too large for a fresh
// value on the stack, stay apart in static storage.
struct salvage_state {
    io_pair* source = nullptr;           // set by salvage_run: the file being salvaged
    size_t win_start = 0;                // set by the win_ functions
    size_t win_end = 0;                  // set by the win_ functions and salvage_run
    uint64_t win_pos = 0;                // set by the win_ functions and salvage_run
    lzma_stream strm = LZMA_STREAM_INIT; // set by decode_block, forward_index; ended by
                                         // salvage_run
    uint64_t out_pos = 0;                // set by out_bytes: output produced, zeros of
                                         // damaged ranges included
    indexed_stream* streams = nullptr;   // set by read_indexes, in file order; freed by
                                         // salvage_run
    size_t stream_count = 0;             // set by read_indexes
    uint8_t* scan = nullptr;             // set by search_near: the bytes around a lost
                                         // header; freed by salvage_run
    uint64_t* size_keys = nullptr;       // set by sizes_unique: the sorted keys of the sizes
                                         // of one stream's blocks; freed by salvage_run
    size_t size_key_count = 0;           // set by sizes_unique
    uint64_t size_keys_of = 0;           // set by sizes_unique: the stream's number, or 0
    uint64_t replay = 0;                 // set by threads_take, used up by out_bytes: output
                                         // the threads wrote already, which one thread gives
                                         // again from the block it decodes once more
    bool threads_refused = false;        // set by threads_take: their limit was met; the
                                         // rest of the file goes through one thread
    uint64_t zeros_due = 0;              // set by take_damaged, written by out_zeros_due: the
                                         // zeros of a damaged block that only its own header
                                         // sizes, due once what follows is placed after them

    // For the summary, the exit status and --json.
    uint64_t blocks_intact = 0;              // set where a block is taken
    uint64_t blocks_seen = 0;                // set where a block is taken or reported damaged
    uint64_t bytes_recovered = 0;            // set where a block is taken
    uint64_t real_size = unknown;            // set by salvage_indexed: the uncompressed size the
                                             // indexes give
    lzma_check last_check = LZMA_CHECK_NONE; // set where a stream's check becomes known
    bool check_known = false;                // set with last_check
    bool damaged = false;                    // set by the report_ functions
    bool offsets_lost = false;               // set where a search skipped data of unknown size
    bool moved_noted = false;   // set by note_moved: the user has been told that the rest is
                                // not in place
    uint64_t moved_at = 0;      // set with moved_noted: from where on
    seen_block* seen = nullptr; // set by note_seen: the stream's blocks while all are known;
                                // freed by salvage_run
    size_t seen_count = 0;      // set by note_seen and new_hash
    size_t seen_cap = 0;        // set by note_seen
    bool seen_all = true;       // set by note_seen and new_hash: no block left out for room
    bool summary_due = false;   // set by salvage_run: the file was worked through

    forward_state forward; // set by salvage_forward and the steps it takes
};

salvage_state salvage;

// The source in order: win[salvage.win_start, salvage.win_end) are the bytes at
// salvage.win_pos on.
alignas(8) uint8_t win[window_size];  // filled by the win_ functions
alignas(8) uint8_t decoded[65536];    // filled by decode_block, threads_take: the decoder's output
alignas(8) uint8_t threads_in[65536]; // filled by threads_take: the blocks it feeds the threads

// What the window keeps of the bytes before win_start: a block's padding
// and check, which win_back may go back over.
constexpr size_t win_behind = LZMA_CHECK_SIZE_MAX + 3;

[[nodiscard]] bool win_fill(size_t need)
{
    if (salvage.win_end - salvage.win_start >= need || salvage.source->in_eof)
        return false;
    const size_t keep = std::min(salvage.win_start, win_behind);
    memmove(win, win + salvage.win_start - keep, salvage.win_end - salvage.win_start + keep);
    salvage.win_end -= salvage.win_start - keep;
    salvage.win_start = keep;
    while (salvage.win_end - salvage.win_start < need && !salvage.source->in_eof) {
        size_t got;
        if (io_read(salvage.source,
                    std::span<uint8_t>(win + salvage.win_end, window_size - salvage.win_end), &got))
            return true;
        salvage.win_end += got;
    }
    return false;
}

size_t win_avail()
{
    return salvage.win_end - salvage.win_start;
}

void win_consume(size_t n)
{
    salvage.win_start += n;
    salvage.win_pos += n;
}

// Moves forward to pos, reading what lies before it.
[[nodiscard]] bool win_skip_to(uint64_t pos)
{
    while (salvage.win_pos < pos) {
        if (win_avail() == 0) {
            if (salvage.source->in_eof)
                return false;
            if (win_fill(1))
                return true;
            continue;
        }
        win_consume(static_cast<size_t>(std::min<uint64_t>(win_avail(), pos - salvage.win_pos)));
    }
    return false;
}

// Only for regular files, whose size is known. What the window holds
// already is not read again, which a run of small blocks would do once for
// each.
[[nodiscard]] bool win_seek(uint64_t pos)
{
    if (pos >= salvage.win_pos && pos - salvage.win_pos < win_avail()) {
        win_consume(static_cast<size_t>(pos - salvage.win_pos));
        return win_fill(LZMA_BLOCK_HEADER_SIZE_MAX);
    }
    const auto size = static_cast<uint64_t>(salvage.source->in_stat.st_size);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(window_size, size - pos));
    salvage.win_start = 0;
    salvage.win_end = 0;
    salvage.win_pos = pos;
    salvage.source->in_eof = false;
    if (io_seek_read(salvage.source, std::span<uint8_t>(win, n), static_cast<off_t>(pos)))
        return true;
    salvage.win_end = n;
    return false;
}

// Goes back n bytes, at most win_behind, where the window still holds them
// or the source is a regular file. True when reading failed.
[[nodiscard]] bool win_back(size_t n)
{
    if (n <= salvage.win_start) {
        salvage.win_start -= n;
        salvage.win_pos -= n;
        return false;
    }
    return S_ISREG(salvage.source->in_stat.st_mode) && win_seek(salvage.win_pos - n);
}

// An unknown value is "-" in a robot line, "?" in a message.
num_text known_text(uint64_t value, bool robot)
{
    if (value != unknown)
        return uint64_to_str(value);
    num_text t;
    snprintf(t.str, sizeof(t.str), "%s", robot ? "-" : "?");
    return t;
}

// Tells that the output from pos on may not be at its true offset, where
// the stream's index lists other blocks than those found or else where
// damaged data of unknown size was skipped.
void tell_moved(uint64_t pos, bool by_index)
{
    salvage.moved_noted = true;
    salvage.moved_at = pos;
    if (settings.json)
        jsonout_salvage_moved(pos);
    if (settings.robot) {
        message_robot("salvage_moved\t%s\t%" PRIu64, salvage.source->in_name, pos);
        return;
    }
    const char* const name = salvage.source->in_name;
    if (by_index)
        message(verb_error,
                _("%s: The index lists other blocks than those found: the output from "
                  "uncompressed offset %s on may not be at its true offset"),
                name, uint64_to_str(pos).str);
    else
        message(verb_error,
                _("%s: Damaged data of unknown size was skipped: the output from uncompressed "
                  "offset %s on may not be at its true offset"),
                name, uint64_to_str(pos).str);
}

// Said once, as the first output after a lost offset is written, which
// starts at pos, or before it where the index has yet to confirm output.
void note_moved_at(uint64_t pos)
{
    if (!salvage.offsets_lost || salvage.moved_noted)
        return;
    tell_moved(std::min(pos, salvage.forward.unsure_from), false);
}

void note_moved()
{
    note_moved_at(salvage.out_pos);
}

// n bytes of output are due; the first of them that the threads gave
// already are not given again. How many are left to give.
uint64_t out_due(uint64_t n)
{
    note_moved();
    const uint64_t again = std::min(n, salvage.replay);
    salvage.replay -= again;
    salvage.out_pos += n;
    return n - again;
}

// The zeros due of a damaged block: what follows it is placed, and so its
// size is vouched for.
[[nodiscard]] bool out_zeros_due()
{
    const uint64_t n = salvage.zeros_due;
    salvage.zeros_due = 0;
    return n != 0 && io_write_zeros(salvage.source, out_due(n));
}

[[nodiscard]] bool out_bytes(const uint8_t* p, size_t n)
{
    if (n == 0)
        return false;
    if (out_zeros_due())
        return true;
    const auto left = static_cast<size_t>(out_due(n));
    return io_write(salvage.source, std::span<const uint8_t>(p + n - left, left));
}

[[nodiscard]] bool out_zeros(uint64_t n)
{
    return n != 0 && (out_zeros_due() || io_write_zeros(salvage.source, out_due(n)));
}

struct reason_name {
    lzma_ret ret;
    const char* name;
};

// The memory limit is no damage: it ends the file as it ends the normal
// decoder, so it has no reason of its own here.
constexpr std::array reason_names{
    reason_name{LZMA_DATA_ERROR, "DATA_ERROR"},
    reason_name{LZMA_BUF_ERROR, "BUF_ERROR"},
    reason_name{LZMA_OPTIONS_ERROR, "OPTIONS_ERROR"},
    reason_name{LZMA_FORMAT_ERROR, "FORMAT_ERROR"},
    reason_name{LZMA_MEM_ERROR, "MEM_ERROR"},
};

const char* robot_reason(lzma_ret ret)
{
    for (const reason_name& r : reason_names)
        if (r.ret == ret)
            return r.name;
    return "PROG_ERROR";
}

// One damaged region: length bytes of output at offset, of which the
// first written came from the decoder and the rest are zeros.
void report_region(uint64_t stream_no, uint64_t block_no, uint64_t offset, uint64_t length,
                   uint64_t written, lzma_ret reason)
{
    salvage.damaged = true;
    if (settings.json)
        jsonout_salvage_region(
            {stream_no, block_no, offset, length, written, robot_reason(reason)});
    // The text's unknowns are those of a message, whatever the robot
    // line shows.
    message_error_unless_robot(
        _("%s: Stream %s, block %s: %s bytes at uncompressed offset %s are damaged, "
          "the first %s of them written as decoded: %s"),
        salvage.source->in_name, known_text(stream_no, false).str, known_text(block_no, false).str,
        known_text(length, false).str, uint64_to_str(offset).str, uint64_to_str(written).str,
        message_strm(reason));
    if (settings.robot)
        message_robot("salvage\t%s\t%s\t%s\t%" PRIu64 "\t%s\t%" PRIu64 "\t%s",
                      salvage.source->in_name, known_text(stream_no, true).str,
                      known_text(block_no, true).str, offset, known_text(length, true).str, written,
                      robot_reason(reason));
}

enum damaged_part : int {
    part_header_indexed = 0, // a stream header, where the stream's index was read
    part_header_walked = 1,  // a stream header met on the walk from the start
    part_index = 2,
    part_footer = 3,
    part_padding = 4, // the stream padding after a stream
    part_end = 5,     // the end of a stream: the file ends before it
};

struct part_text {
    const char* robot_part;
    const char* robot_found; // how the blocks were found instead
    const char* text;
};

constexpr std::array<part_text, 6> part_texts{{
    {"stream_header", "index",
     N_("The stream header is damaged; its check was taken from the stream footer and its "
        "blocks from the index")},
    {"stream_header", "start",
     N_("The stream header is damaged; its blocks were found by their "
        "headers")},
    {"index", "start",
     N_("The index is damaged; the blocks were found by reading the file from its start")},
    {"stream_footer", "start",
     N_("The stream footer is damaged; the blocks were found by reading the file from its "
        "start")},
    {"stream_padding", "start",
     N_("The stream padding after it is damaged; the next stream was found behind it")},
    {"stream_end", "start", N_("The file ends before the stream does")},
}};

// Damage of what holds no data: a stream header, an index, a footer.
void report_part(uint64_t stream_no, damaged_part part, lzma_ret reason)
{
    salvage.damaged = true;
    const part_text& t = part_texts[static_cast<size_t>(part)];
    if (settings.json)
        jsonout_salvage_part(stream_no, t.robot_part, t.robot_found, robot_reason(reason));
    message_error_unless_robot(_("%s: Stream %s: %s: %s"), salvage.source->in_name,
                               known_text(stream_no, false).str, _(t.text), message_strm(reason));
    if (settings.robot)
        message_robot("salvage_part\t%s\t%s\t%s\t%s\t%s", salvage.source->in_name,
                      known_text(stream_no, true).str, t.robot_part, t.robot_found,
                      robot_reason(reason));
}

// A header that bytes lost or added before it have moved from where the
// index puts it; block is unknown for a stream header.
void report_found(uint64_t stream_no, uint64_t block_no, uint64_t at, uint64_t indexed)
{
    salvage.damaged = true;
    if (settings.json)
        jsonout_salvage_found(stream_no, block_no, at, indexed);
    if (block_no == unknown)
        message_error_unless_robot(_("%s: Stream %s: The stream header is at file offset %s, not "
                                     "at %s where the index puts it"),
                                   salvage.source->in_name, known_text(stream_no, false).str,
                                   uint64_to_str(at).str, uint64_to_str(indexed).str);
    else
        message_error_unless_robot(_("%s: Stream %s, block %s: The block header is at file "
                                     "offset %s, not at %s where the index puts it"),
                                   salvage.source->in_name, known_text(stream_no, false).str,
                                   known_text(block_no, false).str, uint64_to_str(at).str,
                                   uint64_to_str(indexed).str);
    if (settings.robot)
        message_robot("salvage_found\t%s\t%s\t%s\t%" PRIu64 "\t%" PRIu64, salvage.source->in_name,
                      known_text(stream_no, true).str, known_text(block_no, true).str, at, indexed);
}

void warn_check(lzma_check check)
{
    salvage.last_check = check;
    salvage.check_known = true;
    if (!lzma_check_is_supported(check))
        message_warning("%s: %s", salvage.source->in_name, message_strm(LZMA_UNSUPPORTED_CHECK));
}

// The limit the user set is no damage of the file: it ends the file as it
// ends the normal decoder, with its messages. Always true.
bool memory_limit_hit(uint64_t mem_needed)
{
    message_error("%s: %s", salvage.source->in_name, message_strm(LZMA_MEMLIMIT_ERROR));
    message_mem_needed(verb_error, mem_needed);
    return true;
}

struct block_outcome {
    lzma_ret ret = LZMA_OK;                   // LZMA_OK: intact
    uint64_t written = 0;                     // the decoder's output, intact or not
    lzma_vli unpadded = LZMA_VLI_UNKNOWN;     // for the index, when known
    lzma_vli uncompressed = LZMA_VLI_UNKNOWN; // decoded or, when damaged, as its header says
    lzma_vli total = LZMA_VLI_UNKNOWN;        // header to check, when known
    bool header_ok = false;                   // its header decoded
    uint64_t mem_needed = 0;                  // with LZMA_MEMLIMIT_ERROR
};

// The block whose header starts the window. An index gives the sizes the
// block must have (else LZMA_VLI_UNKNOWN). Its output is written as the
// decoder gives it, as the normal decoder writes it, up to write_max bytes
// (0 when the block is only looked at). True when reading or writing
// failed or the user interrupted us; damage is in outcome->ret.
[[nodiscard]] bool decode_block(lzma_check check, lzma_vli unpadded, lzma_vli uncompressed,
                                uint64_t write_max, block_outcome* outcome)
{
    *outcome = block_outcome{};
    if (win_fill(LZMA_BLOCK_HEADER_SIZE_MAX))
        return true;

    // The block decoder writes the sizes it finds into header.block, which
    // must last as long as the decoding.
    xzformat_block_header header;
    lzma_ret ret = xzformat_decode_block_header(
        &header, std::span<const uint8_t>(win + salvage.win_start, win_avail()), check);
    if (ret != LZMA_OK) {
        outcome->ret = ret;
        return false;
    }
    lzma_block& block = header.block;
    outcome->header_ok = true;
    outcome->uncompressed = block.uncompressed_size;
    if (block.compressed_size != LZMA_VLI_UNKNOWN) {
        outcome->total = lzma_block_total_size(&block);
        outcome->unpadded = lzma_block_unpadded_size(&block);
    }
    if (unpadded != LZMA_VLI_UNKNOWN)
        outcome->uncompressed = uncompressed;

    // A check this build cannot verify is the block decoder's to tell.
    ret = xzformat_block_decoder(&salvage.strm, &header, unpadded, uncompressed,
                                 hardware_memlimit_get(op_decompress), false, &outcome->mem_needed);
    // The normal decoder has read the header when it meets the limit.
    if (ret == LZMA_MEMLIMIT_ERROR)
        win_consume(block.header_size);
    if (ret != LZMA_OK) {
        outcome->ret = ret;
        return false;
    }
    win_consume(block.header_size);

    while (true) {
        if (user_abort || (win_avail() == 0 && win_fill(1)))
            return true;
        salvage.strm.next_in = win + salvage.win_start;
        salvage.strm.avail_in = win_avail();
        salvage.strm.next_out = decoded;
        salvage.strm.avail_out = sizeof(decoded);
        ret = lzma_code(&salvage.strm, salvage.source->in_eof ? LZMA_FINISH : LZMA_RUN);
        win_consume(win_avail() - salvage.strm.avail_in);
        const auto take = static_cast<size_t>(std::min<uint64_t>(
            sizeof(decoded) - salvage.strm.avail_out, write_max - outcome->written));
        outcome->written += take;
        if (out_bytes(decoded, take))
            return true;
        if (ret != LZMA_OK)
            break;
        message_progress_update();
    }

    if (ret == LZMA_STREAM_END) {
        outcome->unpadded = lzma_block_unpadded_size(&block);
        outcome->uncompressed = block.uncompressed_size;
        outcome->total = lzma_block_total_size(&block);
        ret = LZMA_OK;
    }
    outcome->ret = ret;
    return false;
}

// The block whose header starts the window, its output written.
[[nodiscard]] bool decode_and_take(lzma_check check, lzma_vli unpadded, lzma_vli uncompressed,
                                   block_outcome* outcome)
{
    if (decode_block(check, unpadded, uncompressed, unknown, outcome))
        return true;
    if (outcome->ret == LZMA_MEMLIMIT_ERROR)
        return memory_limit_hit(outcome->mem_needed);
    if (outcome->ret != LZMA_OK)
        return false;
    ++salvage.blocks_seen;
    ++salvage.blocks_intact;
    salvage.bytes_recovered += outcome->uncompressed;
    return false;
}

// The most output that compressed bytes of a block can decode to: liblzma
// writes about 6,900 bytes of zeros for one, and LZMA2's least cost of a
// match keeps any encoder under 10,000; the rest is room for the chunk
// and block headers of tiny blocks.
uint64_t output_bound(uint64_t compressed)
{
    constexpr uint64_t ratio = 16384;
    constexpr uint64_t room = uint64_t{1} << 20;
    return compressed > (UINT64_MAX - room) / ratio ? UINT64_MAX : compressed * ratio + room;
}

// What a damaged block leaves behind the decoder's output: its report,
// and zeros for the rest of it where its size is known. A size that its
// compressed bytes (a claim too, of at most the file) could never decode to
// vouches for nothing: the output after it is then not in place.
[[nodiscard]] bool take_damaged(uint64_t stream_no, uint64_t block_no, uint64_t offset,
                                lzma_vli size, lzma_vli compressed, const block_outcome& outcome,
                                bool indexed)
{
    if (S_ISREG(salvage.source->in_stat.st_mode))
        compressed =
            std::min<lzma_vli>(compressed, static_cast<uint64_t>(salvage.source->in_stat.st_size));
    if (size != LZMA_VLI_UNKNOWN && compressed != LZMA_VLI_UNKNOWN &&
        size > output_bound(compressed)) {
        size = LZMA_VLI_UNKNOWN;
        salvage.offsets_lost = true;
    }
    // The decoder's bytes of a damaged block are written, but no check
    // vouches for them: they are never counted as recovered.
    ++salvage.blocks_seen;
    report_region(stream_no, block_no, offset, size, outcome.written, outcome.ret);
    if (size == LZMA_VLI_UNKNOWN || size <= outcome.written)
        return false;
    // A size that the block's own header alone claims is no anchor: its
    // zeros wait for output after them, and a file that ends here ends at
    // the last byte decoded.
    if (!indexed) {
        salvage.zeros_due += size - outcome.written;
        return false;
    }
    return out_zeros(size - outcome.written);
}

uint64_t source_size()
{
    return static_cast<uint64_t>(salvage.source->in_stat.st_size);
}

// Where match holds: at expected, else at the nearest place within
// search_reach of it in [lowest, highest); unknown in *found when nowhere.
// A file that lost or gained bytes before a header has it moved by as much.
template <typename Match>
[[nodiscard]] bool search_near(uint64_t expected, uint64_t lowest, uint64_t highest, Match match,
                               uint64_t* found)
{
    *found = unknown;
    const uint64_t size = std::min(source_size(), highest);
    if (expected >= lowest && expected < size) {
        if (win_seek(expected))
            return true;
        if (match(win + salvage.win_start, win_avail())) {
            *found = expected;
            return false;
        }
    }
    const uint64_t lo = std::max(lowest, expected > search_reach ? expected - search_reach : 0);
    const uint64_t hi = std::min(size, expected + search_reach);
    if (lo >= hi)
        return false;
    // A header that starts before hi may end after it.
    const auto n =
        static_cast<size_t>(std::min(source_size(), hi + LZMA_BLOCK_HEADER_SIZE_MAX) - lo);
    if (salvage.scan == nullptr)
        salvage.scan =
            static_cast<uint8_t*>(xrealloc(nullptr, 2 * search_reach + LZMA_BLOCK_HEADER_SIZE_MAX));
    if (io_pread(salvage.source, std::span(salvage.scan, n), static_cast<off_t>(lo)))
        return true;
    const auto holds = [&](uint64_t pos) {
        const auto off = static_cast<size_t>(pos - lo);
        if (!match(salvage.scan + off, n - off))
            return false;
        *found = pos;
        return true;
    };
    for (uint64_t d = 1; d <= search_reach; ++d) {
        const bool above = expected + d >= lo && expected + d < hi;
        const bool below = d <= expected && expected - d >= lo && expected - d < hi;
        if (user_abort)
            return true;
        if ((above && holds(expected + d)) || (below && holds(expected - d)))
            return false;
        // Both sides have left the range for good.
        if (expected + d >= hi && (d > expected || expected - d < lo))
            break;
    }
    return false;
}

indexed_stream* add_stream()
{
    salvage.streams = static_cast<indexed_stream*>(
        xrealloc(salvage.streams, (salvage.stream_count + 1) * sizeof(indexed_stream)));
    indexed_stream* const s = &salvage.streams[salvage.stream_count++];
    *s = indexed_stream{};
    return s;
}

void free_streams()
{
    for (size_t i = 0; i < salvage.stream_count; ++i)
        lzma_index_end(salvage.streams[i].index, nullptr);
    free(salvage.streams);
    salvage.streams = nullptr;
    salvage.stream_count = 0;
    free(salvage.scan);
    salvage.scan = nullptr;
    free(salvage.size_keys);
    salvage.size_keys = nullptr;
    salvage.size_keys_of = 0;
    free(salvage.seen);
    salvage.seen = nullptr;
    salvage.seen_count = salvage.seen_cap = 0;
}

// The index of size bytes at index_at, read in pieces, so that what it
// takes is what its records need and not what a footer claims. *whole is
// false where it does not decode to exactly that size; *index is then none.
// True when reading failed (reported).
[[nodiscard]] bool decode_index_at(uint64_t index_at, uint64_t size, uint64_t memlimit,
                                   lzma_index** index, bool* whole)
{
    *index = nullptr;
    *whole = false;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_index_decoder(&strm, index, memlimit);
    uint64_t at = index_at;
    uint64_t left = size;
    while (ret == LZMA_OK && left > 0) {
        if (user_abort) {
            ret = LZMA_PROG_ERROR;
            break;
        }
        const auto take = static_cast<size_t>(std::min<uint64_t>(left, sizeof(threads_in)));
        if (io_pread(salvage.source, std::span(threads_in, take), static_cast<off_t>(at))) {
            lzma_end(&strm);
            lzma_index_end(*index, nullptr);
            *index = nullptr;
            return true;
        }
        at += take;
        left -= take;
        strm.next_in = threads_in;
        strm.avail_in = take;
        ret = lzma_code(&strm, LZMA_RUN);
    }
    *whole = ret == LZMA_STREAM_END && left == 0 && strm.avail_in == 0;
    lzma_end(&strm);
    if (!*whole) {
        lzma_index_end(*index, nullptr);
        *index = nullptr;
    }
    return user_abort;
}

// The avail bytes at p are the first block header that s's index has, or
// the index has none.
bool first_block_as_indexed(const indexed_stream& s, const uint8_t* p, size_t avail)
{
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, s.index);
    return lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK) ||
           xzformat_is_indexed_block(p, avail, s.flags.check, iter.block.unpadded_size,
                                     iter.block.uncompressed_size);
}

// The avail bytes at p are the header of one of the blocks of s's index.
bool indexes_block(const indexed_stream& s, const uint8_t* p, size_t avail)
{
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, s.index);
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK))
        if (xzformat_is_indexed_block(p, avail, s.flags.check, iter.block.unpadded_size,
                                      iter.block.uncompressed_size))
            return true;
    return false;
}

// The avail bytes at p are a stream header of s's footer's flags with,
// where its index has blocks, the first of them right behind it: the header
// of an earlier stream has the same flags, but not its first block.
bool starts_stream(const indexed_stream& s, const uint8_t* p, size_t avail)
{
    return xzformat_is_stream_header_of(p, avail, s.flags) &&
           first_block_as_indexed(s, p + xzformat_header_size, avail - xzformat_header_size);
}

// starts_stream at pos of the file.
[[nodiscard]] bool stream_starts_at(const indexed_stream& s, uint64_t pos, bool* starts)
{
    uint8_t buf[xzformat_header_size + LZMA_BLOCK_HEADER_SIZE_MAX];
    size_t got;
    if (io_pread_some(salvage.source, std::span(buf), static_cast<off_t>(pos), &got))
        return true;
    *starts = starts_stream(s, buf, got);
    return false;
}

// Looks for the stream header of s beyond the reach of search_near, below
// expected and above it up to the index, in pieces; *found gets the nearer
// of the first found each way, or unknown.
[[nodiscard]] bool far_stream_header(const indexed_stream& s, uint64_t expected, uint64_t* found)
{
    *found = unknown;
    constexpr uint64_t piece = sizeof(threads_in) - xzformat_header_size;
    // The first stream header of s in [lo, hi), from the top or the bottom,
    // into *at. True when reading failed (reported) or the user interrupted us.
    const auto scan = [&](uint64_t lo, uint64_t hi, bool downwards, uint64_t* at) {
        const auto n =
            static_cast<size_t>(std::min(hi - lo + xzformat_header_size, source_size() - lo));
        if (user_abort ||
            io_pread(salvage.source, std::span(threads_in, n), static_cast<off_t>(lo)))
            return true;
        for (uint64_t i = 0; i < hi - lo; ++i) {
            const uint64_t pos = downwards ? hi - 1 - i : lo + i;
            const auto off = static_cast<size_t>(pos - lo);
            bool starts = false;
            if (xzformat_has_magic(std::span<const uint8_t>(threads_in + off, n - off)) &&
                stream_starts_at(s, pos, &starts))
                return true;
            if (starts) {
                *at = pos;
                return false;
            }
        }
        return false;
    };
    uint64_t below = unknown;
    uint64_t above = unknown;
    // Downwards from just below the near search, then upwards from just
    // above it, as far as the index.
    for (uint64_t hi = expected > search_reach ? expected - search_reach : 0;
         hi > 0 && below == unknown; hi = hi > piece ? hi - piece : 0)
        if (scan(hi > piece ? hi - piece : 0, hi, true, &below))
            return true;
    for (uint64_t lo = expected + search_reach; lo < s.index_at && above == unknown; lo += piece)
        if (scan(lo, std::min(lo + piece, s.index_at), false, &above))
            return true;
    if (below != unknown && (above == unknown || expected - below <= above - expected))
        *found = below;
    else
        *found = above;
    return false;
}

// The last stream footer whose CRC32 holds that lies whole in [lo, hi),
// into *at (else unknown): a stream ends there. True when reading failed
// (reported) or the user interrupted us.
[[nodiscard]] bool last_footer_in(uint64_t lo, uint64_t hi, uint64_t* at)
{
    *at = unknown;
    constexpr uint64_t piece = sizeof(threads_in);
    while (hi >= lo + xzformat_header_size) {
        const uint64_t from = hi - lo > piece ? hi - piece : lo;
        const auto n = static_cast<size_t>(hi - from);
        if (user_abort ||
            io_pread(salvage.source, std::span(threads_in, n), static_cast<off_t>(from)))
            return true;
        for (size_t end = n; end >= xzformat_header_size; --end) {
            const uint8_t* p = threads_in + end - xzformat_header_size;
            lzma_stream_flags flags;
            if (p[10] == 'Y' && p[11] == 'Z' && lzma_stream_footer_decode(&flags, p) == LZMA_OK) {
                *at = from + end - xzformat_header_size;
                return false;
            }
        }
        // The next piece overlaps this one by a footer less a byte.
        hi = from + xzformat_header_size - 1;
        if (from == lo)
            break;
    }
    return false;
}

// Whether the stream whose footer starts at footer_at starts at at: its
// header there, near where its index puts it, with its first block behind.
[[nodiscard]] bool earlier_stream_at(uint64_t footer_at, uint64_t at, uint64_t memlimit,
                                     bool* starts)
{
    *starts = false;
    uint8_t buf[xzformat_header_size];
    if (io_pread(salvage.source, std::span(buf), static_cast<off_t>(footer_at)))
        return true;
    indexed_stream t;
    if (lzma_stream_footer_decode(&t.flags, buf) != LZMA_OK || t.flags.backward_size > footer_at)
        return false;
    t.index_at = footer_at - t.flags.backward_size;
    bool whole;
    if (decode_index_at(t.index_at, t.flags.backward_size, memlimit, &t.index, &whole))
        return true;
    if (!whole)
        return false;
    const uint64_t blocks = lzma_index_total_size(t.index) + xzformat_header_size;
    const uint64_t expected = t.index_at >= blocks ? t.index_at - blocks : 0;
    const uint64_t off = expected > at ? expected - at : at - expected;
    const bool failed = off <= search_reach && stream_starts_at(t, at, starts);
    lzma_index_end(t.index, nullptr);
    return failed;
}

// The stream whose footer ends at end: its index, and its stream header
// where the index puts it or near there. *readable false when there is no
// footer or index to read, true when the stream was added.
[[nodiscard]] bool read_stream_from_end(uint64_t end, uint64_t* memlimit, bool* readable)
{
    *readable = false;
    uint8_t buf[xzformat_header_size];
    if (end < 2 * xzformat_header_size ||
        io_pread(salvage.source, std::span(buf), static_cast<off_t>(end - xzformat_header_size)))
        return end >= 2 * xzformat_header_size;
    lzma_stream_flags footer;
    if (lzma_stream_footer_decode(&footer, buf) != LZMA_OK)
        return false;
    const uint64_t footer_at = end - xzformat_header_size;
    if (footer.backward_size > footer_at - xzformat_header_size)
        return false;
    const uint64_t index_at = footer_at - footer.backward_size;

    lzma_index* index = nullptr;
    bool decoded_whole;
    if (decode_index_at(index_at, footer.backward_size, *memlimit, &index, &decoded_whole))
        return true;
    if (!decoded_whole)
        return false;
    *memlimit -= std::min(*memlimit, lzma_index_memused(index));

    indexed_stream* const s = add_stream();
    s->index = index;
    s->flags = footer;
    s->index_at = index_at;
    const lzma_vli blocks = lzma_index_total_size(index);
    const uint64_t expected =
        index_at >= blocks + xzformat_header_size ? index_at - blocks - xzformat_header_size : 0;
    s->header_indexed = expected;
    s->lost_before = index_at < blocks + xzformat_header_size;
    // Where the index puts it, the header alone is enough; not where it
    // would lie before the start of the file.
    uint64_t found = unknown;
    if (index_at >= blocks + xzformat_header_size &&
        expected + xzformat_header_size <= source_size()) {
        uint8_t head[xzformat_header_size + LZMA_BLOCK_HEADER_SIZE_MAX];
        size_t got;
        if (io_pread_some(salvage.source, std::span(head), static_cast<off_t>(expected), &got))
            return true;
        if (xzformat_is_stream_header_of(head, got, footer)) {
            // Unless a block header behind it, whose CRC32 holds, disagrees
            // with the index: then it is an earlier stream's, which bytes
            // lost put where this one's should be.
            const uint8_t* block = head + xzformat_header_size;
            const size_t avail = got - xzformat_header_size;
            if (xzformat_header_crc_holds(block, avail) && !starts_stream(*s, head, got))
                s->lost_before = true;
            else
                found = expected;
        }
    }
    if (found == unknown &&
        search_near(
            expected, 0, index_at,
            [s](const uint8_t* p, size_t avail) { return starts_stream(*s, p, avail); }, &found))
        return true;
    *readable = true;
    // More lost or added than the search reaches: the header whose first
    // block follows it, nearest to where it should be.
    if (found == unknown && far_stream_header(*s, expected, &found))
        return true;
    // A stream footer between a header found below its place and the place
    // ends an earlier stream, whose header that one is: this stream's own
    // is lost behind that footer, where the earlier stream is read from.
    // A header found off its place may be an earlier stream's: where a
    // stream footer between it and the index ends a stream that starts at
    // that header, this stream's own header is lost behind that footer,
    // where the earlier stream is read from. A footer of a file stored in
    // the blocks ends no stream that starts there.
    for (uint64_t hi = index_at; found != unknown && found != expected;) {
        uint64_t ended;
        if (last_footer_in(found + xzformat_header_size, hi, &ended))
            return true;
        if (ended == unknown)
            break;
        bool starts;
        if (earlier_stream_at(ended, found, *memlimit, &starts))
            return true;
        if (starts) {
            s->header_at = ended + xzformat_header_size;
            s->header_ret = LZMA_DATA_ERROR;
            return false;
        }
        hi = ended + xzformat_header_size - 1;
    }
    if (found != unknown) {
        s->header_at = found;
        return false;
    }
    // What lies where it should be, for the report.
    s->header_at = expected;
    s->header_ret = LZMA_DATA_ERROR;
    if (expected + xzformat_header_size <= source_size()) {
        uint8_t head[xzformat_header_size + LZMA_BLOCK_HEADER_SIZE_MAX];
        size_t got;
        if (io_pread_some(salvage.source, std::span(head), static_cast<off_t>(expected), &got))
            return true;
        if (!xzformat_has_magic(std::span<const uint8_t>(head, got)))
            s->header_ret = LZMA_FORMAT_ERROR;
        // Behind it a block header whose CRC32 holds but that disagrees with
        // the index is an earlier stream's, as behind a header that reads.
        const uint8_t* block = head + xzformat_header_size;
        if (got > xzformat_header_size &&
            xzformat_header_crc_holds(block, got - xzformat_header_size) &&
            !first_block_as_indexed(*s, block, got - xzformat_header_size))
            s->lost_before = true;
    }
    // A stream header that reads near the place, not this stream's, is an
    // earlier stream's, which bytes lost brought there.
    if (!s->lost_before) {
        uint64_t other;
        if (search_near(
                expected, 0, index_at,
                [](const uint8_t* p, size_t avail) { return xzformat_is_stream_header(p, avail); },
                &other))
            return true;
        s->lost_before = other != unknown;
    }
    // So is the block header nearest the first block's place, above the
    // header's, whose CRC32 holds but that is none of the index's blocks.
    if (!s->lost_before) {
        uint64_t block;
        bool foreign = false;
        const auto first_valid = [s, &foreign](const uint8_t* p, size_t avail) {
            if (!xzformat_header_crc_holds(p, avail))
                return false;
            foreign = !indexes_block(*s, p, avail);
            return true;
        };
        if (search_near(expected + xzformat_header_size, expected, index_at, first_valid, &block))
            return true;
        s->lost_before = foreign;
    }
    return false;
}

// Every stream of the regular file from its end, as its footers and
// indexes say; *readable false when one of them does not read, and the
// file is to be walked from its start.
[[nodiscard]] bool read_indexes(bool* readable)
{
    uint64_t memlimit = hardware_memlimit_get(op_decompress);
    uint64_t end = source_size();
    *readable = false;
    while (end > 0) {
        // Stream padding, which only a footer can delimit.
        uint8_t word[4];
        while (end >= 2 * xzformat_header_size) {
            if (io_pread(salvage.source, std::span(word), static_cast<off_t>(end - 4)))
                return true;
            if (xzformat_read32le(word) != 0)
                break;
            end -= 4;
        }
        if (read_stream_from_end(end, &memlimit, readable))
            return true;
        if (!*readable)
            return false;
        end = salvage.streams[salvage.stream_count - 1].header_at;
    }
    std::reverse(salvage.streams, salvage.streams + salvage.stream_count);
    *readable = salvage.stream_count > 0;
    return false;
}

// Whether at the end of the block of iter, placed at at, lies what the
// index has next: the header of the next block, or the index itself.
[[nodiscard]] bool followed_as_indexed(const indexed_stream& s, const lzma_index_iter& iter,
                                       uint64_t at, bool* followed)
{
    *followed = false;
    const uint64_t next_at = at + iter.block.total_size;
    if (next_at >= source_size())
        return false;
    uint8_t buf[LZMA_BLOCK_HEADER_SIZE_MAX];
    size_t got;
    if (io_pread_some(salvage.source, std::span(buf), static_cast<off_t>(next_at), &got))
        return true;
    lzma_index_iter next = iter;
    if (lzma_index_iter_next(&next, LZMA_INDEX_ITER_BLOCK))
        *followed = got > 0 && buf[0] == 0;
    else
        *followed = xzformat_is_indexed_block(buf, got, s.flags.check, next.block.unpadded_size,
                                              next.block.uncompressed_size);
    return false;
}

uint64_t size_key(lzma_vli unpadded, lzma_vli uncompressed)
{
    return unpadded * 0x9E3779B97F4A7C15u ^ uncompressed;
}

// Whether no other block of stream stream_no (s) has the sizes of iter's,
// so that a header that stores them is this block's alone. A shared key
// counts as shared sizes.
bool sizes_unique(const indexed_stream& s, uint64_t stream_no, const lzma_index_iter& iter)
{
    if (salvage.size_keys_of != stream_no) {
        const auto count = static_cast<size_t>(lzma_index_block_count(s.index));
        salvage.size_keys = static_cast<uint64_t*>(
            xrealloc(salvage.size_keys, std::max<size_t>(count, 1) * sizeof(uint64_t)));
        lzma_index_iter it;
        lzma_index_iter_init(&it, s.index);
        size_t n = 0;
        while (n < count && !lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK))
            salvage.size_keys[n++] = size_key(it.block.unpadded_size, it.block.uncompressed_size);
        std::sort(salvage.size_keys, salvage.size_keys + n);
        salvage.size_key_count = n;
        salvage.size_keys_of = stream_no;
    }
    const std::span<const uint64_t> keys(salvage.size_keys, salvage.size_key_count);
    const auto range = std::equal_range(
        keys.begin(), keys.end(), size_key(iter.block.unpadded_size, iter.block.uncompressed_size));
    return range.second - range.first == 1;
}

// Whether the block header at file offset at stores both of its sizes.
[[nodiscard]] bool header_sized_at(uint64_t at, lzma_check check, bool* sized)
{
    *sized = false;
    if (win_seek(at))
        return true;
    xzformat_block_header header;
    *sized = xzformat_decode_block_header(&header, std::span(win + salvage.win_start, win_avail()),
                                          check) == LZMA_OK &&
             header.block.compressed_size != LZMA_VLI_UNKNOWN &&
             header.block.uncompressed_size != LZMA_VLI_UNKNOWN;
    return false;
}

// The block of the index's iter, looked for from where the block before
// it was found (or the stream header) and, failing that, where the end of
// the stream puts it.
[[nodiscard]] bool salvage_indexed_block(const indexed_stream& s, uint64_t stream_no,
                                         const lzma_index_iter& iter, uint64_t* anchor_rel,
                                         uint64_t* anchor_at, uint64_t* lowest)
{
    const lzma_check check = s.flags.check;
    const lzma_vli unpadded = iter.block.unpadded_size;
    const lzma_vli uncompressed = iter.block.uncompressed_size;
    const auto match = [&](const uint8_t* p, size_t avail) {
        return xzformat_is_indexed_block(p, avail, check, unpadded, uncompressed);
    };
    const uint64_t rel = iter.block.compressed_stream_offset - xzformat_header_size;
    const uint64_t expected = *anchor_at + (rel - *anchor_rel);
    uint64_t found;
    // Not as far as where the next block would start, whose header would
    // pass for this one's where the headers store no sizes.
    if (search_near(expected, *lowest, expected + iter.block.total_size, match, &found))
        return true;
    // The places the index and the end of the stream give, whatever was
    // lost or added before them; below the start of the file for blocks
    // that lie in bytes lost.
    const auto blocks = static_cast<int64_t>(lzma_index_total_size(s.index));
    const int64_t this_from_end = static_cast<int64_t>(s.index_at + rel) - blocks;
    const int64_t next_from_end = this_from_end + static_cast<int64_t>(iter.block.total_size);
    const uint64_t from_end = this_from_end >= 0 ? static_cast<uint64_t>(this_from_end) : unknown;
    // Where headers look alike, the search can meet a later block's: a
    // place at or past where the end puts the next block is not this one's,
    // unless its header stores sizes that no other block of the index has
    // (bytes lost after the block put that place too low).
    if (found != unknown && found != expected && static_cast<int64_t>(found) >= next_from_end) {
        bool sized;
        if (header_sized_at(found, check, &sized))
            return true;
        if (!sized || !sizes_unique(s, stream_no, iter))
            found = unknown;
    }
    // A header found off its place is taken only where what follows it is
    // the next block's header (or the index), and where its block decodes:
    // a false one, or another block's of the same sizes, would move every
    // later block off its place.
    if (found != unknown && found != expected) {
        bool followed;
        if (followed_as_indexed(s, iter, found, &followed))
            return true;
        if (!followed)
            found = unknown;
    }
    if (found != unknown && found != expected) {
        block_outcome probe;
        if (win_seek(found) || decode_block(check, unpadded, uncompressed, 0, &probe))
            return true;
        if (probe.ret != LZMA_OK && probe.ret != LZMA_MEMLIMIT_ERROR)
            found = unknown;
    }
    if (found == unknown && from_end != unknown) {
        if (from_end >= *lowest && from_end < source_size()) {
            if (win_seek(from_end))
                return true;
            if (match(win + salvage.win_start, win_avail()))
                found = from_end;
        }
    }

    const uint64_t offset = salvage.out_pos;
    block_outcome outcome;
    outcome.ret = LZMA_DATA_ERROR;
    bool index_disagrees = false;
    if (found == unknown && expected >= *lowest && expected < source_size()) {
        // A header in place whose sizes disagree with the index: the normal
        // decoder goes by the header, and so its output is not lost here,
        // as far as the index has room for it.
        if (win_seek(expected))
            return true;
        if (xzformat_header_crc_holds(win + salvage.win_start, win_avail())) {
            if (decode_block(check, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, uncompressed, &outcome))
                return true;
            if (outcome.ret == LZMA_MEMLIMIT_ERROR)
                return memory_limit_hit(outcome.mem_needed);
            if (outcome.ret == LZMA_OK && outcome.uncompressed == uncompressed &&
                outcome.unpadded == unpadded) {
                ++salvage.blocks_seen;
                ++salvage.blocks_intact;
                salvage.bytes_recovered += uncompressed;
                *lowest = expected + iter.block.total_size;
                return false;
            }
            // An intact block of other sizes than the index's says that the
            // index does not describe the blocks here (another stream's,
            // whose header was lost, can look like this one's): the later
            // blocks it places are placed on a guess.
            if (outcome.ret == LZMA_OK) {
                outcome.ret = LZMA_DATA_ERROR;
                index_disagrees = true;
            }
        }
    }
    if (found != unknown) {
        if (found != expected)
            report_found(stream_no, iter.block.number_in_stream, found, expected);
        *anchor_rel = rel;
        *anchor_at = found;
        *lowest = found + 1;
        if (win_seek(found) || decode_and_take(check, unpadded, uncompressed, &outcome))
            return true;
        if (outcome.ret == LZMA_OK) {
            *lowest = found + iter.block.total_size;
            return false;
        }
        // A header without sizes passes for any block's: the block may be
        // intact by itself and not the one the index has here.
        if (outcome.ret == LZMA_DATA_ERROR && outcome.header_ok && outcome.total == unknown) {
            block_outcome alone;
            if (win_seek(found) ||
                decode_block(check, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, 0, &alone))
                return true;
            index_disagrees = alone.ret == LZMA_OK;
        }
    } else {
        // A run of lost headers, as in zeroed data, is searched once: the
        // next block's header lies after where this one's should be, by the
        // lower of the two places (bytes lost before it put it lower).
        *lowest = std::max(
            *lowest, std::min<uint64_t>(
                         expected, static_cast<uint64_t>(std::max<int64_t>(this_from_end, 0))));
    }
    if (take_damaged(stream_no, iter.block.number_in_stream, offset, uncompressed,
                     iter.block.total_size, outcome, true))
        return true;
    salvage.offsets_lost = salvage.offsets_lost || index_disagrees;
    return false;
}

uint64_t stream_rel(const lzma_index_iter& iter)
{
    return iter.block.compressed_stream_offset - xzformat_header_size;
}

// Whether the threads may take the block of iter at the file offset at: a
// header in place of the index's sizes that stores both of them (without
// them liblzma's threads decode one block after another) and needs no
// more memory than the limit lets one block have.
[[nodiscard]] bool fits_threads(const indexed_stream& s, const lzma_index_iter& iter, uint64_t at,
                                bool* fits)
{
    return xzformat_header_as_indexed(salvage.source, iter, at, s.flags.check,
                                      hardware_memlimit_get(op_decompress), fits);
}

// The blocks from iter on that fit the threads, when there are two or
// more, decoded by liblzma's threaded decoder from a stream header made of
// the footer's flags. Without LZMA_FAIL_FAST it gives all that one thread
// would before an error, and so the blocks before the one that failed are
// taken as intact, and what it wrote of that one is given again by the
// block decoder, which goes on from there. *iter ends at the last block
// taken (*took of them); blocks up to *one_thread_to are left to one
// thread. True when reading or writing failed or the user interrupted us.
[[nodiscard]] bool threads_take(const indexed_stream& s, lzma_index_iter* iter,
                                uint64_t* anchor_rel, uint64_t* anchor_at, uint64_t* lowest,
                                lzma_vli* one_thread_to, size_t* took)
{
    *took = 0;
    const lzma_index_iter first = *iter;
    const auto place = [&](const lzma_index_iter& i) {
        return *anchor_at + (stream_rel(i) - *anchor_rel);
    };
    if (place(first) < *lowest)
        return false;
    lzma_index_iter last = first;
    lzma_index_iter next = first;
    size_t count = 0;
    while (true) {
        bool fits;
        if (fits_threads(s, next, place(next), &fits))
            return true;
        if (!fits)
            break;
        last = next;
        ++count;
        if (lzma_index_iter_next(&next, LZMA_INDEX_ITER_BLOCK))
            break;
    }
    // One block alone gains nothing from the threads.
    if (count < 2) {
        *one_thread_to = last.block.number_in_stream;
        return false;
    }

    lzma_stream mt = LZMA_STREAM_INIT;
    mt.allocator = threads_allocator;
    threads_huge_pages(true);
    const lzma_ret started = threads_decoder_init(&mt, hardware_memlimit_get(op_decompress), 0);
    xzformat_run_outcome outcome;
    outcome.ret = started;
    bool failed = false;
    if (started == LZMA_OK) {
        // The threads read apart from the window, which no longer follows.
        salvage.win_start = 0;
        salvage.win_end = 0;
        salvage.win_pos = place(first);
        const uint64_t out_from = salvage.out_pos;
        const xzformat_run run{first, last, place(first), s.flags, threads_in, decoded};
        failed = xzformat_decode_run_threaded(salvage.source, run, &mt, &salvage.win_pos,
                                              &salvage.out_pos, &outcome);
        if (outcome.produced > 0)
            note_moved_at(out_from);
    }
    lzma_end(&mt);
    threads_huge_pages(false);
    // The threads' buffers above the limit, or no threads at all: the rest
    // of the file goes as well through one thread.
    if (started != LZMA_OK || outcome.ret == LZMA_MEMLIMIT_ERROR)
        salvage.threads_refused = true;
    if (failed)
        return true;

    lzma_index_iter cur = first;
    lzma_index_iter taken = first;
    for (uint64_t i = 0; i < outcome.intact; ++i) {
        // Each intact block lies in the run, before its last.
        if (i > 0 && lzma_index_iter_next(&cur, LZMA_INDEX_ITER_BLOCK))
            message_bug();
        taken = cur;
        ++*took;
        ++salvage.blocks_seen;
        ++salvage.blocks_intact;
        salvage.bytes_recovered += cur.block.uncompressed_size;
    }
    if (outcome.ret != LZMA_OK) {
        // The next blocks after the failed one that end where it does (of
        // no output) may have been it too.
        const uint64_t base = first.block.uncompressed_stream_offset;
        const lzma_index_iter& failed_block = started == LZMA_OK ? outcome.failed : first;
        salvage.replay = outcome.produced - (failed_block.block.uncompressed_stream_offset - base);
        salvage.out_pos -= salvage.replay;
        lzma_index_iter after = failed_block;
        while (after.block.number_in_stream != last.block.number_in_stream &&
               after.block.uncompressed_stream_offset + after.block.uncompressed_size - base <=
                   outcome.produced &&
               !lzma_index_iter_next(&after, LZMA_INDEX_ITER_BLOCK)) {
        }
        *one_thread_to = after.block.number_in_stream;
    }
    if (*took > 0) {
        *iter = taken;
        const uint64_t taken_at = place(taken);
        *anchor_rel = stream_rel(taken);
        *anchor_at = taken_at;
        *lowest = taken_at + taken.block.total_size;
    }
    return false;
}

[[nodiscard]] bool salvage_indexed()
{
    salvage.real_size = 0;
    for (size_t i = 0; i < salvage.stream_count; ++i)
        salvage.real_size += lzma_index_uncompressed_size(salvage.streams[i].index);

    // What lay before the first stream found from the end is not known
    // where its header is not at the start of the file, or was not found
    // and bytes were lost in front of its blocks: whole streams may have
    // gone with them.
    const indexed_stream& first = salvage.streams[0];
    if (first.header_at != 0 || (first.header_ret != LZMA_OK && first.lost_before))
        salvage.offsets_lost = true;

    for (size_t i = 0; i < salvage.stream_count; ++i) {
        const indexed_stream& s = salvage.streams[i];
        const uint64_t stream_no = i + 1;
        if (s.header_ret != LZMA_OK)
            report_part(stream_no, part_header_indexed, s.header_ret);
        // A stream header off the place counted back from the end says that
        // bytes were lost or added after it: said where no block of the
        // stream tells where.
        const bool told_before = salvage.damaged;
        salvage.damaged = false;
        warn_check(s.flags.check);
        uint64_t anchor_rel = 0;
        uint64_t anchor_at = s.header_at + xzformat_header_size;
        // A header not found may have lost bytes itself: the blocks may
        // start before where it should end, though not in the stream before.
        uint64_t lowest = anchor_at;
        if (s.header_ret != LZMA_OK) {
            const indexed_stream* const prev = i > 0 ? &salvage.streams[i - 1] : nullptr;
            lowest = prev == nullptr
                         ? 0
                         : prev->index_at + prev->flags.backward_size + xzformat_header_size;
            lowest = std::min(lowest, anchor_at);
        }
        // A check this build cannot verify is left to the block decoder,
        // which the threads would not follow in how they skip it; tiny
        // blocks cost the threads more than they save, as in plain decoding.
        const bool threads = hardware_threadlimit_get() > 1 &&
                             lzma_check_is_supported(s.flags.check) &&
                             threads_blocks_pay(lzma_index_block_count(s.index),
                                                lzma_index_uncompressed_size(s.index));
        lzma_vli one_thread_to = 0;
        const uint64_t intact_before = salvage.blocks_intact;
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, s.index);
        while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
            size_t took = 0;
            if (threads && !salvage.threads_refused &&
                iter.block.number_in_stream > one_thread_to &&
                threads_take(s, &iter, &anchor_rel, &anchor_at, &lowest, &one_thread_to, &took))
                return true;
            if (took == 0 &&
                salvage_indexed_block(s, stream_no, iter, &anchor_rel, &anchor_at, &lowest))
                return true;
        }
        if (!salvage.damaged && s.header_ret == LZMA_OK && s.header_at != s.header_indexed)
            report_found(stream_no, unknown, s.header_at, s.header_indexed);
        // A stream whose header is off its place and of which no block came
        // out intact may be a copy of an index and a footer among added
        // bytes: the output after it is not vouched for.
        if (s.header_at != s.header_indexed && salvage.blocks_intact == intact_before &&
            lzma_index_block_count(s.index) > 0)
            salvage.offsets_lost = true;
        salvage.damaged = salvage.damaged || told_before;
    }
    return false;
}

void forget_hash()
{
    lzma_index_hash_end(salvage.forward.hash, nullptr);
    salvage.forward.hash = nullptr;
}

// A stream's walk ends without its index holding the blocks seen: a block
// taken in place after a damaged one may have been another.
void unsure_unconfirmed()
{
    if (salvage.forward.unsure_from == unknown)
        return;
    salvage.offsets_lost = true;
    note_moved_at(salvage.forward.unsure_from);
    salvage.forward.unsure_from = unknown;
}

void new_hash()
{
    forget_hash();
    unsure_unconfirmed();
    salvage.seen_count = 0;
    salvage.seen_all = true;
    salvage.forward.hash = lzma_index_hash_init(nullptr, nullptr);
    if (salvage.forward.hash == nullptr)
        message_fatal("%s", message_strm(LZMA_MEM_ERROR));
}

// A block taken in place while all blocks of the stream are known, for
// its index to be compared with.
void note_seen(lzma_vli unpadded, lzma_vli uncompressed, uint64_t out_at)
{
    if (salvage.forward.hash == nullptr)
        return;
    if (salvage.seen_count == seen_max) {
        salvage.seen_all = false;
        return;
    }
    if (salvage.seen_count == salvage.seen_cap) {
        salvage.seen_cap = std::max<size_t>(64, 2 * salvage.seen_cap);
        salvage.seen =
            static_cast<seen_block*>(xrealloc(salvage.seen, salvage.seen_cap * sizeof(seen_block)));
    }
    salvage.seen[salvage.seen_count++] = {unpadded, uncompressed, out_at};
}

// Where the stream's index, read whole, first disagrees with the blocks
// seen in place: the output offset from which they are not vouched for,
// or unknown. Where more blocks were seen than held, the index is taken
// to disagree after the last one held.
uint64_t seen_disagree_at(const lzma_index* index)
{
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    for (size_t k = 0; k < salvage.seen_count; ++k) {
        const seen_block& b = salvage.seen[k];
        if (lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK) ||
            iter.block.unpadded_size != b.unpadded ||
            iter.block.uncompressed_size != b.uncompressed)
            return b.out_at;
    }
    if (salvage.seen_all || salvage.seen_count == 0)
        return unknown;
    const seen_block& last = salvage.seen[salvage.seen_count - 1];
    return last.out_at + last.uncompressed;
}

// The index does not hold the blocks taken in place: the output from pos
// on may not be at its true offset, which may be before what was said.
void note_index_disagrees(uint64_t pos)
{
    salvage.offsets_lost = true;
    if (salvage.moved_noted && pos >= salvage.moved_at)
        return;
    tell_moved(pos, true);
}

// Looks from pos on for the next stream header or block header and goes
// on there; at the end of the file when there is none.
[[nodiscard]] bool resync(uint64_t pos)
{
    if (win_skip_to(pos))
        return true;
    forget_hash();
    while (true) {
        if (user_abort || win_fill(LZMA_BLOCK_HEADER_SIZE_MAX))
            return true;
        const size_t avail = win_avail();
        if (avail == 0) {
            salvage.forward.expect = expect_padding;
            return false;
        }
        // Near the end of the window a header could be cut off; look
        // there only when the file ends.
        const size_t last = salvage.source->in_eof ? avail : avail - LZMA_BLOCK_HEADER_SIZE_MAX + 1;
        for (size_t i = 0; i < last; ++i) {
            const uint8_t* const p = win + salvage.win_start + i;
            if (xzformat_is_stream_header(p, avail - i)) {
                win_consume(i);
                salvage.forward.expect = expect_stream_header;
                salvage.forward.stream_no = unknown;
                return false;
            }
            if (xzformat_is_block_header(p, avail - i, salvage.forward.flags.check)) {
                // The stream header skipped may have been another one's.
                win_consume(i);
                salvage.forward.expect = expect_element;
                salvage.forward.stream_no = unknown;
                salvage.forward.block_no = unknown;
                salvage.forward.flags_read = false;
                return false;
            }
        }
        win_consume(last);
        message_progress_update();
    }
}

void count_block()
{
    if (salvage.forward.block_no != unknown)
        ++salvage.forward.block_no;
}

// A damaged footer at footer_at: what follows is padding and the next
// stream's header, unless bytes were lost with them, which a block header
// met first, or a stream header beyond a little padding, shows.
[[nodiscard]] bool footer_damaged(lzma_ret ret, uint64_t footer_at)
{
    report_part(salvage.forward.stream_no, part_footer, ret);
    if (salvage.forward.hash == nullptr)
        salvage.offsets_lost = true;
    if (resync(footer_at + 1))
        return true;
    constexpr uint64_t padding_room = 64;
    if (salvage.forward.expect == expect_element ||
        (salvage.forward.expect == expect_stream_header &&
         salvage.win_pos > footer_at + xzformat_header_size + padding_room))
        salvage.offsets_lost = true;
    return false;
}

// A block of a stream whose header was not read: its check is guessed
// before it is decoded for good. A regular file lets each check that
// verifies anything be tried on the block, its output thrown away; none is
// never guessed, as it would let anything through.
[[nodiscard]] bool guess_check(uint64_t start)
{
    const lzma_check first = salvage.forward.flags.check;
    const std::array<lzma_check, 4> tried{first, LZMA_CHECK_CRC64, LZMA_CHECK_CRC32,
                                          LZMA_CHECK_SHA256};
    for (size_t i = 0; i < tried.size(); ++i) {
        if (i > 0 && tried[i] == first)
            continue;
        block_outcome probe;
        if (win_seek(start) ||
            decode_block(tried[i], LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, 0, &probe))
            return true;
        if (probe.ret == LZMA_MEMLIMIT_ERROR)
            return memory_limit_hit(probe.mem_needed);
        if (probe.ret == LZMA_OK) {
            salvage.forward.flags.check = tried[i];
            salvage.last_check = tried[i];
            salvage.check_known = true;
            break;
        }
        // The header reads the same whatever the check.
        if (!probe.header_ok)
            break;
    }
    return win_seek(start);
}

// After a damaged block whose header told its size, next: the next header
// is looked for from where the decoder stopped, so that bytes lost in the
// block do not cost the block after it. Where it lies at next, nothing was
// lost or added and the walk goes on as before; elsewhere the blocks after
// it may not be at their true offsets.
[[nodiscard]] bool resync_after_block(uint64_t start, uint64_t next)
{
    const forward_state before = salvage.forward;
    // Bytes lost at the end of the block let the decoder take the first
    // bytes of the next header for its padding and check: the next header
    // is looked for from where they may have begun.
    const uint64_t back =
        std::min<uint64_t>(lzma_check_size(salvage.forward.flags.check) + 3,
                           salvage.win_pos - std::min(salvage.win_pos, start + 1));
    if (win_back(static_cast<size_t>(back)))
        return true;
    // resync forgets the hash, which holds while the blocks stay in place.
    salvage.forward.hash = nullptr;
    const bool failed = resync(std::max(salvage.win_pos, start + 1));
    salvage.forward.hash = before.hash;
    if (failed)
        return true;
    // Nothing more: the rest of the stream, its index and footer, is not
    // in the file.
    if (win_avail() == 0 && salvage.source->in_eof) {
        report_part(before.stream_no, part_end, LZMA_BUF_ERROR);
        return false;
    }
    // A stream header found instead: the blocks the bytes before it held,
    // if any, are lost with them.
    if (salvage.forward.expect == expect_stream_header)
        salvage.offsets_lost = true;
    if (salvage.forward.expect != expect_element)
        return false;
    // No stream header lay between: the block found is of the same stream.
    salvage.forward.stream_no = before.stream_no;
    salvage.forward.flags = before.flags;
    salvage.forward.flags_read = before.flags_read;
    if (salvage.win_pos == next) {
        salvage.forward.block_no = before.block_no;
        // Bytes lost or added that make up whole blocks put another
        // block's header there too.
        if (salvage.forward.unsure_from == unknown)
            salvage.forward.unsure_from = salvage.out_pos + salvage.zeros_due;
        return false;
    }
    forget_hash();
    salvage.offsets_lost = true;
    // The end of this stream and the start of another may have been lost
    // with the bytes: the check of the block found is not known.
    salvage.forward.flags_read = false;
    return false;
}

[[nodiscard]] bool forward_block()
{
    const uint64_t start = salvage.win_pos;
    const uint64_t offset = salvage.out_pos + salvage.zeros_due;
    if (!salvage.forward.flags_read && S_ISREG(salvage.source->in_stat.st_mode) &&
        guess_check(start))
        return true;
    block_outcome outcome;
    if (decode_and_take(salvage.forward.flags.check, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, &outcome))
        return true;
    count_block();
    if (outcome.ret == LZMA_OK) {
        // A check that held on the block is the stream's, read or not.
        salvage.last_check = salvage.forward.flags.check;
        salvage.check_known = true;
        note_seen(outcome.unpadded, outcome.uncompressed, offset);
        if (salvage.forward.hash != nullptr &&
            lzma_index_hash_append(salvage.forward.hash, outcome.unpadded, outcome.uncompressed) !=
                LZMA_OK)
            forget_hash();
        return false;
    }

    const bool size_known = outcome.uncompressed != LZMA_VLI_UNKNOWN;
    if (take_damaged(salvage.forward.stream_no, salvage.forward.block_no, offset,
                     outcome.uncompressed, outcome.total, outcome, false))
        return true;
    if (outcome.total != LZMA_VLI_UNKNOWN) {
        // The header, whose CRC holds, says where the next one starts.
        if (size_known)
            note_seen(outcome.unpadded, outcome.uncompressed, offset);
        if (salvage.forward.hash != nullptr &&
            (!size_known || lzma_index_hash_append(salvage.forward.hash, outcome.unpadded,
                                                   outcome.uncompressed) != LZMA_OK))
            forget_hash();
        if (!size_known)
            salvage.offsets_lost = true;
        return resync_after_block(start, start + outcome.total);
    }
    // A block refused before its data was read starts where we are.
    salvage.offsets_lost = true;
    return resync(std::max(salvage.win_pos, start + 1));
}

// What fails to read as an index at start, where a block or the index may
// be, was a block whose header lost its first byte when a block header
// follows it: no index is followed by one. That block is of unknown size,
// so the output after it may not be at its true offset.
[[nodiscard]] bool index_or_block_damaged(lzma_ret ret, uint64_t start)
{
    const forward_state before = salvage.forward;
    const bool blocks_known = salvage.forward.hash != nullptr;
    // The blocks seen tell how long the index is, which with the footer and
    // a little padding is all that can lie before the next stream.
    const uint64_t index_end =
        blocks_known ? start + lzma_index_hash_size(salvage.forward.hash) + xzformat_header_size
                     : unknown;
    const uint64_t offset = salvage.out_pos + salvage.zeros_due;
    if (resync(start + 1))
        return true;
    if (salvage.forward.expect != expect_element) {
        report_part(before.stream_no, part_index, ret);
        constexpr uint64_t padding_room = 64;
        if (!blocks_known || (salvage.forward.expect == expect_stream_header &&
                              salvage.win_pos > index_end + padding_room))
            salvage.offsets_lost = true;
        return false;
    }
    // The block header found is of the same stream: no stream header lay
    // between.
    salvage.forward.stream_no = before.stream_no;
    salvage.forward.flags = before.flags;
    salvage.forward.flags_read = before.flags_read;
    salvage.forward.block_no = before.block_no;
    count_block();
    salvage.offsets_lost = true;
    block_outcome outcome;
    outcome.ret = ret;
    return take_damaged(salvage.forward.stream_no, salvage.forward.block_no, offset,
                        LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, outcome, false);
}

// Feeds the index decoder on salvage.strm the avail bytes at p; how many
// it took.
size_t index_feed(const uint8_t* p, size_t avail, lzma_ret* ret)
{
    salvage.strm.next_in = p;
    salvage.strm.avail_in = avail;
    *ret = lzma_code(&salvage.strm, LZMA_RUN);
    return avail - salvage.strm.avail_in;
}

[[nodiscard]] bool forward_index()
{
    const uint64_t start = salvage.win_pos;
    // The index is read whole along with the hash of the blocks seen, so
    // that one which does not hold them tells from which block on.
    const bool hashed = salvage.forward.hash != nullptr;
    lzma_index* index = nullptr;
    lzma_ret index_ret =
        lzma_index_decoder(&salvage.strm, &index, hardware_memlimit_get(op_decompress));
    lzma_ret ret = hashed ? LZMA_OK : index_ret;
    // An index whose count of blocks is not that of the blocks seen, if it
    // does not read, may have gone with blocks lost whole at the stream's end.
    bool count_holds = false;
    if (hashed && salvage.seen_all) {
        if (win_fill(1 + LZMA_VLI_BYTES_MAX)) {
            lzma_index_end(index, nullptr);
            return true;
        }
        lzma_vli count = 0;
        size_t in_pos = 1;
        count_holds = win_avail() > 1 &&
                      lzma_vli_decode(&count, nullptr, win + salvage.win_start, &in_pos,
                                      win_avail()) == LZMA_OK &&
                      count == salvage.seen_count;
    }

    while (ret == LZMA_OK) {
        if (user_abort || (win_avail() == 0 && win_fill(1))) {
            lzma_index_end(index, nullptr);
            return true;
        }
        if (win_avail() == 0) {
            ret = LZMA_BUF_ERROR;
            break;
        }
        const uint8_t* const p = win + salvage.win_start;
        if (hashed) {
            size_t in_pos = 0;
            ret = lzma_index_hash_decode(salvage.forward.hash, p, &in_pos, win_avail());
            if (ret == LZMA_BUF_ERROR)
                ret = LZMA_OK;
            if (index_ret == LZMA_OK && in_pos > 0)
                (void)index_feed(p, in_pos, &index_ret);
            win_consume(in_pos);
        } else {
            win_consume(index_feed(p, win_avail(), &ret));
            index_ret = ret;
        }
    }
    // Where the hash did not hold, the rest of the index is read from what
    // the window holds, without taking it.
    for (size_t peek = 0; hashed && ret != LZMA_STREAM_END && index_ret == LZMA_OK;) {
        if (peek == win_avail()) {
            if (user_abort || salvage.source->in_eof || win_avail() >= window_size - win_behind)
                break;
            if (win_fill(win_avail() + 1)) {
                lzma_index_end(index, nullptr);
                return true;
            }
            if (peek == win_avail())
                break;
        }
        peek += index_feed(win + salvage.win_start + peek, win_avail() - peek, &index_ret);
    }
    if (!(hashed && ret == LZMA_STREAM_END) && index_ret == LZMA_STREAM_END) {
        const uint64_t from = seen_disagree_at(index);
        if (from != unknown)
            note_index_disagrees(from);
    }
    const lzma_vli index_size = salvage.win_pos - start;
    lzma_index_end(index, nullptr);
    // Only an index that holds the blocks seen confirms them.
    if (ret == LZMA_STREAM_END && salvage.forward.hash != nullptr)
        salvage.forward.unsure_from = unknown;
    unsure_unconfirmed();
    if (ret != LZMA_STREAM_END && index_ret != LZMA_STREAM_END && !count_holds)
        salvage.offsets_lost = true;
    if (ret != LZMA_STREAM_END)
        return index_or_block_damaged(
            ret == LZMA_BUF_ERROR && !salvage.source->in_eof ? LZMA_DATA_ERROR : ret, start);
    // The index holds the sizes that a damaged block's header claimed.
    if (salvage.forward.hash != nullptr && out_zeros_due())
        return true;

    if (win_fill(xzformat_header_size))
        return true;
    const uint64_t footer_at = salvage.win_pos;
    lzma_stream_flags footer;
    if (win_avail() < xzformat_header_size)
        ret = LZMA_BUF_ERROR;
    else if ((ret = lzma_stream_footer_decode(&footer, win + salvage.win_start)) == LZMA_OK &&
             (footer.backward_size != index_size ||
              (salvage.forward.flags_read &&
               lzma_stream_flags_compare(&salvage.forward.flags, &footer) != LZMA_OK)))
        ret = LZMA_DATA_ERROR;
    if (ret != LZMA_OK)
        return footer_damaged(ret, footer_at);
    win_consume(xzformat_header_size);
    forget_hash();
    salvage.forward.expect = expect_padding;
    return false;
}

[[nodiscard]] bool salvage_forward()
{
    salvage.forward = forward_state{};
    // Until a stream header says otherwise, the check most files have.
    salvage.forward.flags.check = LZMA_CHECK_CRC64;
    while (true) {
        if (user_abort || win_fill(LZMA_BLOCK_HEADER_SIZE_MAX))
            return true;
        const size_t avail = win_avail();
        const uint8_t* const p = win + salvage.win_start;
        if (avail == 0) {
            unsure_unconfirmed();
            if (salvage.forward.expect != expect_padding)
                report_part(salvage.forward.stream_no,
                            salvage.forward.expect == expect_element ? part_end
                                                                     : part_header_walked,
                            LZMA_BUF_ERROR);
            return false;
        }

        if (salvage.forward.expect == expect_padding) {
            if (avail >= 4 && memcmp(p, "\0\0\0\0", 4) == 0) {
                win_consume(4);
                continue;
            }
            salvage.forward.expect = expect_stream_header;
            // A stream header a few words on: the words before it were
            // padding, damaged. No stream fits in them, so the output after
            // them is in place.
            constexpr size_t least_stream = 2 * xzformat_header_size + 8;
            for (size_t off = 4; !xzformat_is_stream_header(p, avail) && off < least_stream &&
                                 off + xzformat_header_size <= avail;
                 off += 4) {
                if (xzformat_is_stream_header(p + off, avail - off)) {
                    report_part(salvage.forward.stream_no, part_padding, LZMA_DATA_ERROR);
                    win_consume(off);
                    break;
                }
            }
            continue;
        }

        if (salvage.forward.expect == expect_stream_header) {
            const uint64_t at = salvage.win_pos;
            lzma_stream_flags flags;
            lzma_ret ret = LZMA_BUF_ERROR;
            if (avail >= xzformat_header_size)
                ret = lzma_stream_header_decode(&flags, p);
            if (ret != LZMA_OK) {
                // Only the magic bytes lost: the check is the header's.
                const bool flags_kept = xzformat_flags_behind_magic(p, avail, &flags);
                const uint64_t prev_stream = salvage.forward.stream_no;
                salvage.forward.flags_read = false;
                report_part(prev_stream == unknown ? unknown : prev_stream + 1, part_header_walked,
                            ret);
                if (resync(at + 1))
                    return true;
                // A block right behind it: only the header is lost, and the
                // stream and its blocks keep their numbers.
                const bool in_place = salvage.win_pos == at + xzformat_header_size &&
                                      salvage.forward.expect == expect_element;
                if (in_place) {
                    salvage.forward.stream_no = prev_stream == unknown ? unknown : prev_stream + 1;
                    salvage.forward.block_no = 0;
                    new_hash();
                    // Whole blocks lost behind it put a later one's header
                    // there too: the index is to confirm the blocks.
                    salvage.forward.unsure_from = salvage.out_pos + salvage.zeros_due;
                    if (flags_kept) {
                        salvage.forward.flags = flags;
                        salvage.forward.flags_read = true;
                        warn_check(flags.check);
                    }
                } else {
                    salvage.offsets_lost = true;
                }
                continue;
            }
            win_consume(xzformat_header_size);
            if (salvage.forward.stream_no != unknown)
                ++salvage.forward.stream_no;
            salvage.forward.block_no = 0;
            salvage.forward.flags = flags;
            salvage.forward.flags_read = true;
            new_hash();
            salvage.forward.expect = expect_element;
            warn_check(salvage.forward.flags.check);
            continue;
        }

        if ((p[0] != 0 ? forward_block() : forward_index()))
            return true;
    }
}

} // namespace

bool salvage_xz_head(std::span<const uint8_t> head)
{
    lzma_stream_flags flags;
    const std::span<const uint8_t> after = head.size() > xzformat_header_size
                                               ? head.subspan(xzformat_header_size)
                                               : std::span<const uint8_t>();
    return xzformat_flags_behind_magic(head.data(), head.size(), &flags) ||
           (xzformat_header_crc_holds(after.data(), after.size()) &&
            xzformat_is_block_header(after.data(), after.size(), LZMA_CHECK_CRC64));
}

bool salvage_run(io_pair* pair, std::span<const uint8_t> head)
{
    salvage = {};
    salvage.source = pair;

    bool failed;
    if (S_ISREG(pair->in_stat.st_mode)) {
        bool readable = false;
        failed = read_indexes(&readable) ||
                 (readable ? salvage_indexed() : win_seek(0) || salvage_forward());
    } else {
        memcpy(win, head.data(), head.size());
        salvage.win_end = head.size();
        failed = salvage_forward();
    }
    forget_hash();
    free_streams();
    lzma_end(&salvage.strm);

    // What was decoded before a failure goes out too, as the normal
    // decoder writes it.
    if (io_flush(pair))
        failed = true;
    // The indexed walk ends where its last block does, yet the whole file
    // has been looked at.
    if (!failed && S_ISREG(pair->in_stat.st_mode)) {
        salvage.win_pos = static_cast<uint64_t>(pair->in_stat.st_size);
        io_src_read_whole(pair);
    }
    if (salvage.damaged)
        pair->in_keep = true;

    salvage.summary_due = !failed;
    return failed;
}

void salvage_summary(io_pair* pair)
{
    if (!salvage.summary_due)
        return;
    message(verb_verbose, _("%s: %s of %s blocks intact, %s of %s bytes recovered"), pair->in_name,
            uint64_to_str(salvage.blocks_intact).str, uint64_to_str(salvage.blocks_seen).str,
            uint64_to_str(salvage.bytes_recovered).str,
            uint64_to_str(salvage.real_size != unknown ? salvage.real_size : salvage.out_pos).str);
}

progress_counts salvage_counts()
{
    return {salvage.win_pos, salvage.out_pos};
}

bool salvage_check(lzma_check* seen)
{
    *seen = salvage.last_check;
    return salvage.check_known;
}
