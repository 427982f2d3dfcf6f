#include "xzformat.h"

#include <string.h>

#include <algorithm>

#include "message.h"
#include "moklib.h"
#include "progress.h"
#include "signals.h"

namespace {

constexpr size_t io_buf_size = io_buffer_size;

struct io_buf {
    alignas(uint64_t) uint8_t u8[io_buf_size];
};

// The decoders' choice and --range read quietly: a file whose indexes do
// not read is decoded from its start instead, and its damage reported from
// there.
struct index_report {
    const io_pair* pair;
    bool quiet;

    [[nodiscard]] bool operator()(lzma_ret ret) const
    {
        if (!quiet)
            message_error("%s: %s", pair->in_name, message_strm(ret));
        return true;
    }
};

// Everything xzformat_read_indexes holds while it walks the file; freed on
// every path unless released to the caller.
struct index_parse_state {
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index* combined = nullptr;
    lzma_index* current = nullptr;

    index_parse_state() = default;
    index_parse_state(const index_parse_state&) = delete;
    index_parse_state& operator=(const index_parse_state&) = delete;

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

// The compressed bytes of a run, read into the run's buffer as the decoder
// wants them.
struct run_feed {
    io_pair* pair;
    std::span<uint8_t> buf;
    off_t at;       // where the next read starts
    uint64_t left;  // bytes still to read
    uint64_t* read; // raised by what is read

