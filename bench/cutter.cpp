// The cost of --rsyncable's boundary search alone: the file is read into
// memory, then cut as ruvo cuts it at the settings given (default -6).
// Usage: cutter FILE [MAX_BLOCK_BYTES]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include <lzma.h>

#include "rsyncable.h"
#include "settings.h"

// Loads the file and fixes the cut sizes before the clock starts, so the printed speed covers
// neither disk reads nor setup.
int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: cutter FILE [MAX_BLOCK_BYTES]\n");
        return 1;
    }
    FILE* const f = fopen(argv[1], "rb");
    if (f == nullptr) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + got);
    fclose(f);

    // The override must be stored before rsyncable_sizes_for runs, because it is not passed to it
    // as an argument.
    if (argc > 2)
        settings_edit().block_size = strtoull(argv[2], nullptr, 10);
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    const lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    const rsyncable_sizes sizes = rsyncable_sizes_for(chain);

    timespec t0;
    timespec t1;
    size_t blocks = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    rsyncable_cutter cutter;
    rsyncable_start(&cutter, sizes);
    // In the coder's 8 KiB pieces.
    for (size_t at = 0; at < data.size();) {
        // The last piece is whatever remains: without boundaries, 20000 bytes go in as 8192, 8192
        // and 3616.
        const size_t piece = data.size() - at < 8192 ? data.size() - at : 8192;
        bool boundary = false;
        const size_t n =
            rsyncable_scan(&cutter, std::span<const uint8_t>(&data[at], piece), &boundary);
        // The scan may take less than the piece it was given, so the next piece starts where it
        // stopped and not at a fixed multiple of 8192.
        at += n;
        blocks += boundary ? 1 : 0;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 3.1 s is 2
    // - 0.8 = 1.2.
    const double s = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                     static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    printf("%zu bytes, %zu boundaries (min %llu, average %llu, max %llu): %.3f s, %.0f MB/s\n",
           data.size(), blocks, static_cast<unsigned long long>(sizes.min),
           static_cast<unsigned long long>(sizes.average),
           static_cast<unsigned long long>(sizes.max), s,
           static_cast<double>(data.size()) / s / 1e6);
    return 0;
}
