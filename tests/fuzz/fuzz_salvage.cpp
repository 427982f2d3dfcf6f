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
//
// With bit 0x04 the file is not the input's own but one built from it
// (blocks of known data, see build_xz), damaged by the edits, and the
// target checks what salvage owes: every byte it writes outside the
// regions it reports is the data's byte at that offset, up to where a
// moved notice or a region of unknown size leaves nothing vouched, or an
// edit deleted whole parts of the file, which no reader can tell without
// the stream's index; with
// bit 0x08 also that four threads give what one gives.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <lzma.h>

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

// Where a stream header, block, index or footer starts, and the file ends:
// the file offset and the uncompressed offset there.
using bound = std::pair<size_t, uint64_t>;

// The damaged file as pieces of the input of apply_edits, in order:
// [first, last) of it, or bytes inserted or changed (first == SIZE_MAX).
struct piece {
    size_t first;
    size_t last;
};

// The pieces that apply_edits makes of the size bytes at data.
std::vector<piece> pieces_of(const uint8_t* data, size_t size)
{
    const size_t count = size < 1 ? 0 : data[0] & 0x0F;
    size_t used = 1;
    std::vector<const uint8_t*> edits;
    for (size_t i = 0; i < count && used + 4 <= size; ++i, used += 4)
        edits.push_back(data + used);
    if (size < 1)
        return {};
    std::vector<piece> pieces{{used, size}};
    size_t total = size - used;
    const auto length = [](const piece& p) {
        return p.first == SIZE_MAX ? p.last : p.last - p.first;
    };
    // Splits the pieces at pos of the file as it is; the index of the piece
    // that starts there.
    const auto split = [&](size_t pos) {
        size_t at = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            const size_t n = length(pieces[i]);
            if (pos == at)
                return i;
            if (pos < at + n) {
                piece& p = pieces[i];
                const size_t k = pos - at;
                piece rest =
                    p.first == SIZE_MAX ? piece{SIZE_MAX, n - k} : piece{p.first + k, p.last};
                if (p.first == SIZE_MAX)
                    p.last = k;
                else
                    p.last = p.first + k;
                pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(i) + 1, rest);
                return i + 1;
            }
            at += n;
        }
        return pieces.size();
    };
    for (const uint8_t* e : edits) {
        const size_t pos = total == 0 ? 0 : (static_cast<size_t>(e[1]) | size_t{e[2]} << 8) % total;
        const size_t len = size_t{e[3]} + 1;
        switch (static_cast<edit_kind>(e[0] & 3)) {
        case edit_insert: {
            // Split first: it may move the pieces.
            const size_t at = split(pos);
            pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(at), piece{SIZE_MAX, len});
            total += len;
            break;
        }
        case edit_delete: {
            const size_t end = std::min(total, pos + len);
            const size_t from = split(pos);
            const size_t to = split(end);
            pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(from),
                         pieces.begin() + static_cast<ptrdiff_t>(to));
            total -= end - pos;
            break;
        }
        case edit_flip:
            if (total > 0) {
                const size_t from = split(pos);
                const size_t to = split(pos + 1);
                pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(from),
                             pieces.begin() + static_cast<ptrdiff_t>(to));
                pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(from), piece{SIZE_MAX, 1});
            }
            break;
        case edit_cut:
            pieces.resize(split(pos));
            total = pos;
            break;
        }
    }
    return pieces;
}

// The uncompressed offset from which a deletion of whole parts (from the
// start of one to the start of a later one) leaves the output unvouched:
// no reader that cannot read the stream's index can tell that blocks went.
// UINT64_MAX where there is none.
// The built file starts at xz_at of the input of the pieces.
uint64_t whole_parts_lost_from(const std::vector<piece>& pieces, size_t xz_at,
                               const std::vector<bound>& bounds)
{
    const auto at_bound = [&](size_t offset, uint64_t* out) {
        for (const bound& b : bounds)
            if (b.first + xz_at == offset) {
                *out = b.second;
                return true;
            }
        return false;
    };
    uint64_t from = UINT64_MAX;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        const piece& a = pieces[i];
        const piece& b = pieces[i + 1];
        uint64_t lost_at;
        uint64_t unused;
        if (a.first != SIZE_MAX && b.first != SIZE_MAX && a.last < b.first &&
            at_bound(a.last, &lost_at) && at_bound(b.first, &unused))
            from = std::min(from, lost_at);
    }
    return from;
}

