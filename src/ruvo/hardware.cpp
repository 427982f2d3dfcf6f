#include "hardware.h"

#include <inttypes.h>
#include <stdio.h>

#include <lzma.h>

#include "message.h"
#include "moklib.h"
#include "util.h"

namespace {

// Assumed when liblzma cannot tell how much RAM there is.
constexpr uint64_t fallback_ram = UINT64_C(128) << 20;

uint64_t total_ram;               // set by hardware_init
uint64_t memlimit_compress = 0;   // 0 is no limit; set by -M and --memlimit-compress
uint64_t memlimit_decompress = 0; // 0 is no limit; set by -M and --memlimit-decompress
uint32_t threadlimit;             // never 0; set by hardware_init and -T

// The labels are all 39 columns wide, so that the values line up.
void memlimit_show(const char* label, uint64_t value)
{
    if (value == 0 || value == UINT64_MAX)
        printf("%s %s\n", label, _("Disabled"));
    else
        printf("%s %s MiB (%s B)\n", label, uint64_to_str(round_up_to_mib(value)).str,
               uint64_to_str(value).str);
}

} // namespace

void hardware_init()
{
    total_ram = lzma_physmem();
    if (total_ram == 0)
        total_ram = fallback_ram;

    hardware_memlimit_set(0, true, true, false);
    hardware_threadlimit_set(0);
}

uint64_t hardware_ram_get()
{
    return total_ram;
}

void hardware_threadlimit_set(uint32_t new_threadlimit)
{
    if (new_threadlimit == 0) {
        new_threadlimit = moklib_cpucores();
        if (new_threadlimit == 0)
            new_threadlimit = 1;
    }
    threadlimit = new_threadlimit;
}

uint32_t hardware_threadlimit_get()
{
    return threadlimit;
}

uint64_t hardware_percent_of_ram(uint64_t percent)
{
    // Split so that percent * total_ram / 100 cannot overflow.
    return total_ram / 100 * percent + total_ram % 100 * percent / 100;
}

void hardware_memlimit_set(uint64_t new_memlimit, bool for_compression, bool for_decompression,
                           bool as_percent)
{
    if (as_percent)
        new_memlimit = hardware_percent_of_ram(new_memlimit);

    if (for_compression)
        memlimit_compress = new_memlimit;
    if (for_decompression)
        memlimit_decompress = new_memlimit;
}

uint64_t hardware_memlimit_get(operation_mode mode)
{
    const uint64_t limit = mode == op_compress ? memlimit_compress : memlimit_decompress;
    return limit == 0 ? UINT64_MAX : limit;
}

void hardware_memlimit_show()
{
    if (opt_robot) {
        printf("%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\n", total_ram, memlimit_compress,
               memlimit_decompress);
    } else {
        memlimit_show(_("Total amount of physical memory (RAM): "), total_ram);
        memlimit_show(_("Memory usage limit for compression:    "), memlimit_compress);
        memlimit_show(_("Memory usage limit for decompression:  "), memlimit_decompress);
    }

    moklib_exit(status_success, status_error, verbosity != verb_silent);
}

void message_mem_needed(int level, uint64_t memusage)
{
    if (level > verbosity)
        return;

    const num_text memusagestr = uint64_to_str(round_up_to_mib(memusage));
    const uint64_t memlimit = hardware_memlimit_get(opt_mode);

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
