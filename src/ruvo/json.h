// JSON text built in memory: objects, arrays, numbers and strings, with the
// commas placed by the writer. The one escaper for names in machine output:
// a string that is not valid UTF-8 gets U+FFFD for each byte that does not
// start a valid sequence, and a name gets its exact bytes in hex beside it.
// Depends on nothing of the program; the owner of a buffer says how it
// grows, so that running out of memory is reported the program's way.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr unsigned json_depth_max = 16;

struct json_buf {
    char* data = nullptr;
    size_t size = 0;
    size_t cap = 0;
    void* (*grow)(void* ptr, size_t size) = nullptr; // realloc that never fails
    unsigned depth = 0;
    bool after_key = false;          // the next value follows "key":
    bool has_item[json_depth_max]{}; // per open level: a comma before the next item
};

// Empties the buffer for a new text; keeps its memory.
void json_reset(json_buf* b);
void json_free(json_buf* b);

void json_object_begin(json_buf* b);
void json_object_end(json_buf* b);
void json_array_begin(json_buf* b);
void json_array_end(json_buf* b);

// "key": inside an object; key is plain ASCII that needs no escapes.
void json_key(json_buf* b, const char* key);

void json_uint(json_buf* b, uint64_t value);
void json_bool(json_buf* b, bool value);
void json_null(json_buf* b);

// Text that is already a JSON number, such as "1.056".
void json_number_text(json_buf* b, const char* text);

// A string of len bytes, escaped; invalid UTF-8 becomes U+FFFD.
void json_string(json_buf* b, const char* str, size_t len);
void json_string(json_buf* b, const char* str);

// key and str as a string; when str is not valid UTF-8, also key_hex with
// every byte of str in hex, so that the exact name can be had back.
void json_name(json_buf* b, const char* key, const char* str);

// A finished JSON value of another buffer, as the next item.
void json_value_text(json_buf* b, const char* text, size_t len);

// Whether str is valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool json_is_utf8(const char* str, size_t len);
