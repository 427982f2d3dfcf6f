// Destination names: the format's suffix appended when compressing, a known
// suffix removed (or .txz/.tlz turned into .tar) when decompressing.
#pragma once

// A --suffix must not be empty nor contain '/'; fatal otherwise.
void suffix_validate(const char* suffix);

// A new heap string the caller frees, or null when the file is to be
// skipped (already reported).
char* suffix_get_dest_name(const char* src_name);
