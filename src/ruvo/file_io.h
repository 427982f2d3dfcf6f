// The one source file and its destination, and every read, write, seek and
// close on them. Failures are reported here; callers only branch.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <span>

// The size of the coder's buffers, of every read it asks for and of the
// units of sparse output.
inline constexpr size_t io_buffer_size = 8192;

struct io_pair {
    const char* in_name;     // as the driver gave it, or stdin_filename (not owned)
    char* out_name;          // heap name of the destination, or "(stdout)"; null until opened
    int in_fd;               // -1 until opened; 0 for standard input
    int out_fd;              // -1 until opened; 1 for standard output
    bool in_eof;             // a read met the end of the source, or failed
    bool out_sparse;         // zero blocks become holes in the destination
    bool in_keep;            // the source stays even when the pair succeeds
    bool in_follow;          // --follow: the end of a regular source is awaited, not taken
    bool in_paused;          // io_read: it returned short at a pause of the input, not at its
                             // end (--flush-timeout, --follow)
    off_t in_read_to;        // io_read and io_seek: the source is read up to here
    off_t out_pending_zeros; // zero bytes held back and not yet seeked over
    struct stat in_stat;     // fstat of the open source; all zero for standard input
    struct stat out_stat;    // fstat of the open destination
};

// Once at start: standard descriptors open, whether we are the superuser.
void io_init();

// What opening a source lets through.
struct io_src_checks {
    bool follow_links; // a symbolic link opens its target instead of being skipped
    bool regular_only; // anything but a regular file is skipped
    bool strict_modes; // with regular_only: set-id, sticky and hard-linked files are skipped
};

// Opens and checks the source; null when it is skipped (already reported).
io_pair* io_open_src(const char* src_name, io_src_checks checks);

// Creates the destination dest_name, which the pair takes over (a heap
// string), or selects standard output where dest_name is null.
[[nodiscard]] bool io_open_dest(io_pair* pair, char* dest_name);

// Closes the pair. On success the destination gets the source's attributes
// and the source is removed unless kept; on failure a named destination is
// removed and the source stays.
void io_close(io_pair* pair, bool success);

// Where files are worked on ahead of their turn, a pair that succeeds
// leaves its source in place, and what it made is kept for the turn of the
// file, when io_commit_src removes the source as closing would have.
struct io_made {
    bool dest;             // a named destination was made and closed
    struct stat dest_stat; // its status when it was opened
    bool src;              // the source is to be removed in its turn
    struct stat src_stat;  // its status when it was opened
    off_t src_read_to;     // where reading it ended
};

void io_hold_sources(bool hold);

// What the last pair closed made; then nothing.
io_made io_take_made();

// In the turn of the file src_name: removes the source as io_close would,
// unless it has changed since it was read, when the destination dest_name
// is removed instead.
void io_commit_src(const char* src_name, const char* dest_name, const io_made& made);

// Reads until buf is full or the source ends; *size gets the bytes read.
// With --flush-timeout, or in_follow, it may end short at a pause of the
// input instead, which in_paused tells. True on failure (reported, or the
// user interrupted us).
[[nodiscard]] bool io_read(io_pair* pair, std::span<uint8_t> buf, size_t* size);

// Reads exactly buf.size() bytes at pos; the reading of io_read goes on
// where it was.
[[nodiscard]] bool io_pread(io_pair* pair, std::span<uint8_t> buf, off_t pos);

// Reads at pos until buf is full or the source ends; *size gets the bytes
// read. True on failure (reported, or the user interrupted us).
[[nodiscard]] bool io_pread_some(io_pair* pair, std::span<uint8_t> buf, off_t pos, size_t* size);

// Reads exactly buf.size() bytes at pos, and io_read goes on after them.
[[nodiscard]] bool io_seek_read(io_pair* pair, std::span<uint8_t> buf, off_t pos);

// The source has been looked at up to the size it had when opened, though
// not in order: closing then takes that size for where reading ended.
void io_src_read_whole(io_pair* pair);

// The output of a file is a sink for the whole decoded data, byte after
// byte: the part of it inside a window is kept, and written unless only
// counted. Under sparse writing, whole units of io_buffer_size counted from the
// first byte kept become holes where they are all zeros, whatever the
// lengths the data comes in; a partial unit waits for more, io_flush or
// io_close. Set once per file, before the first byte.
struct io_sink_setup {
    bool count_only = false;          // nothing is written (test mode)
    uint64_t window_start = 0;        // the first byte of the whole data kept
    uint64_t window_end = UINT64_MAX; // the byte after the last one kept
};

void io_sink_set(io_pair* pair, io_sink_setup setup);

// The next byte given is byte pos of the whole data; pos never goes back.
void io_sink_position(io_pair* pair, uint64_t pos);

// Gives buf, the next bytes of the whole data; true on failure (reported).
[[nodiscard]] bool io_write(io_pair* pair, std::span<const uint8_t> buf);

// Gives n zero bytes, which cost no memory where they become holes.
[[nodiscard]] bool io_write_zeros(io_pair* pair, uint64_t n);

// Writes the partial unit that waits; true on failure (reported).
[[nodiscard]] bool io_flush(io_pair* pair);

// Bytes of the window given so far, written or counted.
uint64_t io_sink_kept(const io_pair* pair);

// The window has gone by: nothing given from now on is kept.
bool io_sink_done(const io_pair* pair);
