#include <fcntl.h>
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <array>
#include <gtest/gtest.h>

#include "moklib.h"

namespace {

class MultibyteWidth : public testing::Test {
  protected:
    void SetUp() override
    {
        if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
            GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    }

    void TearDown() override
    {
        setlocale(LC_CTYPE, "C");
    }
};

struct width_case {
    const char* text;
    size_t width; // SIZE_MAX: not displayable
    size_t bytes;
};

TEST_F(MultibyteWidth, Columns)
{
    constexpr std::array<width_case, 9> cases = {{
        {"", 0, 0},
        {"abc", 3, 3},
        {"\xc3\xa4\x62\x63", 3, 4},         // a-umlaut: one column, two bytes
        {"\xe6\x97\xa5\xe6\x9c\xac", 4, 6}, // two wide CJK characters
        {"e\xcc\x81", 1, 3},                // e with a combining acute accent
        {"ab\xc3", SIZE_MAX, 3},            // ends inside a sequence
        {"\xff", SIZE_MAX, 1},
        {"a\tb", SIZE_MAX, 3},
        {"a\x7f", SIZE_MAX, 2},
    }};
    for (const width_case& c : cases) {
        size_t bytes = 0;
        EXPECT_EQ(moklib_mbstr_width(c.text, &bytes), c.width) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
    EXPECT_EQ(moklib_mbstr_width("abc", nullptr), 3U);
}

struct field_case {
    const char* text;
    int columns;
    int width;
};

TEST_F(MultibyteWidth, FieldWidth)
{
    constexpr std::array<field_case, 9> cases = {{
        {"abc", 5, 5},
        {"abc", 3, 3},
        {"abc", 2, 0},
        {"", 4, 4},
        {"\xc3\xa4\x62\x63", 5, 6},
        {"\xe6\x97\xa5\xe6\x9c\xac", 5, 7},
        {"\xe6\x97\xa5\xe6\x9c\xac", 4, 6},
        {"\xe6\x97\xa5\xe6\x9c\xac", 3, 0},
        {"ab\xc3", 5, -1},
    }};
    for (const field_case& c : cases)
        EXPECT_EQ(moklib_mbstr_fw(c.text, c.columns), c.width) << c.text << " " << c.columns;
}

// Runs in a child: closes the descriptors of mask, reopens, and exits 0
// when each closed one came back on its own number with the access mode
// that makes any use of it fail; one left open must stay as it was.
[[noreturn]] void reopen_checks(unsigned int mask)
{
    const int stdout_flags = fcntl(1, F_GETFL);
    for (int fd = 0; fd <= 2; ++fd)
        if ((mask & (1U << fd)) != 0)
            close(fd);
    moklib_open_stdxxx(9);

    for (int fd = 0; fd <= 2; ++fd) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1)
            _exit(10 + fd);
        if ((mask & (1U << fd)) == 0)
            continue;
        if ((flags & O_ACCMODE) != (fd == 0 ? O_WRONLY : O_RDONLY))
            _exit(20 + fd);
    }
    _exit((mask & 2U) == 0 && fcntl(1, F_GETFL) != stdout_flags ? 30 : 0);
}

TEST(OpenStdxxx, ClosedDescriptorsComeBackUnusable)
{
    for (const unsigned int mask : {1U, 2U, 4U, 5U, 7U})
        EXPECT_EXIT(reopen_checks(mask), testing::ExitedWithCode(0), "") << mask;
}

} // namespace
