#include "threads.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

#include "hardware.h"
#include "message.h"
#include "moklib.h"
#include "signals.h"
#include "util.h"

namespace {

// Long enough not to wake idle threads for nothing, short enough that the
// progress line and a signal are seen while the workers are busy.
constexpr uint32_t coder_timeout_ms = 300;

uint64_t block_size = 0;      // 0: no --block-size; threads_block_auto
uint64_t memlimit_mt = 0;     // 0 is no limit; meant only when memlimit_mt_set
bool memlimit_mt_set = false; // --memlimit-mt was given; else a quarter of the usable RAM
uint32_t encoder_threads = 1; // settled by threads_encoder_settle

// The most threads liblzma's threaded coders accept.
constexpr uint32_t liblzma_threads_max = 16384;

uint32_t clamp_threads(uint32_t threads)
{
    return threads > liblzma_threads_max ? liblzma_threads_max : threads;
}

lzma_mt encoder_options(const lzma_filter* filters, lzma_check check, uint32_t threads)
{
    lzma_mt mt{};
    mt.threads = threads;
    mt.block_size = block_size == threads_block_auto ? 0 : block_size;
    mt.timeout = coder_timeout_ms;
    mt.filters = filters;
    mt.check = check;
    return mt;
}

// A number from a cgroup file; UINT64_MAX for "max" or when unreadable.
uint64_t read_cgroup_limit(const char* path)
{
    FILE* const file = fopen(path, "re");
    if (file == nullptr)
        return UINT64_MAX;
    char line[64];
    uint64_t value = UINT64_MAX;
    if (fgets(line, sizeof(line), file) != nullptr && line[0] >= '0' && line[0] <= '9') {
        value = 0;
        for (const char* p = line; *p >= '0' && *p <= '9'; ++p) {
            const auto digit = static_cast<uint64_t>(*p - '0');
            if (value > (UINT64_MAX - digit) / 10) {
                value = UINT64_MAX;
                break;
            }
            value = value * 10 + digit;
        }
    }
    fclose(file);
    return value;
}

// The lowest limit on the way from the cgroup at rel (from /proc/self/cgroup)
// up to the root under base; inside a container the own cgroup often is the
// mounted root itself, which the walk reads last.
uint64_t cgroup_path_limit(const char* base, const char* rel, const char* file)
{
    char dir[4096];
    if (snprintf(dir, sizeof(dir), "%s%s", base, rel) >= static_cast<int>(sizeof(dir)))
        return UINT64_MAX;
    const size_t base_len = strlen(base);
    uint64_t limit = UINT64_MAX;
    while (true) {
        char path[4096 + 64];
        snprintf(path, sizeof(path), "%s/%s", dir, file);
        const uint64_t value = read_cgroup_limit(path);
        if (value < limit)
            limit = value;
        char* const slash = strrchr(dir, '/');
        if (slash == nullptr || static_cast<size_t>(slash - dir) < base_len)
            break;
        *slash = '\0';
    }
    return limit;
}

// The threaded decoder fills a fresh output buffer of a whole block's size
// for every block, and its input buffer too; in 4 KiB pages each fill is a
// fault per page. Only its buffers are given huge pages: the encoder's
// buffers are bounds that stay partly untouched, which huge pages would add
// to the resident memory.
constexpr size_t huge_page_size = size_t{2} << 20;
std::atomic<bool> huge_pages{false}; // read by liblzma's threads too

void* coder_alloc(void*, size_t nmemb, size_t size)
{
    const size_t bytes = nmemb * size; // liblzma passes nmemb = 1
    if (bytes < huge_page_size || !huge_pages.load(std::memory_order_relaxed))
        return malloc(bytes);
    void* ptr = nullptr;
    if (posix_memalign(&ptr, huge_page_size, bytes) != 0)
        return nullptr;
    // Only advice: without transparent huge pages nothing changes.
    madvise(ptr, bytes & ~(huge_page_size - 1), MADV_HUGEPAGE);
    return ptr;
}

void coder_free(void*, void* ptr)
{
    free(ptr);
}

constexpr lzma_allocator allocator{coder_alloc, coder_free, nullptr};

} // namespace

const lzma_allocator* const threads_allocator = &allocator;

void threads_huge_pages_off()
{
    huge_pages.store(false, std::memory_order_relaxed);
}

void threads_set_block_size(uint64_t size)
{
    block_size = size;
}

bool threads_block_mode()
{
    return block_size != 0;
}

void threads_set_memlimit_mt(uint64_t value, bool as_percent)
{
    memlimit_mt = as_percent ? hardware_percent_of_ram(value) : value;
    memlimit_mt_set = true;
}

