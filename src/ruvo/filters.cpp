/*
 * Looks up filters by id, derives a block size from a chain, and turns a chain into option-style
 * text for messages. The chain functions walk an array that must end with an entry whose id is
 * LZMA_VLI_UNKNOWN; nothing else bounds the loops. Showing a chain formats it into a local buffer,
 * where each id is looked up and the kind found there decides how its options pointer is cast.
 */
#include "filters.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>

#include "message.h"

namespace {

struct named_value {
    uint32_t value;
    const char* name;
};

constexpr std::array mode_names{
    named_value{LZMA_MODE_FAST, "fast"},
    named_value{LZMA_MODE_NORMAL, "normal"},
};

constexpr std::array mf_names{
    named_value{LZMA_MF_HC3, "hc3"}, named_value{LZMA_MF_HC4, "hc4"},
    named_value{LZMA_MF_BT2, "bt2"}, named_value{LZMA_MF_BT3, "bt3"},
    named_value{LZMA_MF_BT4, "bt4"},
};

// An unlisted value still gives a printable string, so the result can go straight to %s.
template <size_t N> const char* name_of(const std::array<named_value, N>& table, uint32_t value)
{
    for (const named_value& entry : table)
        if (entry.value == value)
            return entry.name;
    return "UNKNOWN";
}

} // namespace

const filter_info* filters_find(lzma_vli id)
{
    for (const filter_info& f : filter_table)
        if (f.id == id)
            return &f;
    return nullptr;
}

// Three times the largest LZMA2 dictionary, but at least 1 MiB: 8 MiB gives 24 MiB, while 64 KiB
// gives 192 KiB and so stays at 1 MiB.
uint64_t filters_auto_block_size(const lzma_filter* filters)
{
    uint64_t size = UINT64_C(1) << 20;
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
        if (filters[i].id == LZMA_FILTER_LZMA2) {
            const auto* const opt = static_cast<const lzma_options_lzma*>(filters[i].options);
            // Widened before multiplying, since three times a 1.5 GiB dictionary no longer fits in
            // 32 bits.
            size = std::max<uint64_t>(size, 3 * uint64_t{opt->dict_size});
        }
    return size;
}

// Picks the largest unit that divides num exactly, so no digits are lost: 1572864 becomes 1536KiB,
// 1000 stays 1000, and 0 becomes 0MiB.
num_text uint32_to_optstr(uint32_t num)
{
    num_text text;
    if ((num & ((UINT32_C(1) << 20) - 1)) == 0)
        snprintf(text.str, sizeof(text.str), "%" PRIu32 "MiB", num >> 20);
    else if ((num & ((UINT32_C(1) << 10) - 1)) == 0)
        snprintf(text.str, sizeof(text.str), "%" PRIu32 "KiB", num >> 10);
    else
        snprintf(text.str, sizeof(text.str), "%" PRIu32, num);
    return text;
}

// The array parameter is really a pointer, so the caller must provide the full
// filter_chain_text_size bytes.
void message_filters_to_str(char buf[filter_chain_text_size], const lzma_filter* filters,
                            bool all_known)
{
    char* pos = buf;
    size_t left = filter_chain_text_size;
    buf[0] = '\0';

    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
        my_snprintf(&pos, &left, "%s", i == 0 ? "--" : " --");

        const filter_info* const f = filters_find(filters[i].id);
        if (f == nullptr) {
            my_snprintf(&pos, &left, "UNKNOWN");
            // Without a table entry the type behind options is unknown, so they are not touched.
            continue;
        }
        my_snprintf(&pos, &left, "%.*s", static_cast<int>(f->name.size()), f->name.data());

        switch (f->kind) {
        case filter_lzma1:
        case filter_lzma2: {
            const auto* opt = static_cast<const lzma_options_lzma*>(filters[i].options);
            // The temporary holding the text lives until the end of this call.
            my_snprintf(&pos, &left, "=dict=%s", uint32_to_optstr(opt->dict_size).str);
            if (all_known)
                my_snprintf(&pos, &left,
                            ",lc=%" PRIu32 ",lp=%" PRIu32 ",pb=%" PRIu32 ",mode=%s,nice=%" PRIu32
                            ",mf=%s,depth=%" PRIu32,
                            opt->lc, opt->lp, opt->pb, name_of(mode_names, opt->mode),
                            opt->nice_len, name_of(mf_names, opt->mf), opt->depth);
            break;
        }
        case filter_bcj: {
            const auto* opt = static_cast<const lzma_options_bcj*>(filters[i].options);
            // BCJ options may be null; that and a zero offset both print the bare name.
            if (opt != nullptr && opt->start_offset != 0)
                my_snprintf(&pos, &left, "=start=%" PRIu32, opt->start_offset);
            break;
        }
        case filter_delta: {
            const auto* opt = static_cast<const lzma_options_delta*>(filters[i].options);
            my_snprintf(&pos, &left, "=dist=%" PRIu32, opt->dist);
            break;
        }
        }
    }
}

void message_filters_show(int level, const lzma_filter* filters)
{
    if (level > settings.verbosity)
        return;

    char buf[filter_chain_text_size];
    message_filters_to_str(buf, filters, true);
    fprintf(stderr, _("%s: Filter chain: %s\n"), moklib_progname, buf);
}
