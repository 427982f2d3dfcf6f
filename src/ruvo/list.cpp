#include "list.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <span>

#include <libintl.h>
#include <lzma.h>

#include "checks.h"
#include "file_io.h"
#include "filters.h"
#include "hardware.h"
#include "jsonout.h"
#include "message.h"
#include "moklib.h"
#include "settings.h"
#include "util.h"
#include "xzformat.h"

namespace {

// What one file holds; list_file keeps one per file.
struct list_info {
    lzma_index* index = nullptr;  // combined index in file order, set by parse_indexes
    uint64_t padding_total = 0;   // stream padding of all streams, set by parse_indexes
    uint64_t mem_needed_max = 0;  // raised by parse_block_header
    bool sizes_in_headers = true; // cleared by parse_block_header
};

using filter_facts = list_filter_facts;

// One block header and its check, filled by parse_details.
struct block_details {
    uint32_t hdr_size;                             // bytes, a multiple of 4
    char size_flags[3];                            // "cu" with '-' for a size the header lacks
    uint64_t data_size;                            // compressed data, validated against the index
    uint64_t mem_needed;                           // bytes to decode the filter chain
    char filter_text[filter_chain_text_size];      // short form of the filter chain
    char check_value[2 * LZMA_CHECK_SIZE_MAX + 1]; // hex text of the stored check, or "---"
    // Number of entries at the start of filters that are filled; the rest hold no meaningful
    // values.
    size_t filter_count;
    filter_facts filters[LZMA_FILTERS_MAX];
};

constexpr size_t check_names_size = 1024;

list_totals_record totals;       // raised by update_totals
bool column_heads_shown = false; // set by the first line of the one-line layout

// The result is true in every case, so a caller can report and fail in one return statement.
[[nodiscard]] bool report_strm(const io_pair* pair, lzma_ret ret)
{
    message_error("%s: %s", pair->in_name, message_strm(ret));
    return true;
}

[[nodiscard]] bool parse_indexes(list_info* info, io_pair* pair)
{
    uint64_t mem_needed;
    if (!xzformat_read_indexes(pair, hardware_memlimit_get(op_list), false, &info->index,
                               &info->padding_total, &mem_needed))
        return false;
    if (mem_needed != 0)
        message_mem_needed(verb_error, mem_needed);
    return true;
}

[[nodiscard]] bool parse_block_header(io_pair* pair, const lzma_index_iter* iter,
                                      block_details* details, list_info* info)
{
    xzformat_block_header header;
    lzma_ret ret;
    if (xzformat_read_block_header(pair, *iter, iter->block.compressed_file_offset,
                                   iter->stream.flags->check, &header, &ret))
        return true;
    if (ret == LZMA_OPTIONS_ERROR || ret == LZMA_DATA_ERROR)
        return report_strm(pair, ret);
    if (ret != LZMA_OK)
        message_bug();

    // The compressed size is known now, from the header or the index; the
    // flags tell which sizes the header records.
    const lzma_block& block = header.block;
    details->size_flags[0] = header.compressed_recorded ? 'c' : '-';
    details->size_flags[1] = block.uncompressed_size != LZMA_VLI_UNKNOWN ? 'u' : '-';
    details->size_flags[2] = '\0';
    // One block without a recorded size is enough to clear the flag for the whole file, and
    // nothing sets it again. A header with only the compressed size gives "c-" and clears it.
    if (details->size_flags[0] == '-' || details->size_flags[1] == '-')
        info->sizes_in_headers = false;

    details->hdr_size = block.header_size;
    details->data_size = block.compressed_size;
    details->mem_needed = header.memusage;
    // No decoder takes this chain (LZMA2 not last, say): decoding would
    // refuse it, so the listing must not show an amount of memory for it.
    if (details->mem_needed == UINT64_MAX)
        return report_strm(pair, LZMA_OPTIONS_ERROR);
    info->mem_needed_max = std::max(info->mem_needed_max, details->mem_needed);
    message_filters_to_str(details->filter_text, header.filters, false);
    details->filter_count = list_sum_up_filters(header.filters, details->filters);
    return false;
}

[[nodiscard]] bool parse_check_value(io_pair* pair, const lzma_index_iter* iter,
                                     block_details* details)
{
    char* const check_value = details->check_value;
    const size_t check_value_size = sizeof(details->check_value);
    const lzma_check check = iter->stream.flags->check;
    // Without a check there are no stored bytes to read, so the dashes stand in for the hex text.
    // json_block tests the check ID and writes null instead of them.
    if (check == LZMA_CHECK_NONE) {
        snprintf(check_value, check_value_size, "---");
        return false;
    }

    const uint32_t size = lzma_check_size(check);
    uint8_t buf[LZMA_CHECK_SIZE_MAX];
    // The check is the last field of a block, so it starts size bytes before the block's end. A
    // block at offset 12 with a total size of 60 and a 4-byte check has it at 12 + 60 - 4 = 68.
    const lzma_vli offset = iter->block.compressed_file_offset + iter->block.total_size - size;
    if (io_pread(pair, std::span(buf, size), xzformat_to_off(offset)))
        return true;

    // Checks of 4 and 8 bytes are shown as one little-endian number: the stored bytes 78 56 34 12
    // print as "12345678". Other sizes, such as the 32 bytes of SHA-256, print byte by byte in
    // stored order.
    if (size == 4) {
        snprintf(check_value, check_value_size, "%08" PRIx32, xzformat_read32le(buf));
    } else if (size == 8) {
        snprintf(check_value, check_value_size, "%016" PRIx64, xzformat_read64le(buf));
    } else {
        // Each step writes two digits and a terminator, which the next step overwrites. The array
        // has two characters for each byte of the largest check plus one, so the last terminator
        // fits too.
        for (uint32_t i = 0; i < size; ++i)
            snprintf(check_value + 2 * i, 3, "%02x", buf[i]);
    }
    return false;
}

[[nodiscard]] bool parse_details(io_pair* pair, const lzma_index_iter* iter, block_details* details,
                                 list_info* info)
{
    // The header comes first, and if it fails the check is not read. Both fill the same details,
    // which are complete only when this returns false.
    return parse_block_header(pair, iter, details, info) || parse_check_value(pair, iter, details);
}

// What the walk of one file hands to a layout. The walk reads the index
// once, in file order, and the block details only where the layout asks
// for them; a layout prints as the walk goes, so that the lines before a
// block whose details cannot be read stay printed.
struct file_view {
    const char* name;
    uint64_t stream_count;
    uint64_t block_count;
    uint64_t file_size; // compressed size, stream padding included
    uint64_t uncomp_size;
    uint32_t check_mask; // bit n for check ID n
    uint64_t padding_total;
};

struct stream_view {
    uint64_t number;
    uint64_t block_count;
    uint64_t comp_offset;
    uint64_t uncomp_offset;
    uint64_t comp_size;
    uint64_t uncomp_size;
    uint32_t check; // check ID
    uint64_t padding;
};

struct block_view {
    uint64_t stream_number;
    uint64_t number_in_stream;
    uint64_t number_in_file;
    uint64_t comp_offset; // in the file
    uint64_t uncomp_offset;
    // Includes the padding that brings a block to a multiple of four bytes; unpadded_size leaves
    // it out. An unpadded size of 57 goes with a total size of 60.
    uint64_t total_size;
    uint64_t unpadded_size;
    uint64_t uncomp_size;
    uint32_t check;               // check ID
    const block_details* details; // null unless the layout asked for details
};

// One way of printing files and totals, chosen once by choose_layout.
struct list_layout {
    // When this is false, walk_file stops after file, so the stream, block and file_end functions
    // are not called and detailed has no effect on the file.
    bool walks_streams; // the walk visits streams, then blocks
    bool detailed;      // every block's header and check are read and shown
    // For one file the calls come in this order: file, stream for each stream, blocks_begin, block
    // for each block, file_end. If a block's details cannot be read, the sequence stops there and
    // file_end is not called.
    void (*file)(const file_view& f);
    void (*stream)(const stream_view& s);
    void (*blocks_begin)(const file_view& f, uint32_t check_size_max, bool detailed);
    void (*block)(const block_view& b);
    void (*file_end)(const list_info& info, bool detailed);
    void (*totals)(bool detailed);
};

// Gives compressed size over uncompressed size with three decimals: 250 and 1000 give "0.250".
// Empty data, which would divide by zero, and ratios above 9.999, which would not fit five
// columns, give "---". json_ratio relies on that leading dash.
num_text get_ratio(uint64_t compressed, uint64_t uncompressed)
{
    num_text text;
    snprintf(text.str, sizeof(text.str), "---");
    if (uncompressed == 0)
        return text;
    const double ratio = static_cast<double>(compressed) / static_cast<double>(uncompressed);
    if (ratio > 9.999)
        return text;
    snprintf(text.str, sizeof(text.str), "%.3f", ratio);
    return text;
}

// Robot output has to read the same in every locale, so it gets the name untranslated.
const char* check_name(uint32_t id)
{
    return settings.robot ? check_names[id] : _(check_names[id]);
}

void get_check_names(char buf[check_names_size], uint32_t mask, bool with_space)
{
    char* pos = buf;
    size_t left = check_names_size;
    // Makes the result an empty string when the mask has no bit set.
    buf[0] = '\0';
    const char* const sep = with_space ? ", " : ",";
    bool first = true;
    for (uint32_t id = 0; id < check_id_count; ++id) {
        if ((mask & (UINT32_C(1) << id)) == 0)
            continue;
        // my_snprintf moves pos forward and lowers left, so each name lands behind the one before.
        // A mask of 0x12 has bits 1 and 4 set and gives the names of those two IDs, in that order,
        // with sep between them.
        my_snprintf(&pos, &left, "%s%s", first ? "" : sep, check_name(id));
        first = false;
    }
}

// Width for a column of at least columns_min terminal columns.
int fw(const num_text& text, int columns_min)
{
    // A printf field width counts bytes, but a translated text can take more bytes than terminal
    // columns. The width is therefore worked out from the text itself.
    return moklib_mbstr_fw(text.str, columns_min);
}

int fw(const char* str, int columns_min)
{
    return moklib_mbstr_fw(str, columns_min);
}

num_text size_str(uint64_t value, bool with_bytes)
{
    return uint64_to_nicestr(value, unit_b, unit_tib, with_bytes);
}

// The one-line layout.

const char* column_heads()
{
    return _("Strms  Blocks   Compressed Uncompressed  Ratio  Check   Filename");
}

void basic_file(const file_view& f)
{
    if (!column_heads_shown) {
        column_heads_shown = true;
        puts(column_heads());
    }

    char checks[check_names_size];
    get_check_names(checks, f.check_mask, false);

    const num_text streams = uint64_to_str(f.stream_count);
    const num_text blocks = uint64_to_str(f.block_count);
    const num_text comp = size_str(f.file_size, false);
    const num_text uncomp = size_str(f.uncomp_size, false);
    const num_text ratio = get_ratio(f.file_size, f.uncomp_size);

    printf("%*s %*s  %*s  %*s  %*s  %-*s %s\n", fw(streams, 5), streams.str, fw(blocks, 7),
           blocks.str, fw(comp, 11), comp.str, fw(uncomp, 11), uncomp.str, fw(ratio, 5), ratio.str,
           fw(checks, 7), checks, f.name);
}

void basic_totals(bool)
{
    // With a single file the totals would only repeat its line.
    if (totals.file_count <= 1)
        return;

    char checks[check_names_size];
    get_check_names(checks, totals.check_mask, false);

    puts("-------------------------------------------------------------------------------");
    // The temporary texts live until the end of the full printf call, so their str arrays can be
    // passed directly. The line stays open here, and the file count below completes it.
    printf("%5s %7s  %11s  %11s  %5s  %-7s ", uint64_to_str(totals.stream_count).str,
           uint64_to_str(totals.block_count).str, size_str(totals.comp_size, false).str,
           size_str(totals.uncomp_size, false).str,
           get_ratio(totals.comp_size, totals.uncomp_size).str, checks);

    // ngettext may take a narrower count: the last digits decide the plural form.
    const uint64_t n = totals.file_count;
    // Where unsigned long has 32 bits, 5000000001 files become 5000000001 % 1000000 + 1000000 =
    // 1000001. The last six digits survive, and the added million keeps a small remainder from
    // passing for a small count such as 1. The printed number is still the full n.
    const unsigned long count = n > std::numeric_limits<unsigned long>::max()
                                    ? static_cast<unsigned long>(n % 1000000 + 1000000)
                                    : static_cast<unsigned long>(n);
    printf(ngettext("%s file\n", "%s files\n", count), uint64_to_str(n).str);
}

// The verbose layout, with block details when detailed.

int check_value_width = 8; // set by adv_blocks_begin for the file's blocks

// Used for one file and for the totals, so both show the same lines under the same labels.
void print_adv_helper(uint64_t streams, uint64_t blocks, uint64_t compressed, uint64_t uncompressed,
                      uint32_t check_mask, uint64_t padding)
{
    char checks[check_names_size];
    get_check_names(checks, check_mask, true);

    printf(_("  Streams:            %s\n"), uint64_to_str(streams).str);
    printf(_("  Blocks:             %s\n"), uint64_to_str(blocks).str);
    printf(_("  Compressed size:    %s\n"), size_str(compressed, true).str);
    printf(_("  Uncompressed size:  %s\n"), size_str(uncompressed, true).str);
    printf(_("  Ratio:              %s\n"), get_ratio(compressed, uncompressed).str);
    printf(_("  Check:              %s\n"), checks);
    printf(_("  Stream padding:     %s\n"), size_str(padding, true).str);
}

void print_memory_summary(uint64_t mem_needed_max, bool sizes_in_headers)
{
    // Rounded up, so the figure shown is not below what decoding needs. The robot and JSON layouts
    // give the exact number of bytes.
    printf(_("  Memory needed:      %s MiB\n"), uint64_to_str(round_up_to_mib(mem_needed_max)).str);
    printf(_("  Sizes in headers:   %s\n"), sizes_in_headers ? _("Yes") : _("No"));
}

void adv_file(const file_view& f)
{
    print_adv_helper(f.stream_count, f.block_count, f.file_size, f.uncomp_size, f.check_mask,
                     f.padding_total);
    // The stream heads can be printed already here, because choose_layout turns on the stream walk
    // whenever it picks this layout.
    puts(_("  Streams:\n    Stream    Blocks      CompOffset    UncompOffset"
           "        CompSize      UncompSize  Ratio  Check      Padding"));
}

// The four columns that stream and block lines begin with: two counts and
// the offsets in the file and in the uncompressed data.
void adv_line_start(uint64_t first, uint64_t second, uint64_t comp_offset, uint64_t uncomp_offset)
{
    const num_text a = uint64_to_str(first);
    const num_text b = uint64_to_str(second);
    const num_text c = uint64_to_str(comp_offset);
    const num_text u = uint64_to_str(uncomp_offset);
    printf("    %*s %*s %*s %*s ", fw(a, 6), a.str, fw(b, 9), b.str, fw(c, 15), c.str, fw(u, 15),
           u.str);
}

void adv_stream(const stream_view& s)
{
    adv_line_start(s.number, s.block_count, s.comp_offset, s.uncomp_offset);

    const num_text comp = uint64_to_str(s.comp_size);
    const num_text uncomp = uint64_to_str(s.uncomp_size);
    const num_text ratio = get_ratio(s.comp_size, s.uncomp_size);
    // Translated without asking check_name, since choose_layout does not pick this layout for
    // robot output.
    const char* const name = _(check_names[s.check]);
    const num_text padding = uint64_to_str(s.padding);
    printf("%*s %*s  %*s  %-*s %*s\n", fw(comp, 15), comp.str, fw(uncomp, 15), uncomp.str,
           fw(ratio, 5), ratio.str, fw(name, 10), name, fw(padding, 7), padding.str);
}

void adv_blocks_begin(const file_view& f, uint32_t check_size_max, bool detailed)
{
    // No heading for an empty table. check_value_width keeps its old value then, but no block line
    // follows that would use it.
    if (f.block_count == 0)
        return;

    // Two hex digits for each byte, and at least the eight characters of the "CheckVal" heading.
    // CRC32 gives 8, CRC64 gives 16 and SHA-256 gives 64, and the heading is padded by the
    // difference from 8.
    check_value_width = static_cast<int>(std::max<uint32_t>(2 * check_size_max, 8));
    fputs(_("  Blocks:\n    Stream     Block      CompOffset    UncompOffset"
            "       TotalSize      UncompSize  Ratio  Check"),
          stdout);
    // Continues the heading line begun above, which is why the newline is written separately at
    // the end. adv_block builds its lines in the same way.
    if (detailed)
        printf(_("      CheckVal %*s Header  Flags        CompSize    MemUsage  Filters"),
               check_value_width - 8, "");
    putchar('\n');
}

void adv_block(const block_view& b)
{
    adv_line_start(b.stream_number, b.number_in_stream, b.comp_offset, b.uncomp_offset);

    const num_text total = uint64_to_str(b.total_size);
    const num_text uncomp = uint64_to_str(b.uncomp_size);
    const num_text ratio = get_ratio(b.total_size, b.uncomp_size);
    const char* const name = _(check_names[b.check]);
    // The name is padded only if detail columns follow; as the last column it needs no filler
    // behind it.
    printf("%*s %*s  %*s  %-*s", fw(total, 15), total.str, fw(uncomp, 15), uncomp.str, fw(ratio, 5),
           ratio.str, fw(name, b.details != nullptr ? 11 : 1), name);

    if (b.details != nullptr) {
        const block_details& d = *b.details;
        const num_text hdr = uint64_to_str(d.hdr_size);
        // The unpadded size covers header, compressed data and check, so taking off the first and
        // last leaves the data. With 100 bytes in all, a 12-byte header and a 4-byte check, that
        // is 84.
        const num_text comp = uint64_to_str(b.unpadded_size - d.hdr_size -
                                            lzma_check_size(static_cast<lzma_check>(b.check)));
        const num_text mem = uint64_to_str(round_up_to_mib(d.mem_needed));
        printf("%-*s  %*s  %-5s %*s %*s MiB  %s", check_value_width, d.check_value, fw(hdr, 6),
               hdr.str, d.size_flags, fw(comp, 15), comp.str, fw(mem, 7), mem.str, d.filter_text);
    }
    putchar('\n');
}

void adv_file_end(const list_info& info, bool detailed)
{
    if (detailed)
        print_memory_summary(info.mem_needed_max, info.sizes_in_headers);
}

void adv_totals(bool detailed)
{
    if (totals.file_count <= 1)
        return;

    putchar('\n');
    puts(_("Totals:"));
    printf(_("  Number of files:    %s\n"), uint64_to_str(totals.file_count).str);
    print_adv_helper(totals.stream_count, totals.block_count, totals.comp_size, totals.uncomp_size,
                     totals.check_mask, totals.padding_total);
    if (detailed)
        print_memory_summary(totals.mem_needed_max, totals.sizes_in_headers);
}

// The robot layout: plain numbers, untranslated names, one tab between
// fields.

void robot_file(const file_view& f)
{
    char checks[check_names_size];
    get_check_names(checks, f.check_mask, false);

    // The name has a line of its own, apart from the numbers, so the fields of the "file" line
    // keep fixed positions.
    printf("name\t%s\n", f.name);
    printf("file\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%s\t%s\t%" PRIu64 "\n",
           f.stream_count, f.block_count, f.file_size, f.uncomp_size,
           get_ratio(f.file_size, f.uncomp_size).str, checks, f.padding_total);
}

void robot_stream(const stream_view& s)
{
    printf("stream\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64
           "\t%s\t%s\t%" PRIu64 "\n",
           s.number, s.block_count, s.comp_offset, s.uncomp_offset, s.comp_size, s.uncomp_size,
           get_ratio(s.comp_size, s.uncomp_size).str, check_names[s.check], s.padding);
}

void no_blocks_begin(const file_view&, uint32_t, bool)
{}

void robot_block(const block_view& b)
{
    printf("block\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64
           "\t%" PRIu64 "\t%s\t%s",
           b.stream_number, b.number_in_stream, b.number_in_file, b.comp_offset, b.uncomp_offset,
           b.total_size, b.uncomp_size, get_ratio(b.total_size, b.uncomp_size).str,
           check_names[b.check]);
    // The detail fields are appended after the common ones, so the positions of the earlier fields
    // do not depend on the verbosity.
    if (b.details != nullptr) {
        const block_details& d = *b.details;
        printf("\t%s\t%" PRIu32 "\t%s\t%" PRIu64 "\t%" PRIu64 "\t%s", d.check_value, d.hdr_size,
               d.size_flags, d.data_size, d.mem_needed, d.filter_text);
    }
    putchar('\n');
}

void robot_file_end(const list_info& info, bool detailed)
{
    if (detailed)
        printf("summary\t%" PRIu64 "\t%s\n", info.mem_needed_max,
               info.sizes_in_headers ? "yes" : "no");
}

// Unlike the other two text layouts, this one prints its line even for one file or none, so a
// script reading the output can count on it.
void robot_totals(bool detailed)
{
    char checks[check_names_size];
    get_check_names(checks, totals.check_mask, false);

    printf("totals\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%s\t%s\t%" PRIu64
           "\t%" PRIu64,
           totals.stream_count, totals.block_count, totals.comp_size, totals.uncomp_size,
           get_ratio(totals.comp_size, totals.uncomp_size).str, checks, totals.padding_total,
           totals.file_count);
    if (detailed)
        printf("\t%" PRIu64 "\t%s", totals.mem_needed_max, totals.sizes_in_headers ? "yes" : "no");
    putchar('\n');
}

// The JSON layout: the detailed listing of every file as an entry of the
// run's document, with plain numbers and untranslated names.

void json_ratio(json_buf* b, uint64_t compressed, uint64_t uncompressed)
{
    // JSON has no number for a ratio that cannot be given, so the "---" of get_ratio becomes null.
    // A real ratio starts with a digit and is written as a number, not as a string.
    const num_text ratio = get_ratio(compressed, uncompressed);
    if (ratio.str[0] == '-')
        json_null(b);
    else
        json_number_text(b, ratio.str);
}

void json_checks(json_buf* b, uint32_t mask)
{
    json_array_begin(b);
    // The same scan over the mask as in get_check_names, but each name becomes an array item; an
    // empty mask gives an empty array.
    for (uint32_t id = 0; id < check_id_count; ++id)
        if ((mask & (UINT32_C(1) << id)) != 0)
            json_string(b, check_names[id]);
    json_array_end(b);
}

void json_field(json_buf* b, const char* key, uint64_t value)
{
    json_key(b, key);
    json_uint(b, value);
}

// The fields a file's entry and the totals share, as print_adv_helper's lines.
void json_summary(json_buf* b, uint64_t streams, uint64_t blocks, uint64_t compressed,
                  uint64_t uncompressed, uint32_t check_mask, uint64_t padding)
{
    json_field(b, "stream_count", streams);
    json_field(b, "block_count", blocks);
    json_field(b, "compressed_size", compressed);
    json_field(b, "uncompressed_size", uncompressed);
    json_key(b, "ratio");
    json_ratio(b, compressed, uncompressed);
    json_key(b, "checks");
    json_checks(b, check_mask);
    json_field(b, "stream_padding", padding);
}

void json_file(const file_view& f)
{
    json_buf* const b = jsonout_entry();
    json_summary(b, f.stream_count, f.block_count, f.file_size, f.uncomp_size, f.check_mask,
                 f.padding_total);
    // The array is left open on purpose: json_stream adds the items and json_blocks_begin closes
    // it. Adding a summary field after this point would put it inside the array.
    json_key(b, "streams");
    json_array_begin(b);
}

void json_stream(const stream_view& s)
{
    json_buf* const b = jsonout_entry();
    json_object_begin(b);
    json_field(b, "number", s.number);
    json_field(b, "block_count", s.block_count);
    json_field(b, "compressed_offset", s.comp_offset);
    json_field(b, "uncompressed_offset", s.uncomp_offset);
    json_field(b, "compressed_size", s.comp_size);
    json_field(b, "uncompressed_size", s.uncomp_size);
    json_key(b, "ratio");
    json_ratio(b, s.comp_size, s.uncomp_size);
    json_key(b, "check");
    json_string(b, check_names[s.check]);
    json_field(b, "padding", s.padding);
    json_object_end(b);
}

void json_blocks_begin(const file_view&, uint32_t, bool)
{
    json_buf* const b = jsonout_entry();
    // Closes "streams" and opens "blocks", which json_file_end closes. Both steps happen for a
    // file without blocks too, so its entry gets an empty array.
    json_array_end(b);
    json_key(b, "blocks");
    json_array_begin(b);
}

void json_filter(json_buf* b, const filter_facts& f)
{
    json_object_begin(b);
    json_field(b, "id", f.id);
    json_key(b, "name");
    // A filter ID that is not found still gets an object, with its number, a null name and empty
    // options.
    const filter_info* const info = filters_find(f.id);
    if (info == nullptr)
        json_null(b);
    else
        json_string(b, info->name.data(), info->name.size());
    json_key(b, "options");
    json_object_begin(b);
    if (info != nullptr) {
        switch (info->kind) {
        case filter_lzma1:
            json_field(b, "dict", f.dict);
            json_field(b, "lc", f.lc);
            json_field(b, "lp", f.lp);
            json_field(b, "pb", f.pb);
            break;
        case filter_lzma2:
            json_field(b, "dict", f.dict);
            break;
        case filter_bcj:
            // A start offset of 0 is left out, so the options object of such a filter is empty.
            if (f.start != 0)
                json_field(b, "start", f.start);
            break;
        case filter_delta:
            json_field(b, "dist", f.dist);
            break;
        }
    }
    json_object_end(b);
    json_object_end(b);
}

void json_block(const block_view& blk)
{
    json_buf* const b = jsonout_entry();
    // Used without a null test, because json_layout has detailed set and choose_layout returns
    // that table unchanged. Clearing the flag there would make this line dereference null.
    const block_details& d = *blk.details;
    json_object_begin(b);
    json_field(b, "stream", blk.stream_number);
    json_field(b, "number_in_stream", blk.number_in_stream);
    json_field(b, "number_in_file", blk.number_in_file);
    json_field(b, "compressed_offset", blk.comp_offset);
    json_field(b, "uncompressed_offset", blk.uncomp_offset);
    json_field(b, "total_size", blk.total_size);
    json_field(b, "uncompressed_size", blk.uncomp_size);
    json_key(b, "ratio");
    json_ratio(b, blk.total_size, blk.uncomp_size);
    json_key(b, "check");
    json_string(b, check_names[blk.check]);
    json_key(b, "check_value");
    // The details hold "---" for this case, which is filler for a text column and not a value.
    if (blk.check == LZMA_CHECK_NONE)
        json_null(b);
    else
        json_string(b, d.check_value);
    json_field(b, "header_size", d.hdr_size);
    json_key(b, "size_flags");
    json_string(b, d.size_flags);
    json_field(b, "compressed_size", d.data_size);
    json_field(b, "memory_usage", d.mem_needed);
    json_key(b, "filters");
    json_array_begin(b);
    for (size_t i = 0; i < d.filter_count; ++i)
        json_filter(b, d.filters[i]);
    json_array_end(b);
    json_object_end(b);
}

void json_file_end(const list_info& info, bool)
{
    json_buf* const b = jsonout_entry();
    // Ends "blocks" first, so that the two fields below belong to the file's entry. The memory
    // figure is complete only now, after the header of each block has been read.
    json_array_end(b);
    json_field(b, "memory_needed", info.mem_needed_max);
    json_key(b, "sizes_in_headers");
    json_bool(b, info.sizes_in_headers);
}

void json_totals(bool)
{
    // Fetching the buffer also resets it, so the object starts empty. It is written for any number
    // of files, even none.
    json_buf* const b = jsonout_totals();
    json_object_begin(b);
    json_field(b, "files", totals.file_count);
    json_summary(b, totals.stream_count, totals.block_count, totals.comp_size, totals.uncomp_size,
                 totals.check_mask, totals.padding_total);
    json_field(b, "memory_needed", totals.mem_needed_max);
    json_key(b, "sizes_in_headers");
    json_bool(b, totals.sizes_in_headers);
    json_object_end(b);
}

void no_stream(const stream_view&)
{}

void no_block(const block_view&)
{}

void no_file_end(const list_info&, bool)
{}

constexpr list_layout basic_layout{
    .walks_streams = false,
    .detailed = false,
    .file = basic_file,
    .stream = no_stream,
    .blocks_begin = no_blocks_begin,
    .block = no_block,
    .file_end = no_file_end,
    .totals = basic_totals,
};

// The detailed flag here is only a starting value: choose_layout overwrites both flags from the
// verbosity, as it does for robot_layout.
constexpr list_layout verbose_layout{
    .walks_streams = true,
    .detailed = false,
    .file = adv_file,
    .stream = adv_stream,
    .blocks_begin = adv_blocks_begin,
    .block = adv_block,
    .file_end = adv_file_end,
    .totals = adv_totals,
};

constexpr list_layout robot_layout{
    .walks_streams = false,
    .detailed = false,
    .file = robot_file,
    .stream = robot_stream,
    .blocks_begin = no_blocks_begin,
    .block = robot_block,
    .file_end = robot_file_end,
    .totals = robot_totals,
};

constexpr list_layout json_layout{
    .walks_streams = true,
    .detailed = true,
    .file = json_file,
    .stream = json_stream,
    .blocks_begin = json_blocks_begin,
    .block = json_block,
    .file_end = json_file_end,
    .totals = json_totals,
};

// The one place that picks the layout: --json, --robot, else the verbosity,
// which also decides how much the verbose and the robot layouts show.
list_layout choose_layout()
{
    const bool verbose = settings.verbosity >= verb_verbose;
    const bool detailed = settings.verbosity >= verb_debug;

    // Tested first, so JSON wins over the robot setting and the verbosity has no influence on it.
    if (settings.json)
        return json_layout;

    // A copy, because the tables are constant and the flags below depend on the settings of this
    // run.
    list_layout layout = settings.robot ? robot_layout : verbose ? verbose_layout : basic_layout;
    if (settings.robot || verbose) {
        layout.walks_streams = verbose;
        layout.detailed = detailed;
    }
    return layout;
}

// Walks one file for the layout; true when reading block details failed
// (reported), which leaves the file out of the totals.
[[nodiscard]] bool walk_file(const list_layout& layout, list_info* info, io_pair* pair)
{
    lzma_index* const index = info->index;
    const file_view f{pair->in_name,
                      lzma_index_stream_count(index),
                      lzma_index_block_count(index),
                      lzma_index_file_size(index),
                      lzma_index_uncompressed_size(index),
                      lzma_index_checks(index),
                      info->padding_total};
    layout.file(f);
    // Stopping here is a success: the file still counts in the totals, though its memory figure
    // and header flag keep their initial values.
    if (!layout.walks_streams)
        return false;

    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    uint32_t check_size_max = 0;
    // lzma_index_iter_next returns true when nothing is left, hence the negation.
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM)) {
        const uint32_t check = iter.stream.flags->check;
        layout.stream({iter.stream.number, iter.stream.block_count, iter.stream.compressed_offset,
                       iter.stream.uncompressed_offset, iter.stream.compressed_size,
                       iter.stream.uncompressed_size, check, iter.stream.padding});
        // The widest check in the file sets one column width for its whole block table. Streams
        // with CRC32 and SHA-256 give 32 bytes, thus 64 hex digits.
        check_size_max = std::max(check_size_max, lzma_check_size(iter.stream.flags->check));
    }

    layout.blocks_begin(f, check_size_max, layout.detailed);
    // The stream pass left the iterator at the end, so without the rewind no block would be
    // visited. In block mode it passes over streams that have none.
    lzma_index_iter_rewind(&iter);
    // One record serves all blocks and is refilled for each, so a layout may use the pointer only
    // during its block call.
    block_details details;
    while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
        // Runs before the block is printed, so a failure leaves out that block's line but keeps
        // the earlier ones. It also updates the file's memory maximum and header flag, which
        // file_end shows.
        if (layout.detailed && parse_details(pair, &iter, &details, info))
            return true;
        layout.block({iter.stream.number, iter.block.number_in_stream, iter.block.number_in_file,
                      iter.block.compressed_file_offset, iter.block.uncompressed_file_offset,
                      iter.block.total_size, iter.block.unpadded_size, iter.block.uncompressed_size,
                      iter.stream.flags->check, layout.detailed ? &details : nullptr});
    }

    layout.file_end(*info, layout.detailed);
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
    // Memory is a maximum, not a sum, since it tells what the most demanding block needs. Files of
    // 9 MiB and 65 MiB give 65 MiB.
    totals.mem_needed_max = std::max(totals.mem_needed_max, info->mem_needed_max);
    // Stays true only while each file counted so far had both sizes in all the headers that were
    // read.
    totals.sizes_in_headers = totals.sizes_in_headers && info->sizes_in_headers;
}

