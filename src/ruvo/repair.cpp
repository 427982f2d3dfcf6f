#include "repair.h"

#include <inttypes.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "file_io.h"
#include "hardware.h"
#include "json.h"
#include "jsonout.h"
#include "message.h"
#include "moklib.h"
#include "repair_search.h"
#include "settings.h"
#include "signals.h"
#include "support.h"
#include "util.h"
#include "xzformat.h"

// The copies are held in memory, each walked by its own block map: the
// blocks follow one another from the stream header, each decoded through
// its check, and where a block is damaged in one copy it is taken from
// another. An index read intact from the end of any copy gives the blocks'
// sizes, so that the walk goes on past a block damaged in every copy, and
// places them from the end of the copy it came from, which finds them in a
// copy that lost or gained bytes before them. A block damaged in every
// copy is merged from the areas where the copies differ, else searched
// for one changed byte (repair_search). The container (stream headers,
// indexes, footers, stream padding) follows from the blocks and the stream
// flags, and is written anew.

namespace {

constexpr uint64_t unknown = UINT64_MAX;
constexpr size_t no_copy = SIZE_MAX;

struct repair_copy {
    const char* name = nullptr;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t pos = 0;       // set by the walk: where this copy's next part should start
    uint64_t stream_at = 0; // set by the walk: where this copy's current stream starts
    dev_t dev = 0;          // set by load: the file it was read from
    ino_t ino = 0;
};

// An index that read intact from the end of a copy, with the footer that
// gave its place.
struct known_index {
    lzma_vli* unpadded = nullptr; // per block; freed by repair_run
    lzma_vli* uncompressed = nullptr;
    size_t count = 0;
    lzma_stream_flags flags{};
    size_t copy = 0;              // the copy it was read from
    uint64_t header_at = unknown; // where its stream header is in that copy, as its sizes say
    uint64_t index_at = 0;        // where it is in that copy
};

enum part_kind : int {
    part_stream_header = 0,
    part_block = 1,
    part_index = 2,
    part_footer = 3,
    part_padding = 4,
};

struct part_name {
    const char* robot;
    const char* text; // for a part rebuilt
};

constexpr std::array<part_name, 5> part_names{{
    {"stream_header", N_("The stream header was rebuilt")},
    {"block", ""},
    {"index", N_("The index was rebuilt")},
    {"stream_footer", N_("The stream footer was rebuilt")},
    {"stream_padding", N_("The stream padding was rebuilt")},
}};

// A piece of the output, in order: a block from a copy, or bytes of the
// container made here.
struct repair_piece {
    part_kind kind;
    uint64_t stream; // from 1
    uint64_t block;  // from 1 in its stream; 0 for the container
    size_t copy;     // a block's source; no_copy for one damaged in every copy
    uint64_t at;     // in that copy, or in built for the container
    uint64_t size;
    uint64_t first_at;             // where the first copy has it, as its walk says; unknown
    uint64_t merged_areas = 0;     // areas where the copies differ, each taken from one of them
    bool overlap = false;          // no combination of the copies' areas holds
    uint64_t changed_at = unknown; // the file offset in copy of a byte the search changed
    uint8_t changed_from = 0;
    uint8_t changed_to = 0;
};

struct repair_state {
    repair_copy* copies = nullptr;
    size_t copy_count = 0;
    known_index* indexes = nullptr;
    size_t index_count = 0;
    repair_piece* pieces = nullptr;
    size_t piece_count = 0;
    uint8_t* built = nullptr; // the container's bytes
    size_t built_size = 0;
    lzma_stream strm = LZMA_STREAM_INIT;
    uint64_t memlimit = UINT64_MAX;

    // Per stream, reset where one starts.
    lzma_index* stream_index = nullptr; // the blocks so far
    const known_index* sizes = nullptr; // the intact index that gives them, or null

    double deadline = 0; // when the search for changed bytes gives up
    bool timed_out = false;
    uint64_t damaged_blocks = 0;
    uint64_t blocks = 0;
    bool lost = false; // the walk could not go on: the rest of the file is not known
    uint64_t lost_stream = 0;
    uint64_t lost_block = 0;
};

repair_state rs;

constexpr size_t scratch_size = 65536;
alignas(8) uint8_t scratch[scratch_size];

void add_piece(const repair_piece& p)
{
    rs.pieces = static_cast<repair_piece*>(
        xrealloc(rs.pieces, (rs.piece_count + 1) * sizeof(repair_piece)));
    rs.pieces[rs.piece_count++] = p;
}

// Room for n more bytes of the container; their offset in built.
uint64_t build(size_t n)
{
    const size_t at = rs.built_size;
    rs.built = static_cast<uint8_t*>(xrealloc(rs.built, at + n + 1));
    rs.built_size += n;
    return at;
}

uint64_t first_pos()
{
    const repair_copy& c = rs.copies[0];
    return c.pos <= c.size ? c.pos : unknown;
}

// Chapter: reading the copies.

// Reads the source of pair into memory; true on failure (reported).
[[nodiscard]] bool load(io_pair* pair, repair_copy* c)
{
    c->name = pair->in_name;
    c->dev = pair->in_stat.st_dev;
    c->ino = pair->in_stat.st_ino;
    size_t cap = static_cast<size_t>(std::max<off_t>(pair->in_stat.st_size, 0)) + 1;
    c->data = static_cast<uint8_t*>(xrealloc(nullptr, cap));
    c->size = 0;
    while (true) {
        if (c->size == cap) {
            cap *= 2;
            c->data = static_cast<uint8_t*>(xrealloc(c->data, cap));
        }
        size_t got;
        if (io_read(pair, std::span(c->data + c->size, cap - c->size), &got))
            return true;
        c->size += got;
        if (pair->in_eof)
            return false;
    }
}

known_index* add_index()
{
    rs.indexes =
        static_cast<known_index*>(xrealloc(rs.indexes, (rs.index_count + 1) * sizeof(known_index)));
    known_index* const k = &rs.indexes[rs.index_count++];
    *k = known_index{};
    return k;
}

// The indexes that read intact from the end of copy c, as far back as
// footers and indexes hold.
void read_tail_indexes(size_t copy)
{
    const repair_copy& c = rs.copies[copy];
    uint64_t end = c.size;
    while (true) {
        while (end >= 2 * xzformat_header_size && xzformat_read32le(c.data + end - 4) == 0)
            end -= 4;
        if (end < 2 * xzformat_header_size)
            return;
        lzma_stream_flags footer;
        if (lzma_stream_footer_decode(&footer, c.data + end - xzformat_header_size) != LZMA_OK)
            return;
        const uint64_t footer_at = end - xzformat_header_size;
        if (footer.backward_size > footer_at - xzformat_header_size)
            return;
        const uint64_t index_at = footer_at - footer.backward_size;
        lzma_index* index = nullptr;
        uint64_t limit = rs.memlimit;
        size_t in_pos = 0;
        if (lzma_index_buffer_decode(&index, &limit, nullptr, c.data + index_at, &in_pos,
                                     footer.backward_size) != LZMA_OK)
            return;
        if (in_pos != footer.backward_size) {
            lzma_index_end(index, nullptr);
            return;
        }
        known_index* const k = add_index();
        k->flags = footer;
        k->copy = copy;
        k->index_at = index_at;
        k->count = static_cast<size_t>(lzma_index_block_count(index));
        k->unpadded = static_cast<lzma_vli*>(xrealloc(nullptr, (k->count + 1) * sizeof(lzma_vli)));
        k->uncompressed =
            static_cast<lzma_vli*>(xrealloc(nullptr, (k->count + 1) * sizeof(lzma_vli)));
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, index);
        for (size_t i = 0; !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK); ++i) {
            k->unpadded[i] = iter.block.unpadded_size;
            k->uncompressed[i] = iter.block.uncompressed_size;
        }
        const lzma_vli blocks = lzma_index_total_size(index);
        lzma_index_end(index, nullptr);
        if (index_at < blocks + xzformat_header_size)
            return;
        k->header_at = index_at - blocks - xzformat_header_size;
        end = k->header_at;
    }
}

