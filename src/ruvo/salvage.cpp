#include "salvage.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <lzma.h>

#include "hardware.h"
#include "message.h"
#include "moklib.h"
#include "settings.h"
#include "signals.h"
#include "support.h"
#include "util.h"
#include "xzformat.h"
#include "xzindex.h"

namespace {

// Output goes out in these units counted from its start, as the normal
// decoder writes it, so that sparse output gets the same holes.
constexpr size_t out_unit = 8192;
// Room for any block header ahead of the bytes being looked at.
constexpr size_t window_size = 65536 + LZMA_BLOCK_HEADER_SIZE_MAX;

// A stream or block number or a size that is not known, as after a search
// has skipped bytes.
constexpr uint64_t unknown = UINT64_MAX;

// A block's output is held until its check holds: liblzma cannot tell
// where the correct output of a damaged block ends, so none of it is used.
// A larger block of a regular file is decoded twice instead: once to
// check it, once to write it.
constexpr size_t hold_max = size_t{32} << 20;

enum block_sink : int {
    sink_hold = 0,    // into held, as long as it fits
    sink_discard = 1, // checked only
    sink_write = 2,   // straight to the output, for a block already checked
};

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
};

// State of the one salvage in progress; salvage_run resets it, only this
// module touches it. The window and the staged output, too large for a
// fresh value on the stack, stay apart in static storage.
struct salvage_state {
    io_pair* source = nullptr;           // set by salvage_run: the file being salvaged
    size_t win_start = 0;                // set by the win_ functions
    size_t win_end = 0;                  // set by the win_ functions and salvage_run
    uint64_t win_pos = 0;                // set by the win_ functions and salvage_run
    lzma_stream strm = LZMA_STREAM_INIT; // set by decode_block, forward_index; ended by
                                         // salvage_run
    uint8_t* held = nullptr;             // set by sink_room: a block's output until its check
                                         // holds; freed by salvage_run
    size_t held_cap = 0;                 // set by sink_room
    size_t stage_len = 0;                // set by out_bytes, out_flush: bytes in stage
    uint64_t out_pos = 0;                // set by out_bytes, decode_and_take: output produced,
                                         // zeros of damaged ranges included

    // For the summary and the exit status.
    uint64_t blocks_intact = 0;   // set by decode_and_take
    uint64_t blocks_seen = 0;     // set where a block is taken or reported damaged
    uint64_t bytes_recovered = 0; // set by decode_and_take
    bool damaged = false;         // set by report_region
    bool offsets_lost = false;    // set where a search skipped data of unknown size
    bool moved_noted = false;     // set by note_moved: the user has been told that the rest is
                                  // not in place

    forward_state forward; // set by salvage_forward and the steps it takes
};

salvage_state st;

// The source in order: win[st.win_start, st.win_end) are the bytes at
// st.win_pos on.
alignas(8) uint8_t win[window_size]; // filled by the win_ functions
alignas(8) uint8_t stage[out_unit]; // filled by out_bytes: output not yet written, out_unit-aligned

[[nodiscard]] bool win_fill(size_t need)
{
    if (st.win_end - st.win_start >= need || st.source->in_eof)
        return false;
    memmove(win, win + st.win_start, st.win_end - st.win_start);
    st.win_end -= st.win_start;
    st.win_start = 0;
    while (st.win_end < need && !st.source->in_eof) {
        size_t got;
        if (io_read(st.source, std::span<uint8_t>(win + st.win_end, window_size - st.win_end),
                    &got))
            return true;
        st.win_end += got;
    }
    return false;
}

size_t win_avail()
{
    return st.win_end - st.win_start;
}

void win_consume(size_t n)
{
    st.win_start += n;
    st.win_pos += n;
}