    // Gives strm the next piece once it has used the last one; a file that
    // ends before the run does ends its input there, and the decoder tells
    // what that does to the block it cuts. True when reading failed
    // (reported).
    [[nodiscard]] bool refill(lzma_stream* strm)
    {
        if (strm->avail_in != 0 || left == 0)
            return false;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        size_t got;
        if (io_pread_some(pair, buf.first(take), at, &got))
            return true;
        at += static_cast<off_t>(got);
        left = got < take ? 0 : left - got;
        *read += got;
        strm->next_in = buf.data();
        strm->avail_in = got;
        return false;
    }
};

// The decoder's output since the last call goes to the sink.
[[nodiscard]] bool give(io_pair* pair, const xzformat_run& run, const lzma_stream* strm,
                        uint64_t* written, xzformat_run_outcome* outcome)
{
    const size_t n = run.out.size() - strm->avail_out;
    outcome->produced += n;
    if (written != nullptr)
        *written += n;
    return io_write(pair, run.out.first(n));
}

enum scan_state : int {
    scan_stream_header = 0,
    scan_block_or_index = 1,
    scan_block_header = 2,
    scan_skip = 3,
    scan_index_vli = 4,
    scan_padding = 5,
    scan_unsized = 6,
    scan_lost = 7,
};

enum first_block_kind : int {
    first_unknown = -1,
    first_unsized = 0, // also when the first stream has no block, or the scan lost track first
    first_sized = 1,
};

// State of the one walk in progress; xzformat_scan_start resets it.
struct scan_run {
    scan_state state = scan_lost;     // set by xzformat_scan_feed and the steps it takes
    uint64_t limit = UINT64_MAX;      // set by xzformat_scan_start
    uint64_t over_limit = UINT64_MAX; // set by block_header_done: the first block's
                                      // need over limit
    first_block_kind first_block = first_unknown;    // set by the first header or index, lose
    lzma_vli first_block_size = LZMA_VLI_UNKNOWN;    // set by the first header: uncompressed
    uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX] = {}; // set by xzformat_scan_feed: the stream or
                                                     // block header being collected
    size_t header_len = 0;                           // set by xzformat_scan_feed
    size_t header_need = 0;                    // set by xzformat_scan_feed: that header's size
    lzma_check stream_check = LZMA_CHECK_NONE; // set by stream_header_done
    uint64_t skip_left = 0; // set by the header and index steps: bytes of a block body or a
                            // stream footer
    scan_state after_skip = scan_block_or_index; // set together with skip_left
    lzma_vli vli = 0;                            // set by lzma_vli_decode: the index field read
    size_t vli_pos = 0;                          // set by lzma_vli_decode: its bytes so far
    uint64_t index_fields_left = 0;              // set by index_field_done; 0 while the record
                                                 // count is read
    bool index_count_read = false;               // set by index_field_done
    uint64_t index_len = 0; // set by xzformat_scan_feed: index bytes so far, the indicator included
    uint64_t fed = 0;       // set by xzformat_scan_feed: bytes before the current piece
    uint64_t block_at = 0;  // set by block_header_done: where the block followed starts
    uint64_t out_pos = 0;   // set where a block ends: its uncompressed end, counted over all
    uint64_t out_end = UINT64_MAX; // set by xzformat_scan_stop_after: the wanted data ends here
    uint64_t stop_at = UINT64_MAX; // set where the block that holds out_end ends: its end
};

scan_run scan;

// The header of the last block seen, and the decoder of a block that does
// not record its size, which decodes with that header to find the block's
// end. They own memory, so they stay out of scan; unsized_end frees it.
xzformat_block_header block_header; // set by block_header_done
lzma_stream unsized = LZMA_STREAM_INIT;

void unsized_end()
{
    lzma_end(&unsized);
    xzformat_block_header_free(&block_header);
}

void lose()
{
    scan.state = scan_lost;
    unsized_end();
    if (scan.first_block == first_unknown)
        scan.first_block = first_unsized;
}

void stream_header_done()
{
    lzma_stream_flags flags;
    if (lzma_stream_header_decode(&flags, scan.header) != LZMA_OK) {
        lose();
        return;
    }
    scan.stream_check = flags.check;
    scan.state = scan_block_or_index;
}

// The block that ended at input offset end (its uncompressed size out)
// may hold the end of what is wanted.
void block_done(uint64_t end, uint64_t out)
{
    scan.out_pos += out;
    if (scan.out_end != UINT64_MAX && scan.stop_at == UINT64_MAX && scan.out_pos >= scan.out_end)
        scan.stop_at = end;
}

// at: the input offset right after the header.
void block_header_done(uint64_t at)
{
    // The decoder of an earlier unsized block has reached its end by now,
    // so the header it decoded with may go.
    if (xzformat_decode_block_header(&block_header, std::span(scan.header, scan.header_need),
                                     scan.stream_check) != LZMA_OK) {
        lose();
        return;
    }

    const uint64_t usage = block_header.memusage;
    const bool over = usage == UINT64_MAX || usage > scan.limit;
    if (over && scan.over_limit == UINT64_MAX)
        scan.over_limit = usage;

    const lzma_block& block = block_header.block;
    scan.block_at = at - block.header_size;
    const bool sized = block.compressed_size != LZMA_VLI_UNKNOWN;
    if (scan.first_block == first_unknown) {
        scan.first_block = sized ? first_sized : first_unsized;
        scan.first_block_size = block.uncompressed_size;
    }
    // Where the wanted data ends, a block's output is known only from its
    // header: the decoder itself would have to decode it twice.
    if (scan.out_end != UINT64_MAX && block.uncompressed_size == LZMA_VLI_UNKNOWN) {
        lose();
        return;
    }
    if (!sized) {
        // The decoder stops at a block over the limit, and so may we.
        if (over || scan.first_block == first_unsized) {
            lose();
            return;
        }
        lzma_end(&unsized);
        if (lzma_block_decoder(&unsized, &block_header.block) != LZMA_OK) {
            lose();
            return;
        }
        scan.state = scan_unsized;
        return;
    }

    scan.skip_left =
        ((block.compressed_size + 3) & ~UINT64_C(3)) + lzma_check_size(scan.stream_check);
    if (block.uncompressed_size != LZMA_VLI_UNKNOWN)
        block_done(at + scan.skip_left, block.uncompressed_size);
    scan.after_skip = scan_block_or_index;
    scan.state = scan.skip_left == 0 ? scan_block_or_index : scan_skip;
    xzformat_block_header_free(&block_header);
}

// A number of the index after its indicator is read: the record count, then
// two per record; padding and the CRC32 follow. lzma_vli_decode keeps the
// count under LZMA_VLI_MAX, so twice it fits.
void index_field_done()
{
    if (!scan.index_count_read) {
        scan.index_count_read = true;
        scan.index_fields_left = scan.vli * 2;
    } else {
        --scan.index_fields_left;
    }
    scan.vli_pos = 0;

    if (scan.index_fields_left == 0) {
        scan.skip_left = (4 - scan.index_len % 4) % 4 + 4 + xzformat_header_size;
        scan.after_skip = scan_padding;
        scan.state = scan_skip;
    }
}

} // namespace

