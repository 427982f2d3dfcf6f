/*
 * Asks sysconf for the processor count, turning its -1 into 0.
 */
#include <unistd.h>

#include "moklib.h"

uint32_t moklib_cpucores()
{
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus > 0 ? static_cast<uint32_t>(cpus) : 0;
}
