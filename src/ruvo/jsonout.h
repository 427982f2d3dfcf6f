// --json: the one JSON document of a list or test run. Each named file
// becomes an entry of "files", in the order the files are run, and the
// document is written to standard output when the run ends, so that a
// caller parses one value. The text of a file's warnings and errors is
// kept for its entry; standard error gets them as always.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <lzma.h>

#include "json.h"

// Starts the document, empty, and the keeping of diagnostics; the program
// calls it once, after the options are parsed.
void jsonout_start();

// Opens the entry of filename (or stdin_filename) and forgets the
// diagnostics kept before.
void jsonout_file_begin(const char* filename);

// The open entry, for the fields of a listed file.
json_buf* jsonout_entry();

// Closes the entry. A file that was not listed gets an entry with only its
// name and the error that skipped it, whatever was written before.
void jsonout_list_end(bool listed);

// What test mode reports of a file.
struct jsonout_test_facts {
    bool success;     // the decoder finished without error
    bool check_known; // check holds the check of the last stream read
    lzma_check check;
    uint64_t bytes_in;  // read by the decoder
    uint64_t bytes_out; // written by the decoder
};

// A damaged region of a file salvage mode worked through, in the fields
// of its robot line; jsonout_unknown where salvage mode does not know one.
inline constexpr uint64_t jsonout_unknown = UINT64_MAX;

struct jsonout_region {
    uint64_t stream;
    uint64_t block;
    uint64_t offset;
    uint64_t size;
    uint64_t written; // of size, the bytes that came from the decoder
    const char* reason;
};

// Adds a region to the open entry's "damaged", which only a file with
// damage gets.
void jsonout_salvage_region(const jsonout_region& region);

// Adds a damaged stream header, index, footer or stream padding to the
// open entry's "damaged_parts": the fields of the salvage_part robot line.
void jsonout_salvage_part(uint64_t stream, const char* part, const char* found_by,
                          const char* reason);

// Adds a header found off its place to "headers_found": the fields of the
// salvage_found robot line (block jsonout_unknown for a stream header).
void jsonout_salvage_found(uint64_t stream, uint64_t block, uint64_t at, uint64_t indexed);

// From this uncompressed offset on, the output may not be at its true
// offset ("moved_from").
void jsonout_salvage_moved(uint64_t offset);

// Closes the entry of a tested file.
void jsonout_test_end(const jsonout_test_facts& facts);

// Closes the entry of a --repair run: the copies, whether the file was
// repaired, and the items, each a JSON object, of "blocks" and
// "rebuilt" (comma-separated, without the brackets).
void jsonout_repair_end(bool repaired, char* const* copies, size_t count, const char* blocks,
                        size_t blocks_size, const char* rebuilt, size_t rebuilt_size);

// An entry for a name that was refused before it could be run, such as
// standard input on a terminal; its error is the one just reported.
void jsonout_skipped(const char* filename);

// The object of "totals"; list mode fills it when the run ends.
json_buf* jsonout_totals();

// Where files are run in other processes: the entries closed since the
// last take, as comma-separated text that stays valid until the next
// entry, and their test totals; the process then holds none. The process
// that writes the document adds them in the order of the files.
struct jsonout_carry {
    uint64_t files;
    uint64_t ok;
    uint64_t bytes_in;
    uint64_t bytes_out;
};

jsonout_carry jsonout_take(const char** text, size_t* size);
void jsonout_add(const char* text, size_t size, const jsonout_carry& carry);

// Writes the document, unless the user interrupted the run.
void jsonout_write();
