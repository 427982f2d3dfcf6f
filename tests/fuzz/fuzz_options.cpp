// The name=value option strings of the LZMA, BCJ and delta filters: an
// accepted string gives a record that liblzma takes in a filter chain and
// that keeps every bound the parser checks; a refused one ends with status 1.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <lzma.h>

#include "fuzz_support.h"
#include "options.h"

namespace {

// The values must stay 0 to 2, as the first input byte modulo 3 is cast to this type.
enum parser : uint8_t {
    parse_lzma,
    parse_bcj,
    parse_delta
};

// The record stays null if the parser exits; otherwise the caller has to free it.
struct call {
    parser which;
    const char* text;
    void* record;
};

void parse(void* ctx)
{
    auto* const c = static_cast<call*>(ctx);
    switch (c->which) {
    case parse_lzma:
        c->record = options_lzma(c->text);
        break;
    case parse_bcj:
        c->record = options_bcj(c->text);
        break;
    case parse_delta:
        c->record = options_delta(c->text);
        break;
    }
}

// BCJ and delta filters cannot end a chain, so LZMA2 with preset 0 follows the one under test. The
// memory usage functions return UINT64_MAX for a chain liblzma refuses, which makes them a
// validity test without any coding.
bool chain_accepted(lzma_vli id, void* options)
{
    lzma_options_lzma lzma2;
    FUZZ_CHECK(!lzma_lzma_preset(&lzma2, 0));
    const lzma_filter chain[] = {
        {id, options}, {LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_encoder_memusage(chain) != UINT64_MAX &&
           lzma_raw_decoder_memusage(chain) != UINT64_MAX;
}

void check_lzma(lzma_options_lzma* opt)
{
    FUZZ_CHECK(opt->lc + opt->lp <= LZMA_LCLP_MAX && opt->pb <= LZMA_PB_MAX);
    FUZZ_CHECK(opt->dict_size >= LZMA_DICT_SIZE_MIN && opt->dict_size <= (UINT32_C(1536) << 20));
    // The low four bits of a match finder's id are the shortest nice_len it takes: LZMA_MF_BT4 is
    // 0x14, so at least 4.
    FUZZ_CHECK(opt->nice_len >= (static_cast<uint32_t>(opt->mf) & 0x0F) && opt->nice_len <= 273);
    // Either LZMA filter may end a chain, so the record is tried alone under both ids.
    for (const lzma_vli id : {LZMA_FILTER_LZMA1, LZMA_FILTER_LZMA2}) {
        const lzma_filter chain[] = {{id, opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        FUZZ_CHECK(lzma_raw_encoder_memusage(chain) != UINT64_MAX);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    call c{static_cast<parser>(data[0] % 3), nullptr, nullptr};
    // The selector byte is dropped and the terminator takes its room, so size bytes are enough; an
    // input of one byte gives an empty option string.
    char* const text = static_cast<char*>(malloc(size));
    memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    c.text = text;

    int status = 0;
    if (fuzz_exited(parse, &c, &status)) {
        FUZZ_CHECK(status == 1);
    } else {
        switch (c.which) {
        case parse_lzma:
            check_lzma(static_cast<lzma_options_lzma*>(c.record));
            break;
        case parse_bcj:
            // The x86 id stands in for the BCJ filters here, as the parser is not told which one
            // its options are for.
            FUZZ_CHECK(chain_accepted(LZMA_FILTER_X86, c.record));
            break;
        case parse_delta: {
            const auto* const opt = static_cast<lzma_options_delta*>(c.record);
            FUZZ_CHECK(opt->type == LZMA_DELTA_TYPE_BYTE && opt->dist >= LZMA_DELTA_DIST_MIN &&
                       opt->dist <= LZMA_DELTA_DIST_MAX);
            FUZZ_CHECK(chain_accepted(LZMA_FILTER_DELTA, c.record));
            break;
        }
        }
        // After a normal return the tracked blocks are left alone, so the record is freed here,
        // once the checks have read it.
        free(c.record);
    }

    free(text);
    return 0;
}
