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
#include "xzindex.h"

namespace {

// Output goes out in these units counted from its start, as the normal
// decoder writes it, so that sparse output gets the same holes.
constexpr size_t out_unit = 8192;
constexpr size_t stream_header_size = 12; // also the size of a stream footer
// Room for any block header ahead of the bytes being looked at.
constexpr size_t window_size = 65536 + LZMA_BLOCK_HEADER_SIZE_MAX;

// A stream or block number or a size that is not known, as after a search
// has skipped bytes.
constexpr uint64_t unknown = UINT64_MAX;

io_pair* cur; // the file being salvaged

// The source in order: win[win_start, win_end) are the bytes at win_pos on.
alignas(8) uint8_t win[window_size];
size_t win_start;
size_t win_end;
uint64_t win_pos;

lzma_stream strm = LZMA_STREAM_INIT;

// A block's output is held until its check holds: liblzma cannot tell
// where the correct output of a damaged block ends, so none of it is used.
// A larger block of a regular file is decoded twice instead: once to
// check it, once to write it.
constexpr size_t hold_max = size_t{32} << 20;
uint8_t* held;
size_t held_cap;

enum block_sink : int {
    sink_hold = 0,    // into held, as long as it fits
    sink_discard = 1, // checked only
    sink_write = 2,   // straight to the output, for a block already checked
};

alignas(8) uint8_t stage[out_unit]; // output not yet written, out_unit-aligned
size_t stage_len;
uint64_t out_pos; // bytes of output produced, zeros of damaged ranges included

// For the summary and the exit status.
uint64_t blocks_intact;
uint64_t blocks_seen;
uint64_t bytes_recovered;
bool damaged;
bool offsets_lost; // a search skipped data of unknown size
bool moved_noted;  // the user has been told that the rest is not in place

[[nodiscard]] bool win_fill(size_t need)
{
    if (win_end - win_start >= need || cur->in_eof)
        return false;
    memmove(win, win + win_start, win_end - win_start);
    win_end -= win_start;
    win_start = 0;
    while (win_end < need && !cur->in_eof) {
        size_t got;
        if (io_read(cur, std::span<uint8_t>(win + win_end, window_size - win_end), &got))
            return true;
        win_end += got;
    }
    return false;
}

size_t win_avail()
{
    return win_end - win_start;
}

void win_consume(size_t n)
{
    win_start += n;
    win_pos += n;
}

// Moves forward to pos, reading what lies before it.
[[nodiscard]] bool win_skip_to(uint64_t pos)
{
    while (win_pos < pos) {
        if (win_avail() == 0) {
            if (cur->in_eof)
                return false;
            if (win_fill(1))
                return true;
            continue;
        }
        win_consume(static_cast<size_t>(std::min<uint64_t>(win_avail(), pos - win_pos)));
    }
    return false;
}

// Only for regular files, whose size is known.
[[nodiscard]] bool win_seek(uint64_t pos)
{
    const auto size = static_cast<uint64_t>(cur->in_stat.st_size);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(window_size, size - pos));
    win_start = 0;
    win_end = 0;
    win_pos = pos;
    cur->in_eof = false;
    if (io_seek_read(cur, std::span<uint8_t>(win, n), static_cast<off_t>(pos)))
        return true;
    win_end = n;
    return false;
}

[[nodiscard]] bool out_flush()
{
    if (stage_len == 0)
        return false;
    const size_t n = stage_len;
    stage_len = 0;
    return io_write(cur, std::span<const uint8_t>(stage, n));
}

[[nodiscard]] bool out_bytes(const uint8_t* p, size_t n)
{
    out_pos += n;
    if (settings.mode == op_test)
        return false;
    while (n > 0) {
        const size_t take = std::min(n, out_unit - stage_len);
        memcpy(stage + stage_len, p, take);
        stage_len += take;
        p += take;
        n -= take;
        if (stage_len == out_unit && out_flush())
            return true;
    }
    return false;
}

