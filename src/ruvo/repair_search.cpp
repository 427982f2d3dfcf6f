#include "repair_search.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "signals.h"
#include "support.h"
#include "xzformat.h"

// liblzma cannot copy a decoder's state, and decoding the block from its
// start for every change tried costs the whole block each time. So the
// search runs in a process of its own (the searcher), which decodes the
// block forward and leaves a copy-on-write snapshot of the decoder, a
// forked process, every 512 bytes of the stretch; these windows then run
// from the failure point back. A window decodes its bytes one at a time,
// and before each forks a worker, which forks one process per change of
// that byte, each decoding only from the byte to the end of its LZMA2
// chunk. A chunk
// header fixes both sizes of its chunk, so a change that leaves the chunk
// decoding to exactly those sizes is a candidate; the caller decides with
// the whole block and its check. Every process of the search is in the
// searcher's process group, which the caller ends with one signal.

namespace {

// An LZMA2 chunk, in offsets of the block's compressed data and of its
// uncompressed data.
struct lzma2_chunk {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t out_end = 0;
    bool lzma = false; // LZMA data, not stored
};

// The header of the chunk at pos of data, whose data starts at out.
bool chunk_header(std::span<const uint8_t> data, uint64_t pos, uint64_t out, lzma2_chunk* c)
{
    if (pos >= data.size())
        return false;
    const uint8_t control = data[pos];
    const auto be16 = [&](uint64_t at) {
        return static_cast<uint64_t>(data[at]) << 8 | static_cast<uint64_t>(data[at + 1]);
    };
    c->start = pos;
    if (control == 1 || control == 2) {
        if (pos + 3 > data.size())
            return false;
        const uint64_t size = be16(pos + 1) + 1;
        c->end = pos + 3 + size;
        c->out_end = out + size;
        c->lzma = false;
        return true;
    }
    if (control < 0x80 || pos + 5 > data.size())
        return false;
    const uint64_t unpacked = ((static_cast<uint64_t>(control) & 0x1F) << 16 | be16(pos + 1)) + 1;
    const uint64_t packed = be16(pos + 3) + 1;
    // Resets of the properties carry them in one more byte.
    const uint64_t header = ((control >> 5) & 3) >= 2 ? 6 : 5;
    c->end = pos + header + packed;
    c->out_end = out + unpacked;
    c->lzma = true;
    return true;
}

// Where a chunk starts, in the compressed and the uncompressed data.
struct chunk_place {
    uint64_t start = 0;
    uint64_t out_start = 0;
};

// The chunk of data that holds offset at, by the chunk headers from the
// start (or the one whose header does not parse, before at), and the one
// before it, where there is one.
void chunks_around(std::span<const uint8_t> data, uint64_t at, chunk_place* cur, chunk_place* prev,
                   bool* has_prev)
{
    uint64_t pos = 0;
    uint64_t out = 0;
    *has_prev = false;
    lzma2_chunk c;
    while (chunk_header(data, pos, out, &c) && at >= c.end) {
        *prev = {pos, out};
        *has_prev = true;
        pos = c.end;
        out = c.out_end;
    }
    *cur = {pos, out};
}

uint8_t sink[65536];

// Feeds in to strm, its output thrown away; the decoder's return.
lzma_ret feed(lzma_stream* strm, const uint8_t* in, size_t n)
{
    strm->next_in = in;
    strm->avail_in = n;
    while (true) {
        strm->next_out = sink;
        strm->avail_out = sizeof(sink);
        const lzma_ret ret = lzma_code(strm, LZMA_RUN);
        if (ret != LZMA_OK)
            return ret;
        if (strm->avail_in == 0 && strm->avail_out != 0)
            return LZMA_OK;
    }
}

// Where the decoder of the block's data first fails: the compressed
// bytes it had taken then. False when it does not fail.
bool failure_point(std::span<const uint8_t> block, xzformat_block_header* header, uint64_t memlimit,
                   uint64_t* at)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    uint64_t mem;
    const size_t hsize = header->block.header_size;
    bool failed = xzformat_block_decoder(&strm, header, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN,
                                         memlimit, false, &mem) == LZMA_OK;
    if (failed) {
        const lzma_ret ret = feed(&strm, block.data() + hsize, block.size() - hsize);
        failed = ret != LZMA_STREAM_END;
        *at = strm.total_in;
    }
    lzma_end(&strm);
    return failed;
}

