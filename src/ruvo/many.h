// Many files at once: with more than one thread, worker processes test or
// list regular files ahead of their turn, and each file's output, messages
// and status are taken in the order of the names, as one thread gives them.
#pragma once

#include <stddef.h>

// The driver's names and its run of one name in its turn.
struct many_names {
    const char* (*next)(bool* from_args);              // the next name, null at the end
    void (*in_turn)(const char* name, bool from_args); // runs it as one thread does
    bool (*runs)(const char* name, bool from_args);    // in_turn would run a file for it
    bool (*ready)();                                   // next would not wait for input to come
};

// Whether the run of count names of the command line (and a name list
// where listed) takes files ahead of their turn; a single name, one
// thread, or a mode or output that is not taken so, runs one file after
// another.
[[nodiscard]] bool many_wanted(size_t count, bool listed);

// Runs every name of names; returns once they are all done, or at once the
// user has interrupted us, with every file ahead of its turn undone.
void many_run(const many_names& names);