// Moves forward to pos, reading what lies before it.
[[nodiscard]] bool win_skip_to(uint64_t pos)
{
    while (st.win_pos < pos) {
        if (win_avail() == 0) {
            if (st.source->in_eof)
                return false;
            if (win_fill(1))
                return true;
            continue;
        }
        win_consume(static_cast<size_t>(std::min<uint64_t>(win_avail(), pos - st.win_pos)));
    }
    return false;
}

// Only for regular files, whose size is known.
[[nodiscard]] bool win_seek(uint64_t pos)
{
    const auto size = static_cast<uint64_t>(st.source->in_stat.st_size);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(window_size, size - pos));
    st.win_start = 0;
    st.win_end = 0;
    st.win_pos = pos;
    st.source->in_eof = false;
    if (io_seek_read(st.source, std::span<uint8_t>(win, n), static_cast<off_t>(pos)))
        return true;
    st.win_end = n;
    return false;
}

[[nodiscard]] bool out_flush()
{
    if (st.stage_len == 0)
        return false;
    const size_t n = st.stage_len;
    st.stage_len = 0;
    return io_write(st.source, std::span<const uint8_t>(stage, n));
}

[[nodiscard]] bool out_bytes(const uint8_t* p, size_t n)
{
    st.out_pos += n;
    if (settings.mode == op_test)
        return false;
    while (n > 0) {
        const size_t take = std::min(n, out_unit - st.stage_len);
        memcpy(stage + st.stage_len, p, take);
        st.stage_len += take;
        p += take;
        n -= take;
        if (st.stage_len == out_unit && out_flush())
            return true;
    }
    return false;
}

[[nodiscard]] bool out_zeros(uint64_t n)
{
    static constexpr uint8_t zeros[out_unit] = {};
    while (n > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, out_unit - st.stage_len));
        if (out_bytes(zeros, take))
            return true;
        n -= take;
    }
    return false;
}

num_text known_text(uint64_t value)
{
    if (value != unknown)
        return uint64_to_str(value);
    num_text t;
    snprintf(t.str, sizeof(t.str), "%s", settings.robot ? "-" : "?");
    return t;
}

const char* robot_reason(lzma_ret ret)
{
    switch (ret) {
    case LZMA_DATA_ERROR:
        return "DATA_ERROR";
    case LZMA_BUF_ERROR:
        return "BUF_ERROR";
    case LZMA_OPTIONS_ERROR:
        return "OPTIONS_ERROR";
    case LZMA_MEMLIMIT_ERROR:
        return "MEMLIMIT_ERROR";
    case LZMA_FORMAT_ERROR:
        return "FORMAT_ERROR";
    case LZMA_MEM_ERROR:
        return "MEM_ERROR";
    default:
        return "PROG_ERROR";
    }
}

// One damaged region: length bytes of output at offset, of which
// recovered are decoded data.
void report_region(uint64_t stream_no, uint64_t block_no, uint64_t offset, uint64_t length,
                   uint64_t recovered, lzma_ret reason, uint64_t mem_needed)
{
    st.damaged = true;
    if (settings.robot) {
        set_exit_status(status_error);
        if (settings.verbosity < verb_error)
            return;
        const signals_guard guard;
        progress_flush_line();
        fprintf(stderr, "salvage\t%s\t%s\t%s\t%" PRIu64 "\t%s\t%" PRIu64 "\t%s\n",
                st.source->in_name, known_text(stream_no).str, known_text(block_no).str, offset,
                known_text(length).str, recovered, robot_reason(reason));
        return;
    }
    message_error(_("%s: Stream %s, block %s: %s bytes at uncompressed offset %s are damaged, "
                    "%s of them recovered: %s"),
                  st.source->in_name, known_text(stream_no).str, known_text(block_no).str,
                  known_text(length).str, uint64_to_str(offset).str, uint64_to_str(recovered).str,
                  message_strm(reason));
    if (reason == LZMA_MEMLIMIT_ERROR)
        message_mem_needed(verb_error, mem_needed);
}