struct found_change {
    uint64_t pos; // UINT64_MAX: the searcher is done
    uint8_t value;
};

[[noreturn]] void child_exit(int status)
{
    _exit(status);
}

// Whether value at q of data, fed to the decoder's state just before q,
// decodes to the end of the chunk that starts at chunk_start, to exactly
// the sizes its header (as the change makes it) gives. Spends strm.
bool change_fits(lzma_stream* strm, std::span<const uint8_t> data, uint64_t q, uint8_t value,
                 chunk_place chunk)
{
    const uint64_t chunk_start = chunk.start;
    const uint64_t out_start = chunk.out_start;
    uint8_t head[6];
    const auto n = static_cast<size_t>(std::min<uint64_t>(6, data.size() - chunk_start));
    memcpy(head, data.data() + chunk_start, n);
    if (q < chunk_start + n)
        head[q - chunk_start] = value;
    lzma2_chunk c;
    if (!chunk_header(std::span<const uint8_t>(head, n), 0, out_start, &c) || !c.lzma)
        return false;
    const uint64_t end = chunk_start + (c.end - c.start);
    return end <= data.size() && end > q && feed(strm, &value, 1) == LZMA_OK &&
           feed(strm, data.data() + q + 1, static_cast<size_t>(end - q - 1)) == LZMA_OK &&
           strm->total_out == c.out_end;
}

// In a process of its own, the decoder's state just before byte q of
// data: every value of values[0, count) at q, each in a process of its
// own but the last; the ones that fit go to fd.
[[noreturn]] void try_byte(lzma_stream* strm, std::span<const uint8_t> data, uint64_t q,
                           chunk_place chunk, const uint8_t* values, size_t count, int fd)
{
    const auto report = [&](uint8_t value) {
        const found_change f{q, value};
        if (write(fd, &f, sizeof(f)) != sizeof(f))
            child_exit(2);
    };
    for (size_t i = 0; i + 1 < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0)
            child_exit(change_fits(strm, data, q, values[i], chunk) ? 0 : 1);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            child_exit(2);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            report(values[i]);
    }
    if (count > 0 && change_fits(strm, data, q, values[count - 1], chunk))
        report(values[count - 1]);
    child_exit(0);
}

// The changes of a pass at q: one bit (pass 0), or the rest of the values
// of the byte (pass 1).
size_t pass_values(int pass, uint8_t b, uint8_t* values)
{
    size_t count = 0;
    for (unsigned v = 0; v < 256; ++v) {
        const unsigned diff = v ^ b;
        const bool one_bit = diff != 0 && (diff & (diff - 1)) == 0;
        if (diff != 0 && one_bit == (pass == 0))
            values[count++] = static_cast<uint8_t>(v);
    }
    return count;
}

// The positions at once in a window, whose process holds the decoder's
// state at its start: windows are tried from the failure point back.
constexpr uint64_t window_size = 512;

struct search_span {
    std::span<const uint8_t> data;
    chunk_place cur;  // the chunk where the decoder fails
    chunk_place prev; // the one before it, or cur
    uint32_t workers;
    int fd;
};

// A window's process, with the decoder's state at w: waits for its turn
// on go, then tries [w, end) in workers and ends once they have.
[[noreturn]] void run_window(lzma_stream* strm, const search_span& sp, int pass, uint64_t w,
                             uint64_t end, int go)
{
    char token;
    while (read(go, &token, 1) < 0 && errno == EINTR) {
    }
    uint8_t values[255];
    uint32_t running = 0;
    for (uint64_t q = w; q < end; ++q) {
        const size_t count = pass_values(pass, sp.data[q], values);
        if (running == sp.workers) {
            if (wait(nullptr) < 0)
                child_exit(2);
            --running;
        }
        const pid_t pid = fork();
        if (pid == 0)
            try_byte(strm, sp.data, q, q >= sp.cur.start ? sp.cur : sp.prev, values, count, sp.fd);
        if (pid < 0)
            child_exit(2);
        ++running;
        if (feed(strm, &sp.data[q], 1) != LZMA_OK)
            break;
    }
    while (running > 0 && wait(nullptr) > 0)
        --running;
    child_exit(0);
}

