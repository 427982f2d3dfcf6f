#include "jsonout.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <tuple>

#include "checks.h"
#include "message.h"
#include "settings.h"
#include "signals.h"
#include "support.h"

namespace {

// The first text of one kind of diagnostic for the current file.
struct kept_text {
    char* str = nullptr;
    // Allocated size of str. The memory outlives kept, so the next file's text reuses it and it is
    // enlarged only when a longer text comes.
    size_t cap = 0;
    bool kept = false;
};

json_buf files;                   // the entries, comma-separated, without the brackets
json_buf entry;                   // the open entry
json_buf totals;                  // the object of "totals"
json_buf damaged;                 // the items of the open entry's "damaged", without the brackets
json_buf parts;                   // the items of its "damaged_parts"
json_buf found;                   // the items of its "headers_found"
uint64_t moved_from = UINT64_MAX; // its "moved_from"; UINT64_MAX: none
// Borrowed from the caller, so the string must stay valid until close_entry sets this back to
// null.
const char* current_name = nullptr;
kept_text first_error;
kept_text first_warning;

// Test-mode totals.
uint64_t test_files = 0;
uint64_t test_ok = 0;
uint64_t test_bytes_in = 0;
uint64_t test_bytes_out = 0;

void* grow(void* ptr, size_t size)
{
    return xrealloc(ptr, size);
}

void init(json_buf* b)
{
    b->grow = &grow;
}

// The diagnostics of a file name it first ("name: text"); the entry holds
// the name already.
const char* without_name(const char* text)
{
    if (current_name == nullptr)
        return text;
    const size_t len = strlen(current_name);
    // A match of len characters proves that text[len] exists, and text[len + 1] is read only after
    // a colon. With the name "a.xz", the text "a.xz: Corrupt" gives len 4 and returns offset 6,
    // "Corrupt".
    if (strncmp(text, current_name, len) == 0 && text[len] == ':' && text[len + 1] == ' ')
        return text + len + 2;
    return text;
}

[[gnu::format(printf, 2, 0)]] void keep(bool is_error, const char* fmt, va_list ap)
{
    kept_text* const k = is_error ? &first_error : &first_warning;
    if (k->kept)
        return;

    // The measuring call uses up its va_list, so it gets a copy and ap stays fresh for the real
    // formatting.
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    const size_t size = static_cast<size_t>(n) + 1;
    if (size > k->cap) {
        k->str = static_cast<char*>(xrealloc(k->str, size));
        k->cap = size;
    }
    vsnprintf(k->str, size, fmt, ap);
    // Set last, so a text that could not be formatted leaves the slot open for the next diagnostic
    // of its kind.
    k->kept = true;
}

void forget()
{
    first_error.kept = false;
    first_warning.kept = false;
    for (json_buf* items : {&damaged, &parts, &found}) {
        json_reset(items);
        items->depth = 1;
        items->has_item[0] = false;
    }
    moved_from = UINT64_MAX;
}

// Closes item and adds it to items.
void add_item(json_buf* items, json_buf* item)
{
    json_object_end(item);
    json_value_text(items, item->data, item->size);
    json_free(item);
}

// "key": [items], where there are items.
void item_list(const char* key, const json_buf& items)
{
    if (items.size == 0)
        return;
    json_key(&entry, key);
    json_array_begin(&entry);
    json_value_text(&entry, items.data, items.size);
    json_array_end(&entry);
}

void known_uint(json_buf* b, const char* key, uint64_t value)
{
    json_key(b, key);
    if (value == jsonout_unknown)
        json_null(b);
    else
        json_uint(b, value);
}

const char* display_name(const char* filename)
{
    // Standard input is recognised by the address of the constant, not by its text.
    return filename == stdin_filename ? "-" : filename;
}

void open_entry(const char* filename)
{
    current_name = filename;
    json_reset(&entry);
    json_object_begin(&entry);
    json_name(&entry, "name", display_name(filename));
}

// "error" for a file that failed: the first error, else the warning that
// made it be skipped; "warning" for one that was not the error given.
void diagnostics(bool failed)
{
    const char* error = nullptr;
    if (failed) {
        error = first_error.kept ? first_error.str : first_warning.kept ? first_warning.str : "";
        json_key(&entry, "error");
        json_string(&entry, without_name(error));
    }
    // If the warning already served as the error, both pointers are equal and the text is not
    // written twice.
    if (first_warning.kept && error != first_warning.str) {
        json_key(&entry, "warning");
        json_string(&entry, without_name(first_warning.str));
    }
}

void close_entry()
{
    json_object_end(&entry);
    json_value_text(&files, entry.data, entry.size);
    forget();
    current_name = nullptr;
}

} // namespace