bool xzformat_has_magic(std::span<const uint8_t> data)
{
    return data.size() >= xzformat_magic.size() &&
           memcmp(data.data(), xzformat_magic.data(), xzformat_magic.size()) == 0;
}

xzformat_block_header::~xzformat_block_header()
{
    xzformat_block_header_free(this);
}

void xzformat_block_header_free(xzformat_block_header* header)
{
    lzma_filters_free(header->filters, nullptr);
}

lzma_ret xzformat_decode_block_header(xzformat_block_header* header, std::span<const uint8_t> buf,
                                      lzma_check check)
{
    xzformat_block_header_free(header);
    header->memusage = UINT64_MAX;
    header->filter_count = 0;
    if (buf.empty())
        return LZMA_BUF_ERROR;

    lzma_block& block = header->block;
    block = lzma_block{};
    // Version 1 only adds ignore_check, which the header decoder clears.
    block.version = 1;
    block.header_size = lzma_block_header_size_decode(buf[0]);
    block.check = check;
    block.filters = header->filters;
    if (buf.size() < block.header_size)
        return LZMA_BUF_ERROR;

    const lzma_ret ret = lzma_block_header_decode(&block, nullptr, buf.data());
    if (ret != LZMA_OK)
        return ret;
    header->compressed_recorded = block.compressed_size != LZMA_VLI_UNKNOWN;
    header->memusage = lzma_raw_decoder_memusage(header->filters);
    while (header->filters[header->filter_count].id != LZMA_VLI_UNKNOWN)
        ++header->filter_count;
    return LZMA_OK;
}

bool xzformat_read_block_header(io_pair* pair, const lzma_index_iter& iter, uint64_t at,
                                lzma_check check, xzformat_block_header* header, lzma_ret* ret)
{
    const uint32_t check_size = lzma_check_size(check);
    // The index bounds a block's size from below by 5 bytes only, whatever
    // its check; a block that cannot hold its check is corrupt.
    *ret = LZMA_DATA_ERROR;
    if (iter.block.total_size <= check_size)
        return false;
    const size_t n = static_cast<size_t>(
        std::min<lzma_vli>(iter.block.total_size - check_size, LZMA_BLOCK_HEADER_SIZE_MAX));
    uint8_t buf[LZMA_BLOCK_HEADER_SIZE_MAX];
    if (io_pread(pair, std::span(buf, n), xzformat_to_off(at)))
        return true;
    // A zero here would be the start of an index.
    if (buf[0] == 0)
        return false;
    *ret = xzformat_decode_block_header(header, std::span(buf, n), check);
    if (*ret == LZMA_BUF_ERROR)
        *ret = LZMA_DATA_ERROR;
    if (*ret == LZMA_OK)
        *ret = lzma_block_compressed_size(&header->block, iter.block.unpadded_size);
    return false;
}