// Said once, as the first output after a lost offset is written.
void note_moved()
{
    if (!st.offsets_lost || st.moved_noted)
        return;
    st.moved_noted = true;
    if (settings.robot) {
        if (settings.verbosity < verb_error)
            return;
        const signals_guard guard;
        progress_flush_line();
        fprintf(stderr, "salvage_moved\t%s\t%" PRIu64 "\n", st.source->in_name, st.out_pos);
        return;
    }
    message(verb_error,
            _("%s: Damaged data of unknown size was skipped: the output from uncompressed "
              "offset %s on may not be at its true offset"),
            st.source->in_name, uint64_to_str(st.out_pos).str);
}

void warn_check(lzma_check check)
{
    if (!lzma_check_is_supported(check))
        message_warning("%s: %s", st.source->in_name, message_strm(LZMA_UNSUPPORTED_CHECK));
}

struct block_outcome {
    lzma_ret ret = LZMA_OK;                   // LZMA_OK: intact, its output held
    size_t out_size = 0;                      // held bytes, when intact
    lzma_vli unpadded = LZMA_VLI_UNKNOWN;     // for the index, when known
    lzma_vli uncompressed = LZMA_VLI_UNKNOWN; // decoded or, when damaged, as its header says
    lzma_vli total = LZMA_VLI_UNKNOWN;        // header to check, when known
    bool header_ok = false;                   // its header decoded
    bool all_held = true;                     // its whole output is in held
    uint64_t mem_needed = 0;                  // with LZMA_MEMLIMIT_ERROR
};

// Makes room in held for what the sink does with its used bytes. Held
// output counts against the memory limit together with the decoder; a
// regular file's block that outgrows it, or hold_max, is checked first and
// decoded again. Standard input cannot be read again, so there the limit
// makes the block fail: *damage becomes LZMA_MEMLIMIT_ERROR. True when
// writing failed.
[[nodiscard]] bool sink_room(block_sink* sink, size_t* used, block_outcome* outcome,
                             lzma_ret* damage)
{
    *damage = LZMA_OK;
    if (*used < st.held_cap)
        return false;
    if (st.held_cap == 0) {
        st.held_cap = 65536;
        st.held = static_cast<uint8_t*>(xrealloc(st.held, st.held_cap));
        return false;
    }
    if (*sink == sink_hold) {
        const size_t cap = 2 * st.held_cap;
        const bool over = st.held_cap > SIZE_MAX / 2 ||
                          cap + outcome->mem_needed > hardware_memlimit_get(op_decompress);
        if (S_ISREG(st.source->in_stat.st_mode) && (over || st.held_cap >= hold_max)) {
            *sink = sink_discard;
            outcome->all_held = false;
        } else if (over) {
            outcome->mem_needed += cap;
            *damage = LZMA_MEMLIMIT_ERROR;
            return false;
        } else {
            st.held = static_cast<uint8_t*>(xrealloc(st.held, cap));
            st.held_cap = cap;
            return false;
        }
    }
    if (*sink == sink_write && out_bytes(st.held, *used))
        return true;
    *used = 0;
    return false;
}

