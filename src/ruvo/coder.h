// Compression settings (filter chain, preset, integrity check) and the run
// of one file through liblzma on the program's single stream.
#pragma once

#include <stdint.h>

#include <lzma.h>

void coder_set_check(lzma_check new_check);

// Sets the preset level 0-9 and discards any custom chain scanned before.
void coder_set_preset(uint32_t new_preset);

void coder_set_extreme();

// Appends a filter to the custom chain, which then owns options; fatal at
// the fifth filter.
void coder_add_filter(lzma_vli id, void* options);

// Completes, checks and freezes the chain for the run; may end the process.
void coder_set_compression_settings();

// Compresses, decompresses or tests one file (or stdin_filename).
void coder_run(const char* filename);