// Walks the streams from the end of the file to its start, so that stream
// padding, which only a footer can delimit, is found on the way.
bool xzformat_read_indexes(io_pair* pair, uint64_t memlimit_all, bool quiet, lzma_index** index,
                           uint64_t* padding_total, uint64_t* mem_needed)
{
    *mem_needed = 0;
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
    index_parse_state parse;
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
            if (!word_is_zero(buf.u8 + 8))
                break;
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
        if (static_cast<lzma_vli>(pos) < index_size + xzformat_header_size)
            return report(LZMA_DATA_ERROR);
        pos -= xzformat_to_off(index_size);

        // All indexes of the file together must stay under the limit.
        uint64_t memlimit = memlimit_all;
        uint64_t memused = 0;
        if (parse.combined != nullptr) {
            memused = lzma_index_memused(parse.combined);
            if (memused > memlimit)
                message_bug();
            memlimit -= memused;
        }

        ret = lzma_index_decoder(&parse.strm, &parse.current, memlimit);
        if (ret != LZMA_OK)
            return report(ret);

        do {
            const size_t n = static_cast<size_t>(std::min<lzma_vli>(index_size, io_buf_size));
            if (io_pread(pair, std::span(buf.u8, n), pos))
                return true;
            pos += xzformat_to_off(n);
            index_size -= n;
            parse.strm.next_in = buf.u8;
            parse.strm.avail_in = n;
            ret = lzma_code(&parse.strm, LZMA_RUN);
        } while (ret == LZMA_OK);

        if (ret == LZMA_STREAM_END && (index_size != 0 || parse.strm.avail_in != 0))
            ret = LZMA_DATA_ERROR;
        if (ret != LZMA_STREAM_END) {
            if (ret == LZMA_BUF_ERROR)
                ret = LZMA_DATA_ERROR;
            if (quiet)
                return true;
            message_error("%s: %s", pair->in_name, message_strm(ret));
            if (ret == LZMA_MEMLIMIT_ERROR) {
                const uint64_t decoder_mem = lzma_memusage(&parse.strm);
                *mem_needed =
                    decoder_mem > UINT64_MAX - memused ? UINT64_MAX : decoder_mem + memused;
            }
            return true;
        }

        pos -= xzformat_to_off(footer_flags.backward_size + xzformat_header_size);
        const lzma_vli blocks_size = lzma_index_total_size(parse.current);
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

        if (lzma_index_stream_flags(parse.current, &footer_flags) != LZMA_OK ||
            lzma_index_stream_padding(parse.current, stream_padding) != LZMA_OK)
            message_bug();

        // The new index is of the earlier stream, so the combined one goes after it.
        if (parse.combined != nullptr) {
            ret = lzma_index_cat(parse.current, parse.combined, nullptr);
            if (ret != LZMA_OK)
                return report(ret);
        }
        parse.combined = parse.current;
        parse.current = nullptr;

        padding_sum += stream_padding;
    } while (pos > 0);

    *index = parse.release();
    *padding_total = padding_sum;
    return false;
}

bool xzformat_is_stream_header(const uint8_t* p, size_t avail)
{
    lzma_stream_flags flags;
    return avail >= xzformat_header_size && xzformat_has_magic(std::span(p, avail)) &&
           lzma_stream_header_decode(&flags, p) == LZMA_OK;
}

bool xzformat_header_crc_holds(const uint8_t* p, size_t avail)
{
    // The flags' reserved bits must be clear; this spares most CRCs.
    if (avail < 8 || p[0] == 0 || (p[1] & 0x3C) != 0)
        return false;
    const size_t size = lzma_block_header_size_decode(p[0]);
    return avail >= size && lzma_crc32(p, size - 4, 0) == xzformat_read32le(p + size - 4);
}

bool xzformat_is_block_header(const uint8_t* p, size_t avail, lzma_check check)
{
    // The flags' reserved bits must be clear; this spares most CRCs.
    if (p[0] == 0 || avail < 2 || (p[1] & 0x3C) != 0)
        return false;
    xzformat_block_header header;
    return xzformat_decode_block_header(&header, std::span(p, avail), check) == LZMA_OK;
}

