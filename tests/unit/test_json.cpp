/*
 * Checks the UTF-8 validator and the JSON writer by comparing the complete text that a series of
 * calls produces. Each writer test owns a buf, which supplies the growth callback and releases the
 * memory at the end of the test. Separators are never passed in by the tests: the writer has to
 * place them from the order of the calls, so keys, values and the begin and end calls follow the
 * order of the finished text.
 */
#include <stdint.h>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <string>

#include "json.h"

namespace {

void* test_grow(void* ptr, size_t size)
{
    // realloc accepts a null pointer as a first allocation. On failure the process aborts, so the
    // writer never gets null from here.
    void* const p = realloc(ptr, size);
    if (p == nullptr)
        abort();
    return p;
}

struct buf {
    json_buf b;

    buf()
    {
        // The writer obtains its memory through this callback, so it has to be set before anything
        // is written.
        b.grow = &test_grow;
    }

    ~buf()
    {
        json_free(&b);
    }

    std::string text() const
    {
        return std::string(b.data, b.size);
    }
};

struct utf8_case {
    const char* bytes;
    bool valid;
};

class Utf8 : public testing::TestWithParam<utf8_case> {};

TEST_P(Utf8, Validates)
{
    const std::string s = GetParam().bytes;
    EXPECT_EQ(json_is_utf8(s.data(), s.size()), GetParam().valid);
}

// The valid cases sit on range ends: U+FFFF, U+10000 and U+10FFFF. The overlong ones encode a
// value that fits in fewer bytes, as C1 BF does for U+007F; ED A0 80 would be the surrogate
// U+D800.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8,
    testing::Values(utf8_case{"", true}, utf8_case{"plain", true}, utf8_case{"\xc3\xa9", true},
                    utf8_case{"\xef\xbf\xbf", true}, utf8_case{"\xf0\x90\x80\x80", true},
                    utf8_case{"\xf4\x8f\xbf\xbf", true}, utf8_case{"\x7f", true},
                    // overlong forms
                    utf8_case{"\xc0\x80", false}, utf8_case{"\xc1\xbf", false},
                    utf8_case{"\xe0\x9f\xbf", false}, utf8_case{"\xf0\x8f\xbf\xbf", false},
                    // surrogates, beyond U+10FFFF, lone and cut bytes
                    utf8_case{"\xed\xa0\x80", false}, utf8_case{"\xf4\x90\x80\x80", false},
                    utf8_case{"\xf5\x80\x80\x80", false}, utf8_case{"\x80", false},
                    utf8_case{"a\xc3", false}, utf8_case{"\xe6\x97", false},
                    utf8_case{"\xe6\x97x", false}, utf8_case{"\xff", false}));

struct escape_case {
    // A std::string and not a plain pointer, because one input contains a null byte and needs an
    // explicit length.
    std::string in;
    const char* out;
};

class Escape : public testing::TestWithParam<escape_case> {};

TEST_P(Escape, WritesOneString)
{
    buf b;
    json_string(&b.b, GetParam().in.data(), GetParam().in.size());
    EXPECT_EQ(b.text(), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, Escape,
    testing::Values(escape_case{"", "\"\""}, escape_case{"a\"b\\c/", "\"a\\\"b\\\\c/\""},
                    escape_case{"\t\n\r", "\"\\t\\n\\r\""},
                    escape_case{std::string("\x01\x08\x1f\x7f\0z", 6),
                                "\"\\u0001\\u0008\\u001f\x7f\\u0000z\""},
                    escape_case{"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
                    // One U+FFFD for each byte that starts no valid sequence.
                    escape_case{"\xe6\x97x\xff", "\"\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd\""},
                    escape_case{"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}));

TEST(JsonName, HexOnlyForInvalidUtf8)
{
    buf b;
    json_object_begin(&b.b);
    json_name(&b.b, "name", "ok\xc3\xa9");
    // E9 would start a three-byte sequence, but a newline follows. The text form loses that byte,
    // so the extra member holds the whole name in hex: 61 e9 0a.
    json_name(&b.b, "other", "a\xe9\n");
    json_object_end(&b.b);
    EXPECT_EQ(b.text(), "{\"name\":\"ok\xc3\xa9\",\"other\":\"a\xef\xbf\xbd\\n\","
                        "\"other_hex\":\"61e90a\"}");
}

TEST(JsonStructure, CommasBetweenItemsOnly)
{
    buf b;
    json_object_begin(&b.b);
    json_key(&b.b, "a");
    json_array_begin(&b.b);
    json_array_end(&b.b);
    json_key(&b.b, "b");
    json_array_begin(&b.b);
    json_uint(&b.b, 0);
    json_object_begin(&b.b);
    json_object_end(&b.b);
    json_uint(&b.b, UINT64_MAX);
    json_null(&b.b);
    json_bool(&b.b, true);
    json_bool(&b.b, false);
    json_number_text(&b.b, "1.056");
    // Inserts finished JSON unescaped; 7 is its length in bytes.
    json_value_text(&b.b, "{\"x\":1}", 7);
    json_array_end(&b.b);
    json_object_end(&b.b);
    EXPECT_EQ(b.text(),
              "{\"a\":[],\"b\":[0,{},18446744073709551615,null,true,false,1.056,{\"x\":1}]}");

    // A reset buffer starts a new text without a comma.
    json_reset(&b.b);
    json_uint(&b.b, 7);
    EXPECT_EQ(b.text(), "7");
}

TEST(JsonStructure, GrowsPastTheFirstAllocation)
{
    buf b;
    const std::string long_text(10000, '"');
    json_string(&b.b, long_text.data(), long_text.size());
    // Each quote takes two bytes once escaped, plus the two enclosing quotes: 20002 bytes for
    // 10000.
    EXPECT_EQ(b.text().size(), 2 * long_text.size() + 2);
    EXPECT_EQ(b.text().substr(0, 5), "\"\\\"\\\"");
}

} // namespace
