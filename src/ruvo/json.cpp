/*
 * Appends JSON text to a growable byte buffer. Each key and value first passes through item, which
 * decides on the comma from after_key and the flag of the open level, while open and close move
 * the depth. Room is reserved before bytes are stored. The caller sets grow before the first
 * write, pairs each begin with its end, and takes the length from size, since no null byte ends
 * the text.
 */
#include "json.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// Makes room for more bytes, doubling from at least 4096: with 4000 bytes used of 4096 and 5000
// wanted, 8192 leaves only 4192, so the capacity becomes 16384. The buffer may move, so pointers
// into data taken earlier become invalid.
void reserve(json_buf* b, size_t more)
{
    // size never exceeds cap, so the subtraction cannot wrap, whereas size + more could.
    if (b->cap - b->size >= more)
        return;
    size_t cap = b->cap < 4096 ? 4096 : b->cap;
    while (cap - b->size < more)
        cap *= 2;
    b->data = static_cast<char*>(b->grow(b->data, cap));
    b->cap = cap;
}

// str must not point into b's own data, which reserve may move before the copy.
void put(json_buf* b, const char* str, size_t len)
{
    reserve(b, len);
    memcpy(b->data + b->size, str, len);
    b->size += len;
}

void put_char(json_buf* b, char c)
{
    reserve(b, 1);
    b->data[b->size++] = c;
}

// The comma before an item, unless it is the value of a key.
void item(json_buf* b)
{
    // The comma was settled when the key was written, so its value only uses up the flag.
    if (b->after_key) {
        b->after_key = false;
        return;
    }
    if (b->depth > 0) {
        bool& has = b->has_item[std::min(b->depth, json_depth_max) - 1];
        if (has)
            put_char(b, ',');
        has = true;
    }
}

// item runs before the depth grows, so the comma belongs to the enclosing level and the new level
// starts without one.
void open(json_buf* b, char c)
{
    item(b);
    put_char(b, c);
    // Our documents nest a few levels only; deeper levels share the last
    // flag, which the writer never needs.
    if (b->depth < json_depth_max)
        b->has_item[b->depth] = false;
    ++b->depth;
}

// Needs a matching open before it, since depth is unsigned and would wrap below zero.
void close(json_buf* b, char c)
{
    --b->depth;
    put_char(b, c);
}

// Length of the valid UTF-8 sequence at s, or 0 when s[0] starts none.
size_t utf8_seq(const unsigned char* s, size_t left)
{
    const unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0; // overlong below U+0800
        else if (c == 0xED)
            hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90; // overlong below U+10000
        else if (c == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end is rejected without reading
    // past it. ED A0 80 fails here, as A0 is above the limit 9F.
    if (left < n || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return n;
}

} // namespace

// has_item needs no clearing, because open resets the flag of a level when it is entered.
void json_reset(json_buf* b)
{
    b->size = 0;
    b->depth = 0;
    b->after_key = false;
}

void json_free(json_buf* b)
{
    free(b->data);
    b->data = nullptr;
    b->size = 0;
    b->cap = 0;
}

void json_object_begin(json_buf* b)
{
    open(b, '{');
}

void json_object_end(json_buf* b)
{
    close(b, '}');
}

void json_array_begin(json_buf* b)
{
    open(b, '[');
}

void json_array_end(json_buf* b)
{
    close(b, ']');
}

void json_key(json_buf* b, const char* key)
{
    item(b);
    const size_t len = strlen(key);
    // Two quotes and the colon.
    reserve(b, len + 3);
    b->data[b->size++] = '"';
    memcpy(b->data + b->size, key, len);
    b->size += len;
    b->data[b->size++] = '"';
    b->data[b->size++] = ':';
    b->after_key = true;
}

void json_uint(json_buf* b, uint64_t value)
{
    item(b);
    // UINT64_MAX has 20 digits. They are produced last digit first and copied out backwards; the
    // do loop gives zero its one digit.
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    reserve(b, n);
    while (n > 0)
        b->data[b->size++] = digits[--n];
}

void json_bool(json_buf* b, bool value)
{
    item(b);
    if (value)
        put(b, "true", 4);
    else
        put(b, "false", 5);
}

void json_null(json_buf* b)
{
    item(b);
    put(b, "null", 4);
}

void json_number_text(json_buf* b, const char* text)
{
    item(b);
    put(b, text, strlen(text));
}

bool json_is_utf8(const char* str, size_t len)
{
    const auto* s = reinterpret_cast<const unsigned char*>(str);
    for (size_t i = 0; i < len;) {
        const size_t n = utf8_seq(s + i, len - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

void json_string(json_buf* b, const char* str, size_t len)
{
    item(b);
    // At worst six bytes out for one in, and the quotes.
    reserve(b, 6 * len + 2);
    char* out = b->data + b->size;
    *out++ = '"';
    const auto* s = reinterpret_cast<const unsigned char*>(str);
    for (size_t i = 0; i < len;) {
        const unsigned char c = s[i];
        if (c >= 0x80) {
            const size_t n = utf8_seq(s + i, len - i);
            if (n == 0) {
                // U+FFFD, three bytes for the one it replaces.
                *out++ = '\xEF';
                *out++ = '\xBF';
                *out++ = '\xBD';
                // Only one byte is passed over, so a valid character right after a bad byte
                // survives: E2 41 gives U+FFFD and then A.
                ++i;
            } else {
                memcpy(out, s + i, n);
                out += n;
                i += n;
            }
            continue;
        }
        ++i;
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
        } else if (c >= 0x20) {
            *out++ = static_cast<char>(c);
        } else if (c == '\n') {
            *out++ = '\\';
            *out++ = 'n';
        } else if (c == '\t') {
            *out++ = '\\';
            *out++ = 't';
        } else if (c == '\r') {
            *out++ = '\\';
            *out++ = 'r';
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            memcpy(out, "\\u00", 4);
            out[4] = hex[c >> 4];
            out[5] = hex[c & 0x0F];
            out += 6;
        }
    }
    *out++ = '"';
    b->size = static_cast<size_t>(out - b->data);
}

void json_string(json_buf* b, const char* str)
{
    json_string(b, str, strlen(str));
}

// The readable string always comes first; the second key appears only when that string has lost
// bytes to U+FFFD.
void json_name(json_buf* b, const char* key, const char* str)
{
    const size_t len = strlen(str);
    json_key(b, key);
    json_string(b, str, len);
    if (json_is_utf8(str, len))
        return;

    // Holds keys of up to 59 characters with the suffix and the null byte.
    char hex_key[64];
    snprintf(hex_key, sizeof(hex_key), "%s_hex", key);
    json_key(b, hex_key);
    // The hex string is written by hand, so this call has to use up after_key; otherwise the next
    // item would miss its comma.
    item(b);
    reserve(b, 2 * len + 2);
    static constexpr char hex[] = "0123456789abcdef";
    b->data[b->size++] = '"';
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(str[i]);
        b->data[b->size++] = hex[c >> 4];
        b->data[b->size++] = hex[c & 0x0F];
    }
    b->data[b->size++] = '"';
}

// The text is copied unchecked and must be one complete value.
void json_value_text(json_buf* b, const char* text, size_t len)
{
    item(b);
    put(b, text, len);
}