// The block whose header starts the window. An index gives the sizes the
// block must have (else LZMA_VLI_UNKNOWN). True when reading failed or
// the user interrupted us; damage is in outcome->ret.
[[nodiscard]] bool decode_block(lzma_check check, lzma_vli unpadded, lzma_vli uncompressed,
                                block_sink sink, block_outcome* outcome)
{
    *outcome = block_outcome{};
    if (win_fill(LZMA_BLOCK_HEADER_SIZE_MAX))
        return true;

    // The block decoder writes the sizes it finds into header.block, which
    // must last as long as the decoding.
    xzformat_block_header header;
    lzma_ret ret = decode_block_header(
        &header, std::span<const uint8_t>(win + st.win_start, win_avail()), check);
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

    if (unpadded != LZMA_VLI_UNKNOWN) {
        if (lzma_block_compressed_size(&block, unpadded) != LZMA_OK ||
            (block.uncompressed_size != LZMA_VLI_UNKNOWN &&
             block.uncompressed_size != uncompressed))
            ret = LZMA_DATA_ERROR;
        block.uncompressed_size = uncompressed;
        outcome->uncompressed = uncompressed;
    }

    if (ret == LZMA_OK) {
        outcome->mem_needed = header.memusage;
        if (outcome->mem_needed == UINT64_MAX)
            ret = LZMA_OPTIONS_ERROR;
        else if (outcome->mem_needed > hardware_memlimit_get(op_decompress))
            ret = LZMA_MEMLIMIT_ERROR;
    }
    if (ret == LZMA_OK)
        ret = lzma_block_decoder(&st.strm, &block);
    if (ret != LZMA_OK) {
        outcome->ret = ret;
        return false;
    }
    win_consume(block.header_size);

    size_t used = 0;
    bool failed = false;
    while (true) {
        if (user_abort || (win_avail() == 0 && win_fill(1))) {
            failed = true;
            break;
        }
        if (sink_room(&sink, &used, outcome, &ret)) {
            failed = true;
            break;
        }
        if (ret != LZMA_OK)
            break;
        st.strm.next_in = win + st.win_start;
        st.strm.avail_in = win_avail();
        st.strm.next_out = st.held + used;
        st.strm.avail_out = st.held_cap - used;
        ret = lzma_code(&st.strm, st.source->in_eof ? LZMA_FINISH : LZMA_RUN);
        win_consume(win_avail() - st.strm.avail_in);
        used = st.held_cap - st.strm.avail_out;
        if (ret != LZMA_OK)
            break;
        message_progress_update();
    }
    if (failed || (sink == sink_write && out_bytes(st.held, used)))
        return true;

    if (ret == LZMA_STREAM_END) {
        outcome->out_size = used;
        outcome->unpadded = lzma_block_unpadded_size(&block);
        outcome->uncompressed = block.uncompressed_size;
        outcome->total = lzma_block_total_size(&block);
        ret = LZMA_OK;
    }
    outcome->ret = ret;
    return false;
}

// The block that starts at start, the window's start; its output goes
// out when it is intact.
[[nodiscard]] bool decode_and_take(uint64_t start, lzma_check check, lzma_vli unpadded,
                                   lzma_vli uncompressed, block_outcome* outcome)
{
    const block_sink first = settings.mode == op_test ? sink_discard : sink_hold;
    if (decode_block(check, unpadded, uncompressed, first, outcome))
        return true;
    if (outcome->ret != LZMA_OK)
        return false;

    ++st.blocks_seen;
    ++st.blocks_intact;
    note_moved();
    st.bytes_recovered += outcome->uncompressed;
    if (settings.mode == op_test) {
        st.out_pos += outcome->uncompressed;
        return false;
    }
    if (outcome->all_held)
        return out_bytes(st.held, outcome->out_size);

    block_outcome again;
    if (win_seek(start) || decode_block(check, unpadded, uncompressed, sink_write, &again))
        return true;
    if (again.ret == LZMA_OK)
        return false;
    // The file changed since the first pass, and what was written of the
    // block is not to be trusted.
    report_region(unknown, unknown, st.out_pos, unknown, 0, again.ret, again.mem_needed);
    return true;
}

// ---- The blocks where the index puts them.

[[nodiscard]] bool salvage_indexed(lzma_index* index)
{
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM)) {
        const lzma_check check = iter.stream.flags->check;
        warn_check(check);
        for (lzma_vli i = 0; i < iter.stream.block_count; ++i) {
            if (i > 0 && lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK))
                message_bug();
            block_outcome outcome;
            const uint64_t start = iter.block.compressed_file_offset;
            if (win_seek(start) || decode_and_take(start, check, iter.block.unpadded_size,
                                                   iter.block.uncompressed_size, &outcome))
                return true;
            if (outcome.ret == LZMA_OK)
                continue;
            ++st.blocks_seen;
            report_region(iter.stream.number, iter.block.number_in_stream, st.out_pos,
                          iter.block.uncompressed_size, 0, outcome.ret, outcome.mem_needed);
            if (out_zeros(iter.block.uncompressed_size))
                return true;
        }
    }
    return false;
}