[[nodiscard]] bool out_zeros(uint64_t n)
{
    static constexpr uint8_t zeros[out_unit] = {};
    while (n > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, out_unit - stage_len));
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
    damaged = true;
    if (settings.robot) {
        set_exit_status(status_error);
        if (settings.verbosity < verb_error)
            return;
        const signals_guard guard;
        progress_flush_line();
        fprintf(stderr, "salvage\t%s\t%s\t%s\t%" PRIu64 "\t%s\t%" PRIu64 "\t%s\n", cur->in_name,
                known_text(stream_no).str, known_text(block_no).str, offset, known_text(length).str,
                recovered, robot_reason(reason));
        return;
    }
    message_error(_("%s: Stream %s, block %s: %s bytes at uncompressed offset %s are damaged, "
                    "%s of them recovered: %s"),
                  cur->in_name, known_text(stream_no).str, known_text(block_no).str,
                  known_text(length).str, uint64_to_str(offset).str, uint64_to_str(recovered).str,
                  message_strm(reason));
    if (reason == LZMA_MEMLIMIT_ERROR)
        message_mem_needed(verb_error, mem_needed);
}

// Said once, as the first output after a lost offset is written.
void note_moved()
{
    if (!offsets_lost || moved_noted)
        return;
    moved_noted = true;
    if (settings.robot) {
        if (settings.verbosity < verb_error)
            return;
        const signals_guard guard;
        progress_flush_line();
        fprintf(stderr, "salvage_moved\t%s\t%" PRIu64 "\n", cur->in_name, out_pos);
        return;
    }
    message(verb_error,
            _("%s: Damaged data of unknown size was skipped: the output from uncompressed "
              "offset %s on may not be at its true offset"),
            cur->in_name, uint64_to_str(out_pos).str);
}

void warn_check(lzma_check check)
{
    if (!lzma_check_is_supported(check))
        message_warning("%s: %s", cur->in_name, message_strm(LZMA_UNSUPPORTED_CHECK));
}

void free_filters(lzma_filter* filters)
{
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
        free(filters[i].options);
        filters[i].options = nullptr;
    }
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
// makes the block fail.
[[nodiscard]] lzma_ret sink_room(block_sink* sink, size_t* used, block_outcome* outcome)
{
    if (*used < held_cap)
        return LZMA_OK;
    if (held_cap == 0) {
        held_cap = 65536;
        held = static_cast<uint8_t*>(xrealloc(held, held_cap));
        return LZMA_OK;
    }
    if (*sink == sink_hold) {
        const size_t cap = 2 * held_cap;
        const bool over = held_cap > SIZE_MAX / 2 ||
                          cap + outcome->mem_needed > hardware_memlimit_get(op_decompress);
        if (S_ISREG(cur->in_stat.st_mode) && (over || held_cap >= hold_max)) {
            *sink = sink_discard;
            outcome->all_held = false;
        } else if (over) {
            outcome->mem_needed += cap;
            return LZMA_MEMLIMIT_ERROR;
        } else {
            held = static_cast<uint8_t*>(xrealloc(held, cap));
            held_cap = cap;
            return LZMA_OK;
        }
    }
    if (*sink == sink_write && out_bytes(held, *used))
        return LZMA_PROG_ERROR;
    *used = 0;
    return LZMA_OK;
}

