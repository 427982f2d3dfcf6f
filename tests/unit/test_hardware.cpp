/*
 * Checks how memory and thread limits kept in the settings are read back, and how the memory
 * report prints them. The tests write the settings record directly and then ask the getters, with
 * ram() giving the amount of memory that percentages and reports are measured against. The
 * settings are shared by the whole process, so each test first sets the values it depends on. The
 * report is printed by a child process into a temporary file, which the parent reads afterwards.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include <lzma.h>

#include "hardware.h"
#include "moklib.h"
#include "settings.h"

namespace {

uint64_t ram()
{
    // liblzma returns 0 when it cannot find out the amount of memory; the expected values then
    // assume 128 MiB.
    const uint64_t physmem = lzma_physmem();
    return physmem != 0 ? physmem : UINT64_C(128) << 20;
}

struct limit_case {
    // In bytes, or a percentage of the RAM when percent is set; 0 means no limit.
    uint64_t value;
    bool compress;
    bool decompress;
    bool percent;
    uint64_t want_compress;   // UINT64_MAX: no limit
    uint64_t want_decompress; // also what test and list mode get
};

// What -M and its relatives store: a percentage of the RAM is kept in bytes.
void set_limit(uint64_t value, bool compress, bool decompress, bool percent)
{
    settings_record& s = settings_edit();
    const uint64_t bytes = percent ? hardware_percent_of_ram(value) : value;
    // A limit that is not selected keeps its old value, which lets a test change one and check
    // that the other stays.
    if (compress)
        s.memlimit_compress = bytes;
    if (decompress)
        s.memlimit_decompress = bytes;
}

class MemoryLimits : public testing::TestWithParam<limit_case> {};

TEST_P(MemoryLimits, SetThenGet)
{
    const limit_case& c = GetParam();
    hardware_init();
    // Clears what the previous case stored. Without this, a limit that the case leaves alone would
    // not read as UINT64_MAX.
    set_limit(0, true, true, false);
    EXPECT_EQ(hardware_memlimit_get(op_compress), UINT64_MAX);
    EXPECT_EQ(hardware_memlimit_get(op_decompress), UINT64_MAX);

    set_limit(c.value, c.compress, c.decompress, c.percent);
    EXPECT_EQ(hardware_memlimit_get(op_compress), c.want_compress);
    EXPECT_EQ(hardware_memlimit_get(op_decompress), c.want_decompress);
    EXPECT_EQ(hardware_memlimit_get(op_test), c.want_decompress);
    EXPECT_EQ(hardware_memlimit_get(op_list), c.want_decompress);
}

// A limit set for one direction must leave the other unlimited. Percentages multiply before they
// divide: 50 percent of 128 MiB is 134217728 * 50 / 100 = 67108864 bytes.
INSTANTIATE_TEST_SUITE_P(
    Limits, MemoryLimits,
    testing::Values(limit_case{10 << 20, true, false, false, 10 << 20, UINT64_MAX},
                    limit_case{10 << 20, false, true, false, UINT64_MAX, 10 << 20},
                    limit_case{1, true, true, false, 1, 1},
                    limit_case{0, true, true, false, UINT64_MAX, UINT64_MAX},
                    limit_case{50, true, true, true, ram() * 50 / 100, ram() * 50 / 100},
                    limit_case{100, false, true, true, UINT64_MAX, ram()},
                    limit_case{1, true, false, true, ram() / 100, UINT64_MAX}));

TEST(MemoryLimits, ZeroRemovesALimit)
{
    hardware_init();
    set_limit(10 << 20, true, true, false);
    set_limit(0, false, true, false);
    EXPECT_EQ(hardware_memlimit_get(op_compress), 10U << 20);
    EXPECT_EQ(hardware_memlimit_get(op_decompress), UINT64_MAX);
}

TEST(ThreadLimit, ZeroMeansOnePerProcessor)
{
    // At most one per online processor: the affinity mask and a cgroup's
    // CPU quota may allow fewer.
    const uint32_t cores = moklib_cpucores();
    hardware_init();
    settings_edit().threads = 0;
    EXPECT_GE(hardware_threadlimit_get(), 1U);
    // A core count of 0 means that it is unknown, and then exactly one thread is expected.
    EXPECT_LE(hardware_threadlimit_get(), cores != 0 ? cores : 1);
    settings_edit().threads = 3;
    EXPECT_EQ(hardware_threadlimit_get(), 3U);
    // Back to automatic, so that the 3 does not leak into later tests of the same process.
    settings_edit().threads = 0;
}

// Runs hardware_memlimit_show in a child with standard output on a file
// and returns what it printed.
std::string shown(bool robot, uint64_t compress, uint64_t decompress)
{
    char path[] = "/tmp/ruvo-unit-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);

    const auto show = [&] {
        // Redirects only the child's standard output; the parent goes on writing its test results
        // to its own.
        if (freopen(path, "w", stdout) == nullptr)
            _exit(10);
        settings_edit().robot = robot;
        hardware_init();
        set_limit(compress, true, false, false);
        set_limit(decompress, false, true, false);
        hardware_memlimit_show();
    };
    // hardware_memlimit_show has to end the process itself with status 0, because a statement that
    // returns fails the check. The pattern also demands an empty standard error. The parent waits
    // here for the child, so the file is complete when it is read below.
    EXPECT_EXIT(show(), testing::ExitedWithCode(0), "^$");

    std::string text;
    if (FILE* const f = fopen(path, "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    unlink(path);
    return text;
}

std::string mib_and_bytes(uint64_t n)
{
    // Rounds up to whole MiB, so 1048577 bytes, one more than 1 MiB, give 2 MiB.
    return std::to_string((n + (1 << 20) - 1) >> 20) + " MiB (" + std::to_string(n) + " B)";
}

TEST(InfoMemory, HumanLinesAlign)
{
    EXPECT_EQ(shown(false, 2147483648, 0),
              "Total amount of physical memory (RAM):  " + mib_and_bytes(ram()) +
                  "\n"
                  "Memory usage limit for compression:     2048 MiB (2147483648 B)\n"
                  "Memory usage limit for decompression:   Disabled\n");
    EXPECT_EQ(shown(false, 0, 1048577),
              "Total amount of physical memory (RAM):  " + mib_and_bytes(ram()) +
                  "\n"
                  "Memory usage limit for compression:     Disabled\n"
                  "Memory usage limit for decompression:   2 MiB (1048577 B)\n");
}

TEST(InfoMemory, RobotLineShowsStoredValues)
{
    // The robot form has raw bytes separated by tabs, with the RAM first; a missing limit stays 0
    // instead of becoming a word.
    EXPECT_EQ(shown(true, 0, 12345), std::to_string(ram()) + "\t0\t12345\n");
}

} // namespace
