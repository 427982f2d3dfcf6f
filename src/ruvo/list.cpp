#include "list.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <span>

#include <libintl.h>
#include <lzma.h>

#include "args.h"
#include "file_io.h"
#include "hardware.h"
#include "main.h"
#include "message.h"
#include "moklib.h"
#include "util.h"

namespace {

// What one file holds; list_file keeps one per file.
struct list_info {
    lzma_index* index = nullptr;  // combined index in file order, set by parse_indexes
    uint64_t padding_total = 0;   // stream padding of all streams, set by parse_indexes
    uint64_t mem_needed_max = 0;  // raised by parse_block_header
    bool sizes_in_headers = true; // cleared by parse_block_header
};

// One block header, filled by parse_block_header.
struct block_details {
    uint32_t hdr_size;                        // bytes, a multiple of 4
    char size_flags[3];                       // "cu" with '-' for a size the header lacks
    uint64_t data_size;                       // compressed data, validated against the index
    uint64_t mem_needed;                      // bytes to decode the filter chain
    char filter_text[filter_chain_text_size]; // short form of the filter chain
};

// Running totals over the files listed completely.
struct list_totals_record {
    uint64_t file_count = 0;
    uint64_t stream_count = 0;
    uint64_t block_count = 0;
    uint64_t comp_size = 0;
    uint64_t uncomp_size = 0;
    uint64_t padding_total = 0;
    uint64_t mem_needed_max = 0;
    uint32_t check_mask = 0;
    bool sizes_in_headers = true;
};

constexpr size_t stream_header_size = 12; // also the size of a stream footer
constexpr size_t io_buf_size = 8192;
constexpr size_t check_names_size = 1024;
constexpr unsigned check_id_count = LZMA_CHECK_ID_MAX + 1;

// Indexed by check ID; translated only outside robot mode.
constexpr char check_names[check_id_count][12] = {
    N_("None"),       N_("CRC32"),      N_("Unknown-2"),  N_("Unknown-3"),
    N_("CRC64"),      N_("Unknown-5"),  N_("Unknown-6"),  N_("Unknown-7"),
    N_("Unknown-8"),  N_("Unknown-9"),  N_("SHA-256"),    N_("Unknown-11"),
    N_("Unknown-12"), N_("Unknown-13"), N_("Unknown-14"), N_("Unknown-15"),
};

char check_value[2 * LZMA_CHECK_SIZE_MAX + 1]; // hex text, rewritten by parse_check_value
char ratio_text[16];                           // rewritten by every get_ratio
list_totals_record totals;                     // raised by update_totals
bool column_heads_shown = false;               // set by the first print_info_basic

struct io_buf {
    alignas(uint64_t) uint8_t u8[io_buf_size];
};

uint32_t read32le(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t read64le(const uint8_t* p)
{
    return static_cast<uint64_t>(read32le(p)) | static_cast<uint64_t>(read32le(p + 4)) << 32;
}

// The file offsets of liblzma are lzma_vli, which always fit an off_t.
off_t to_off(lzma_vli pos)
{
    return static_cast<off_t>(pos);
}

[[nodiscard]] bool report_strm(const io_pair* pair, lzma_ret ret)
{
    message_error("%s: %s", pair->in_name, message_strm(ret));
    return true;
}

[[nodiscard]] bool data_error(const io_pair* pair)
{
    return report_strm(pair, LZMA_DATA_ERROR);
}

// Everything parse_indexes holds while it walks the file; freed on every
// path unless released to the caller.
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
    return read32le(p) == 0;
}

// Walks the streams from the end of the file to its start, so that stream
// padding, which only a footer can delimit, is found on the way.
[[nodiscard]] bool parse_indexes(list_info* info, io_pair* pair)
{
    const off_t file_size = pair->in_stat.st_size;
    if (file_size <= 0) {
        message_error(_("%s: File is empty"), pair->in_name);
        return true;
    }
    if (file_size < to_off(2 * stream_header_size)) {
        message_error(_("%s: Too small to be a valid .xz file"), pair->in_name);
        return true;
    }

    io_buf buf;
    index_parse_state st;
    int64_t pos = file_size;

    do {
        if (pos < to_off(2 * stream_header_size))
            return data_error(pair);
        pos -= to_off(stream_header_size);
        lzma_vli stream_padding = 0;

        while (true) {
            if (pos < to_off(stream_header_size))
                return data_error(pair);
            if (io_pread(pair, std::span(buf.u8, stream_header_size), pos))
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
            return report_strm(pair, ret);

        lzma_vli index_size = footer_flags.backward_size;
        if (static_cast<lzma_vli>(pos) < index_size + stream_header_size)
            return data_error(pair);
        pos -= to_off(index_size);

        // All indexes of the file together must stay under the limit.
        uint64_t memlimit = hardware_memlimit_get(op_list);
        uint64_t memused = 0;
        if (st.combined != nullptr) {
            memused = lzma_index_memused(st.combined);
            if (memused > memlimit)
                message_bug();
            memlimit -= memused;
        }

        ret = lzma_index_decoder(&st.strm, &st.current, memlimit);
        if (ret != LZMA_OK)
            return report_strm(pair, ret);

        do {
            const size_t n = static_cast<size_t>(std::min<lzma_vli>(index_size, io_buf_size));
            if (io_pread(pair, std::span(buf.u8, n), pos))
                return true;
            pos += to_off(n);
            index_size -= n;
            st.strm.next_in = buf.u8;
            st.strm.avail_in = n;
            ret = lzma_code(&st.strm, LZMA_RUN);
        } while (ret == LZMA_OK);

        if (ret == LZMA_STREAM_END && (index_size != 0 || st.strm.avail_in != 0))
            ret = LZMA_DATA_ERROR;
        if (ret != LZMA_STREAM_END) {
            if (ret == LZMA_BUF_ERROR)
                ret = LZMA_DATA_ERROR;
            message_error("%s: %s", pair->in_name, message_strm(ret));
            if (ret == LZMA_MEMLIMIT_ERROR) {
                const uint64_t decoder_mem = lzma_memusage(&st.strm);
                message_mem_needed(verb_error, decoder_mem > UINT64_MAX - memused
                                                   ? UINT64_MAX
                                                   : decoder_mem + memused);
            }
            return true;
        }

        pos -= to_off(footer_flags.backward_size + stream_header_size);
        const lzma_vli blocks_size = lzma_index_total_size(st.current);
        if (static_cast<lzma_vli>(pos) < blocks_size)
            return data_error(pair);
        pos -= to_off(blocks_size);

        if (io_pread(pair, std::span(buf.u8, stream_header_size), pos))
            return true;
        lzma_stream_flags header_flags;
        ret = lzma_stream_header_decode(&header_flags, buf.u8);
        if (ret != LZMA_OK)
            return report_strm(pair, ret);
        ret = lzma_stream_flags_compare(&header_flags, &footer_flags);
        if (ret != LZMA_OK)
            return report_strm(pair, ret);

        if (lzma_index_stream_flags(st.current, &footer_flags) != LZMA_OK ||
            lzma_index_stream_padding(st.current, stream_padding) != LZMA_OK)
            message_bug();

        // The new index is of the earlier stream, so the combined one goes after it.
        if (st.combined != nullptr) {
            ret = lzma_index_cat(st.current, st.combined, nullptr);
            if (ret != LZMA_OK)
                return report_strm(pair, ret);
        }
        st.combined = st.current;
        st.current = nullptr;

        info->padding_total += stream_padding;
    } while (pos > 0);

    info->index = st.release();
    return false;
}

void free_filter_options(lzma_filter* filters)
{
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
        free(filters[i].options);
        filters[i].options = nullptr;
    }
}

[[nodiscard]] bool parse_block_header(io_pair* pair, const lzma_index_iter* iter,
                                      block_details* details, list_info* info)
{
    const lzma_check check = iter->stream.flags->check;
    const uint32_t check_size = lzma_check_size(check);

    // The index bounds a block's size from below by 5 bytes only, whatever
    // its check; a block that cannot hold its check is corrupt.
    if (iter->block.total_size <= check_size)
        return data_error(pair);
    const size_t n = static_cast<size_t>(
        std::min<lzma_vli>(iter->block.total_size - check_size, LZMA_BLOCK_HEADER_SIZE_MAX));

    io_buf buf;
    if (io_pread(pair, std::span(buf.u8, n), to_off(iter->block.compressed_file_offset)))
        return true;

    // A zero here would be the start of an index.
    if (buf.u8[0] == 0)
        return data_error(pair);

    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 0;
    block.check = check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(buf.u8[0]);
    if (block.header_size > n)
        return data_error(pair);

    const lzma_ret ret = lzma_block_header_decode(&block, nullptr, buf.u8);
    if (ret == LZMA_OPTIONS_ERROR || ret == LZMA_DATA_ERROR)
        return report_strm(pair, ret);
    if (ret != LZMA_OK)
        message_bug();

    const bool has_comp = block.compressed_size != LZMA_VLI_UNKNOWN;
    const bool has_uncomp = block.uncompressed_size != LZMA_VLI_UNKNOWN;
    details->size_flags[0] = has_comp ? 'c' : '-';
    details->size_flags[1] = has_uncomp ? 'u' : '-';
    details->size_flags[2] = '\0';
    if (!has_comp || !has_uncomp)
        info->sizes_in_headers = false;

    const lzma_ret size_ret = lzma_block_compressed_size(&block, iter->block.unpadded_size);
    if (size_ret != LZMA_OK) {
        free_filter_options(filters);
        if (size_ret == LZMA_DATA_ERROR)
            return data_error(pair);
        message_bug();
    }

    details->hdr_size = block.header_size;
    details->data_size = block.compressed_size;
    details->mem_needed = lzma_raw_decoder_memusage(filters);
    // No decoder takes this chain (LZMA2 not last, say): decoding would
    // refuse it, so the listing must not show an amount of memory for it.
    if (details->mem_needed == UINT64_MAX) {
        free_filter_options(filters);
        return report_strm(pair, LZMA_OPTIONS_ERROR);
    }
    info->mem_needed_max = std::max(info->mem_needed_max, details->mem_needed);
    message_filters_to_str(details->filter_text, filters, false);

    free_filter_options(filters);
    return false;
}

[[nodiscard]] bool parse_check_value(io_pair* pair, const lzma_index_iter* iter)
{
    const lzma_check check = iter->stream.flags->check;
    if (check == LZMA_CHECK_NONE) {
        snprintf(check_value, sizeof(check_value), "---");
        return false;
    }

    const uint32_t size = lzma_check_size(check);
    io_buf buf;
    const lzma_vli offset = iter->block.compressed_file_offset + iter->block.total_size - size;
    if (io_pread(pair, std::span(buf.u8, size), to_off(offset)))
        return true;

    if (size == 4) {
        snprintf(check_value, sizeof(check_value), "%08" PRIx32, read32le(buf.u8));
    } else if (size == 8) {
        snprintf(check_value, sizeof(check_value), "%016" PRIx64, read64le(buf.u8));
    } else {
        for (uint32_t i = 0; i < size; ++i)
            snprintf(check_value + 2 * i, 3, "%02x", buf.u8[i]);
    }
    return false;
}

[[nodiscard]] bool parse_details(io_pair* pair, const lzma_index_iter* iter, block_details* details,
                                 list_info* info)
{
    return parse_block_header(pair, iter, details, info) || parse_check_value(pair, iter);
}

const char* get_ratio(uint64_t compressed, uint64_t uncompressed)
{
    if (uncompressed == 0)
        return "---";
    const double ratio = static_cast<double>(compressed) / static_cast<double>(uncompressed);
    if (ratio > 9.999)
        return "---";
    snprintf(ratio_text, sizeof(ratio_text), "%.3f", ratio);
    return ratio_text;
}

const char* check_name(uint32_t id)
{
    return opt_robot ? check_names[id] : _(check_names[id]);
}

void get_check_names(char buf[check_names_size], uint32_t mask, bool with_space)
{
    char* pos = buf;
    size_t left = check_names_size;
    buf[0] = '\0';
    const char* const sep = with_space ? ", " : ",";
    bool first = true;
    for (uint32_t id = 0; id < check_id_count; ++id) {
        if ((mask & (UINT32_C(1) << id)) == 0)
            continue;
        my_snprintf(&pos, &left, "%s%s", first ? "" : sep, check_name(id));
        first = false;
    }
}

// Width for a column of at least columns_min terminal columns.
int fw(const char* str, int columns_min)
{
    return moklib_mbstr_fw(str, columns_min);
}

const char* size_str(uint64_t value, bool with_bytes, uint32_t slot)
{
    return uint64_to_nicestr(value, unit_b, unit_tib, with_bytes, slot);
}

void print_adv_helper(uint64_t streams, uint64_t blocks, uint64_t compressed, uint64_t uncompressed,
                      uint32_t check_mask, uint64_t padding)
{
    char checks[check_names_size];
    get_check_names(checks, check_mask, true);

    printf(_("  Streams:            %s\n"), uint64_to_str(streams, 0));
    printf(_("  Blocks:             %s\n"), uint64_to_str(blocks, 0));
    printf(_("  Compressed size:    %s\n"), size_str(compressed, true, 0));
    printf(_("  Uncompressed size:  %s\n"), size_str(uncompressed, true, 0));
    printf(_("  Ratio:              %s\n"), get_ratio(compressed, uncompressed));
    printf(_("  Check:              %s\n"), checks);
    printf(_("  Stream padding:     %s\n"), size_str(padding, true, 0));
}

void print_memory_summary(uint64_t mem_needed_max, bool sizes_in_headers)
{
    printf(_("  Memory needed:      %s MiB\n"), uint64_to_str(round_up_to_mib(mem_needed_max), 0));
    printf(_("  Sizes in headers:   %s\n"), sizes_in_headers ? _("Yes") : _("No"));
}

void print_info_basic(const list_info* info, const io_pair* pair)
{
    if (!column_heads_shown) {
        column_heads_shown = true;
        puts(_("Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename"));
    }

    const uint64_t file_size = lzma_index_file_size(info->index);
    const uint64_t uncomp_size = lzma_index_uncompressed_size(info->index);
    char checks[check_names_size];
    get_check_names(checks, lzma_index_checks(info->index), false);

    const char* const streams = uint64_to_str(lzma_index_stream_count(info->index), 0);
    const char* const blocks = uint64_to_str(lzma_index_block_count(info->index), 1);
    const char* const comp = size_str(file_size, false, 2);
    const char* const uncomp = size_str(uncomp_size, false, 3);
    const char* const ratio = get_ratio(file_size, uncomp_size);

    printf("%*s %*s  %*s  %*s  %*s  %-*s %s\n", fw(streams, 5), streams, fw(blocks, 7), blocks,
           fw(comp, 11), comp, fw(uncomp, 11), uncomp, fw(ratio, 5), ratio, fw(checks, 7), checks,
           pair->in_name);
}

[[nodiscard]] bool print_info_adv(list_info* info, io_pair* pair)
{
    lzma_index* const index = info->index;
    const bool detailed = message_verbosity_get() >= verb_debug;

    print_adv_helper(lzma_index_stream_count(index), lzma_index_block_count(index),
                     lzma_index_file_size(index), lzma_index_uncompressed_size(index),
                     lzma_index_checks(index), info->padding_total);

    puts(_("  Streams:\n    Stream    Blocks      CompOffset    UncompOffset"
           "        CompSize      UncompSize  Ratio  Check      Padding"));

    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    uint32_t check_size_max = 0;
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM)) {
        const char* s0 = uint64_to_str(iter.stream.number, 0);
        const char* s1 = uint64_to_str(iter.stream.block_count, 1);
        const char* s2 = uint64_to_str(iter.stream.compressed_offset, 2);
        const char* s3 = uint64_to_str(iter.stream.uncompressed_offset, 3);
        printf("    %*s %*s %*s %*s ", fw(s0, 6), s0, fw(s1, 9), s1, fw(s2, 15), s2, fw(s3, 15),
               s3);

        const uint32_t check = iter.stream.flags->check;
        s0 = uint64_to_str(iter.stream.compressed_size, 0);
        s1 = uint64_to_str(iter.stream.uncompressed_size, 1);
        const char* const ratio =
            get_ratio(iter.stream.compressed_size, iter.stream.uncompressed_size);
        const char* const name = _(check_names[check]);
        s2 = uint64_to_str(iter.stream.padding, 2);
        printf("%*s %*s  %*s  %-*s %*s\n", fw(s0, 15), s0, fw(s1, 15), s1, fw(ratio, 5), ratio,
               fw(name, 10), name, fw(s2, 7), s2);

        check_size_max = std::max(check_size_max, lzma_check_size(iter.stream.flags->check));
    }

    if (lzma_index_block_count(index) > 0) {
        const int check_value_width = static_cast<int>(std::max<uint32_t>(2 * check_size_max, 8));

        fputs(_("  Blocks:\n    Stream     Block      CompOffset    UncompOffset"
                "       TotalSize      UncompSize  Ratio  Check"),
              stdout);
        if (detailed)
            printf(_("      CheckVal %*s Header  Flags        CompSize    MemUsage  Filters"),
                   check_value_width - 8, "");
        putchar('\n');

        lzma_index_iter_rewind(&iter);
        block_details details;
        while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
            if (detailed && parse_details(pair, &iter, &details, info))
                return true;

            const char* s0 = uint64_to_str(iter.stream.number, 0);
            const char* s1 = uint64_to_str(iter.block.number_in_stream, 1);
            const char* s2 = uint64_to_str(iter.block.compressed_file_offset, 2);
            const char* s3 = uint64_to_str(iter.block.uncompressed_file_offset, 3);
            printf("    %*s %*s %*s %*s ", fw(s0, 6), s0, fw(s1, 9), s1, fw(s2, 15), s2, fw(s3, 15),
                   s3);

            s0 = uint64_to_str(iter.block.total_size, 0);
            s1 = uint64_to_str(iter.block.uncompressed_size, 1);
            const char* const ratio =
                get_ratio(iter.block.total_size, iter.block.uncompressed_size);
            const char* const name = _(check_names[iter.stream.flags->check]);
            printf("%*s %*s  %*s  %-*s", fw(s0, 15), s0, fw(s1, 15), s1, fw(ratio, 5), ratio,
                   fw(name, detailed ? 11 : 1), name);

            if (detailed) {
                const uint64_t comp_size = iter.block.unpadded_size - details.hdr_size -
                                           lzma_check_size(iter.stream.flags->check);
                s0 = uint64_to_str(details.hdr_size, 0);
                s1 = uint64_to_str(comp_size, 1);
                s2 = uint64_to_str(round_up_to_mib(details.mem_needed), 2);
                printf("%-*s  %*s  %-5s %*s %*s MiB  %s", check_value_width, check_value, fw(s0, 6),
                       s0, details.size_flags, fw(s1, 15), s1, fw(s2, 7), s2, details.filter_text);
            }
            putchar('\n');
        }
    }

    if (detailed)
        print_memory_summary(info->mem_needed_max, info->sizes_in_headers);
    return false;
}