// ---- From the start, for what has no readable index.

bool is_stream_header(const uint8_t* p, size_t avail)
{
    lzma_stream_flags flags;
    return avail >= xzformat_header_size && xzformat_has_magic(std::span(p, avail)) &&
           lzma_stream_header_decode(&flags, p) == LZMA_OK;
}

bool is_block_header(const uint8_t* p, size_t avail, lzma_check check)
{
    // The flags' reserved bits must be clear; this spares most CRCs.
    if (p[0] == 0 || avail < 2 || (p[1] & 0x3C) != 0)
        return false;
    xzformat_block_header header;
    return decode_block_header(&header, std::span(p, avail), check) == LZMA_OK;
}

void forget_hash()
{
    lzma_index_hash_end(st.forward.hash, nullptr);
    st.forward.hash = nullptr;
}

void new_hash()
{
    forget_hash();
    st.forward.hash = lzma_index_hash_init(nullptr, nullptr);
    if (st.forward.hash == nullptr)
        message_fatal("%s", message_strm(LZMA_MEM_ERROR));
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
            st.forward.expect = expect_padding;
            return false;
        }
        // Near the end of the window a header could be cut off; look
        // there only when the file ends.
        const size_t last = st.source->in_eof ? avail : avail - LZMA_BLOCK_HEADER_SIZE_MAX + 1;
        for (size_t i = 0; i < last; ++i) {
            const uint8_t* const p = win + st.win_start + i;
            if (is_stream_header(p, avail - i)) {
                win_consume(i);
                st.forward.expect = expect_stream_header;
                st.forward.stream_no = unknown;
                return false;
            }
            if (is_block_header(p, avail - i, st.forward.flags.check)) {
                // The stream header skipped may have been another one's.
                win_consume(i);
                st.forward.expect = expect_element;
                st.forward.stream_no = unknown;
                st.forward.block_no = unknown;
                st.forward.flags_read = false;
                return false;
            }
        }
        win_consume(last);
        message_progress_update();
    }
}

void count_block()
{
    if (st.forward.block_no != unknown)
        ++st.forward.block_no;
}

// Damage of what holds no data: a stream header, an index, a footer.
[[nodiscard]] bool structure_damaged(lzma_ret ret, uint64_t resume_at)
{
    report_region(st.forward.stream_no, unknown, st.out_pos,
                  st.forward.hash != nullptr ? 0 : unknown, 0, ret, 0);
    if (st.forward.hash == nullptr)
        st.offsets_lost = true;
    return resync(resume_at);
}

// A block of a stream whose header was not read: its check is guessed.
// A regular file lets each check that verifies anything be tried from the
// block's start; none is never guessed, as it would let anything through.
[[nodiscard]] bool guess_check(uint64_t start, block_outcome* outcome)
{
    if (st.forward.flags_read || !S_ISREG(st.source->in_stat.st_mode))
        return false;
    const lzma_check first = st.forward.flags.check;
    for (const lzma_check check : {LZMA_CHECK_CRC64, LZMA_CHECK_CRC32, LZMA_CHECK_SHA256}) {
        if (check == first)
            continue;
        block_outcome other;
        if (win_seek(start) ||
            decode_and_take(start, check, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, &other))
            return true;
        if (other.ret == LZMA_OK) {
            st.forward.flags.check = check;
            *outcome = other;
            return false;
        }
    }
    // As the first guess left it.
    return win_seek(start) ||
           decode_and_take(start, first, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, outcome);
}