// Chapter: the blocks.

struct block_found {
    uint64_t total = 0;
    lzma_vli unpadded = 0;
    lzma_vli uncompressed = 0;
    lzma_check check = LZMA_CHECK_NONE;
};

// Whether the block at p of copy c decodes through its check of a stream
// with check; *found gets its sizes.
bool decode_block_at(const repair_copy& c, uint64_t p, lzma_check check, lzma_stream* strm,
                     uint8_t* out, block_found* found)
{
    if (p >= c.size || user_abort)
        return false;
    const uint8_t* const start = c.data + p;
    const auto avail = static_cast<size_t>(c.size - p);
    if (!xzformat_header_crc_holds(start, avail))
        return false;
    xzformat_block_header header;
    if (xzformat_decode_block_header(&header, std::span(start, avail), check) != LZMA_OK)
        return false;
    uint64_t mem_needed;
    if (xzformat_block_decoder(strm, &header, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN, rs.memlimit,
                               false, &mem_needed) != LZMA_OK)
        return false;
    strm->next_in = start + header.block.header_size;
    strm->avail_in = avail - header.block.header_size;
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        if (user_abort)
            return false;
        strm->next_out = out;
        strm->avail_out = scratch_size;
        ret = lzma_code(strm, LZMA_RUN);
        if (ret == LZMA_OK && strm->avail_in == 0 && strm->avail_out != 0)
            return false;
    }
    if (ret != LZMA_STREAM_END)
        return false;
    found->unpadded = lzma_block_unpadded_size(&header.block);
    found->total = lzma_block_total_size(&header.block);
    found->uncompressed = header.block.uncompressed_size;
    found->check = check;
    return true;
}

uint64_t place_by_index(const known_index& k, size_t b);

// A block's verdict, found before the walk by the threads.
struct verdict {
    size_t copy;
    uint64_t pos;
    lzma_check check;
    bool holds;
    block_found found;
};

verdict* verdicts = nullptr; // sorted by copy, pos and check once the threads are done
size_t verdict_count = 0;
std::atomic<size_t> verdict_next{0};

bool verdict_less(const verdict& a, const verdict& b)
{
    return a.copy != b.copy ? a.copy < b.copy : a.pos != b.pos ? a.pos < b.pos : a.check < b.check;
}

void* verdict_worker(void*)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    auto* const out = static_cast<uint8_t*>(xrealloc(nullptr, scratch_size));
    for (size_t i; (i = verdict_next.fetch_add(1)) < verdict_count && !user_abort;) {
        verdict& v = verdicts[i];
        v.holds = decode_block_at(rs.copies[v.copy], v.pos, v.check, &strm, out, &v.found);
    }
    free(out);
    lzma_end(&strm);
    return nullptr;
}

// Whether the block at p of copy c decodes through its check of a stream
// with check; *found gets its sizes.
bool block_holds(const repair_copy& c, uint64_t p, lzma_check check, block_found* found)
{
    const verdict key{static_cast<size_t>(&c - rs.copies), p, check, false, {}};
    const verdict* const v =
        std::lower_bound(verdicts, verdicts + verdict_count, key, verdict_less);
    if (v != verdicts + verdict_count && !verdict_less(key, *v)) {
        *found = v->found;
        return v->holds;
    }
    return decode_block_at(c, p, check, &rs.strm, scratch, found);
}

// The blocks where the intact indexes put them, and where the sizes in
// the block headers chain them from the start, in every copy at the same
// place as in the one that tells it, decoded by threads before the walk,
// which then finds them decided.
void add_verdicts(size_t copy, uint64_t p, lzma_check check)
{
    for (size_t c = 0; c < rs.copy_count; ++c) {
        verdicts = static_cast<verdict*>(xrealloc(verdicts, (verdict_count + 1) * sizeof(verdict)));
        verdicts[verdict_count++] = {(copy + c) % rs.copy_count, p, check, false, {}};
    }
}

// The blocks of the first stream of copy that follow one another by the
// compressed sizes their headers store (as multi-threaded encoders write
// them), of the check its stream header gives: places known without an
// index.
void add_sized_chain(size_t copy)
{
    const repair_copy& c = rs.copies[copy];
    lzma_stream_flags flags;
    if (!xzformat_is_stream_header(c.data, static_cast<size_t>(c.size)) ||
        lzma_stream_header_decode(&flags, c.data) != LZMA_OK)
        return;
    uint64_t p = xzformat_header_size;
    while (p < c.size && xzformat_header_crc_holds(c.data + p, static_cast<size_t>(c.size - p))) {
        xzformat_block_header header;
        if (xzformat_decode_block_header(&header,
                                         std::span(c.data + p, static_cast<size_t>(c.size - p)),
                                         flags.check) != LZMA_OK ||
            !header.compressed_recorded)
            return;
        add_verdicts(copy, p, flags.check);
        p += lzma_block_total_size(&header.block);
    }
}

// What the decoder of the first block to be decided needs, or 0.
uint64_t verdict_memusage()
{
    for (size_t i = 0; i < verdict_count; ++i) {
        const repair_copy& c = rs.copies[verdicts[i].copy];
        const uint64_t p = verdicts[i].pos;
        xzformat_block_header header;
        if (p < c.size &&
            xzformat_decode_block_header(&header,
                                         std::span(c.data + p, static_cast<size_t>(c.size - p)),
                                         verdicts[i].check) == LZMA_OK &&
            header.memusage != UINT64_MAX)
            return header.memusage;
    }
    return 0;
}