// One pass over [lo, hi) of the data: the decoder runs forward from the
// block's start, leaving a window's process every window_size bytes, which
// then run from the last, so that the places nearest the failure point
// come first.
void run_segment(const search_span& sp, xzformat_block_header* header, uint64_t memlimit, int pass,
                 uint64_t lo, uint64_t hi)
{
    if (lo >= hi)
        return;
    const uint64_t windows = (hi - lo + window_size - 1) / window_size;
    auto* const pids = static_cast<pid_t*>(xrealloc(nullptr, windows * sizeof(pid_t)));
    auto* const gos = static_cast<int*>(xrealloc(nullptr, windows * sizeof(int)));
    lzma_stream strm = LZMA_STREAM_INIT;
    uint64_t mem;
    if (xzformat_block_decoder(&strm, header, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, memlimit, false,
                               &mem) != LZMA_OK ||
        feed(&strm, sp.data.data(), static_cast<size_t>(lo)) != LZMA_OK)
        child_exit(2);
    uint64_t made = 0;
    for (uint64_t w = lo; w < hi; w += window_size) {
        const uint64_t end = std::min(hi, w + window_size);
        int go[2];
        if (pipe(go) != 0)
            child_exit(2);
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            run_window(&strm, sp, pass, w, end, go[0]);
        }
        close(go[0]);
        if (pid < 0)
            child_exit(2);
        pids[made] = pid;
        gos[made++] = go[1];
        if (feed(&strm, sp.data.data() + w, static_cast<size_t>(end - w)) != LZMA_OK)
            break;
    }
    lzma_end(&strm);
    while (made > 0) {
        --made;
        if (write(gos[made], "g", 1) != 1)
            child_exit(2);
        while (waitpid(pids[made], nullptr, 0) < 0 && errno == EINTR) {
        }
        close(gos[made]);
    }
    free(pids);
    free(gos);
}

// Rings back from the failure point, of single bits (pass 0) or single
// bytes (pass 1), in the order they are tried: the damage mostly lies
// little before where the decoder fails, and a byte costs 31 times a bit,
// so each ring of bytes comes after the bits of a wider one.
struct ring {
    int pass;
    uint64_t radius;
};

constexpr std::array<ring, 7> rings{{
    {0, uint64_t{1} << 12},
    {1, uint64_t{1} << 8},
    {0, uint64_t{1} << 15},
    {1, uint64_t{1} << 10},
    {0, UINT64_MAX},
    {1, uint64_t{1} << 13},
    {1, UINT64_MAX},
}};

// The searcher, over the stretch [from, to) of the data of the block: the
// chunk headers first, whose sizes bound everything after them, then the
// rings. It ends with the marker on fd.
[[noreturn]] void searcher(const search_span& sp, xzformat_block_header* header, uint64_t memlimit,
                           uint64_t from, uint64_t to)
{
    const bool two = sp.prev.start != sp.cur.start;
    for (const uint64_t h : {sp.cur.start, sp.prev.start})
        for (int pass = 0; pass < 2; ++pass)
            if ((two || h == sp.cur.start) && h >= from)
                run_segment(sp, header, memlimit, pass, h, std::min(to, h + 6));
    // Where each pass has come down to.
    uint64_t reached[2] = {to, to};
    for (const ring& r : rings) {
        const uint64_t lo = to - from > r.radius ? to - r.radius : from;
        run_segment(sp, header, memlimit, r.pass, lo, reached[r.pass]);
        reached[r.pass] = std::min(reached[r.pass], lo);
    }
    const found_change done{UINT64_MAX, 0};
    if (write(sp.fd, &done, sizeof(done)) != sizeof(done))
        child_exit(2);
    child_exit(0);
}

// Ends the search's processes, all of them in the searcher's group.
void end_search(pid_t searcher_pid)
{
    kill(-searcher_pid, SIGKILL);
    kill(searcher_pid, SIGKILL);
    while (waitpid(searcher_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A block header whose CRC32 does not hold: the single-bit, then the
// single-byte changes of it (its size byte included) whose CRC32 then
// holds, judged by accept. Cheap enough to need no workers.
repair_search_result search_header(std::span<const uint8_t> block, double deadline,
                                   bool (*accept)(uint64_t pos, uint8_t value, void* ctx),
                                   void* ctx, repair_search_stats* stats)
{
    uint8_t head[LZMA_BLOCK_HEADER_SIZE_MAX];
    const size_t n = std::min(block.size(), sizeof(head));
    memcpy(head, block.data(), n);
    uint8_t values[255];
    stats->stretch_start = 0;
    stats->stretch_end = n;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t q = 0; q < n; ++q) {
            // The header's size, as its first byte says, bounds the places.
            if (q >= lzma_block_header_size_decode(head[0]) && q > 0)
                break;
            if (repair_search_now() >= deadline)
                return search_timed_out;
            if (user_abort)
                return search_interrupted;
            const uint8_t was = head[q];
            const size_t count = pass_values(pass, was, values);
            for (size_t i = 0; i < count; ++i) {
                head[q] = values[i];
                if (!xzformat_header_crc_holds(head, n))
                    continue;
                ++stats->candidates;
                if (accept(q, values[i], ctx))
                    return search_found;
            }
            head[q] = was;
        }
    }
    return search_exhausted;
}

} // namespace