void jsonout_start()
{
    init(&files);
    init(&entry);
    init(&totals);
    init(&damaged);
    init(&parts);
    init(&found);
    json_reset(&files);
    json_reset(&totals);
    // Items of files follow one another inside the brackets that
    // jsonout_write puts around them.
    files.depth = 1;
    files.has_item[0] = false;
    forget();
    test_files = test_ok = test_bytes_in = test_bytes_out = 0;
    message_set_capture(&keep);
}

void jsonout_file_begin(const char* filename)
{
    forget();
    open_entry(filename);
}

json_buf* jsonout_entry()
{
    return &entry;
}

void jsonout_list_end(bool listed)
{
    if (!listed) {
        // Opening the entry again drops the fields and unclosed arrays of a listing that broke
        // off. current_name is still set here because close_entry has not run.
        open_entry(current_name);
        diagnostics(true);
    } else {
        diagnostics(false);
    }
    close_entry();
}

void jsonout_salvage_region(const jsonout_region& region)
{
    json_buf item;
    init(&item);
    json_object_begin(&item);
    known_uint(&item, "stream", region.stream);
    known_uint(&item, "block", region.block);
    known_uint(&item, "offset", region.offset);
    known_uint(&item, "size", region.size);
    known_uint(&item, "written", region.written);
    json_key(&item, "reason");
    json_string(&item, region.reason);
    add_item(&damaged, &item);
}

void jsonout_salvage_part(uint64_t stream, const char* part, const char* found_by,
                          const char* reason)
{
    json_buf item;
    init(&item);
    json_object_begin(&item);
    known_uint(&item, "stream", stream);
    json_key(&item, "part");
    json_string(&item, part);
    json_key(&item, "found");
    json_string(&item, found_by);
    json_key(&item, "reason");
    json_string(&item, reason);
    add_item(&parts, &item);
}

void jsonout_salvage_found(uint64_t stream, uint64_t block, uint64_t at, uint64_t indexed)
{
    json_buf item;
    init(&item);
    json_object_begin(&item);
    known_uint(&item, "stream", stream);
    known_uint(&item, "block", block);
    known_uint(&item, "at", at);
    known_uint(&item, "indexed", indexed);
    add_item(&found, &item);
}

void jsonout_salvage_moved(uint64_t offset)
{
    // An index read later can tell that output before what was said moved.
    moved_from = std::min(moved_from, offset);
}

void jsonout_test_end(const jsonout_test_facts& facts)
{
    // A file can fail after its data passed, when closing it does.
    const bool ok = facts.success && !first_error.kept;
    json_key(&entry, "ok");
    json_bool(&entry, ok);
    diagnostics(!ok);
    json_key(&entry, "check");
    if (facts.check_known)
        json_string(&entry, check_names[facts.check & LZMA_CHECK_ID_MAX]);
    else
        json_null(&entry);
    json_key(&entry, "bytes_read");
    json_uint(&entry, facts.bytes_in);
    json_key(&entry, "bytes_written");
    json_uint(&entry, facts.bytes_out);
    if (settings.range_given) {
        json_key(&entry, "range");
        json_object_begin(&entry);
        json_key(&entry, "start");
        json_uint(&entry, settings.range_start);
        json_key(&entry, "end");
        if (settings.range_end == UINT64_MAX)
            json_null(&entry);
        else
            json_uint(&entry, settings.range_end);
        json_object_end(&entry);
    }
    item_list("damaged", damaged);
    item_list("damaged_parts", parts);
    item_list("headers_found", found);
    if (moved_from != UINT64_MAX) {
        json_key(&entry, "moved_from");
        json_uint(&entry, moved_from);
    }
    close_entry();

    ++test_files;
    test_ok += ok;
    test_bytes_in += facts.bytes_in;
    test_bytes_out += facts.bytes_out;
}