void decide_ahead()
{
    for (size_t i = 0; i < rs.index_count; ++i) {
        const known_index& k = rs.indexes[i];
        for (size_t b = 0; b < k.count; ++b) {
            const uint64_t p = place_by_index(k, b);
            if (p != unknown)
                add_verdicts(k.copy, p, k.flags.check);
        }
    }
    for (size_t c = 0; c < rs.copy_count; ++c)
        add_sized_chain(c);
    std::sort(verdicts, verdicts + verdict_count, verdict_less);
    verdict_count =
        static_cast<size_t>(std::unique(verdicts, verdicts + verdict_count,
                                        [](const verdict& a, const verdict& b) {
                                            return !verdict_less(a, b) && !verdict_less(b, a);
                                        }) -
                            verdicts);
    const uint32_t wanted = settings.threads != 0 ? settings.threads : moklib_cpucores();
    // Each thread holds a decoder: together they stay within the memory
    // limit, or half the usable RAM where none is set.
    const uint64_t budget = rs.memlimit != UINT64_MAX ? rs.memlimit : hardware_usable_ram() / 2;
    const uint64_t per_thread = std::max<uint64_t>(verdict_memusage(), 1);
    const size_t n =
        std::min<size_t>({std::max<uint32_t>(wanted, 1), verdict_count,
                          static_cast<size_t>(std::max<uint64_t>(budget / per_thread, 1))});
    pthread_t* const tids = static_cast<pthread_t*>(xrealloc(nullptr, (n + 1) * sizeof(pthread_t)));
    size_t started = 0;
    verdict_next = 0;
    {
        // The threads inherit the hooked signals held back: they stay
        // the main thread's.
        const signals_guard guard;
        while (started < n && pthread_create(&tids[started], nullptr, verdict_worker, nullptr) == 0)
            ++started;
    }
    if (started == 0)
        verdict_worker(nullptr);
    for (size_t i = 0; i < started; ++i)
        pthread_join(tids[i], nullptr);
    free(tids);
}

// What may follow a block: another block header or an index.
bool element_at(const repair_copy& c, uint64_t p)
{
    return p < c.size && (c.data[p] == 0 ||
                          xzformat_header_crc_holds(c.data + p, static_cast<size_t>(c.size - p)));
}

// block_holds for a stream whose check is not known: the check that the
// block's own holds with. None comes last, and only where what follows the
// block is another part of the stream, since any check's bytes would do.
bool block_holds_some_check(const repair_copy& c, uint64_t p, block_found* found)
{
    for (const lzma_check check : {LZMA_CHECK_CRC64, LZMA_CHECK_CRC32, LZMA_CHECK_SHA256})
        if (block_holds(c, p, check, found))
            return true;
    return block_holds(c, p, LZMA_CHECK_NONE, found) && element_at(c, p + found->total);
}

// Chapter: the walk.

struct stream_walk {
    uint64_t number = 0;
    lzma_stream_flags flags{};
    bool flags_known = false;
    size_t header_piece = 0;
};

uint64_t record_total(lzma_vli unpadded)
{
    return (unpadded + 3) & ~uint64_t{3};
}

// Whether known agrees with the blocks of the stream so far.
bool index_fits(const known_index& k, const stream_walk& s)
{
    if (s.flags_known && k.flags.check != s.flags.check)
        return false;
    const size_t done = static_cast<size_t>(lzma_index_block_count(rs.stream_index));
    if (done > k.count)
        return false;
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, rs.stream_index);
    for (size_t i = 0; !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK); ++i)
        if (k.unpadded[i] != iter.block.unpadded_size ||
            k.uncompressed[i] != iter.block.uncompressed_size)
            return false;
    return true;
}

bool same_records(const known_index& a, const known_index& b)
{
    return a.count == b.count && memcmp(a.unpadded, b.unpadded, a.count * sizeof(lzma_vli)) == 0 &&
           memcmp(a.uncompressed, b.uncompressed, a.count * sizeof(lzma_vli)) == 0 &&
           a.flags.check == b.flags.check;
}

// The intact index of the stream: one read where a copy's stream starts,
// else the one that all indexes agreeing with its blocks so far are.
const known_index* choose_index(const stream_walk& s)
{
    if (rs.sizes != nullptr && index_fits(*rs.sizes, s))
        return rs.sizes;
    for (size_t i = 0; i < rs.index_count; ++i) {
        const known_index& k = rs.indexes[i];
        if (k.header_at == rs.copies[k.copy].stream_at && index_fits(k, s))
            return &k;
    }
    const known_index* chosen = nullptr;
    for (size_t i = 0; i < rs.index_count; ++i) {
        const known_index& k = rs.indexes[i];
        if (!index_fits(k, s))
            continue;
        if (chosen != nullptr && !same_records(*chosen, k))
            return nullptr;
        chosen = &k;
    }
    return chosen;
}

// Where block b (from 0) of the stream of k lies in k's copy, counted
// back from k, which bytes lost or added before the block leave right;
// unknown where that is before the copy's start.
uint64_t place_by_index(const known_index& k, size_t b)
{
    uint64_t after = 0;
    for (size_t i = b; i < k.count; ++i)
        after += record_total(k.unpadded[i]);
    return after <= k.index_at ? k.index_at - after : unknown;
}

// A copy of block b of the stream that holds: at each copy's place, then
// where an intact index puts it in the copy it came from. The copy's
// place follows the block found.
bool find_block(stream_walk* s, size_t b, size_t* copy, uint64_t* at, block_found* found)
{
    const auto holds = [&](size_t i, uint64_t p) {
        const repair_copy& c = rs.copies[i];
        const bool ok = s->flags_known ? block_holds(c, p, s->flags.check, found)
                                       : block_holds_some_check(c, p, found);
        if (!ok)
            return false;
        if (rs.sizes != nullptr && b < rs.sizes->count &&
            (rs.sizes->unpadded[b] != found->unpadded ||
             rs.sizes->uncompressed[b] != found->uncompressed))
            return false;
        *copy = i;
        *at = p;
        return true;
    };
    for (size_t i = 0; i < rs.copy_count; ++i)
        if (holds(i, rs.copies[i].pos))
            return true;
    if (rs.sizes == nullptr || b >= rs.sizes->count)
        return false;
    for (size_t i = 0; i < rs.index_count; ++i) {
        const known_index& k = rs.indexes[i];
        if (!same_records(k, *rs.sizes))
            continue;
        const uint64_t p = place_by_index(k, b);
        if (p != unknown && p != rs.copies[k.copy].pos && holds(k.copy, p))
            return true;
    }
    return false;
}