[[nodiscard]] bool forward_block()
{
    const uint64_t start = st.win_pos;
    block_outcome outcome;
    if (decode_and_take(start, st.forward.flags.check, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN,
                        &outcome))
        return true;
    if (outcome.ret != LZMA_OK && outcome.header_ok && guess_check(start, &outcome))
        return true;
    count_block();
    if (outcome.ret == LZMA_OK) {
        if (st.forward.hash != nullptr && lzma_index_hash_append(st.forward.hash, outcome.unpadded,
                                                                 outcome.uncompressed) != LZMA_OK)
            forget_hash();
        return false;
    }

    ++st.blocks_seen;
    const bool size_known = outcome.uncompressed != LZMA_VLI_UNKNOWN;
    report_region(st.forward.stream_no, st.forward.block_no, st.out_pos,
                  size_known ? outcome.uncompressed : unknown, 0, outcome.ret, outcome.mem_needed);
    if (size_known && out_zeros(outcome.uncompressed))
        return true;
    if (outcome.total != LZMA_VLI_UNKNOWN) {
        // The header, whose CRC holds, says where the next one starts.
        if (st.forward.hash != nullptr &&
            (!size_known || lzma_index_hash_append(st.forward.hash, outcome.unpadded,
                                                   outcome.uncompressed) != LZMA_OK))
            forget_hash();
        if (!size_known)
            st.offsets_lost = true;
        return win_skip_to(start + outcome.total);
    }
    // A block refused before its data was read starts where we are.
    st.offsets_lost = true;
    return resync(std::max(st.win_pos, start + 1));
}

[[nodiscard]] bool forward_index()
{
    const uint64_t start = st.win_pos;
    lzma_index* index = nullptr;
    lzma_ret ret = LZMA_OK;
    if (st.forward.hash == nullptr)
        ret = lzma_index_decoder(&st.strm, &index, hardware_memlimit_get(op_decompress));

    while (ret == LZMA_OK) {
        if (user_abort || (win_avail() == 0 && win_fill(1))) {
            lzma_index_end(index, nullptr);
            return true;
        }
        if (win_avail() == 0) {
            ret = LZMA_BUF_ERROR;
            break;
        }
        if (st.forward.hash != nullptr) {
            size_t in_pos = 0;
            ret = lzma_index_hash_decode(st.forward.hash, win + st.win_start, &in_pos, win_avail());
            win_consume(in_pos);
            if (ret == LZMA_BUF_ERROR)
                ret = LZMA_OK;
        } else {
            st.strm.next_in = win + st.win_start;
            st.strm.avail_in = win_avail();
            ret = lzma_code(&st.strm, LZMA_RUN);
            win_consume(win_avail() - st.strm.avail_in);
        }
    }
    const lzma_vli index_size = st.win_pos - start;
    lzma_index_end(index, nullptr);
    if (ret != LZMA_STREAM_END)
        return structure_damaged(
            ret == LZMA_BUF_ERROR && !st.source->in_eof ? LZMA_DATA_ERROR : ret, start + 1);

    if (win_fill(xzformat_header_size))
        return true;
    const uint64_t footer_at = st.win_pos;
    lzma_stream_flags footer;
    if (win_avail() < xzformat_header_size)
        ret = LZMA_BUF_ERROR;
    else if ((ret = lzma_stream_footer_decode(&footer, win + st.win_start)) == LZMA_OK &&
             (footer.backward_size != index_size ||
              (st.forward.flags_read &&
               lzma_stream_flags_compare(&st.forward.flags, &footer) != LZMA_OK)))
        ret = LZMA_DATA_ERROR;
    if (ret != LZMA_OK)
        return structure_damaged(ret, footer_at + 1);
    win_consume(xzformat_header_size);
    forget_hash();
    st.forward.expect = expect_padding;
    return false;
}