double repair_search_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

repair_search_result repair_search_block(std::span<const uint8_t> block, lzma_check check,
                                         uint64_t memlimit, double deadline, uint32_t workers,
                                         void (*shed)(),
                                         bool (*accept)(uint64_t pos, uint8_t value, void* ctx),
                                         void* ctx, repair_search_stats* stats)
{
    *stats = repair_search_stats{};
    if (!block.empty() && !xzformat_header_crc_holds(block.data(), block.size()))
        return search_header(block, deadline, accept, ctx, stats);
    xzformat_block_header header;
    if (!xzformat_header_crc_holds(block.data(), block.size()) ||
        xzformat_decode_block_header(&header, block, check) != LZMA_OK ||
        header.filter_count != 1 || header.filters[0].id != LZMA_FILTER_LZMA2)
        return search_not_tried;
    const size_t hsize = header.block.header_size;
    uint64_t fail_at;
    if (!failure_point(block, &header, memlimit, &fail_at) || fail_at == 0)
        return search_not_tried;
    const std::span<const uint8_t> data = block.subspan(hsize);
    // A change shows at the end of its chunk at the latest, and one of a
    // chunk header's sizes can take that end past the next chunk's start.
    chunk_place cur;
    chunk_place prev;
    bool has_prev;
    chunks_around(data, fail_at - 1, &cur, &prev, &has_prev);
    const uint64_t from = has_prev ? prev.start : cur.start;
    const uint64_t to = std::min<uint64_t>(fail_at, data.size());
    if (from >= to)
        return search_not_tried;
    stats->stretch_start = hsize + from;
    stats->stretch_end = hsize + to;

    int fds[2];
    if (pipe(fds) != 0)
        return search_not_tried;
    pid_t pid;
    {
        // The searcher and its workers take no signal of ours: the caller
        // ends them.
        const signals_guard guard;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            close(fds[0]);

            struct sigaction sa {};

            sa.sa_handler = SIG_DFL;
            for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGUSR1})
                sigaction(sig, &sa, nullptr);
            // What it decodes, in memory of its own, so that the rest of the
            // program's need not be forked with every worker.
            const auto n = static_cast<size_t>(std::min<uint64_t>(data.size(), to + (1 << 17)));
            auto* const own = static_cast<uint8_t*>(xrealloc(nullptr, n));
            memcpy(own, data.data(), n);
            shed();
            const search_span sp{std::span<const uint8_t>(own, n), cur, has_prev ? prev : cur,
                                 std::max<uint32_t>(workers, 1), fds[1]};
            searcher(sp, &header, memlimit, from, to);
        }
        if (pid > 0)
            setpgid(pid, pid);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return search_not_tried;
    }

    repair_search_result result = search_timed_out;
    found_change f{};
    size_t have = 0;
    while (true) {
        if (user_abort) {
            result = search_interrupted;
            break;
        }
        const double left = deadline - repair_search_now();
        if (left <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::ceil(std::min(left, 1.0) * 1000)));
        if (ready <= 0)
            continue;
        const ssize_t got = read(fds[0], reinterpret_cast<uint8_t*>(&f) + have, sizeof(f) - have);
        if (got <= 0) {
            result = got == 0 ? search_exhausted : result;
            if (got == 0 || errno != EINTR)
                break;
            continue;
        }
        have += static_cast<size_t>(got);
        if (have < sizeof(f))
            continue;
        have = 0;
        if (f.pos == UINT64_MAX) {
            result = search_exhausted;
            break;
        }
        ++stats->candidates;
        if (accept(hsize + f.pos, f.value, ctx)) {
            result = search_found;
            break;
        }
    }
    end_search(pid);
    close(fds[0]);
    return result;
}
