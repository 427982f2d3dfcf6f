// What the program knows about the machine: total RAM, the memory usage
// limits for compression and decompression, and the thread limit; and the
// message that compares a memory need with the limit.
#pragma once

#include <stdint.h>

#include "settings.h"

void hardware_init();

// The physical RAM as measured by hardware_init.
uint64_t hardware_ram_get();

// 0 means as many threads as processors.
void hardware_threadlimit_set(uint32_t new_threadlimit);
uint32_t hardware_threadlimit_get();

// percent (1-100) of the total RAM, in bytes.
uint64_t hardware_percent_of_ram(uint64_t percent);

// as_percent: value is 1-100 percent of the total RAM. 0 means no limit.
void hardware_memlimit_set(uint64_t new_memlimit, bool for_compression, bool for_decompression,
                           bool as_percent);

// The limit for an operation mode; UINT64_MAX when there is none.
uint64_t hardware_memlimit_get(operation_mode mode);

// --info-memory: prints the RAM and the limits, then exits.
[[noreturn]] void hardware_memlimit_show();

// Explains at level how much memory liblzma needs (memusage bytes) against
// the limit of the current operation mode.
void message_mem_needed(int level, uint64_t memusage);