[[nodiscard]] bool print_info_robot(list_info* info, io_pair* pair)
{
    lzma_index* const index = info->index;
    const uint64_t file_size = lzma_index_file_size(index);
    const uint64_t uncomp_size = lzma_index_uncompressed_size(index);
    char checks[check_names_size];
    get_check_names(checks, lzma_index_checks(index), false);

    printf("name\t%s\n", pair->in_name);
    printf("file\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%s\t%s\t%" PRIu64 "\n",
           lzma_index_stream_count(index), lzma_index_block_count(index), file_size, uncomp_size,
           get_ratio(file_size, uncomp_size), checks, info->padding_total);

    const int verbosity = message_verbosity_get();
    if (verbosity >= verb_verbose) {
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, index);
        while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM))
            printf("stream\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64
                   "\t%" PRIu64 "\t%s\t%s\t%" PRIu64 "\n",
                   iter.stream.number, iter.stream.block_count, iter.stream.compressed_offset,
                   iter.stream.uncompressed_offset, iter.stream.compressed_size,
                   iter.stream.uncompressed_size,
                   get_ratio(iter.stream.compressed_size, iter.stream.uncompressed_size),
                   check_names[iter.stream.flags->check], iter.stream.padding);

        lzma_index_iter_rewind(&iter);
        block_details details;
        while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
            if (verbosity >= verb_debug && parse_details(pair, &iter, &details, info))
                return true;

            printf("block\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64
                   "\t%" PRIu64 "\t%" PRIu64 "\t%s\t%s",
                   iter.stream.number, iter.block.number_in_stream, iter.block.number_in_file,
                   iter.block.compressed_file_offset, iter.block.uncompressed_file_offset,
                   iter.block.total_size, iter.block.uncompressed_size,
                   get_ratio(iter.block.total_size, iter.block.uncompressed_size),
                   check_names[iter.stream.flags->check]);
            if (verbosity >= verb_debug)
                printf("\t%s\t%" PRIu32 "\t%s\t%" PRIu64 "\t%" PRIu64 "\t%s", check_value,
                       details.hdr_size, details.size_flags, details.data_size, details.mem_needed,
                       details.filter_text);
            putchar('\n');
        }
    }

    if (verbosity >= verb_debug)
        printf("summary\t%" PRIu64 "\t%s\n", info->mem_needed_max,
               info->sizes_in_headers ? "yes" : "no");
    return false;
}

