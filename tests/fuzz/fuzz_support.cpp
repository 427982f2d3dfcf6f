#include "fuzz_support.h"

#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "moklib.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_HAVE_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_HAVE_LSAN 1
#endif

#ifdef FUZZ_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

// The targets are linked with --wrap=exit: every exit() of the code under
// test lands here, and so do libFuzzer's own, which go on to the real one.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status);

namespace {

// Messages carry a program name, as in the real programs.
const bool progname_set = [] {
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    moklib_progname_init(argv);
    return true;
}();

jmp_buf exit_jump;
volatile bool exit_armed = false; // inside fuzz_exited
int exit_status_seen = 0;

#ifdef FUZZ_HAVE_LSAN
// Blocks allocated and not yet freed while a call runs, so that the ones a
// fatal exit strands can be freed; beyond what fits here they are only
// not reported as leaks.
constexpr size_t max_tracked = 1024;
const volatile void* live[max_tracked];
size_t live_count = 0;
bool tracking = false;

void on_malloc(const volatile void* p, size_t)
{
    if (!tracking)
        return;
    if (live_count < max_tracked)
        live[live_count++] = p;
    else
        __lsan_ignore_object(const_cast<const void*>(p));
}

void on_free(const volatile void* p)
{
    if (!tracking)
        return;
    for (size_t i = 0; i < live_count; ++i) {
        if (live[i] == p) {
            live[i] = live[--live_count];
            return;
        }
    }
}

void track_start()
{
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    (void)installed;
    live_count = 0;
    tracking = true;
}

// Freed, or a long run of inputs that end fatally would fill the memory.
void track_stop(bool stranded)
{
    tracking = false;
    if (!stranded)
        return;
    for (size_t i = 0; i < live_count; ++i)
        free(const_cast<void*>(live[i]));
    live_count = 0;
}
#else
void track_start()
{}

void track_stop(bool)
{}
#endif

} // namespace

extern "C" void __wrap_exit(int status)
{
    if (exit_armed) {
        exit_armed = false;
        exit_status_seen = status;
        longjmp(exit_jump, 1);
    }
    __real_exit(status);
}

bool fuzz_exited(void (*fn)(void* ctx), void* ctx, int* status)
{
    track_start();
    if (setjmp(exit_jump) != 0) {
        track_stop(true);
        *status = exit_status_seen;
        return true;
    }
    exit_armed = true;
    fn(ctx);
    exit_armed = false;
    track_stop(false);
    return false;
}

void fuzz_must_not_exit(void (*fn)(void* ctx), void* ctx)
{
    int status;
    if (fuzz_exited(fn, ctx, &status)) {
        fprintf(stderr, "fuzz: the input made the program exit with status %d\n", status);
        abort();
    }
}

namespace {

char scratch_name[] = "/tmp/ruvo-fuzz-XXXXXX.xz"; // made unique by the first fuzz_scratch_file

} // namespace

const char* fuzz_scratch_file(const uint8_t* data, size_t size)
{
    char* const name = scratch_name;
    static int fd = -1;
    if (fd == -1) {
        fd = mkstemps(name, 3);
        FUZZ_CHECK(fd != -1);
        // Gone when the process ends; the name stays usable meanwhile.
        atexit([] { unlink(scratch_name); });
    }
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(put > 0);
        done += static_cast<size_t>(put);
    }
    return name;
}

void fuzz_remove_scratch_dest()
{
    char dest[sizeof(scratch_name)];
    const size_t len = strlen(scratch_name) - 3;
    memcpy(dest, scratch_name, len);
    dest[len] = '\0';
    unlink(dest);
}

void fuzz_check(bool cond, const char* text, const char* file, int line)
{
    if (cond)
        return;
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, text);
    abort();
}
