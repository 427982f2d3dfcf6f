// Salvage mode on arbitrary files: the index walk, the block-by-block
// decoding, the forward search for headers and the report. The first byte
// picks testing or decompressing into a named destination (bit 0x40), and
// whether the file comes through a pipe as standard input instead (bit
// 0x01, testing only), where no index can be read; the rest is the file.
// Nothing a file holds may end the process.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "coder.h"
#include "fuzz_support.h"
#include "hardware.h"
#include "message.h"
#include "settings.h"

namespace {

void run(void* name)
{
    coder_run(static_cast<const char*>(name));
}

// Standard input becomes a pipe holding data, as much as the pipe takes.
void pipe_to_stdin(const uint8_t* data, size_t size)
{
    int fds[2];
    FUZZ_CHECK(pipe(fds) == 0);
    const int room = fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    const size_t n =
        room > 0 && size > static_cast<size_t>(room) ? static_cast<size_t>(room) : size;
    const int flags = fcntl(fds[1], F_GETFL);
    FUZZ_CHECK(fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) == 0);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(fds[1], data + done, n - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    close(fds[1]);
    FUZZ_CHECK(dup2(fds[0], STDIN_FILENO) == STDIN_FILENO);
    close(fds[0]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    hardware_init();
    // Headers may ask for gigabytes; the limit turns that into an error.
    settings_edit().memlimit_compress = UINT64_C(64) << 20;
    settings_edit().memlimit_decompress = UINT64_C(64) << 20;
    settings_edit().salvage = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    const bool from_pipe = (data[0] & 0x01) != 0;
    const bool to_file = (data[0] & 0x40) != 0 && !from_pipe;
    settings_record& s = settings_edit();
    s.format = fmt_auto;
    s.mode = to_file ? op_decompress : op_test;
    s.to_stdout = !to_file;
    s.force = to_file;
    s.keep_original = true;

    if (from_pipe) {
        pipe_to_stdin(data + 1, size - 1);
        fuzz_must_not_exit(run, const_cast<char*>(stdin_filename));
        return 0;
    }

    const char* const name = fuzz_scratch_file(data + 1, size - 1);
    fuzz_must_not_exit(run, const_cast<char*>(name));

    if (to_file)
        fuzz_remove_scratch_dest();
    return 0;
}