void update_totals(const list_info* info)
{
    ++totals.file_count;
    totals.stream_count += lzma_index_stream_count(info->index);
    totals.block_count += lzma_index_block_count(info->index);
    totals.comp_size += lzma_index_file_size(info->index);
    totals.uncomp_size += lzma_index_uncompressed_size(info->index);
    totals.padding_total += info->padding_total;
    totals.check_mask |= lzma_index_checks(info->index);
    totals.mem_needed_max = std::max(totals.mem_needed_max, info->mem_needed_max);
    totals.sizes_in_headers = totals.sizes_in_headers && info->sizes_in_headers;
}

// ngettext may take a narrower count: the last digits decide the plural form.
template <typename T> T plural_count(uint64_t n)
{
    if (n > std::numeric_limits<T>::max())
        return static_cast<T>(n % 1000000 + 1000000);
    return static_cast<T>(n);
}

void print_totals_basic()
{
    char checks[check_names_size];
    get_check_names(checks, totals.check_mask, false);

    puts("-------------------------------------------------------------------------------");
    printf("%5s %7s  %11s  %11s  %5s  %-7s ", uint64_to_str(totals.stream_count, 0),
           uint64_to_str(totals.block_count, 1), size_str(totals.comp_size, false, 2),
           size_str(totals.uncomp_size, false, 3), get_ratio(totals.comp_size, totals.uncomp_size),
           checks);

    printf(ngettext("%s file\n", "%s files\n", plural_count<unsigned long>(totals.file_count)),
           uint64_to_str(totals.file_count, 0));
}

