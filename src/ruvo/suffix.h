// Destination names: the format's suffix appended when compressing, a known
// suffix removed (or .txz/.tlz turned into .tar) when decompressing.
#pragma once

// --suffix; fatal when empty or containing '/'.
void suffix_set(const char* suffix);

// A new heap string the caller frees, or null when the file is to be
// skipped (already reported).
char* suffix_get_dest_name(const char* src_name);
