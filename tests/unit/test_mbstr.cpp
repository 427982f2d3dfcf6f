#include <locale.h>
#include <stddef.h>
#include <stdint.h>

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

} // namespace