bool xzformat_is_indexed_block(const uint8_t* p, size_t avail, lzma_check check, lzma_vli unpadded,
                               lzma_vli uncompressed)
{
    if (!xzformat_header_crc_holds(p, avail))
        return false;
    xzformat_block_header header;
    const lzma_ret ret = xzformat_decode_block_header(&header, std::span(p, avail), check);
    if (ret == LZMA_OPTIONS_ERROR)
        return true;
    const lzma_block& b = header.block;
    return ret == LZMA_OK &&
           (b.compressed_size == LZMA_VLI_UNKNOWN || lzma_block_unpadded_size(&b) == unpadded) &&
           (b.uncompressed_size == LZMA_VLI_UNKNOWN || b.uncompressed_size == uncompressed);
}

bool xzformat_is_stream_header_of(const uint8_t* p, size_t avail, const lzma_stream_flags& footer)
{
    lzma_stream_flags flags;
    return avail >= xzformat_header_size && xzformat_has_magic(std::span(p, avail)) &&
           lzma_stream_header_decode(&flags, p) == LZMA_OK &&
           lzma_stream_flags_compare(&flags, &footer) == LZMA_OK;
}

bool xzformat_flags_behind_magic(const uint8_t* p, size_t avail, lzma_stream_flags* flags)
{
    if (avail < xzformat_header_size)
        return false;
    uint8_t header[xzformat_header_size];
    memcpy(header, xzformat_magic.data(), xzformat_magic.size());
    memcpy(header + xzformat_magic.size(), p + xzformat_magic.size(),
           xzformat_header_size - xzformat_magic.size());
    return lzma_stream_header_decode(flags, header) == LZMA_OK;
}

bool xzformat_header_as_indexed(io_pair* pair, const lzma_index_iter& iter, uint64_t at,
                                lzma_check check, uint64_t memlimit, bool* as_indexed)
{
    *as_indexed = false;
    // Where damage has moved the place past the end, there is nothing to read.
    if (at >= static_cast<uint64_t>(pair->in_stat.st_size))
        return false;
    uint8_t buf[LZMA_BLOCK_HEADER_SIZE_MAX];
    size_t got;
    if (io_pread_some(pair, std::span(buf), static_cast<off_t>(at), &got))
        return true;
    xzformat_block_header header;
    if (!xzformat_header_crc_holds(buf, got) ||
        xzformat_decode_block_header(&header, std::span<const uint8_t>(buf, got), check) != LZMA_OK)
        return false;
    const lzma_block& b = header.block;
    *as_indexed = b.compressed_size != LZMA_VLI_UNKNOWN &&
                  b.uncompressed_size == iter.block.uncompressed_size &&
                  lzma_block_unpadded_size(&b) == iter.block.unpadded_size &&
                  header.memusage <= memlimit;
    return false;
}

bool xzformat_footer_at_end(io_pair* pair)
{
    if (!S_ISREG(pair->in_stat.st_mode))
        return false;
    // Stream padding may follow the last footer.
    uint8_t tail[xzformat_header_size + 64];
    const auto size = static_cast<uint64_t>(pair->in_stat.st_size);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof(tail)));
    size_t got;
    // Reading at an offset leaves where io_read goes on as it was.
    if (n < xzformat_header_size ||
        io_pread_some(pair, std::span(tail, n), static_cast<off_t>(size - n), &got) || got != n)
        return false;
    size_t end = n;
    while (end >= xzformat_header_size + 4 && xzformat_read32le(tail + end - 4) == 0)
        end -= 4;
    lzma_stream_flags flags;
    return end >= xzformat_header_size &&
           lzma_stream_footer_decode(&flags, tail + end - xzformat_header_size) == LZMA_OK;
}

