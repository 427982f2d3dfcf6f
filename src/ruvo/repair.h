// --repair: a damaged .xz file made whole again from one or more damaged
// copies of it, block by block (a block damaged in all of them from their
// differing areas, or by one changed byte), its container rebuilt from the
// blocks.
#pragma once

#include <stddef.h>

// Repairs the file names[0] from it and the copies after it, into
// repair_output_name(names[0]) or standard output. The output is written
// only when every block came through its check; otherwise the damage is
// reported (exit status 1) and nothing is left behind.
void repair_run(char* const* names, size_t count);

// The name of the repaired file: "_fixed" before the suffix of the last
// component of name, or after it when it has none. A heap string.
char* repair_output_name(const char* name);
