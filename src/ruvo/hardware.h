// What the program knows about the machine: total RAM, the processors and
// the memory limit of the process's cgroup; the memory usage limits and the
// thread limit that the settings make of them; and the message that
// compares a memory need with the limit.
#pragma once

#include <stdint.h>

#include "settings.h"

// Measures the RAM and the processors, once at start.
void hardware_init();

// The physical RAM as measured by hardware_init.
uint64_t hardware_ram_get();

// The thread limit: -T, or one thread per processor the process can use:
// the online processors, its affinity mask and its cgroup's CPU quota,
// whichever is smallest.
uint32_t hardware_threadlimit_get();

// percent (1-100) of the total RAM, in bytes.
uint64_t hardware_percent_of_ram(uint64_t percent);

// The lowest memory limit on the path of the cgroups listed in proc_cgroup
// (as /proc/self/cgroup lists them) under root (as /sys/fs/cgroup):
// memory.max of v2, memory/.../memory.limit_in_bytes of v1; UINT64_MAX
// when none is set or readable.
uint64_t hardware_cgroup_limit(const char* proc_cgroup, const char* root);

// The CPU quota of the cgroups listed in proc_cgroup under root, in whole
// processors, rounded up: cpu.max of v2, cpu/.../cpu.cfs_quota_us over
// cpu.cfs_period_us of v1, the lowest on the path; UINT64_MAX for none.
uint64_t hardware_cgroup_cpus(const char* proc_cgroup, const char* root);

// The smaller of the physical RAM and the memory limit of the process's
// cgroup (v2 memory.max, v1 memory.limit_in_bytes, on the whole path).
uint64_t hardware_usable_ram();

// The limit for an operation mode; UINT64_MAX when there is none.
uint64_t hardware_memlimit_get(operation_mode mode);

// --info-memory: prints the RAM and the limits, then exits.
[[noreturn]] void hardware_memlimit_show();

// Explains at level how much memory liblzma needs (memusage bytes) against
// the limit of the current operation mode.
void message_mem_needed(int level, uint64_t memusage);
// The same against memlimit, where another limit than the mode's applies
// (the threads' soft limit).
void hardware_mem_needed_under(int level, uint64_t memusage, uint64_t memlimit);