// Whether the index of the stream, as its blocks so far make it, lies at
// the copies' places: its bytes, or the footer behind it, or the end of
// the stream after that, say so in one of them.
bool index_here(const uint8_t* encoded, uint64_t size)
{
    for (size_t i = 0; i < rs.copy_count; ++i) {
        const repair_copy& c = rs.copies[i];
        const uint64_t p = c.pos;
        if (p + size > c.size)
            continue;
        // Damage of the index itself leaves most of its bytes, where no
        // block header is.
        uint64_t differ = 0;
        for (uint64_t j = 0; j < size; ++j)
            differ += c.data[p + j] != encoded[j];
        if (differ == 0 || (differ <= size / 4 && !xzformat_header_crc_holds(
                                                      c.data + p, static_cast<size_t>(c.size - p))))
            return true;
        lzma_stream_flags footer;
        if (p + size + xzformat_header_size <= c.size &&
            lzma_stream_footer_decode(&footer, c.data + p + size) == LZMA_OK &&
            footer.backward_size == size)
            return true;
        const uint64_t end = p + size + xzformat_header_size;
        if (c.data[p] == 0 &&
            (end == c.size ||
             (end + 4 <= c.size &&
              (xzformat_read32le(c.data + end) == 0 ||
               xzformat_is_stream_header(c.data + end, static_cast<size_t>(c.size - end))))))
            return true;
    }
    return false;
}

void advance_all(uint64_t n)
{
    for (size_t i = 0; i < rs.copy_count; ++i)
        rs.copies[i].pos += n;
}

// What the search's candidates are judged by: the block at pos of copy
// decodes through its check, of the sizes an intact index gives.
struct search_target {
    size_t copy;
    uint64_t pos;
    lzma_check check;
    const known_index* sizes;
    size_t b;
    block_found found;
    uint64_t changed = unknown; // set by accept_change: the offset in the block it took
    uint8_t from = 0;
    uint8_t to = 0;
};

bool accept_change(uint64_t off, uint8_t value, void* ctx)
{
    auto* const t = static_cast<search_target*>(ctx);
    repair_copy& c = rs.copies[t->copy];
    uint8_t* const byte = c.data + t->pos + off;
    const uint8_t was = *byte;
    *byte = value;
    const bool holds = decode_block_at(c, t->pos, t->check, &rs.strm, scratch, &t->found) &&
                       (t->sizes == nullptr || t->b >= t->sizes->count ||
                        (t->sizes->unpadded[t->b] == t->found.unpadded &&
                         t->sizes->uncompressed[t->b] == t->found.uncompressed));
    if (!holds) {
        *byte = was;
        return false;
    }
    t->changed = off;
    t->from = was;
    t->to = value;
    return true;
}

// In the search's processes: the copies need not be forked with them.
void shed_copies()
{
    for (size_t i = 0; i < rs.copy_count; ++i) {
        free(rs.copies[i].data);
        rs.copies[i].data = nullptr;
    }
}

// Whether copy i has, from its place to its end, the bytes of an earlier
// copy from that one's place: the search in it would be the same.
bool same_as_earlier(size_t i)
{
    const repair_copy& c = rs.copies[i];
    for (size_t k = 0; k < i; ++k) {
        const repair_copy& e = rs.copies[k];
        if (e.pos < e.size && e.size - e.pos == c.size - c.pos &&
            memcmp(e.data + e.pos, c.data + c.pos, static_cast<size_t>(c.size - c.pos)) == 0)
            return true;
    }
    return false;
}

// Block b, damaged in every copy: the one changed byte that makes it
// whole, looked for in each copy in turn while there is time. Whether
// one was found; the piece then has it.
bool search_change(const stream_walk& s, size_t b, repair_piece* piece, block_found* found)
{
    if (!s.flags_known || settings.time_limit == 0)
        return false;
    const uint32_t workers = settings.threads != 0 ? settings.threads : moklib_cpucores();
    for (size_t i = 0; i < rs.copy_count && !rs.timed_out; ++i) {
        const repair_copy& c = rs.copies[i];
        if (c.pos >= c.size || same_as_earlier(i))
            continue;
        search_target t{i, c.pos, s.flags.check, rs.sizes, b, {}};
        repair_search_stats stats;
        const repair_search_result r = repair_search_block(
            std::span<const uint8_t>(c.data + c.pos, static_cast<size_t>(c.size - c.pos)),
            s.flags.check, rs.memlimit, rs.deadline, workers, shed_copies, accept_change, &t,
            &stats);
        message(verb_debug,
                _("%s: Stream %s, block %s: %s bytes searched from file offset %s, %s "
                  "candidates judged"),
                c.name, uint64_to_str(s.number).str, uint64_to_str(b + 1).str,
                uint64_to_str(stats.stretch_end - stats.stretch_start).str,
                uint64_to_str(c.pos + stats.stretch_start).str,
                uint64_to_str(stats.candidates).str);
        if (r == search_timed_out)
            rs.timed_out = true;
        if (r != search_found)
            continue;
        piece->copy = i;
        piece->at = c.pos;
        piece->size = t.found.total;
        piece->changed_at = c.pos + t.changed;
        piece->changed_from = t.from;
        piece->changed_to = t.to;
        *found = t.found;
        return true;
    }
    return false;
}

// Chapter: a block damaged in every copy, merged from the areas where the
// copies differ.

struct diff_area {
    uint64_t start; // offsets in the block
    uint64_t end;
};

// Areas closer than this are one: the damage of a burst, not many.
constexpr uint64_t area_gap = 16;
constexpr size_t areas_max = 4096;

enum probe_result : int {
    probe_holds = 0,
    probe_passed = 1,
    probe_failed = 2
};

// A decoder fed the bytes of a block as they are decided, so that a choice
// that holds costs only its own bytes; after one that fails it starts over.
struct live_probe {
    lzma_stream strm = LZMA_STREAM_INIT;
    xzformat_block_header header;
    uint64_t fed = 0; // bytes of the block given to strm; 0: to start over

    live_probe() = default;
    live_probe(const live_probe&) = delete;
    live_probe& operator=(const live_probe&) = delete;

    ~live_probe()
    {
        lzma_end(&strm);
    }
};

