// The filter chain and integrity check of the run, made from the settings,
// and the run of one file through liblzma on the program's single stream.
#pragma once

#include <stdint.h>

// Completes the chain from the settings (the preset's when no custom chain
// was given), checks it against the format and the memory usage limit,
// adjusting the dictionary where allowed, and settles the check; may end
// the process.
void coder_set_compression_settings();

// Compresses, decompresses or tests one file (or stdin_filename).
void coder_run(const char* filename);

// Frees the memory the stream keeps for the next file, so that a process
// that runs files for another holds none between them.
void coder_release();

// The memory the encoder of one file needs, once the settings are frozen.
uint64_t coder_encoder_memusage();
