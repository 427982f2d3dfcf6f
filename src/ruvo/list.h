// List mode: the structure of .xz files read from their end, printed in
// three layouts, with totals over all files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <lzma.h>

// A filter of a block header with the options the header stores, as the
// JSON layout shows them; options the filter's kind lacks stay 0, and so
// do all options of a filter the program does not know.
struct list_filter_facts {
    lzma_vli id;         // the filter ID
    uint32_t dict;       // LZMA1, LZMA2
    uint32_t lc, lp, pb; // LZMA1
    uint32_t start;      // BCJ: 0 when the header stores no start offset
    uint32_t dist;       // delta
};

// The facts of each filter of chain, which LZMA_VLI_UNKNOWN ends, into
// facts (room for LZMA_FILTERS_MAX); returns how many.
size_t list_sum_up_filters(const lzma_filter* chain, list_filter_facts* facts);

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

void list_file(const char* filename);

// Where files are listed in other processes: the totals of the files listed
// since the last take, which starts them again, and their sum in the
// process that writes the totals.
list_totals_record list_totals_take();
void list_totals_add(const list_totals_record& more);

// The column heads of the one-line layout, printed before its first line:
// whether they are out, and their bytes with the newline.
[[nodiscard]] bool list_heads_shown();
void list_heads_set_shown(bool shown);
[[nodiscard]] size_t list_heads_size();
void list_totals();