// Feeds data[probe->fed, limit) of the block at data, of a stream with
// check, starting over where the probe must; how far it went.
probe_result probe_to(live_probe* probe, std::span<const uint8_t> data, lzma_check check,
                      uint64_t limit, block_found* found)
{
    if (probe->fed == 0) {
        uint64_t mem;
        if (!xzformat_header_crc_holds(data.data(), data.size()) ||
            xzformat_decode_block_header(&probe->header, data, check) != LZMA_OK ||
            xzformat_block_decoder(&probe->strm, &probe->header, LZMA_VLI_UNKNOWN, LZMA_VLI_UNKNOWN,
                                   rs.memlimit, false, &mem) != LZMA_OK)
            return probe_failed;
        probe->fed = probe->header.block.header_size;
    }
    const uint64_t end = std::min<uint64_t>(data.size(), std::max(limit, probe->fed));
    probe->strm.next_in = data.data() + probe->fed;
    probe->strm.avail_in = static_cast<size_t>(end - probe->fed);
    while (true) {
        probe->strm.next_out = scratch;
        probe->strm.avail_out = sizeof(scratch);
        const lzma_ret ret = lzma_code(&probe->strm, LZMA_RUN);
        if (ret == LZMA_STREAM_END) {
            const lzma_block& b = probe->header.block;
            found->unpadded = lzma_block_unpadded_size(&b);
            found->total = lzma_block_total_size(&b);
            found->uncompressed = b.uncompressed_size;
            found->check = check;
            probe->fed = 0;
            return probe_holds;
        }
        if (ret != LZMA_OK || user_abort) {
            probe->fed = 0;
            return probe_failed;
        }
        if (probe->strm.avail_in == 0 && probe->strm.avail_out != 0) {
            probe->fed = end;
            if (end < data.size())
                return probe_passed;
            probe->fed = 0;
            return probe_failed;
        }
    }
}

struct merge_run {
    size_t* sources; // the copies taking part
    size_t count;
    uint64_t length; // of the block's bytes compared
    diff_area* areas;
    size_t area_count;
    uint8_t* merged; // the block as the choices make it
};

// Fills the area of merged from source.
void take_area(const merge_run& m, size_t area, size_t source)
{
    const diff_area& a = m.areas[area];
    const repair_copy& c = rs.copies[source];
    const uint64_t have = c.size - c.pos;
    for (uint64_t i = a.start; i < a.end; ++i)
        m.merged[i] = i < have ? c.data[c.pos + i] : 0;
}

// Where the decoder of copy c's own version of the block (length bytes)
// first fails: the compressed bytes it had taken; length where it holds.
uint64_t own_failure(const repair_copy& c, uint64_t length, lzma_check check)
{
    live_probe probe;
    block_found found;
    const auto n = static_cast<size_t>(std::min(length, c.size - c.pos));
    const std::span<const uint8_t> data(c.data + c.pos, n);
    if (probe_to(&probe, data, check, n, &found) == probe_holds)
        return length;
    return probe.strm.total_in + probe.header.block.header_size;
}

// The areas decided in order, each from a copy with which the block
// decodes without error up to the next area, backing up where no copy
// does: the first combination that holds. A copy whose own version decodes
// furthest past an area is tried for it first: an error shows at the end
// of its LZMA2 chunk at the latest, so that version is mostly the right
// one. Stops at the deadline.
bool decide_areas(const merge_run& m, lzma_check check, block_found* found)
{
    auto* const failed_at = static_cast<uint64_t*>(xrealloc(nullptr, m.count * sizeof(uint64_t)));
    for (size_t k = 0; k < m.count; ++k)
        failed_at[k] = own_failure(rs.copies[m.sources[k]], m.length, check);
    // order[i * m.count + k]: the k-th source tried for area i.
    auto* const order =
        static_cast<size_t*>(xrealloc(nullptr, m.area_count * m.count * sizeof(size_t)));
    for (size_t i = 0; i < m.area_count; ++i) {
        size_t* const o = order + i * m.count;
        for (size_t k = 0; k < m.count; ++k)
            o[k] = k;
        std::stable_sort(o, o + m.count,
                         [&](size_t a, size_t b) { return failed_at[a] > failed_at[b]; });
    }
    auto* const choice =
        static_cast<size_t*>(xrealloc(nullptr, (m.area_count + 1) * sizeof(size_t)));
    const std::span<const uint8_t> data(m.merged, m.length);
    live_probe probe;
    size_t i = 0;
    choice[0] = 0;
    bool ok = false;
    while (!user_abort && repair_search_now() < rs.deadline) {
        if (choice[i] == m.count) {
            // No copy of area i goes on: one of an earlier area is wrong.
            if (i == 0)
                break;
            --i;
            ++choice[i];
            probe.fed = 0;
            continue;
        }
        take_area(m, i, m.sources[order[i * m.count + choice[i]]]);
        // The decoder back at the start of the area, where a failure left it.
        if (probe.fed == 0 && i > 0 &&
            probe_to(&probe, data, check, m.areas[i].start, found) != probe_passed)
            break;
        const uint64_t limit = i + 1 < m.area_count ? m.areas[i + 1].start : m.length;
        const probe_result r = probe_to(&probe, data, check, limit, found);
        if (r == probe_holds) {
            ok = true;
            break;
        }
        if (r == probe_failed || i + 1 == m.area_count) {
            ++choice[i];
            probe.fed = 0;
            continue;
        }
        choice[++i] = 0;
    }
    free(choice);
    free(order);
    free(failed_at);
    if (!ok && !user_abort && repair_search_now() >= rs.deadline)
        rs.timed_out = true;
    return ok;
}

// Block b of the stream from the copies in step at its place: where they
// all agree, their bytes; where they differ, the first combination of
// their versions that holds. Whether one was found; the piece then has it,
// written into one of the copies.
bool merge_copies(const stream_walk& s, size_t b, repair_piece* piece, block_found* found)
{
    if (!s.flags_known || settings.time_limit == 0)
        return false;
    merge_run m{};
    m.sources = static_cast<size_t*>(xrealloc(nullptr, rs.copy_count * sizeof(size_t)));
    uint64_t longest = 0;
    for (size_t i = 0; i < rs.copy_count; ++i) {
        const repair_copy& c = rs.copies[i];
        if (c.pos >= c.size)
            continue;
        m.sources[m.count++] = i;
        longest = std::max(longest, c.size - c.pos);
    }
    m.length =
        rs.sizes != nullptr && b < rs.sizes->count ? record_total(rs.sizes->unpadded[b]) : longest;
    bool ok = false;
    if (m.count >= 2) {
        const repair_copy& base = rs.copies[m.sources[0]];
        for (uint64_t i = 0; i < m.length && m.area_count <= areas_max; ++i) {
            bool differ = false;
            for (size_t k = 0; k < m.count && !differ; ++k) {
                const repair_copy& c = rs.copies[m.sources[k]];
                const bool in_c = c.pos + i < c.size;
                const bool in_base = base.pos + i < base.size;
                differ = in_c != in_base || (in_c && c.data[c.pos + i] != base.data[base.pos + i]);
            }
            if (!differ)
                continue;
            if (m.area_count > 0 && i < m.areas[m.area_count - 1].end + area_gap) {
                m.areas[m.area_count - 1].end = i + 1;
                continue;
            }
            m.areas =
                static_cast<diff_area*>(xrealloc(m.areas, (m.area_count + 1) * sizeof(diff_area)));
            m.areas[m.area_count++] = {i, i + 1};
        }
    }
    // Copies that agree on every byte of a damaged block share its damage.
    if (m.count >= 2 && m.area_count == 0)
        piece->overlap = true;
    if (m.area_count > 0 && m.area_count <= areas_max) {
        m.merged = static_cast<uint8_t*>(xrealloc(nullptr, m.length));
        const repair_copy& base = rs.copies[m.sources[0]];
        const uint64_t have = std::min(m.length, base.size - base.pos);
        memcpy(m.merged, base.data + base.pos, have);
        memset(m.merged + have, 0, m.length - have);
        ok = decide_areas(m, s.flags.check, found);
        if (!ok)
            piece->overlap = !rs.timed_out && !user_abort;
        // Written into a copy that holds the whole block at its place.
        for (size_t k = 0; ok && k < m.count; ++k) {
            repair_copy& c = rs.copies[m.sources[k]];
            if (c.size - c.pos < found->total)
                continue;
            memcpy(c.data + c.pos, m.merged, found->total);
            piece->copy = m.sources[k];
            piece->at = c.pos;
            piece->size = found->total;
            piece->merged_areas = m.area_count;
            break;
        }
        ok = ok && piece->copy != no_copy;
        free(m.merged);
    }
    free(m.areas);
    free(m.sources);
    return ok;
}

