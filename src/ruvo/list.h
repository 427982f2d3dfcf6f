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

void list_file(const char* filename);
void list_totals();