void print_totals_adv()
{
    putchar('\n');
    puts(_("Totals:"));
    printf(_("  Number of files:    %s\n"), uint64_to_str(totals.file_count, 0));
    print_adv_helper(totals.stream_count, totals.block_count, totals.comp_size, totals.uncomp_size,
                     totals.check_mask, totals.padding_total);
    if (message_verbosity_get() >= verb_debug)
        print_memory_summary(totals.mem_needed_max, totals.sizes_in_headers);
}

void print_totals_robot()
{
    char checks[check_names_size];
    get_check_names(checks, totals.check_mask, false);

    printf("totals\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%s\t%s\t%" PRIu64
           "\t%" PRIu64,
           totals.stream_count, totals.block_count, totals.comp_size, totals.uncomp_size,
           get_ratio(totals.comp_size, totals.uncomp_size), checks, totals.padding_total,
           totals.file_count);
    if (message_verbosity_get() >= verb_debug)
        printf("\t%" PRIu64 "\t%s", totals.mem_needed_max, totals.sizes_in_headers ? "yes" : "no");
    putchar('\n');
}

} // namespace

void list_file(const char* filename)
{
    if (opt_format != fmt_xz && opt_format != fmt_auto)
        message_fatal(_("--list works only on .xz files (--format=xz or --format=auto)"));

    message_filename(filename);

    if (filename == stdin_filename) {
        message_error(_("--list does not support reading from standard input"));
        return;
    }

    // Any regular file may be listed, whatever its links and mode bits.
    opt_stdout = false;
    opt_force = true;
    io_pair* const pair = io_open_src(filename);
    if (pair == nullptr)
        return;

    list_info info;
    if (!parse_indexes(&info, pair)) {
        bool failed = false;
        if (opt_robot)
            failed = print_info_robot(&info, pair);
        else if (message_verbosity_get() <= verb_warning)
            print_info_basic(&info, pair);
        else
            failed = print_info_adv(&info, pair);

        if (!failed)
            update_totals(&info);
        lzma_index_end(info.index, nullptr);
    }

    // Listing never removes the source.
    io_close(pair, false);
}

void list_totals()
{
    if (opt_robot) {
        print_totals_robot();
    } else if (totals.file_count > 1) {
        if (message_verbosity_get() <= verb_warning)
            print_totals_basic();
        else
            print_totals_adv();
    }
}