// The blocks of the stream, up to its index.
void walk_blocks(stream_walk* s)
{
    for (size_t b = 0;; ++b) {
        if (user_abort)
            return;
        rs.sizes = choose_index(*s);
        if (rs.sizes != nullptr && !s->flags_known) {
            s->flags = rs.sizes->flags;
            s->flags_known = true;
        }
        if (rs.sizes != nullptr && b == rs.sizes->count)
            return;
        size_t copy;
        uint64_t at;
        block_found found;
        const uint64_t first_at = first_pos();
        repair_piece piece{part_block, s->number, b + 1, no_copy, 0, 0, first_at};
        bool holds = find_block(s, b, &copy, &at, &found);
        if (holds) {
            piece.copy = copy;
            piece.at = at;
            piece.size = found.total;
        } else if (merge_copies(*s, b, &piece, &found) || search_change(*s, b, &piece, &found)) {
            holds = true;
            copy = piece.copy;
            at = piece.at;
        }
        if (holds) {
            if (!s->flags_known) {
                s->flags.check = found.check;
                s->flags_known = true;
            }
            add_piece(piece);
            if (lzma_index_append(rs.stream_index, nullptr, found.unpadded, found.uncompressed) !=
                LZMA_OK)
                message_bug();
            advance_all(found.total);
            // The copy the block came from is in its place from here on.
            rs.copies[copy].pos = at + found.total;
            ++rs.blocks;
            continue;
        }
        if (rs.sizes != nullptr) {
            const uint64_t total = record_total(rs.sizes->unpadded[b]);
            piece.size = total;
            add_piece(piece);
            if (lzma_index_append(rs.stream_index, nullptr, rs.sizes->unpadded[b],
                                  rs.sizes->uncompressed[b]) != LZMA_OK)
                message_bug();
            advance_all(total);
            ++rs.blocks;
            ++rs.damaged_blocks;
            continue;
        }
        // No intact index knows this stream: the index of its blocks so far
        // may lie here, else a block damaged in every copy whose size
        // nothing tells.
        const lzma_vli size = lzma_index_size(rs.stream_index);
        uint8_t* const encoded = static_cast<uint8_t*>(xrealloc(nullptr, size));
        size_t out_pos = 0;
        if (lzma_index_buffer_encode(rs.stream_index, encoded, &out_pos, size) != LZMA_OK)
            message_bug();
        const bool here = index_here(encoded, size);
        free(encoded);
        if (here)
            return;
        rs.lost = true;
        rs.lost_stream = s->number;
        // Nothing of .xz at all: no header, no block, no index.
        rs.lost_block = b == 0 && !s->flags_known ? 0 : b + 1;
        ++rs.blocks;
        ++rs.damaged_blocks;
        return;
    }
}

// The length of the stream padding after a footer that ends at the copies'
// places, and whether a stream follows it: what the copies say that end in
// zeros or in a stream header, else the zeros up to the first place where
// a stream starts in one of them. False when no copy tells.
bool padding_after(uint64_t* padding, bool* more)
{
    uint64_t at_end = unknown;
    uint64_t damaged = unknown;
    for (size_t i = 0; i < rs.copy_count; ++i) {
        const repair_copy& c = rs.copies[i];
        if (c.pos > c.size)
            continue;
        uint64_t n = 0;
        while (c.pos + n + 4 <= c.size && xzformat_read32le(c.data + c.pos + n) == 0)
            n += 4;
        const uint64_t q = c.pos + n;
        if (q == c.size) {
            at_end = at_end == unknown ? n : std::max(at_end, n);
            continue;
        }
        if (xzformat_is_stream_header(c.data + q, static_cast<size_t>(c.size - q))) {
            *padding = n;
            *more = true;
            return true;
        }
        // A damaged word: the next stream starts where its header or its
        // first block is, on the four-byte grid.
        for (uint64_t r = q; r + xzformat_header_size <= c.size && damaged == unknown; r += 4) {
            block_found found;
            if (xzformat_is_stream_header(c.data + r, static_cast<size_t>(c.size - r)) ||
                block_holds_some_check(c, r + xzformat_header_size, &found))
                damaged = r - c.pos;
        }
    }
    if (damaged != unknown) {
        *padding = damaged;
        *more = true;
        return true;
    }
    if (at_end != unknown) {
        *padding = at_end;
        *more = false;
        return true;
    }
    return false;
}

