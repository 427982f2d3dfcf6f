// hdrpeek's inspection of one header on arbitrary bytes: either the exact
// five lines the fields call for, or a failure with nothing on standard
// output. The inspector is a static function of the program, so its source
// is compiled in here, with its main renamed.
int hdrpeek_main(int argc, char** argv);
#define main hdrpeek_main
#include "hdrpeek.cpp"
#undef main

#include <inttypes.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"

namespace {

uint64_t nearest_mib(uint64_t n)
{
    const uint64_t mib = UINT64_C(1) << 20;
    return n / mib + (n % mib >= mib / 2 ? 1 : 0);
}

unsigned floor_log2(uint32_t n)
{
    return n <= 1 ? 0 : 31 - static_cast<unsigned>(__builtin_clz(n));
}

// The text hdrpeek owes for a header, or "" when it must refuse it.
std::string expected_text(const uint8_t* h, size_t size)
{
    if (size < 13)
        return "";
    lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&filter, nullptr, h, 5) != LZMA_OK)
        return "";
    free(filter.options);

    const unsigned props = h[0];
    uint32_t dict = 0;
    uint64_t usize = 0;
    for (int i = 3; i >= 0; --i)
        dict = dict << 8 | h[1 + i];
    for (int i = 7; i >= 0; --i)
        usize = usize << 8 | h[5 + i];

    char buf[512];
    std::string text = "Uncompressed size:             ";
    if (usize == UINT64_MAX) {
        text += "Unknown";
    } else {
        snprintf(buf, sizeof(buf), "%" PRIu64 " MB (%" PRIu64 " bytes)", nearest_mib(usize), usize);
        text += buf;
    }
    snprintf(buf, sizeof(buf),
             "\nDictionary size:               %" PRIu64 " MB (2^%u bytes)\n"
             "Literal context bits (lc):     %u\n"
             "Literal pos bits (lp):         %u\n"
             "Number of pos bits (pb):       %u\n",
             nearest_mib(dict), floor_log2(dict), props % 9, props / 9 % 5, props / 45);
    return text + buf;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // fmemopen wants room even for an empty input.
    static uint8_t empty;
    FILE* const in =
        fmemopen(size == 0 ? &empty : const_cast<uint8_t*>(data), size == 0 ? 1 : size, "r");
    FUZZ_CHECK(in != nullptr);
    if (size == 0)
        FUZZ_CHECK(fgetc(in) != EOF); // consume the stand-in byte

    char* out_text = nullptr;
    size_t out_size = 0;
    FILE* const out = open_memstream(&out_text, &out_size);
    FUZZ_CHECK(out != nullptr);
    FILE* const saved_stdout = stdout;
    stdout = out;
    const bool failed = hdrpeek("f", in);
    stdout = saved_stdout;
    FUZZ_CHECK(fclose(out) == 0);
    fclose(in);

    // A named input gets its name line first.
    const std::string expected = expected_text(data, size);
    FUZZ_CHECK(failed == expected.empty());
    FUZZ_CHECK(std::string(out_text, out_size) == (failed ? "" : "f\n" + expected));
    free(out_text);
    return 0;
}