// True when the file was listed completely and counts in the totals.
bool list_source(const char* filename)
{
    // Compared by address, so only the program's own marker for standard input is refused here,
    // not a file whose name has the same text.
    if (filename == stdin_filename) {
        message_error(_("--list does not support reading from standard input"));
        return false;
    }

    // Any regular file may be listed, whatever its links and mode bits.
    io_pair* const pair = io_open_src(filename, {true, true, false});
    // Nothing has been opened in this case, so there is nothing to close.
    if (pair == nullptr)
        return false;

    bool listed = false;
    list_info info;
    if (!parse_indexes(&info, pair)) {
        if (!walk_file(choose_layout(), &info, pair)) {
            // Has to come before lzma_index_end, because the counts and sizes are read from the
            // index.
            update_totals(&info);
            listed = true;
        }
        // Also reached when the walk failed, since the index was built all the same.
        lzma_index_end(info.index, nullptr);
    }

    // Listing never removes the source.
    io_close(pair, false);
    return listed;
}

} // namespace

size_t list_sum_up_filters(const lzma_filter* chain, list_filter_facts* facts)
{
    size_t n = 0;
    for (; chain[n].id != LZMA_VLI_UNKNOWN; ++n) {
        list_filter_facts& f = facts[n];
        f = {chain[n].id, 0, 0, 0, 0, 0, 0};
        const filter_info* const info = filters_find(f.id);
        if (info == nullptr)
            continue;
        switch (info->kind) {
        case filter_lzma1:
        case filter_lzma2: {
            const auto* opt = static_cast<const lzma_options_lzma*>(chain[n].options);
            f.dict = opt->dict_size;
            // The LZMA2 properties hold the dictionary size only.
            if (info->kind == filter_lzma1) {
                f.lc = opt->lc;
                f.lp = opt->lp;
                f.pb = opt->pb;
            }
            break;
        }
        case filter_bcj: {
            const auto* opt = static_cast<const lzma_options_bcj*>(chain[n].options);
            if (opt != nullptr)
                f.start = opt->start_offset;
            break;
        }
        case filter_delta:
            f.dist = static_cast<const lzma_options_delta*>(chain[n].options)->dist;
            break;
        }
    }
    return n;
}