uint64_t threads_cgroup_limit(const char* proc_cgroup, const char* root)
{
    char v1_root[4096];
    if (snprintf(v1_root, sizeof(v1_root), "%s/memory", root) >= static_cast<int>(sizeof(v1_root)))
        return UINT64_MAX;
    FILE* const file = fopen(proc_cgroup, "re");
    if (file == nullptr)
        return UINT64_MAX;
    uint64_t limit = UINT64_MAX;
    char line[4096];
    while (fgets(line, sizeof(line), file) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        // hierarchy-id:controllers:path
        char* const first = strchr(line, ':');
        char* const second = first != nullptr ? strchr(first + 1, ':') : nullptr;
        if (second == nullptr)
            continue;
        *first = '\0';
        *second = '\0';
        const char* const controllers = first + 1;
        const char* const rel = strcmp(second + 1, "/") == 0 ? "" : second + 1;
        uint64_t value = UINT64_MAX;
        if (strcmp(line, "0") == 0 && controllers[0] == '\0') {
            value = cgroup_path_limit(root, rel, "memory.max");
        } else {
            for (const char* c = controllers; *c != '\0';) {
                const size_t len = strcspn(c, ",");
                if (len == 6 && strncmp(c, "memory", 6) == 0)
                    value = cgroup_path_limit(v1_root, rel, "memory.limit_in_bytes");
                c += len;
                if (*c == ',')
                    ++c;
            }
        }
        if (value < limit)
            limit = value;
    }
    fclose(file);
    return limit;
}

uint64_t threads_usable_ram()
{
    const uint64_t ram = hardware_ram_get();
    const uint64_t cgroup = threads_cgroup_limit("/proc/self/cgroup", "/sys/fs/cgroup");
    return cgroup < ram ? cgroup : ram;
}

uint64_t threads_encoder_memusage(const lzma_filter* filters, lzma_check check, uint32_t threads)
{
    const lzma_mt mt = encoder_options(filters, check, threads);
    return lzma_stream_encoder_mt_memusage(&mt);
}

uint64_t threads_encoder_settle(const lzma_filter* filters, lzma_check check, uint64_t memory_limit)
{
    const uint32_t wanted = clamp_threads(hardware_threadlimit_get());
    uint32_t threads = wanted;
    uint64_t usage = threads_encoder_memusage(filters, check, threads);
    while (usage != UINT64_MAX && usage > memory_limit && threads > 1) {
        --threads;
        usage = threads_encoder_memusage(filters, check, threads);
    }

    if (threads != wanted)
        message(verb_verbose,
                _("Reduced the number of threads from %s to %s to not exceed the memory "
                  "usage limit of %s MiB"),
                uint64_to_str(wanted).str, uint64_to_str(threads).str,
                uint64_to_str(round_up_to_mib(memory_limit)).str);

    encoder_threads = threads;
    return usage;
}

uint32_t threads_encoder_count()
{
    return encoder_threads;
}

bool threads_decoder_wanted()
{
    // The final line of -v tells how much input went in before an error;
    // the threaded decoder reads ahead and cannot tell where one thread
    // would have stopped.
    return hardware_threadlimit_get() > 1 && verbosity < verb_verbose;
}

lzma_ret threads_encoder_init(lzma_stream* strm, const lzma_filter* filters, lzma_check check)
{
    const lzma_mt mt = encoder_options(filters, check, encoder_threads);
    const signals_guard guard;
    return lzma_stream_encoder_mt(strm, &mt);
}

lzma_ret threads_decoder_init(lzma_stream* strm, uint64_t memlimit_stop, uint32_t flags)
{
    lzma_mt mt{};
    mt.flags = flags;
    mt.threads = clamp_threads(hardware_threadlimit_get());
    mt.timeout = coder_timeout_ms;
    mt.memlimit_stop = memlimit_stop;
    // The cgroup's files are read once per run, not once per file.
    static const uint64_t default_memlimit_mt = threads_usable_ram() / 4;
    mt.memlimit_threading = !memlimit_mt_set   ? default_memlimit_mt
                            : memlimit_mt == 0 ? UINT64_MAX
                                               : memlimit_mt;
    if (mt.memlimit_threading > memlimit_stop)
        mt.memlimit_threading = memlimit_stop;
    huge_pages.store(true, std::memory_order_relaxed);
    const signals_guard guard;
    return lzma_stream_decoder_mt(strm, &mt);
}

progress_counts threads_progress(lzma_stream* strm)
{
    uint64_t in = 0;
    uint64_t out = 0;
    lzma_get_progress(strm, &in, &out);
    return {in, out};
}