// Readies block for lzma_block_header_decode of a header of header_size
// bytes, whose filters go to filters.
void init_block(lzma_block* block, lzma_filter* filters, lzma_check check, uint32_t header_size)
{
    block->version = 0;
    block->check = check;
    block->filters = filters;
    block->header_size = header_size;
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
    if (win_avail() == 0) {
        outcome->ret = LZMA_BUF_ERROR;
        return false;
    }

    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    init_block(&block, filters, check, lzma_block_header_size_decode(win[win_start]));
    if (win_avail() < block.header_size) {
        outcome->ret = LZMA_BUF_ERROR;
        return false;
    }
    lzma_ret ret = lzma_block_header_decode(&block, nullptr, win + win_start);
    if (ret != LZMA_OK) {
        outcome->ret = ret;
        return false;
    }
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
        outcome->mem_needed = lzma_raw_decoder_memusage(filters);
        if (outcome->mem_needed == UINT64_MAX)
            ret = LZMA_OPTIONS_ERROR;
        else if (outcome->mem_needed > hardware_memlimit_get(op_decompress))
            ret = LZMA_MEMLIMIT_ERROR;
    }
    if (ret == LZMA_OK)
        ret = lzma_block_decoder(&strm, &block);
    if (ret != LZMA_OK) {
        free_filters(filters);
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
        ret = sink_room(&sink, &used, outcome);
        if (ret == LZMA_PROG_ERROR) {
            failed = true;
            break;
        }
        if (ret != LZMA_OK)
            break;
        strm.next_in = win + win_start;
        strm.avail_in = win_avail();
        strm.next_out = held + used;
        strm.avail_out = held_cap - used;
        ret = lzma_code(&strm, cur->in_eof ? LZMA_FINISH : LZMA_RUN);
        win_consume(win_avail() - strm.avail_in);
        used = held_cap - strm.avail_out;
        if (ret != LZMA_OK)
            break;
        message_progress_update();
    }
    free_filters(filters);
    if (failed || (sink == sink_write && out_bytes(held, used)))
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

    ++blocks_seen;
    ++blocks_intact;
    note_moved();
    bytes_recovered += outcome->uncompressed;
    if (settings.mode == op_test) {
        out_pos += outcome->uncompressed;
        return false;
    }
    if (outcome->all_held)
        return out_bytes(held, outcome->out_size);

    block_outcome again;
    if (win_seek(start) || decode_block(check, unpadded, uncompressed, sink_write, &again))
        return true;
    if (again.ret == LZMA_OK)
        return false;
    // The file changed since the first pass, and what was written of the
    // block is not to be trusted.
    report_region(unknown, unknown, out_pos, unknown, 0, again.ret, again.mem_needed);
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
            ++blocks_seen;
            report_region(iter.stream.number, iter.block.number_in_stream, out_pos,
                          iter.block.uncompressed_size, 0, outcome.ret, outcome.mem_needed);
            if (out_zeros(iter.block.uncompressed_size))
                return true;
        }
    }
    return false;
}

// ---- From the start, for what has no readable index.

enum forward_expect : int {
    expect_stream_header = 0,
    expect_element = 1, // a block header or the index
    expect_padding = 2, // stream padding, a stream header or the end
};

struct forward_state {
    forward_expect expect = expect_stream_header;
    lzma_stream_flags flags{};
    uint64_t stream_no = 0;
    uint64_t block_no = 0;
    lzma_index_hash* hash = nullptr; // the blocks of this stream, while all are known
    bool flags_read = false;         // flags are this stream's, from its header
};

forward_state fw;

bool is_stream_header(const uint8_t* p, size_t avail)
{
    static constexpr uint8_t magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    lzma_stream_flags flags;
    return avail >= stream_header_size && memcmp(p, magic, sizeof(magic)) == 0 &&
           lzma_stream_header_decode(&flags, p) == LZMA_OK;
}

bool is_block_header(const uint8_t* p, size_t avail, lzma_check check)
{
    // The flags' reserved bits must be clear; this spares most CRCs.
    if (p[0] == 0 || avail < 2 || (p[1] & 0x3C) != 0)
        return false;
    const uint32_t size = lzma_block_header_size_decode(p[0]);
    if (avail < size)
        return false;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    init_block(&block, filters, check, size);
    if (lzma_block_header_decode(&block, nullptr, p) != LZMA_OK)
        return false;
    free_filters(filters);
    return true;
}

void forget_hash()
{
    lzma_index_hash_end(fw.hash, nullptr);
    fw.hash = nullptr;
}

void new_hash()
{
    forget_hash();
    fw.hash = lzma_index_hash_init(nullptr, nullptr);
    if (fw.hash == nullptr)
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
            fw.expect = expect_padding;
            return false;
        }
        // Near the end of the window a header could be cut off; look
        // there only when the file ends.
        const size_t last = cur->in_eof ? avail : avail - LZMA_BLOCK_HEADER_SIZE_MAX + 1;
        for (size_t i = 0; i < last; ++i) {
            const uint8_t* const p = win + win_start + i;
            if (is_stream_header(p, avail - i)) {
                win_consume(i);
                fw.expect = expect_stream_header;
                fw.stream_no = unknown;
                return false;
            }
            if (is_block_header(p, avail - i, fw.flags.check)) {
                // The stream header skipped may have been another one's.
                win_consume(i);
                fw.expect = expect_element;
                fw.stream_no = unknown;
                fw.block_no = unknown;
                fw.flags_read = false;
                return false;
            }
        }
        win_consume(last);
        message_progress_update();
    }
}

