#include "hardware.h"

#include <inttypes.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <lzma.h>

#include "message.h"
#include "moklib.h"
#include "util.h"

namespace {

// Assumed when liblzma cannot tell how much RAM there is.
constexpr uint64_t fallback_ram = UINT64_C(128) << 20;

// What hardware_init measures; nothing changes it later.
uint64_t total_ram;   // physical RAM, or fallback_ram
uint32_t cpu_threads; // online processors, at least 1

// The labels are all 39 columns wide, so that the values line up.
void memlimit_show(const char* label, uint64_t value)
{
    if (value == 0 || value == UINT64_MAX)
        printf("%s %s\n", label, _("Disabled"));
    else
        printf("%s %s MiB (%s B)\n", label, uint64_to_str(round_up_to_mib(value)).str,
               uint64_to_str(value).str);
}

// A number at the start of a cgroup file; UINT64_MAX for "max", "-1" or
// when unreadable. A second number after a blank goes to *second.
uint64_t read_cgroup_value(const char* path, uint64_t* second = nullptr)
{
    if (second != nullptr)
        *second = UINT64_MAX;
    FILE* const file = fopen(path, "re");
    if (file == nullptr)
        return UINT64_MAX;
    char line[64];
    uint64_t values[2] = {UINT64_MAX, UINT64_MAX};
    if (fgets(line, sizeof(line), file) != nullptr) {
        const char* p = line;
        for (uint64_t& value : values) {
            if (*p < '0' || *p > '9')
                break;
            value = 0;
            for (; *p >= '0' && *p <= '9'; ++p) {
                const auto digit = static_cast<uint64_t>(*p - '0');
                if (value > (UINT64_MAX - digit) / 10) {
                    value = UINT64_MAX;
                    break;
                }
                value = value * 10 + digit;
            }
            while (*p == ' ')
                ++p;
        }
    }
    fclose(file);
    if (second != nullptr)
        *second = values[1];
    return values[0];
}

// What one cgroup directory says: a limit, UINT64_MAX for none.
using cgroup_reader = uint64_t (*)(const char* dir);

uint64_t read_in_dir(const char* dir, const char* file, uint64_t* second = nullptr)
{
    char path[4096 + 64];
    snprintf(path, sizeof(path), "%s/%s", dir, file);
    return read_cgroup_value(path, second);
}

uint64_t v2_memory(const char* dir)
{
    return read_in_dir(dir, "memory.max");
}

uint64_t v1_memory(const char* dir)
{
    return read_in_dir(dir, "memory.limit_in_bytes");
}

// A quota of CPU time per period, in whole processors, rounded up.
uint64_t cpus_of_quota(uint64_t quota, uint64_t period)
{
    if (quota == UINT64_MAX || period == UINT64_MAX || period == 0)
        return UINT64_MAX;
    return quota / period + (quota % period != 0 ? 1 : 0);
}

uint64_t v2_cpus(const char* dir)
{
    uint64_t period;
    const uint64_t quota = read_in_dir(dir, "cpu.max", &period);
    return cpus_of_quota(quota, period);
}

uint64_t v1_cpus(const char* dir)
{
    return cpus_of_quota(read_in_dir(dir, "cpu.cfs_quota_us"),
                         read_in_dir(dir, "cpu.cfs_period_us"));
}

// The lowest limit on the way from the cgroup at rel (from /proc/self/cgroup)
// up to the root under base; inside a container the own cgroup often is the
// mounted root itself, which the walk reads last.
uint64_t cgroup_path_limit(const char* base, const char* rel, cgroup_reader reader)
{
    char dir[4096];
    if (snprintf(dir, sizeof(dir), "%s%s", base, rel) >= static_cast<int>(sizeof(dir)))
        return UINT64_MAX;
    const size_t base_len = strlen(base);
    uint64_t limit = UINT64_MAX;
    while (true) {
        const uint64_t value = reader(dir);
        if (value < limit)
            limit = value;
        char* const slash = strrchr(dir, '/');
        if (slash == nullptr || static_cast<size_t>(slash - dir) < base_len)
            break;
        *slash = '\0';
    }
    return limit;
}

// One resource of the cgroups listed in proc_cgroup under root: v2's
// unified hierarchy, and v1's hierarchy of the controller, mounted at
// root/controller. The lowest limit wins.
uint64_t cgroup_lowest(const char* proc_cgroup, const char* root, const char* controller,
                       cgroup_reader v2, cgroup_reader v1)
{
    char v1_root[4096];
    if (snprintf(v1_root, sizeof(v1_root), "%s/%s", root, controller) >=
        static_cast<int>(sizeof(v1_root)))
        return UINT64_MAX;
    FILE* const file = fopen(proc_cgroup, "re");
    if (file == nullptr)
        return UINT64_MAX;
    const size_t controller_len = strlen(controller);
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
            value = cgroup_path_limit(root, rel, v2);
        } else {
            for (const char* c = controllers; *c != '\0';) {
                const size_t len = strcspn(c, ",");
                if (len == controller_len && strncmp(c, controller, len) == 0)
                    value = cgroup_path_limit(v1_root, rel, v1);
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

// The processors this process may run on.
uint32_t affinity_cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return UINT32_MAX;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<uint32_t>(count) : UINT32_MAX;
}

} // namespace

void hardware_init()
{
    total_ram = lzma_physmem();
    if (total_ram == 0)
        total_ram = fallback_ram;

    cpu_threads = moklib_cpucores();
    if (cpu_threads == 0)
        cpu_threads = 1;
}

uint64_t hardware_ram_get()
{
    return total_ram;
}

uint32_t hardware_threadlimit_get()
{
    if (settings.threads != 0)
        return settings.threads;
    // Read once per run, and only when the count is wanted.
    static const uint32_t usable = [] {
        uint64_t cpus = std::min<uint64_t>(cpu_threads, affinity_cpus());
        cpus = std::min(cpus, hardware_cgroup_cpus("/proc/self/cgroup", "/sys/fs/cgroup"));
        return static_cast<uint32_t>(std::max<uint64_t>(cpus, 1));
    }();
    return usable;
}

uint64_t hardware_percent_of_ram(uint64_t percent)
{
    // Split so that percent * total_ram / 100 cannot overflow.
    return total_ram / 100 * percent + total_ram % 100 * percent / 100;
}

uint64_t hardware_cgroup_limit(const char* proc_cgroup, const char* root)
{
    return cgroup_lowest(proc_cgroup, root, "memory", v2_memory, v1_memory);
}

uint64_t hardware_cgroup_cpus(const char* proc_cgroup, const char* root)
{
    return cgroup_lowest(proc_cgroup, root, "cpu", v2_cpus, v1_cpus);
}

uint64_t hardware_usable_ram()
{
    const uint64_t ram = hardware_ram_get();
    const uint64_t cgroup = hardware_cgroup_limit("/proc/self/cgroup", "/sys/fs/cgroup");
    return cgroup < ram ? cgroup : ram;
}

uint64_t hardware_memlimit_get(operation_mode mode)
{
    const uint64_t limit =
        mode == op_compress ? settings.memlimit_compress : settings.memlimit_decompress;
    return limit == 0 ? UINT64_MAX : limit;
}

void hardware_memlimit_show()
{
    if (settings.robot) {
        printf("%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\n", total_ram, settings.memlimit_compress,
               settings.memlimit_decompress);
    } else {
        memlimit_show(_("Total amount of physical memory (RAM): "), total_ram);
        memlimit_show(_("Memory usage limit for compression:    "), settings.memlimit_compress);
        memlimit_show(_("Memory usage limit for decompression:  "), settings.memlimit_decompress);
    }

    moklib_exit(status_success, status_error, settings.verbosity != verb_silent);
}

void message_mem_needed(int level, uint64_t memusage)
{
    hardware_mem_needed_under(level, memusage, hardware_memlimit_get(settings.mode));
}

void hardware_mem_needed_under(int level, uint64_t memusage, uint64_t memlimit)
{
    if (level > settings.verbosity)
        return;

    const num_text memusagestr = uint64_to_str(round_up_to_mib(memusage));

    if (memlimit == UINT64_MAX) {
        message(level, _("%s MiB of memory is required. The limiter is disabled."),
                memusagestr.str);
        return;
    }

    char memlimitstr[sizeof(num_text::str) + 4];
    if (memlimit < (UINT64_C(1) << 20))
        snprintf(memlimitstr, sizeof(memlimitstr), "%s B", uint64_to_str(memlimit).str);
    else
        snprintf(memlimitstr, sizeof(memlimitstr), "%s MiB",
                 uint64_to_str(round_up_to_mib(memlimit)).str);

    message(level, _("%s MiB of memory is required. The limit is %s."), memusagestr.str,
            memlimitstr);
}