[[nodiscard]] bool salvage_forward()
{
    st.forward = forward_state{};
    // Until a stream header says otherwise, the check most files have.
    st.forward.flags.check = LZMA_CHECK_CRC64;
    while (true) {
        if (user_abort || win_fill(LZMA_BLOCK_HEADER_SIZE_MAX))
            return true;
        const size_t avail = win_avail();
        const uint8_t* const p = win + st.win_start;
        if (avail == 0) {
            if (st.forward.expect != expect_padding)
                report_region(st.forward.stream_no, unknown, st.out_pos, unknown, 0, LZMA_BUF_ERROR,
                              0);
            return false;
        }

        if (st.forward.expect == expect_padding) {
            if (avail >= 4 && memcmp(p, "\0\0\0\0", 4) == 0) {
                win_consume(4);
                continue;
            }
            st.forward.expect = expect_stream_header;
        }

        if (st.forward.expect == expect_stream_header) {
            const uint64_t at = st.win_pos;
            lzma_stream_flags flags;
            lzma_ret ret = LZMA_BUF_ERROR;
            if (avail >= xzformat_header_size)
                ret = lzma_stream_header_decode(&flags, p);
            if (ret != LZMA_OK) {
                const uint64_t prev_stream = st.forward.stream_no;
                st.forward.flags_read = false;
                if (resync(at + 1))
                    return true;
                // A block right behind it: only the header is lost, and the
                // stream and its blocks keep their numbers.
                const bool in_place =
                    st.win_pos == at + xzformat_header_size && st.forward.expect == expect_element;
                if (in_place) {
                    st.forward.stream_no = prev_stream == unknown ? unknown : prev_stream + 1;
                    st.forward.block_no = 0;
                    new_hash();
                } else {
                    st.offsets_lost = true;
                }
                report_region(st.forward.stream_no, unknown, st.out_pos, in_place ? 0 : unknown, 0,
                              ret, 0);
                continue;
            }
            win_consume(xzformat_header_size);
            if (st.forward.stream_no != unknown)
                ++st.forward.stream_no;
            st.forward.block_no = 0;
            st.forward.flags = flags;
            st.forward.flags_read = true;
            new_hash();
            st.forward.expect = expect_element;
            warn_check(st.forward.flags.check);
            continue;
        }

        if ((p[0] != 0 ? forward_block() : forward_index()))
            return true;
    }
}

} // namespace

bool salvage_run(io_pair* pair, std::span<const uint8_t> head)
{
    st = {};
    st.source = pair;

    bool failed;
    lzma_index* index = nullptr;
    uint64_t padding = 0;
    if (S_ISREG(pair->in_stat.st_mode) &&
        !xzindex_read(pair, hardware_memlimit_get(op_decompress), true, &index, &padding)) {
        failed = salvage_indexed(index);
        lzma_index_end(index, nullptr);
    } else if (S_ISREG(pair->in_stat.st_mode)) {
        failed = win_seek(0) || salvage_forward();
    } else {
        memcpy(win, head.data(), head.size());
        st.win_end = head.size();
        failed = salvage_forward();
    }
    forget_hash();
    lzma_end(&st.strm);
    free(st.held);
    st.held = nullptr;
    st.held_cap = 0;

    if (!failed && settings.mode != op_test && out_flush())
        failed = true;
    // The indexed walk ends where its last block does, yet the whole file
    // has been looked at.
    if (!failed && S_ISREG(pair->in_stat.st_mode)) {
        st.win_pos = static_cast<uint64_t>(pair->in_stat.st_size);
        io_src_read_whole(pair);
    }
    if (st.damaged)
        pair->in_keep = true;

    if (!failed)
        message(verb_verbose, _("%s: %s of %s blocks intact, %s of %s bytes recovered"),
                pair->in_name, uint64_to_str(st.blocks_intact).str,
                uint64_to_str(st.blocks_seen).str, uint64_to_str(st.bytes_recovered).str,
                uint64_to_str(st.out_pos).str);
    return failed;
}

progress_counts salvage_counts()
{
    return {st.win_pos, st.out_pos};
}
