// Positioned reads, as list mode makes them: a range must lie wholly inside
// the file, or the caller would parse bytes that were never read.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include "file_io.h"
#include "message.h"
#include "settings.h"
#include "stderr_match.h"
#include "support.h"

namespace {

constexpr uint8_t contents[] = "0123456789";
// sizeof also counts the terminating null, so one is taken off and the file holds exactly ten
// bytes, at offsets 0 to 9.
constexpr size_t file_size = sizeof(contents) - 1;

struct pread_case {
    off_t pos;
    size_t size;
    const char* error; // after "NAME: "; null when the read succeeds
};

class io_pread_range : public testing::TestWithParam<pread_case> {};

TEST_P(io_pread_range, whole_range_or_reported)
{
    const pread_case& c = GetParam();
    char name[] = "/tmp/ruvo-pread-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, contents, file_size), static_cast<ssize_t>(file_size));
    close(fd);

    // The exit status is shared by the whole process, so a status left by an earlier case could
    // otherwise satisfy the check on the error path.
    reset_exit_status();
    io_pair* const pair = io_open_src(name, {true, true, false});
    ASSERT_NE(pair, nullptr);

    // Must be at least as large as the biggest size in the table, since the span is built over it
    // without a check.
    uint8_t buf[32] = {};
    testing::internal::CaptureStderr();
    const bool failed = io_pread(pair, std::span<uint8_t>(buf, c.size), c.pos);
    const std::string err = testing::internal::GetCapturedStderr();
    io_close(pair, false);
    unlink(name);

    if (c.error == nullptr) {
        EXPECT_FALSE(failed);
        EXPECT_EQ(err, "");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), c.size),
                  std::string(reinterpret_cast<const char*>(contents) + c.pos, c.size));
    } else {
        EXPECT_TRUE(failed);
        // mkstemp picks the name at run time, so the expected line is built here and not in the
        // table.
        EXPECT_TRUE(testing::internal::RE::FullMatch(
            err, stderr_lines({std::string(name) + ": " + c.error})))
            << err;
        EXPECT_EQ(get_exit_status(), status_error);
    }
    reset_exit_status();
}

// Reading 6 bytes from 4 ends exactly at 10 and passes, while 7 bytes would end at 11 and must
// fail as a whole. Position 20 starts beyond the end, and -1 already fails in the seek, with
// another message.
INSTANTIATE_TEST_SUITE_P(
    table, io_pread_range,
    testing::Values(pread_case{0, file_size, nullptr}, pread_case{4, 6, nullptr},
                    pread_case{4, 7, "Unexpected end of file"},
                    pread_case{20, 1, "Unexpected end of file"},
                    pread_case{-1, 1, "Error seeking the file: Invalid argument"}));

} // namespace
