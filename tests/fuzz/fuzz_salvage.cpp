// Salvage mode on arbitrary files: the index walk, the block-by-block
// decoding, the search for headers near their place, the forward search
// and the report. The first byte picks testing or decompressing into a
// named destination (bit 0x40), and whether the file comes through a pipe
// as standard input instead (bit 0x01, testing only), where no index can be
// read. With bit 0x02 the next byte is a count of edits, each of four
// bytes (kind, position in 16 bits little-endian, length or value), that
// change the file as damage does: bytes inserted, deleted or flipped, or
// the file cut; the rest is the file. Nothing a file holds may end the
// process.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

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

enum edit_kind : uint8_t {
    edit_insert = 0,
    edit_delete = 1,
    edit_flip = 2,
    edit_cut = 3,
};

// The edits at the start of data, applied to the rest of it, into *file.
void apply_edits(const uint8_t* data, size_t size, std::vector<uint8_t>* file)
{
    file->clear();
    if (size < 1)
        return;
    const size_t count = data[0] & 0x0F;
    size_t used = 1;
    std::vector<std::array<uint8_t, 4>> edits;
    for (size_t i = 0; i < count && used + 4 <= size; ++i, used += 4)
        edits.push_back({data[used], data[used + 1], data[used + 2], data[used + 3]});
    file->assign(data + used, data + size);
    for (const auto& e : edits) {
        const size_t n = file->size();
        const size_t pos = n == 0 ? 0 : (static_cast<size_t>(e[1]) | size_t{e[2]} << 8) % n;
        const size_t len = size_t{e[3]} + 1;
        switch (static_cast<edit_kind>(e[0] & 3)) {
        case edit_insert:
            file->insert(file->begin() + static_cast<ptrdiff_t>(pos), len, e[3]);
            break;
        case edit_delete:
            file->erase(file->begin() + static_cast<ptrdiff_t>(pos),
                        file->begin() + static_cast<ptrdiff_t>(std::min(n, pos + len)));
            break;
        case edit_flip:
            if (n > 0)
                (*file)[pos] ^= static_cast<uint8_t>(e[3] | 1);
            break;
        case edit_cut:
            file->resize(pos);
            break;
        }
    }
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
    static std::vector<uint8_t> edited;
    if ((data[0] & 0x02) != 0) {
        apply_edits(data + 1, size - 1, &edited);
    } else {
        edited.assign(data + 1, data + size);
    }
    settings_record& s = settings_edit();
    s.format = fmt_auto;
    s.mode = to_file ? op_decompress : op_test;
    s.to_stdout = !to_file;
    s.force = to_file;
    s.keep_original = true;

    if (from_pipe) {
        pipe_to_stdin(edited.data(), edited.size());
        fuzz_must_not_exit(run, const_cast<char*>(stdin_filename));
        return 0;
    }

    const char* const name = fuzz_scratch_file(edited.data(), edited.size());
    fuzz_must_not_exit(run, const_cast<char*>(name));

    if (to_file)
        fuzz_remove_scratch_dest();
    return 0;
}
