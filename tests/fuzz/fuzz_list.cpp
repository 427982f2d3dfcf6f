// List mode on arbitrary files, through the real open, backward parse and
// printing: the first byte picks the layout (plain, -v, -vv, robot, JSON)
// and whether the totals follow; the rest is the file. Nothing a file holds
// may end the process.
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "hardware.h"
#include "jsonout.h"
#include "list.h"
#include "message.h"
#include "settings.h"

namespace {

void run(void* name)
{
    list_file(static_cast<const char*>(name));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    hardware_init();
    // Indexes of millions of records hit the limit instead of the RAM.
    settings_edit().memlimit_compress = UINT64_C(64) << 20;
    settings_edit().memlimit_decompress = UINT64_C(64) << 20;
    settings_edit().mode = op_list;
    // The listings themselves are not looked at, only how they are made.
    const int null_fd = open("/dev/null", O_WRONLY);
    FUZZ_CHECK(null_fd != -1 && dup2(null_fd, STDOUT_FILENO) != -1);
    close(null_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    settings_record& s = settings_edit();
    s.verbosity = static_cast<message_verbosity>(verb_warning + data[0] % 3);
    s.robot = (data[0] & 0x10) != 0;
    const bool totals = (data[0] & 0x20) != 0;
    s.json = (data[0] & 0x40) != 0;
    if (s.json)
        jsonout_start();

    const char* const name = fuzz_scratch_file(data + 1, size - 1);
    fuzz_must_not_exit(run, const_cast<char*>(name));
    if (totals)
        fuzz_must_not_exit([](void*) { list_totals(); }, nullptr);
    if (s.json) {
        fuzz_must_not_exit([](void*) { jsonout_write(); }, nullptr);
        message_set_capture(nullptr);
    }
    return 0;
}
