// Parsers of the name=value option strings of the custom filter options.
// Each returns a new record that the filter chain owns; errors are fatal.
#pragma once

#include <lzma.h>

lzma_options_delta* options_delta(const char* str);
lzma_options_bcj* options_bcj(const char* str);
lzma_options_lzma* options_lzma(const char* str);