// Walks the copies from their start; the pieces of the output, or rs.lost.
void walk()
{
    for (uint64_t number = 1;; ++number) {
        stream_walk s;
        s.number = number;
        rs.sizes = nullptr;
        lzma_index_end(rs.stream_index, nullptr);
        rs.stream_index = lzma_index_init(nullptr);
        for (size_t i = 0; i < rs.copy_count; ++i) {
            repair_copy& c = rs.copies[i];
            c.stream_at = c.pos;
            if (!s.flags_known && c.pos < c.size &&
                xzformat_is_stream_header(c.data + c.pos, static_cast<size_t>(c.size - c.pos))) {
                if (lzma_stream_header_decode(&s.flags, c.data + c.pos) != LZMA_OK)
                    message_bug();
                s.flags_known = true;
            }
        }
        s.header_piece = rs.piece_count;
        add_piece({part_stream_header, number, 0, no_copy, build(xzformat_header_size),
                   xzformat_header_size, first_pos()});
        advance_all(xzformat_header_size);

        walk_blocks(&s);
        if (rs.lost || user_abort)
            return;
        if (!s.flags_known) {
            // No block, and neither header nor index tells the check.
            rs.lost = true;
            rs.lost_stream = number;
            return;
        }
        s.flags.version = 0;
        s.flags.backward_size = lzma_index_size(rs.stream_index);
        if (lzma_stream_header_encode(&s.flags, rs.built + rs.pieces[s.header_piece].at) != LZMA_OK)
            message_bug();

        const uint64_t index_size = s.flags.backward_size;
        const uint64_t index_at = build(static_cast<size_t>(index_size));
        size_t out_pos = 0;
        if (lzma_index_buffer_encode(rs.stream_index, rs.built + index_at, &out_pos, index_size) !=
            LZMA_OK)
            message_bug();
        add_piece({part_index, number, 0, no_copy, index_at, index_size, first_pos()});
        advance_all(index_size);

        const uint64_t footer_at = build(xzformat_header_size);
        if (lzma_stream_footer_encode(&s.flags, rs.built + footer_at) != LZMA_OK)
            message_bug();
        add_piece({part_footer, number, 0, no_copy, footer_at, xzformat_header_size, first_pos()});
        advance_all(xzformat_header_size);

        uint64_t padding = 0;
        bool more = false;
        if (!padding_after(&padding, &more)) {
            rs.lost = true;
            rs.lost_stream = number + 1;
            return;
        }
        if (padding > 0) {
            const uint64_t at = build(static_cast<size_t>(padding));
            memset(rs.built + at, 0, static_cast<size_t>(padding));
            add_piece({part_padding, number, 0, no_copy, at, padding, first_pos()});
            advance_all(padding);
        }
        if (!more)
            return;
    }
}

// Chapter: the report and the output.

const uint8_t* piece_bytes(const repair_piece& p)
{
    return p.kind == part_block ? rs.copies[p.copy].data + p.at : rs.built + p.at;
}

// Whether the first copy holds the piece as it is written.
bool first_has(const repair_piece& p)
{
    const repair_copy& c = rs.copies[0];
    if (p.first_at == unknown || p.first_at + p.size > c.size)
        return false;
    if (p.kind == part_block && p.copy == 0 && p.at == p.first_at)
        return true;
    return p.copy != no_copy || p.kind != part_block
               ? memcmp(c.data + p.first_at, piece_bytes(p), static_cast<size_t>(p.size)) == 0
               : false;
}

const char* block_state(const repair_piece& p)
{
    if (p.copy == no_copy)
        return "damaged";
    // The first copy's bytes may have been mended in memory.
    return p.changed_at == unknown && p.merged_areas == 0 && first_has(p) ? "intact" : "repaired";
}

void report(json_buf* blocks, json_buf* parts)
{
    const char* const name = rs.copies[0].name;
    for (size_t i = 0; i < rs.piece_count; ++i) {
        const repair_piece& p = rs.pieces[i];
        const num_text stream = uint64_to_str(p.stream);
        if (p.kind == part_block) {
            const char* const state = block_state(p);
            const num_text block = uint64_to_str(p.block);
            if (p.copy == no_copy && p.overlap)
                message_error_unless_robot(_("%s: Stream %s, block %s is damaged in every copy, "
                                             "and no combination of their versions of it "
                                             "holds: the damage overlaps"),
                                           name, stream.str, block.str);
            else if (p.copy == no_copy)
                message_error_unless_robot(_("%s: Stream %s, block %s is damaged in every copy"),
                                           name, stream.str, block.str);
            else if (p.merged_areas != 0)
                message(verb_verbose,
                        _("%s: Stream %s, block %s: merged from the %s areas where the copies "
                          "differ"),
                        name, stream.str, block.str, uint64_to_str(p.merged_areas).str);
            else if (p.changed_at != unknown)
                message(verb_verbose,
                        _("%s: Stream %s, block %s: repaired in %s by changing the byte at file "
                          "offset %s from 0x%02X to 0x%02X"),
                        name, stream.str, block.str, rs.copies[p.copy].name,
                        uint64_to_str(p.changed_at).str, p.changed_from, p.changed_to);
            else if (strcmp(state, "repaired") == 0)
                message(verb_verbose, _("%s: Stream %s, block %s: taken from %s"), name, stream.str,
                        block.str, rs.copies[p.copy].name);
            if (settings.robot && p.merged_areas != 0)
                message_robot("repair_merge\t%s\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64, name,
                              p.stream, p.block, p.merged_areas);
            if (settings.robot && p.overlap)
                message_robot("repair_overlap\t%s\t%" PRIu64 "\t%" PRIu64, name, p.stream, p.block);
            if (settings.robot && p.changed_at != unknown)
                message_robot(
                    "repair_change\t%s\t%" PRIu64 "\t%" PRIu64 "\t%zu\t%" PRIu64 "\t%u\t%u", name,
                    p.stream, p.block, p.copy + 1, p.changed_at, p.changed_from, p.changed_to);
            if (settings.robot) {
                if (p.copy == no_copy)
                    message_robot("repair_block\t%s\t%" PRIu64 "\t%" PRIu64 "\t%s\t-", name,
                                  p.stream, p.block, state);
                else
                    message_robot("repair_block\t%s\t%" PRIu64 "\t%" PRIu64 "\t%s\t%zu", name,
                                  p.stream, p.block, state, p.copy + 1);
            }
            if (settings.json) {
                json_buf item;
                item.grow = blocks->grow;
                json_object_begin(&item);
                json_key(&item, "stream");
                json_uint(&item, p.stream);
                json_key(&item, "block");
                json_uint(&item, p.block);
                json_key(&item, "state");
                json_string(&item, state);
                json_key(&item, "copy");
                if (p.copy == no_copy)
                    json_null(&item);
                else
                    json_uint(&item, p.copy + 1);
                if (p.merged_areas != 0) {
                    json_key(&item, "merged_areas");
                    json_uint(&item, p.merged_areas);
                }
                if (p.overlap) {
                    json_key(&item, "overlap");
                    json_bool(&item, true);
                }
                if (p.changed_at != unknown) {
                    json_key(&item, "changed");
                    json_object_begin(&item);
                    json_key(&item, "offset");
                    json_uint(&item, p.changed_at);
                    json_key(&item, "from");
                    json_uint(&item, p.changed_from);
                    json_key(&item, "to");
                    json_uint(&item, p.changed_to);
                    json_object_end(&item);
                }
                json_object_end(&item);
                json_value_text(blocks, item.data, item.size);
                json_free(&item);
            }
            continue;
        }
        if (first_has(p))
            continue;
        const part_name& n = part_names[static_cast<size_t>(p.kind)];
        message(verb_verbose, _("%s: Stream %s: %s"), name, stream.str, _(n.text));
        if (settings.robot)
            message_robot("repair_part\t%s\t%" PRIu64 "\t%s\trebuilt", name, p.stream, n.robot);
        if (settings.json) {
            json_buf item;
            item.grow = parts->grow;
            json_object_begin(&item);
            json_key(&item, "stream");
            json_uint(&item, p.stream);
            json_key(&item, "part");
            json_string(&item, n.robot);
            json_object_end(&item);
            json_value_text(parts, item.data, item.size);
            json_free(&item);
        }
    }
    if (rs.timed_out)
        message_error_unless_robot(
            _("%s: The search for changed bytes ran out of time (--time-limit=%s)"), name,
            uint64_to_str(settings.time_limit).str);
    if (rs.timed_out && settings.robot)
        message_robot("repair_timeout\t%s\t%" PRIu64, name, settings.time_limit);
    if (rs.lost) {
        if (rs.lost_block != 0)
            message_error_unless_robot(
                _("%s: Stream %s, block %s is damaged in every copy, and no index tells "
                  "where the blocks after it are"),
                name, uint64_to_str(rs.lost_stream).str, uint64_to_str(rs.lost_block).str);
        else
            message_error_unless_robot(_("%s: Stream %s cannot be made out in any copy"), name,
                                       uint64_to_str(rs.lost_stream).str);
        if (settings.robot)
            message_robot("repair_lost\t%s\t%" PRIu64 "\t%s", name, rs.lost_stream,
                          rs.lost_block != 0 ? uint64_to_str(rs.lost_block).str : "-");
    }
}

