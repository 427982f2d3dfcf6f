// Logs: --flush-timeout makes what a pausing input gave decodable from the
// output at once, and --follow decodes a .xz file while it grows.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "settings.h"

// Whether liblzma flushes the chain of s where the run would: the threaded
// encoder (threaded) with LZMA_FULL_FLUSH, one thread with LZMA_SYNC_FLUSH.
// Tried on liblzma itself, with a small dictionary.
[[nodiscard]] bool logs_chain_flushes(const settings_record& s, bool threaded);

// What the input does before a read that may block.
enum logs_input : int {
    logs_ready = 0,       // read it
    logs_paused = 1,      // --flush-timeout has passed since input not yet flushed came
    logs_interrupted = 2, // a terminating signal came
};

// --flush-timeout: waits on fd until it can be read, but no longer than the
// timeout after the last input when some came since the last flush.
[[nodiscard]] logs_input logs_await_input(int fd);

// --flush-timeout: input came now; the output was flushed.
void logs_input_came();
void logs_flushed();

// --follow: the file open on fd, opened as name with status opened, was
// read to read_to and has no more now. Waits until it grows; true when it
// shrank or its name no longer leads to it (reported), or a terminating
// signal came.
[[nodiscard]] bool logs_follow_wait(int fd, const char* name, const struct stat& opened,
                                    off_t read_to);
