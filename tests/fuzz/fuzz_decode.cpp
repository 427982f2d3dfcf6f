// The coder's test mode on arbitrary files: the real open, read,
// recognition and decoding loop, for the automatic, .xz, .lzma and raw
// formats. The first byte picks the format (and for raw, the filter
// chain), and whether the file is decompressed into a named destination
// instead, through the sparse writing and the closing sequence; the rest is
// the file. Nothing a file holds may end the process.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "coder.h"
#include "fuzz_support.h"
#include "hardware.h"
#include "options.h"
#include "settings.h"

namespace {

// Raw streams carry no header, so the chain comes from the command line.
struct raw_chain {
    lzma_vli first;
    const char* first_options;
    lzma_vli second;
    const char* second_options;
};

constexpr raw_chain raw_chains[] = {
    {LZMA_FILTER_LZMA2, "dict=64KiB", LZMA_VLI_UNKNOWN, nullptr},
    {LZMA_FILTER_LZMA1, "dict=64KiB,lc=1,lp=2,pb=0", LZMA_VLI_UNKNOWN, nullptr},
    {LZMA_FILTER_DELTA, "dist=4", LZMA_FILTER_LZMA2, "dict=64KiB"},
    {LZMA_FILTER_X86, "start=16", LZMA_FILTER_LZMA2, "dict=64KiB,lc=0,lp=0"},
};
constexpr size_t raw_chain_count = sizeof(raw_chains) / sizeof(raw_chains[0]);
size_t current_chain = raw_chain_count; // none set up yet

void* filter_options(lzma_vli id, const char* text)
{
    if (id == LZMA_FILTER_LZMA1 || id == LZMA_FILTER_LZMA2)
        return options_lzma(text);
    if (id == LZMA_FILTER_DELTA)
        return options_delta(text);
    return options_bcj(text);
}

// As the command line would: replace the custom chain and settle it.
void use_raw_chain(size_t i)
{
    if (i == current_chain)
        return;
    const raw_chain& c = raw_chains[i];
    settings_record& s = settings_edit();
    for (size_t f = 0; f < s.filters_count; ++f)
        free(s.filters[f].options);
    s.filters_count = 0;
    s.filters[s.filters_count++] = {c.first, filter_options(c.first, c.first_options)};
    if (c.second != LZMA_VLI_UNKNOWN)
        s.filters[s.filters_count++] = {c.second, filter_options(c.second, c.second_options)};
    s.filters[s.filters_count] = {LZMA_VLI_UNKNOWN, nullptr};
    coder_set_compression_settings();
    current_chain = i;
}

void run(void* name)
{
    coder_run(static_cast<const char*>(name));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    hardware_init();
    // Headers may ask for gigabytes; the limit turns that into an error.
    settings_edit().memlimit_compress = UINT64_C(64) << 20;
    settings_edit().memlimit_decompress = UINT64_C(64) << 20;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    const auto format = static_cast<format_type>(data[0] & 3);
    settings_record& s = settings_edit();
    if (format == fmt_raw) {
        s.format = fmt_raw;
        use_raw_chain((data[0] >> 2) % raw_chain_count);
    }
    s.format = format;

    // What -t sets, or -dkf; raw output would need a suffix of its own.
    const bool to_file = (data[0] & 0x40) != 0 && format != fmt_raw;
    s.mode = to_file ? op_decompress : op_test;
    s.to_stdout = !to_file;
    s.force = to_file;
    s.keep_original = true;

    const char* const name = fuzz_scratch_file(data + 1, size - 1);
    fuzz_must_not_exit(run, const_cast<char*>(name));

    if (to_file)
        fuzz_remove_scratch_dest();
    return 0;
}