lzma_ret xzformat_block_decoder(lzma_stream* strm, xzformat_block_header* header, lzma_vli unpadded,
                                lzma_vli uncompressed, uint64_t memlimit, bool skip_unverifiable,
                                uint64_t* mem_needed)
{
    lzma_block& block = header->block;
    if (unpadded != LZMA_VLI_UNKNOWN) {
        const bool disagree = lzma_block_compressed_size(&block, unpadded) != LZMA_OK ||
                              (block.uncompressed_size != LZMA_VLI_UNKNOWN &&
                               block.uncompressed_size != uncompressed);
        block.uncompressed_size = uncompressed;
        if (disagree)
            return LZMA_DATA_ERROR;
    }
    *mem_needed = header->memusage;
    if (header->memusage == UINT64_MAX)
        return LZMA_OPTIONS_ERROR;
    if (header->memusage > memlimit)
        return LZMA_MEMLIMIT_ERROR;
    if (skip_unverifiable)
        block.ignore_check = !lzma_check_is_supported(block.check);
    return lzma_block_decoder(strm, &block);
}

void xzformat_scan_start(uint64_t memlimit)
{
    unsized_end();
    scan = {};
    scan.state = scan_stream_header;
    scan.limit = memlimit;
    scan.header_need = xzformat_header_size;
}

void xzformat_scan_stop_after(uint64_t out_end)
{
    scan.out_end = out_end;
}

uint64_t xzformat_scan_stop_at()
{
    return scan.stop_at;
}

void xzformat_scan_feed(const uint8_t* buf, size_t size)
{
    const uint64_t base = scan.fed;
    scan.fed += size;
    size_t i = 0;
    while (i < size && scan.state != scan_lost) {
        switch (scan.state) {
        case scan_padding:
            // Stream padding is zeros; anything else starts a stream.
            if (buf[i] == 0) {
                ++i;
                break;
            }
            scan.state = scan_stream_header;
            scan.header_len = 0;
            scan.header_need = xzformat_header_size;
            break;

        case scan_stream_header:
        case scan_block_header:
            while (i < size && scan.header_len < scan.header_need)
                scan.header[scan.header_len++] = buf[i++];
            if (scan.header_len == scan.header_need) {
                if (scan.state == scan_stream_header)
                    stream_header_done();
                else
                    block_header_done(base + i);
            }
            break;

        case scan_block_or_index:
            if (buf[i] == 0) {
                ++i;
                scan.state = scan_index_vli;
                scan.vli_pos = 0;
                scan.index_count_read = false;
                scan.index_fields_left = 0;
                scan.index_len = 1;
                if (scan.first_block == first_unknown)
                    scan.first_block = first_unsized;
                break;
            }
            scan.state = scan_block_header;
            scan.header_len = 0;
            scan.header_need = lzma_block_header_size_decode(buf[i]);
            break;

        case scan_skip: {
            const uint64_t n = size - i < scan.skip_left ? size - i : scan.skip_left;
            i += static_cast<size_t>(n);
            scan.skip_left -= n;
            if (scan.skip_left == 0)
                scan.state = scan.after_skip;
            break;
        }

        case scan_index_vli: {
            // An index that liblzma refuses ends the scan: the decoder stops
            // there too.
            const size_t from = i;
            const lzma_ret ret = lzma_vli_decode(&scan.vli, &scan.vli_pos, buf, &i, size);
            scan.index_len += i - from;
            if (ret == LZMA_STREAM_END)
                index_field_done();
            else if (ret != LZMA_OK)
                lose();
            break;
        }

        case scan_unsized: {
            static uint8_t sink[io_buffer_size];
            unsized.next_in = buf + i;
            unsized.avail_in = size - i;
            unsized.next_out = sink;
            unsized.avail_out = sizeof(sink);
            const lzma_ret ret = lzma_code(&unsized, LZMA_RUN);
            i = size - unsized.avail_in;
            if (ret == LZMA_STREAM_END)
                scan.state = scan_block_or_index;
            else if (ret != LZMA_OK)
                lose();
            break;
        }

        case scan_lost:
            lose();
            break;
        }
    }
}