void count_block()
{
    if (fw.block_no != unknown)
        ++fw.block_no;
}

// Damage of what holds no data: a stream header, an index, a footer.
[[nodiscard]] bool structure_damaged(lzma_ret ret, uint64_t resume_at)
{
    report_region(fw.stream_no, unknown, out_pos, fw.hash != nullptr ? 0 : unknown, 0, ret, 0);
    if (fw.hash == nullptr)
        offsets_lost = true;
    return resync(resume_at);
}

// A block of a stream whose header was not read: its check is guessed.
// A regular file lets each check that verifies anything be tried from the
// block's start; none is never guessed, as it would let anything through.
[[nodiscard]] bool guess_check(uint64_t start, block_outcome* outcome)
{
    if (fw.flags_read || !S_ISREG(cur->in_stat.st_mode))
        return false;
    const lzma_check first = fw.flags.check;
    for (const lzma_check check : {LZMA_CHECK_CRC64, LZMA_CHECK_CRC32, LZMA_CHECK_SHA256}) {
        if (check == first)
            continue;
        block_outcome other;
        if (win_seek(start) ||
            decode_and_take(start, check, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, &other))
            return true;
        if (other.ret == LZMA_OK) {
            fw.flags.check = check;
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
    const uint64_t start = win_pos;
    block_outcome outcome;
    if (decode_and_take(start, fw.flags.check, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, &outcome))
        return true;
    if (outcome.ret != LZMA_OK && outcome.header_ok && guess_check(start, &outcome))
        return true;
    count_block();
    if (outcome.ret == LZMA_OK) {
        if (fw.hash != nullptr &&
            lzma_index_hash_append(fw.hash, outcome.unpadded, outcome.uncompressed) != LZMA_OK)
            forget_hash();
        return false;
    }

    ++blocks_seen;
    const bool size_known = outcome.uncompressed != LZMA_VLI_UNKNOWN;
    report_region(fw.stream_no, fw.block_no, out_pos, size_known ? outcome.uncompressed : unknown,
                  0, outcome.ret, outcome.mem_needed);
    if (size_known && out_zeros(outcome.uncompressed))
        return true;
    if (outcome.total != LZMA_VLI_UNKNOWN) {
        // The header, whose CRC holds, says where the next one starts.
        if (fw.hash != nullptr &&
            (!size_known ||
             lzma_index_hash_append(fw.hash, outcome.unpadded, outcome.uncompressed) != LZMA_OK))
            forget_hash();
        if (!size_known)
            offsets_lost = true;
        return win_skip_to(start + outcome.total);
    }
    // A block refused before its data was read starts where we are.
    offsets_lost = true;
    return resync(std::max(win_pos, start + 1));
}

[[nodiscard]] bool forward_index()
{
    const uint64_t start = win_pos;
    lzma_index* index = nullptr;
    lzma_ret ret = LZMA_OK;
    if (fw.hash == nullptr)
        ret = lzma_index_decoder(&strm, &index, hardware_memlimit_get(op_decompress));

    while (ret == LZMA_OK) {
        if (user_abort || (win_avail() == 0 && win_fill(1))) {
            lzma_index_end(index, nullptr);
            return true;
        }
        if (win_avail() == 0) {
            ret = LZMA_BUF_ERROR;
            break;
        }
        if (fw.hash != nullptr) {
            size_t in_pos = 0;
            ret = lzma_index_hash_decode(fw.hash, win + win_start, &in_pos, win_avail());
            win_consume(in_pos);
            if (ret == LZMA_BUF_ERROR)
                ret = LZMA_OK;
        } else {
            strm.next_in = win + win_start;
            strm.avail_in = win_avail();
            ret = lzma_code(&strm, LZMA_RUN);
            win_consume(win_avail() - strm.avail_in);
        }
    }
    const lzma_vli index_size = win_pos - start;
    lzma_index_end(index, nullptr);
    if (ret != LZMA_STREAM_END)
        return structure_damaged(ret == LZMA_BUF_ERROR && !cur->in_eof ? LZMA_DATA_ERROR : ret,
                                 start + 1);

    if (win_fill(stream_header_size))
        return true;
    const uint64_t footer_at = win_pos;
    lzma_stream_flags footer;
    if (win_avail() < stream_header_size)
        ret = LZMA_BUF_ERROR;
    else if ((ret = lzma_stream_footer_decode(&footer, win + win_start)) == LZMA_OK &&
             (footer.backward_size != index_size ||
              (fw.flags_read && lzma_stream_flags_compare(&fw.flags, &footer) != LZMA_OK)))
        ret = LZMA_DATA_ERROR;
    if (ret != LZMA_OK)
        return structure_damaged(ret, footer_at + 1);
    win_consume(stream_header_size);
    forget_hash();
    fw.expect = expect_padding;
    return false;
}

[[nodiscard]] bool salvage_forward()
{
    fw = forward_state{};
    // Until a stream header says otherwise, the check most files have.
    fw.flags.check = LZMA_CHECK_CRC64;
    while (true) {
        if (user_abort || win_fill(LZMA_BLOCK_HEADER_SIZE_MAX))
            return true;
        const size_t avail = win_avail();
        const uint8_t* const p = win + win_start;
        if (avail == 0) {
            if (fw.expect != expect_padding)
                report_region(fw.stream_no, unknown, out_pos, unknown, 0, LZMA_BUF_ERROR, 0);
            return false;
        }

        if (fw.expect == expect_padding) {
            if (avail >= 4 && memcmp(p, "\0\0\0\0", 4) == 0) {
                win_consume(4);
                continue;
            }
            fw.expect = expect_stream_header;
        }

        if (fw.expect == expect_stream_header) {
            const uint64_t at = win_pos;
            lzma_stream_flags flags;
            lzma_ret ret = LZMA_BUF_ERROR;
            if (avail >= stream_header_size)
                ret = lzma_stream_header_decode(&flags, p);
            if (ret != LZMA_OK) {
                const uint64_t prev_stream = fw.stream_no;
                fw.flags_read = false;
                if (resync(at + 1))
                    return true;
                // A block right behind it: only the header is lost, and the
                // stream and its blocks keep their numbers.
                const bool in_place =
                    win_pos == at + stream_header_size && fw.expect == expect_element;
                if (in_place) {
                    fw.stream_no = prev_stream == unknown ? unknown : prev_stream + 1;
                    fw.block_no = 0;
                    new_hash();
                } else {
                    offsets_lost = true;
                }
                report_region(fw.stream_no, unknown, out_pos, in_place ? 0 : unknown, 0, ret, 0);
                continue;
            }
            win_consume(stream_header_size);
            if (fw.stream_no != unknown)
                ++fw.stream_no;
            fw.block_no = 0;
            fw.flags = flags;
            fw.flags_read = true;
            new_hash();
            fw.expect = expect_element;
            warn_check(fw.flags.check);
            continue;
        }

        if ((p[0] != 0 ? forward_block() : forward_index()))
            return true;
    }
}

void reset()
{
    win_start = 0;
    win_end = 0;
    win_pos = 0;
    stage_len = 0;
    out_pos = 0;
    blocks_intact = 0;
    blocks_seen = 0;
    bytes_recovered = 0;
    damaged = false;
    offsets_lost = false;
    moved_noted = false;
}

} // namespace

bool salvage_run(io_pair* pair, std::span<const uint8_t> head)
{
    cur = pair;
    reset();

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
        win_end = head.size();
        failed = salvage_forward();
    }
    forget_hash();
    lzma_end(&strm);
    free(held);
    held = nullptr;
    held_cap = 0;

    if (!failed && settings.mode != op_test && out_flush())
        failed = true;
    // The indexed walk ends where its last block does, yet the whole file
    // has been looked at.
    if (!failed && S_ISREG(pair->in_stat.st_mode)) {
        win_pos = static_cast<uint64_t>(pair->in_stat.st_size);
        io_src_read_whole(pair);
    }
    if (damaged)
        pair->in_keep = true;

    if (!failed)
        message(verb_verbose, _("%s: %s of %s blocks intact, %s of %s bytes recovered"),
                pair->in_name, uint64_to_str(blocks_intact).str, uint64_to_str(blocks_seen).str,
                uint64_to_str(bytes_recovered).str, uint64_to_str(out_pos).str);
    return failed;
}

progress_counts salvage_counts()
{
    return {win_pos, out_pos};
}
