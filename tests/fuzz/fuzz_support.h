// What the fuzz targets share: fatal exits turned into a return, and one
// scratch file that the real open/read path of the programs can open.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The libFuzzer entry points; a target defines the second only if it needs set-up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// Runs fn(ctx); true when it tried to end the process, which the code
// under test does through exit(). *status gets the exit status then.
// What fn allocated and left behind on that path is freed (under ASan),
// since the process would have ended there.
[[nodiscard]] bool fuzz_exited(void (*fn)(void* ctx), void* ctx, int* status);

// Runs fn(ctx) and aborts, so that the fuzzer keeps the input, when it
// tried to end the process: arbitrary input must never be fatal.
void fuzz_must_not_exit(void (*fn)(void* ctx), void* ctx);

// Replaces the scratch file's contents with data and returns its name,
// which ends in ".xz".
const char* fuzz_scratch_file(const uint8_t* data, size_t size);

// Removes what decompressing the scratch file into a named file made: its
// name without the ".xz".
void fuzz_remove_scratch_dest();

// Aborts with a message when cond is false; kept under NDEBUG.
#define FUZZ_CHECK(cond) fuzz_check((cond), #cond, __FILE__, __LINE__)
void fuzz_check(bool cond, const char* text, const char* file, int line);