uint64_t xzformat_scan_first_block_size()
{
    return scan.first_block == first_sized ? scan.first_block_size : LZMA_VLI_UNKNOWN;
}

uint64_t xzformat_scan_memusage_over_limit()
{
    return scan.over_limit;
}

bool xzformat_decode_run(io_pair* pair, const xzformat_run& run, lzma_stream* strm,
                         uint64_t memlimit, uint64_t* read, uint64_t* written,
                         xzformat_run_outcome* outcome)
{
    *outcome = xzformat_run_outcome{};
    lzma_index_iter iter = run.first;
    while (true) {
        const uint64_t at =
            run.at + (iter.block.compressed_file_offset - run.first.block.compressed_file_offset);
        xzformat_block_header header;
        lzma_ret ret;
        if (xzformat_read_block_header(pair, iter, at, run.flags.check, &header, &ret))
            return true;
        if (ret == LZMA_OK)
            ret = xzformat_block_decoder(strm, &header, iter.block.unpadded_size,
                                         iter.block.uncompressed_size, memlimit, true,
                                         &outcome->mem_needed);
        run_feed feed{pair, run.in, static_cast<off_t>(at + header.block.header_size),
                      iter.block.total_size - header.block.header_size, read};
        strm->avail_in = 0;
        while (ret == LZMA_OK) {
            if (user_abort || feed.refill(strm))
                return true;
            strm->next_out = run.out.data();
            strm->avail_out = run.out.size();
            ret = lzma_code(strm, feed.left == 0 ? LZMA_FINISH : LZMA_RUN);
            if (give(pair, run, strm, written, outcome))
                return true;
            if (ret == LZMA_OK)
                message_progress_update();
        }
        if (ret != LZMA_STREAM_END) {
            outcome->ret = ret;
            outcome->failed = iter;
            return false;
        }
        ++outcome->intact;
        if (iter.block.number_in_stream == run.last.block.number_in_stream ||
            lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK))
            return false;
    }
}

bool xzformat_decode_run_threaded(io_pair* pair, const xzformat_run& run, lzma_stream* strm,
                                  uint64_t* read, uint64_t* written, xzformat_run_outcome* outcome)
{
    *outcome = xzformat_run_outcome{};
    uint8_t header[xzformat_header_size];
    if (lzma_stream_header_encode(&run.flags, header) != LZMA_OK)
        message_bug();
    strm->next_in = header;
    strm->avail_in = sizeof(header);

    const lzma_index_iter& first = run.first;
    const lzma_index_iter& last = run.last;
    const uint64_t base = first.block.uncompressed_stream_offset;
    const uint64_t out_total =
        last.block.uncompressed_stream_offset + last.block.uncompressed_size - base;
    run_feed feed{pair, run.in, static_cast<off_t>(run.at),
                  last.block.compressed_file_offset + last.block.total_size -
                      first.block.compressed_file_offset,
                  read};
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        if (user_abort || feed.refill(strm))
            return true;
        strm->next_out = run.out.data();
        strm->avail_out = run.out.size();
        ret = lzma_code(strm, feed.left == 0 && strm->avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        if (give(pair, run, strm, written, outcome))
            return true;
        message_progress_update();
    }
    // The decoder stops for the index it is never given.
    if (ret == LZMA_BUF_ERROR && feed.left == 0 && strm->avail_in == 0 &&
        outcome->produced == out_total) {
        outcome->intact = last.block.number_in_stream - first.block.number_in_stream + 1;
        return false;
    }

    // The block that failed ends at or after what came out.
    outcome->ret = ret;
    lzma_index_iter cur = first;
    while (cur.block.uncompressed_stream_offset + cur.block.uncompressed_size - base <
           outcome->produced) {
        ++outcome->intact;
        if (cur.block.number_in_stream == last.block.number_in_stream ||
            lzma_index_iter_next(&cur, LZMA_INDEX_ITER_BLOCK))
            break;
    }
    outcome->failed = cur;
    return false;
}