[[nodiscard]] bool write_output(io_pair* pair)
{
    io_sink_set(pair, {});
    for (size_t i = 0; i < rs.piece_count; ++i) {
        const repair_piece& p = rs.pieces[i];
        if (user_abort || io_write(pair, std::span(piece_bytes(p), static_cast<size_t>(p.size))))
            return true;
    }
    return false;
}

void free_state()
{
    for (size_t i = 0; i < rs.copy_count; ++i)
        free(rs.copies[i].data);
    free(rs.copies);
    for (size_t i = 0; i < rs.index_count; ++i) {
        free(rs.indexes[i].unpadded);
        free(rs.indexes[i].uncompressed);
    }
    free(rs.indexes);
    free(rs.pieces);
    free(rs.built);
    lzma_index_end(rs.stream_index, nullptr);
    lzma_end(&rs.strm);
    rs = repair_state{};
    free(verdicts);
    verdicts = nullptr;
    verdict_count = 0;
}

// The copies in memory, the first last, whose pair stays open for the
// output; null when one could not be read (reported).
io_pair* load_copies(char* const* names, size_t count)
{
    rs.copies = static_cast<repair_copy*>(xrealloc(nullptr, count * sizeof(repair_copy)));
    rs.copy_count = count;
    for (size_t i = 0; i < count; ++i)
        rs.copies[i] = repair_copy{};
    // The inputs stay whatever happens: links may be followed.
    const io_src_checks checks{true, true, false};
    for (size_t n = 0; n < count; ++n) {
        const size_t i = (n + 1) % count;
        io_pair* const pair = io_open_src(names[i], checks);
        if (pair == nullptr)
            return nullptr;
        pair->in_keep = true;
        if (load(pair, &rs.copies[i])) {
            io_close(pair, false);
            return nullptr;
        }
        if (i == 0)
            return pair;
        io_close(pair, false);
    }
    return nullptr;
}

// The output name leads to one of the copies, which -f would remove; the
// file pair guards the first alone. Reported, and out freed.
bool output_is_a_copy(char* out)
{
    struct stat st;
    if (out == nullptr || lstat(out, &st) != 0)
        return false;
    for (size_t i = 0; i < rs.copy_count; ++i) {
        if (st.st_dev == rs.copies[i].dev && st.st_ino == rs.copies[i].ino) {
            message_error(_("%s: Is one of the copies, not replacing it"), out);
            free(out);
            return true;
        }
    }
    return false;
}

} // namespace

char* repair_output_name(const char* name)
{
    static constexpr char fixed[] = "_fixed";
    const char* const slash = strrchr(name, '/');
    const char* const base = slash != nullptr ? slash + 1 : name;
    const char* dot = strrchr(base, '.');
    // A name that is all suffix, such as ".xz", has none.
    if (dot == nullptr || dot == base)
        dot = base + strlen(base);
    const size_t head = static_cast<size_t>(dot - name);
    const size_t len = strlen(name);
    char* const out = static_cast<char*>(xrealloc(nullptr, len + sizeof(fixed)));
    memcpy(out, name, head);
    memcpy(out + head, fixed, sizeof(fixed) - 1);
    memcpy(out + head + sizeof(fixed) - 1, dot, len - head + 1);
    return out;
}

void repair_run(char* const* names, size_t count)
{
    message_filename(names[0]);
    if (settings.json)
        jsonout_file_begin(names[0]);
    rs = repair_state{};
    rs.memlimit = hardware_memlimit_get(op_decompress);
    rs.deadline = repair_search_now() + static_cast<double>(settings.time_limit);
    io_pair* const pair = load_copies(names, count);
    bool repaired = false;
    json_buf blocks;
    json_buf parts;
    for (json_buf* b : {&blocks, &parts}) {
        b->grow = [](void* p, size_t n) { return xrealloc(p, n); };
        // Items follow one another inside the brackets put around them.
        b->depth = 1;
    }
    if (pair != nullptr) {
        for (size_t i = 0; i < rs.copy_count; ++i)
            read_tail_indexes(i);
        decide_ahead();
        walk();
        if (!user_abort) {
            report(&blocks, &parts);
            repaired = !rs.lost && rs.damaged_blocks == 0;
        }
        bool success = false;
        if (repaired) {
            char* const out = settings.to_stdout ? nullptr : repair_output_name(names[0]);
            success = !output_is_a_copy(out) && !io_open_dest(pair, out) && !write_output(pair);
            // Said once the closing sequence has kept the output.
            char* const out_name = success ? xstrdup(pair->out_name) : nullptr;
            io_close(pair, success);
            repaired = success && get_exit_status() != status_error;
            if (repaired)
                message(verb_verbose, _("%s: Repaired into %s"), names[0], out_name);
            if (settings.robot && repaired)
                message_robot("repair\t%s\trepaired\t%s", names[0], out_name);
            free(out_name);
        } else {
            io_close(pair, false);
            if (!user_abort) {
                message_error(_("%s: Not repaired; --salvage gets the data of the intact blocks "
                                "out"),
                              names[0]);
                if (settings.robot)
                    message_robot("repair\t%s\tnot_repaired\t-", names[0]);
            }
        }
    }
    if (settings.json)
        jsonout_repair_end(repaired, names, count, blocks.data, blocks.size, parts.data,
                           parts.size);
    json_free(&blocks);
    json_free(&parts);
    free_state();
}