void jsonout_repair_end(bool repaired, char* const* copies, size_t count, const char* blocks,
                        size_t blocks_size, const char* rebuilt, size_t rebuilt_size)
{
    json_key(&entry, "ok");
    json_bool(&entry, repaired);
    diagnostics(!repaired);
    json_key(&entry, "copies");
    json_array_begin(&entry);
    for (size_t i = 0; i < count; ++i)
        json_string(&entry, copies[i]);
    json_array_end(&entry);
    for (const auto& [key, items, size] : {std::tuple{"blocks", blocks, blocks_size},
                                           std::tuple{"rebuilt", rebuilt, rebuilt_size}}) {
        json_key(&entry, key);
        json_array_begin(&entry);
        if (size > 0)
            json_value_text(&entry, items, size);
        json_array_end(&entry);
    }
    close_entry();
    ++test_files;
    test_ok += repaired;
}

void jsonout_skipped(const char* filename)
{
    // Not jsonout_file_begin, which would forget the diagnostic that explains the refusal.
    open_entry(filename);
    if (settings.mode == op_test) {
        // Going through the normal end of a test counts the file in the totals, as not ok and with
        // zero bytes.
        jsonout_test_end({false, false, LZMA_CHECK_NONE, 0, 0});
        return;
    }
    diagnostics(true);
    close_entry();
}

json_buf* jsonout_totals()
{
    json_reset(&totals);
    return &totals;
}

jsonout_carry jsonout_take(const char** text, size_t* size)
{
    *text = files.data;
    *size = files.size;
    json_reset(&files);
    files.depth = 1;
    files.has_item[0] = false;
    const jsonout_carry carry{test_files, test_ok, test_bytes_in, test_bytes_out};
    test_files = test_ok = test_bytes_in = test_bytes_out = 0;
    return carry;
}

void jsonout_add(const char* text, size_t size, const jsonout_carry& carry)
{
    if (size > 0)
        json_value_text(&files, text, size);
    test_files += carry.files;
    test_ok += carry.ok;
    test_bytes_in += carry.bytes_in;
    test_bytes_out += carry.bytes_out;
}

void jsonout_write()
{
    if (user_abort)
        return;

    if (settings.repair) {
        json_buf* const t = jsonout_totals();
        json_object_begin(t);
        json_key(t, "files");
        json_uint(t, test_files);
        json_key(t, "repaired");
        json_uint(t, test_ok);
        json_object_end(t);
    } else if (settings.mode == op_test) {
        json_buf* const t = jsonout_totals();
        json_object_begin(t);
        json_key(t, "files");
        json_uint(t, test_files);
        json_key(t, "ok");
        json_uint(t, test_ok);
        json_key(t, "bytes_read");
        json_uint(t, test_bytes_in);
        json_key(t, "bytes_written");
        json_uint(t, test_bytes_out);
        json_object_end(t);
    }

    const char* const mode = settings.repair            ? "repair"
                             : settings.mode == op_list ? "list"
                                                        : "test";
    printf("{\"format\":1,\"mode\":\"%s\",\"files\":[", mode);
    if (files.size > 0)
        fwrite(files.data, 1, files.size, stdout);
    fputs("],\"totals\":", stdout);
    if (totals.size > 0)
        fwrite(totals.data, 1, totals.size, stdout);
    else
        fputs("{}", stdout);
    fputs("}\n", stdout);
}