// Text-like data of size bytes from seed: words that compress, with
// enough variety that blocks differ.
std::vector<uint8_t> known_data(uint32_t seed, size_t size)
{
    static constexpr std::string_view words[] = {"salvage ", "block ", "index ", "the ",
                                                 "stream\n", "of ",    "data ",  "42 "};
    std::vector<uint8_t> out;
    uint32_t x = seed * 2654435761U + 1;
    while (out.size() < size) {
        x = x * 1103515245U + 12345U;
        if ((x >> 28) == 0) {
            out.push_back(static_cast<uint8_t>(x >> 16));
            continue;
        }
        const std::string_view w = words[(x >> 16) & 7];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

// One block of data, its header with or without the sizes; its unpadded
// size goes to the index.
void append_block(std::span<const uint8_t> data, lzma_check check, bool sized,
                  std::vector<uint8_t>* xz, lzma_index* index)
{
    lzma_options_lzma opt;
    FUZZ_CHECK(!lzma_lzma_preset(&opt, 0));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block{};
    block.check = check;
    block.filters = filters;
    std::vector<uint8_t> buf(lzma_block_buffer_bound(data.size()));
    size_t pos = 0;
    FUZZ_CHECK(lzma_block_buffer_encode(&block, nullptr, data.data(), data.size(), buf.data(), &pos,
                                        buf.size()) == LZMA_OK);
    const uint32_t old_header = block.header_size;
    if (!sized) {
        const lzma_vli compressed = block.compressed_size;
        block.compressed_size = LZMA_VLI_UNKNOWN;
        block.uncompressed_size = LZMA_VLI_UNKNOWN;
        FUZZ_CHECK(lzma_block_header_size(&block) == LZMA_OK);
        std::vector<uint8_t> header(block.header_size);
        FUZZ_CHECK(lzma_block_header_encode(&block, header.data()) == LZMA_OK);
        block.compressed_size = compressed;
        block.uncompressed_size = data.size();
        xz->insert(xz->end(), header.begin(), header.end());
    } else {
        xz->insert(xz->end(), buf.begin(), buf.begin() + old_header);
    }
    xz->insert(xz->end(), buf.begin() + old_header, buf.begin() + static_cast<ptrdiff_t>(pos));
    FUZZ_CHECK(lzma_index_append(index, nullptr, lzma_block_unpadded_size(&block), data.size()) ==
               LZMA_OK);
}

// A .xz file of data in one or two streams of blocks of about block bytes;
// *bounds gets where its parts start.
std::vector<uint8_t> build_xz(std::span<const uint8_t> data, size_t block, lzma_check check,
                              bool sized, bool two_streams, std::vector<bound>* bounds)
{
    std::vector<uint8_t> xz;
    uint64_t done = 0;
    const size_t split = two_streams ? data.size() / 2 : data.size();
    size_t n = block;
    for (const auto part : {data.first(split), data.subspan(split)}) {
        if (part.empty() && !xz.empty())
            break;
        lzma_stream_flags flags{};
        flags.check = check;
        uint8_t head[LZMA_STREAM_HEADER_SIZE];
        FUZZ_CHECK(lzma_stream_header_encode(&flags, head) == LZMA_OK);
        bounds->emplace_back(xz.size(), done);
        xz.insert(xz.end(), head, head + sizeof head);
        lzma_index* index = lzma_index_init(nullptr);
        FUZZ_CHECK(index != nullptr);
        // Blocks of one size would let a block found in the wrong place
        // pass for another, which no reader could tell apart: each is
        // 16 bytes longer than the one before, in every stream.
        for (size_t at = 0; at < part.size(); at += n, n += 16) {
            bounds->emplace_back(xz.size(), done + at);
            append_block(part.subspan(at, std::min(n, part.size() - at)), check, sized, &xz, index);
        }
        done += part.size();
        const size_t start = xz.size();
        bounds->emplace_back(start, done);
        xz.resize(start + lzma_index_size(index));
        size_t pos = start;
        FUZZ_CHECK(lzma_index_buffer_encode(index, xz.data(), &pos, xz.size()) == LZMA_OK);
        flags.backward_size = lzma_index_size(index);
        lzma_index_end(index, nullptr);
        uint8_t foot[LZMA_STREAM_HEADER_SIZE];
        FUZZ_CHECK(lzma_stream_footer_encode(&flags, foot) == LZMA_OK);
        bounds->emplace_back(xz.size(), done);
        xz.insert(xz.end(), foot, foot + sizeof foot);
    }
    bounds->emplace_back(xz.size(), done);
    return xz;
}

// What a run wrote to standard output and standard error.
struct captured_run {
    std::vector<uint8_t> out;
    std::string err;
};

std::vector<uint8_t> memfd_contents(int fd)
{
    std::vector<uint8_t> all(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    FUZZ_CHECK(pread(fd, all.data(), all.size(), 0) == static_cast<ssize_t>(all.size()));
    return all;
}

// -dc --salvage --robot of the file at name, or of file through a pipe.
captured_run run_captured(const std::vector<uint8_t>& file, bool from_pipe, uint32_t threads)
{
    settings_record& s = settings_edit();
    s.mode = op_decompress;
    s.to_stdout = true;
    // -f would pass a file that is not taken for .xz through as it is.
    s.force = false;
    s.robot = true;
    s.threads = threads;
    const int out = memfd_create("out", 0);
    const int err = memfd_create("err", 0);
    FUZZ_CHECK(out >= 0 && err >= 0);
    fflush(stdout);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    FUZZ_CHECK(dup2(out, STDOUT_FILENO) == STDOUT_FILENO);
    FUZZ_CHECK(dup2(err, STDERR_FILENO) == STDERR_FILENO);
    if (from_pipe) {
        pipe_to_stdin(file.data(), file.size());
        fuzz_must_not_exit(run, const_cast<char*>(stdin_filename));
    } else {
        fuzz_must_not_exit(run, const_cast<char*>(fuzz_scratch_file(file.data(), file.size())));
    }
    fflush(stdout);
    fflush(stderr);
    FUZZ_CHECK(dup2(saved_out, STDOUT_FILENO) == STDOUT_FILENO);
    FUZZ_CHECK(dup2(saved_err, STDERR_FILENO) == STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    captured_run r;
    r.out = memfd_contents(out);
    const std::vector<uint8_t> e = memfd_contents(err);
    r.err.assign(e.begin(), e.end());
    close(out);
    close(err);
    s.robot = false;
    reset_exit_status();
    return r;
}

// The tab-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> f;
    for (size_t at = 0;;) {
        const size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == line.npos ? line.npos : tab - at));
        if (tab == line.npos)
            return f;
        at = tab + 1;
    }
}

uint64_t number_of(std::string_view text)
{
    uint64_t n = 0;
    for (const char c : text) {
        FUZZ_CHECK(c >= '0' && c <= '9');
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

// Every byte of out below the vouched end and outside the reported
// regions is data's; a region says no more was decoded of it than its size.
void check_bytes(std::span<const uint8_t> data, const captured_run& r, uint64_t vouched_to)
{
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    uint64_t vouched = vouched_to;
    std::string_view err = r.err;
    while (!err.empty()) {
        const size_t nl = err.find('\n');
        const std::string_view line = err.substr(0, nl);
        err.remove_prefix(nl == err.npos ? err.size() : nl + 1);
        const auto f = fields_of(line);
        if (f[0] == "salvage" && f.size() == 8) {
            const uint64_t offset = number_of(f[4]);
            const uint64_t written = number_of(f[6]);
            if (f[5] == "-") {
                spans.emplace_back(offset, offset + written);
                vouched = std::min(vouched, offset + written);
            } else {
                const uint64_t size = number_of(f[5]);
                FUZZ_CHECK(written <= size);
                spans.emplace_back(offset, offset + size);
            }
        } else if (f[0] == "salvage_moved" && f.size() == 3) {
            vouched = std::min(vouched, number_of(f[2]));
        }
    }
    const uint64_t limit = std::min<uint64_t>(vouched, r.out.size());
    for (uint64_t i = 0; i < limit; ++i) {
        const bool covered = std::any_of(spans.begin(), spans.end(), [i](const auto& s) {
            return i >= s.first && i < s.second;
        });
        if (covered)
            continue;
        // Past the data's end, output must lie in a region.
        FUZZ_CHECK(i < data.size());
        FUZZ_CHECK(r.out[i] == data[i]);
    }
}

// Whether ruvo takes file for .lzma, whose decoding salvage leaves as it
// is: its first bytes read as a .lzma header, and, where it is a regular
// file, it does not end in a .xz stream footer whose CRC32 holds (a pipe
// has no end to look at first).
bool taken_for_lzma(const std::vector<uint8_t>& file, bool from_pipe)
{
    if (file.size() < 13)
        return false;
    lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&filter, nullptr, file.data(), 5) != LZMA_OK)
        return false;
    const uint32_t dict = static_cast<lzma_options_lzma*>(filter.options)->dict_size;
    free(filter.options);
    // Powers of two and sums of two adjacent ones, as the programs take.
    const auto power = [](uint32_t n) { return n != 0 && (n & (n - 1)) == 0; };
    const bool dict_ok = dict == UINT32_MAX || power(dict) || (dict % 3 == 0 && power(dict / 3));
    uint64_t usize = 0;
    for (size_t i = 13; i-- > 5;)
        usize = usize << 8 | file[i];
    if (!dict_ok || (usize != UINT64_MAX && usize > (uint64_t{1} << 38)))
        return false;
    if (from_pipe)
        return true;
    size_t end = file.size();
    while (end >= 24 && memcmp(&file[end - 4], "\0\0\0\0", 4) == 0)
        end -= 4;
    lzma_stream_flags flags;
    return end < 12 || lzma_stream_footer_decode(&flags, &file[end - 12]) != LZMA_OK;
}

void oracle_case(const uint8_t* data, size_t size)
{
    if (size < 6)
        return;
    const bool from_pipe = (data[0] & 0x01) != 0;
    const bool threads_too = (data[0] & 0x08) != 0;
    // Without a check, damage that still decodes cannot be told: no
    // promise covers it.
    static constexpr lzma_check checks[] = {LZMA_CHECK_CRC64, LZMA_CHECK_CRC32, LZMA_CHECK_CRC64,
                                            LZMA_CHECK_SHA256};
    const size_t blocks = size_t{1} + (data[1] & 7);
    const size_t block = size_t{256} << (data[2] & 7);
    const lzma_check check = checks[data[3] & 3];
    const bool two_streams = (data[3] & 8) != 0;
    // Where the footer of one stream and the header of the next are both
    // lost, a later stream's index can describe the earlier blocks as well
    // as its own, unless their headers hold the sizes to tell them apart.
    const bool sized = (data[3] & 4) == 0 || two_streams;
    const std::vector<uint8_t> known = known_data(data[4], blocks * block - (data[2] >> 3));
    std::vector<bound> bounds;
    const std::vector<uint8_t> xz = build_xz(known, block, check, sized, two_streams, &bounds);

    // The edits that follow, as the plain mode applies them, to the built file.
    std::vector<uint8_t> edits(data + 5, data + size);
    const size_t count =
        edits.empty() ? 0 : std::min<size_t>(edits[0] & 0x0F, (edits.size() - 1) / 4);
    edits.resize(1 + 4 * count);
    edits.insert(edits.end(), xz.begin(), xz.end());
    std::vector<uint8_t> damaged;
    apply_edits(edits.data(), edits.size(), &damaged);

    // The pieces are the damaged file's, byte for byte.
    const std::vector<piece> pieces = pieces_of(edits.data(), edits.size());
    const size_t xz_at = 1 + 4 * count;
    size_t at = 0;
    for (const piece& p : pieces) {
        if (p.first == SIZE_MAX) {
            at += p.last;
            continue;
        }
        FUZZ_CHECK(at + (p.last - p.first) <= damaged.size() &&
                   std::equal(edits.begin() + static_cast<ptrdiff_t>(p.first),
                              edits.begin() + static_cast<ptrdiff_t>(p.last),
                              damaged.begin() + static_cast<ptrdiff_t>(at)));
        at += p.last - p.first;
    }
    FUZZ_CHECK(at == damaged.size());

    const captured_run one = run_captured(damaged, from_pipe, 1);
    if (!taken_for_lzma(damaged, from_pipe))
        check_bytes(known, one, whole_parts_lost_from(pieces, xz_at, bounds));
    if (threads_too) {
        const captured_run four = run_captured(damaged, from_pipe, 4);
        FUZZ_CHECK(four.out == one.out);
        FUZZ_CHECK(four.err == one.err);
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

    if ((data[0] & 0x04) != 0) {
        settings_edit().format = fmt_auto;
        settings_edit().keep_original = true;
        oracle_case(data, size);
        return 0;
    }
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