void list_file(const char* filename)
{
    message_filename(filename);
    // The entry is opened before list_source runs, because opening it forgets the diagnostics kept
    // so far. An error from opening or reading the file then falls into the right entry.
    if (settings.json)
        jsonout_file_begin(filename);
    const bool listed = list_source(filename);
    // Called for failures as well, so that each name gets an entry and no entry stays open for the
    // next file.
    if (settings.json)
        jsonout_list_end(listed);
}

list_totals_record list_totals_take()
{
    const list_totals_record taken = totals;
    totals = list_totals_record{};
    return taken;
}

void list_totals_add(const list_totals_record& more)
{
    totals.file_count += more.file_count;
    totals.stream_count += more.stream_count;
    totals.block_count += more.block_count;
    totals.comp_size += more.comp_size;
    totals.uncomp_size += more.uncomp_size;
    totals.padding_total += more.padding_total;
    totals.check_mask |= more.check_mask;
    totals.mem_needed_max = std::max(totals.mem_needed_max, more.mem_needed_max);
    totals.sizes_in_headers = totals.sizes_in_headers && more.sizes_in_headers;
}

bool list_heads_shown()
{
    return column_heads_shown;
}

void list_heads_set_shown(bool shown)
{
    column_heads_shown = shown;
}

size_t list_heads_size()
{
    return strlen(column_heads()) + 1;
}

void list_totals()
{
    // Chosen again from the same settings as for the files, so the totals come out in the same
    // form. In JSON mode this only fills the totals object, and jsonout_write prints it.
    const list_layout layout = choose_layout();
    layout.totals(layout.detailed);
}
