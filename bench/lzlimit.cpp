// The limits ruvo is measured against, each one process doing no per-file
// work: liblzma on data held in memory with 1 MiB buffers, the same codec
// work through 8192-byte read()/write() calls, and a plain copy in such
// calls. It also writes the generated files of the benchmark corpus.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <lzma.h>

namespace {

constexpr size_t io_size = 8192;      // ruvo's in_buf and out_buf
constexpr size_t mem_chunk = 1 << 20; // the in-memory limit's buffers

alignas(8) uint8_t in_buf[io_size];
alignas(8) uint8_t out_buf[io_size];
// Scratch space shared by the in-memory coders, whose output is overwritten there, and by the
// commands that generate files.
uint8_t mem_out[mem_chunk];

// Callers pass strerror(errno) as an argument, so it is evaluated before the stdio calls here can
// change errno. Exits with 1, while a usage error in main gives 2.
[[noreturn, gnu::format(printf, 1, 2)]] void die(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("lzlimit: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(1);
}

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000U + static_cast<uint64_t>(ts.tv_nsec);
}

// Base 0 lets the prefix choose the radix: "4096", "0x1000" and "010000" all give 4096. An empty
// string or trailing text such as "8k" ends the program.
uint64_t parse_u64(const char* s)
{
    char* end;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long long v = strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0')
        die("%s: not a number", s);
    return v;
}

// The range check comes before the narrowing cast; otherwise 4294967302 would turn into preset 6.
uint32_t parse_preset(const char* s)
{
    const uint64_t p = parse_u64(s);
    if (p > 9)
        die("%s: preset out of range", s);
    return static_cast<uint32_t>(p);
}

int open_in(const char* name)
{
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        die("%s: %s", name, strerror(errno));
    return fd;
}

int open_out(const char* name)
{
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        die("%s: %s", name, strerror(errno));
    return fd;
}

// Some file systems report a failed write only at close, so the result counts as part of writing
// the output.
void close_out(int fd, const char* name)
{
    if (close(fd) != 0)
        die("%s: %s", name, strerror(errno));
}

// Like ruvo's io_read: only a zero return ends the input.
size_t read_full(int fd, uint8_t* buf, size_t size, bool* eof)
{
    size_t done = 0;
    while (done < size) {
        // Asks for what is still lacking: after a short read of 3000 bytes from a pipe, the next
        // request is for 5192.
        const ssize_t got = read(fd, buf + done, size - done);
        // End of file is noticed only by a read that returns 0. An input of exactly 8192 bytes
        // fills the buffer with *eof still false, and the next call returns 0 and sets it.
        if (got == 0) {
            *eof = true;
            break;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            die("read: %s", strerror(errno));
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

// write() may accept part of the data, so the loop goes on from the first unwritten byte. A size
// of 0 makes no system call, which callers rely on for an empty tail.
void write_full(int fd, const uint8_t* buf, size_t size)
{
    while (size > 0) {
        const ssize_t put = write(fd, buf, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            die("write: %s", strerror(errno));
        }
        buf += put;
        size -= static_cast<size_t>(put);
    }
}

// Reads at an absolute position without moving the descriptor's offset. End of file is fatal here,
// unlike in read_full, because the ranges asked for come from the index and have to exist.
void pread_full(int fd, uint8_t* buf, size_t size, uint64_t pos)
{
    while (size > 0) {
        const ssize_t got = pread(fd, buf, size, static_cast<off_t>(pos));
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            die("pread: %s", got == 0 ? "unexpected end of file" : strerror(errno));
        }
        buf += got;
        pos += static_cast<uint64_t>(got);
        size -= static_cast<size_t>(got);
    }
}

// Returns a malloc'd buffer that the caller must free. The length comes from fstat, so the input
// has to be a regular file, not a pipe.
uint8_t* read_all(const char* name, size_t* size)
{
    const int fd = open_in(name);
    struct stat st;
    if (fstat(fd, &st) != 0)
        die("%s: %s", name, strerror(errno));
    const size_t n = static_cast<size_t>(st.st_size);
    // malloc(0) may return null, so an empty file asks for one byte and null can only mean that
    // memory ran out.
    auto* const data = static_cast<uint8_t*>(malloc(n > 0 ? n : 1));
    if (data == nullptr)
        die("out of memory");
    bool eof = false;
    // A file that shrank after fstat gives fewer than n bytes and stops the run instead of being
    // measured at the wrong length.
    if (read_full(fd, data, n, &eof) != n)
        die("%s: changed while being read", name);
    close(fd);
    *size = n;
    return data;
}

// The same chain as ruvo's default: one LZMA2 filter from the preset.
void init_encoder(lzma_stream* strm, uint32_t preset)
{
    // Static, so that the options the chain points to remain valid after this function returns.
    static lzma_options_lzma opt;
    // lzma_lzma_preset returns true on failure.
    if (lzma_lzma_preset(&opt, preset))
        die("preset %" PRIu32 " not supported", preset);
    const lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_stream_encoder(strm, chain, LZMA_CHECK_CRC64) != LZMA_OK)
        die("cannot start the encoder");
}

void init_decoder(lzma_stream* strm)
{
    // UINT64_MAX lifts the memory limit. With LZMA_CONCATENATED the decoder reports
    // LZMA_STREAM_END only once it has been given LZMA_FINISH, so the coding loops must switch the
    // action at the end of input.
    if (lzma_stream_decoder(strm, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
        die("cannot start the decoder");
}

// Codes data held in memory; the output lands in one reused 1 MiB buffer.
void code_in_memory(lzma_stream* strm, const uint8_t* data, size_t size)
{
    size_t fed = 0;
    strm->next_out = mem_out;
    strm->avail_out = mem_chunk;
    while (true) {
        // New input is handed over only when the last chunk is used up, since liblzma advances
        // next_in and avail_in itself.
        if (strm->avail_in == 0 && fed < size) {
            const size_t n = std::min(mem_chunk, size - fed);
            strm->next_in = data + fed;
            strm->avail_in = n;
            fed += n;
        }
        // LZMA_FINISH starts with the call that gets the last chunk: 2.5 MiB goes in as 1, 1 and
        // 0.5 MiB, and fed equals size at the third. An empty input finishes from the first call.
        const lzma_ret ret = lzma_code(strm, fed == size ? LZMA_FINISH : LZMA_RUN);
        // Rewinding the full buffer discards its contents; the amount produced is still known from
        // total_out.
        if (strm->avail_out == 0) {
            strm->next_out = mem_out;
            strm->avail_out = mem_chunk;
        }
        if (ret == LZMA_STREAM_END)
            return;
        if (ret != LZMA_OK)
            die("liblzma error %d", ret);
    }
}

// Prints the seconds spent coding, excluding loading the input.
void run_in_memory(lzma_stream* strm, const char* name)
{
    size_t size;
    uint8_t* const data = read_all(name, &size);
    const uint64_t start = now_ns();
    code_in_memory(strm, data, size);
    const uint64_t end = now_ns();
    // Prints seconds, bytes in and bytes out on one line; the counts are liblzma's own totals.
    printf("%.6f %" PRIu64 " %" PRIu64 "\n", static_cast<double>(end - start) / 1e9, strm->total_in,
           strm->total_out);
    free(data);
}

// ruvo's coding loop without messages or progress: full 8192-byte reads,
// 8192-byte writes, the partial buffer written once at the end.
void code_through_fds(lzma_stream* strm, int in_fd, int out_fd)
{
    bool eof = false;
    strm->next_in = in_buf;
    // The first read happens before the loop so that an input shorter than 8192 bytes is coded
    // with LZMA_FINISH from the very first call.
    strm->avail_in = read_full(in_fd, in_buf, io_size, &eof);
    lzma_action action = eof ? LZMA_FINISH : LZMA_RUN;
    strm->next_out = out_buf;
    strm->avail_out = io_size;
    while (true) {
        // Once eof is set, no further read is made and the action stays LZMA_FINISH, as liblzma
        // requires after the first such call.
        if (strm->avail_in == 0 && !eof) {
            strm->next_in = in_buf;
            strm->avail_in = read_full(in_fd, in_buf, io_size, &eof);
            if (eof)
                action = LZMA_FINISH;
        }
        const lzma_ret ret = lzma_code(strm, action);
        // Handled before ret is looked at, so a buffer that fills on the last call is written here
        // and the final write has size 0. An output of 10000 bytes becomes writes of 8192 and
        // 1808.
        if (strm->avail_out == 0) {
            // A descriptor of -1 means the output is dropped, which is how the test command
            // decodes without writing.
            if (out_fd != -1)
                write_full(out_fd, out_buf, io_size);
            strm->next_out = out_buf;
            strm->avail_out = io_size;
        }
        if (ret == LZMA_STREAM_END) {
            if (out_fd != -1)
                write_full(out_fd, out_buf, io_size - strm->avail_out);
            return;
        }
        // Input that ends too early arrives here too: liblzma answers LZMA_BUF_ERROR when it can
        // make no more progress.
        if (ret != LZMA_OK)
            die("liblzma error %d", ret);
    }
}

// The cmd_ functions get argv from just after the command name and index it unchecked; main has
// already compared the number of arguments with the table.
void cmd_compress_mem(char** argv)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    init_encoder(&strm, parse_preset(argv[0]));
    run_in_memory(&strm, argv[1]);
}

void cmd_decompress_mem(char** argv)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    init_decoder(&strm);
    run_in_memory(&strm, argv[0]);
}

// The threaded limits: liblzma's threaded coders alone, in memory, with
// the thread count and block size ruvo is given (block size 0: liblzma's
// own choice, as --block-size=auto).
void cmd_compress_mt(char** argv)
{
    // Zeroing matters beyond neatness: a null filters pointer makes liblzma build the chain from
    // preset, and flags must be 0.
    lzma_mt mt{};
    mt.threads = static_cast<uint32_t>(parse_u64(argv[0]));
    mt.block_size = parse_u64(argv[1]);
    mt.preset = parse_preset(argv[2]);
    mt.check = LZMA_CHECK_CRC64;
    // In milliseconds: lzma_code may return LZMA_OK after this long with neither buffer finished,
    // and the loop in code_in_memory simply calls it again.
    mt.timeout = 300;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK)
        die("cannot start the threaded encoder");
    run_in_memory(&strm, argv[3]);
}

void cmd_decompress_mt(char** argv)
{
    lzma_mt mt{};
    mt.threads = static_cast<uint32_t>(parse_u64(argv[0]));
    mt.flags = LZMA_CONCATENATED;
    mt.timeout = 300;
    mt.memlimit_stop = UINT64_MAX;
    // Above a quarter of the physical memory the decoder uses fewer threads instead of failing;
    // memlimit_stop, which would make it fail, is set out of reach.
    mt.memlimit_threading = lzma_physmem() / 4;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_decoder_mt(&strm, &mt) != LZMA_OK)
        die("cannot start the threaded decoder");
    run_in_memory(&strm, argv[1]);
}

void cmd_compress(char** argv)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    init_encoder(&strm, parse_preset(argv[0]));
    // Opened after the encoder is set up, so a bad preset ends the program before O_TRUNC empties
    // an existing output file.
    const int out_fd = open_out(argv[2]);
    code_through_fds(&strm, open_in(argv[1]), out_fd);
    close_out(out_fd, argv[2]);
}

void cmd_decompress(char** argv)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    init_decoder(&strm);
    const int out_fd = open_out(argv[1]);
    code_through_fds(&strm, open_in(argv[0]), out_fd);
    close_out(out_fd, argv[1]);
}

// Decoding still verifies the integrity checks liblzma supports, so damaged input ends in die()
// although nothing is written.
void cmd_test(char** argv)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    init_decoder(&strm);
    code_through_fds(&strm, open_in(argv[0]), -1);
}

void cmd_copy(char** argv)
{
    const int in_fd = open_in(argv[0]);
    const int out_fd = open_out(argv[1]);
    bool eof = false;
    // The pass that finds the end may carry no data: 16384 bytes take two full passes and a third
    // with n = 0, for which write_full does nothing.
    while (!eof) {
        const size_t n = read_full(in_fd, in_buf, io_size, &eof);
        write_full(out_fd, in_buf, n);
    }
    close_out(out_fd, argv[1]);
}

// The floor of list mode: liblzma's own reader of the index, fed through
// 8192-byte reads; with "-v" also every block header and check field, as
// the most detailed listing reads them.
void list_index(const char* name, bool blocks)
{
    const int fd = open_in(name);
    struct stat st;
    if (fstat(fd, &st) != 0)
        die("%s: %s", name, strerror(errno));

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    // The decoder needs the file size because it works from the end of the file, where the stream
    // footer and index are.
    if (lzma_file_info_decoder(&strm, &index, UINT64_MAX, static_cast<uint64_t>(st.st_size)) !=
        LZMA_OK)
        die("cannot start the file information decoder");
    bool eof = false;
    while (true) {
        if (strm.avail_in == 0) {
            strm.next_in = in_buf;
            strm.avail_in = read_full(fd, in_buf, io_size, &eof);
        }
        const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
        if (ret == LZMA_STREAM_END)
            break;
        // The decoder asks the caller to move the file position. What is left in in_buf belongs to
        // the old position, so avail_in is cleared to force a fresh read from the new one.
        if (ret == LZMA_SEEK_NEEDED) {
            if (lseek(fd, static_cast<off_t>(strm.seek_pos), SEEK_SET) == -1)
                die("%s: %s", name, strerror(errno));
            strm.avail_in = 0;
            continue;
        }
        if (ret != LZMA_OK)
            die("%s: liblzma error %d", name, ret);
    }
    // The finished index does not belong to the stream: it outlives lzma_end and is released by
    // lzma_index_end below.
    lzma_end(&strm);

    uint64_t mem_max = 0;
    if (blocks) {
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, index);
        // lzma_index_iter_next returns false when it has found a block and true at the end, hence
        // the negation.
        while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
            const auto check = static_cast<lzma_check>(iter.stream.flags->check);
            const uint32_t check_size = lzma_check_size(check);
            // Reads no more than the largest possible header and stops short of the check field,
            // so a small block is not overrun: total_size 68 with an 8-byte check gives n = 60.
            // The header maximum is 1024, so n fits in in_buf.
            const size_t n = static_cast<size_t>(
                std::min<uint64_t>(iter.block.total_size - check_size, LZMA_BLOCK_HEADER_SIZE_MAX));
            pread_full(fd, in_buf, n, iter.block.compressed_file_offset);

            // One slot more than the longest chain, for the LZMA_VLI_UNKNOWN terminator that ends
            // the loop below.
            std::array<lzma_filter, LZMA_FILTERS_MAX + 1> chain;
            lzma_block block{};
            block.version = 0;
            block.check = check;
            block.filters = chain.data();
            // The first byte encodes the header length as (byte + 1) * 4, so 0x02 means 12 bytes.
            block.header_size = lzma_block_header_size_decode(in_buf[0]);
            // The order matters: a first byte of 0 marks an index and not a block, and the size
            // must be within n before the header decoder reads that many bytes. The last test
            // compares the header with the size recorded in the index.
            if (in_buf[0] == 0 || block.header_size > n ||
                lzma_block_header_decode(&block, nullptr, in_buf) != LZMA_OK ||
                lzma_block_compressed_size(&block, iter.block.unpadded_size) != LZMA_OK)
                die("%s: bad block header", name);
            mem_max = std::max(mem_max, lzma_raw_decoder_memusage(chain.data()));
            // lzma_block_header_decode allocated these options with malloc, since it was given no
            // allocator, so they are freed here for every block.
            for (size_t i = 0; chain[i].id != LZMA_VLI_UNKNOWN; ++i)
                free(chain[i].options);

            // The check is the last field of the block: at offset 12 with total_size 68 and a
            // CRC64, 8 bytes are read at 72. They are fetched for the cost of reading and not
            // compared.
            pread_full(fd, out_buf, check_size,
                       iter.block.compressed_file_offset + iter.block.total_size - check_size);
        }
    }

    // The memory figure stays 0 unless the block headers were read.
    printf("streams %" PRIu64 " blocks %" PRIu64 " uncompressed %" PRIu64 " memory %" PRIu64 "\n",
           lzma_index_stream_count(index), lzma_index_block_count(index),
           lzma_index_uncompressed_size(index), mem_max);
    lzma_index_end(index, nullptr);
    close(fd);
}

void cmd_list(char** argv)
{
    list_index(argv[0], false);
}

void cmd_list_blocks(char** argv)
{
    list_index(argv[0], true);
}

// A .xz of many small blocks for list mode. The multi-threaded encoder cuts
// blocks at fixed uncompressed sizes, so its output does not depend on the
// number of threads.
void cmd_blocks(char** argv)
{
    lzma_mt mt{};
    mt.block_size = parse_u64(argv[0]);
    mt.preset = parse_preset(argv[1]);
    mt.check = LZMA_CHECK_CRC64;
    // lzma_cputhreads returns 0 when the count is unknown, and the lower bound turns that into one
    // thread.
    mt.threads = std::clamp<uint32_t>(lzma_cputhreads(), 1, 8);
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK)
        die("cannot start the multi-threaded encoder");

    size_t size;
    uint8_t* const data = read_all(argv[2], &size);
    const int out_fd = open_out(argv[3]);
    size_t fed = 0;
    strm.next_out = mem_out;
    strm.avail_out = mem_chunk;
    while (true) {
        if (strm.avail_in == 0 && fed < size) {
            const size_t n = std::min(mem_chunk, size - fed);
            strm.next_in = data + fed;
            strm.avail_in = n;
            fed += n;
        }
        const lzma_ret ret = lzma_code(&strm, fed == size ? LZMA_FINISH : LZMA_RUN);
        // Unlike code_in_memory, this keeps the output, so the partly filled buffer must also be
        // written at the end of the stream: mem_chunk - avail_out is the full 1 MiB in the first
        // case and the remainder in the second.
        if (strm.avail_out == 0 || ret == LZMA_STREAM_END) {
            write_full(out_fd, mem_out, mem_chunk - strm.avail_out);
            strm.next_out = mem_out;
            strm.avail_out = mem_chunk;
        }
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK)
            die("liblzma error %d", ret);
    }
    close_out(out_fd, argv[3]);
    lzma_end(&strm);
    free(data);
}

// splitmix64: fixed output for a seed on every machine.
struct generator {
    // The whole state is this one counter; equal seeds followed by the same calls give equal
    // output.
    uint64_t state;

    uint64_t next()
    {
        // The counter steps by a fixed odd constant, wrapping modulo 2^64, and z is a scrambled
        // copy; the mixing does not feed back into state.
        uint64_t z = (state += UINT64_C(0x9E3779B97F4A7C15));
        z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
        z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
        return z ^ (z >> 31);
    }

    void fill(uint8_t* buf, size_t size)
    {
        // Takes one value for every 8 bytes and drops what is left of the last: 13 bytes use two
        // values and waste 3 bytes of the second.
        for (size_t i = 0; i < size; i += 8) {
            const uint64_t v = next();
            memcpy(buf + i, &v, std::min<size_t>(8, size - i));
        }
    }
};

void cmd_random(char** argv)
{
    const uint64_t size = parse_u64(argv[0]);
    generator gen{parse_u64(argv[1])};
    const int out_fd = open_out(argv[2]);
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(mem_chunk, size - done));
        // mem_chunk is a multiple of 8, so cutting into pieces loses no generator bytes, and a
        // smaller size with the same seed gives a prefix of the larger file.
        gen.fill(mem_out, n);
        write_full(out_fd, mem_out, n);
        done += n;
    }
    close_out(out_fd, argv[2]);
}

// Zeros with a few runs of random bytes in every MiB; the zeros are written
// for real, so the file itself has no holes.
void cmd_scatter(char** argv)
{
    const uint64_t size = parse_u64(argv[0]);
    generator gen{parse_u64(argv[1])};
    const int out_fd = open_out(argv[2]);
    for (uint64_t done = 0; done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(mem_chunk, size - done));
        memset(mem_out, 0, n);
        // One to three runs. The order of the next() calls from here on decides the file's
        // contents, so reordering them changes the output for a given seed.
        const uint64_t runs = 1 + gen.next() % 3;
        for (uint64_t r = 0; r < runs; ++r) {
            // Lengths go from 64 to 8255, cut to n when the last piece is shorter than that.
            const size_t len = std::min<size_t>(64 + gen.next() % 8192, n);
            // The start is at most n - len, which keeps the run inside the piece; when len equals
            // n the modulus is 1 and the start is 0. Runs may overlap.
            const size_t at = gen.next() % (n - len + 1);
            gen.fill(mem_out + at, len);
        }
        write_full(out_fd, mem_out, n);
        done += n;
    }
    close_out(out_fd, argv[2]);
}

// args counts what follows the command name and has to match the highest index that run uses in
// argv.
struct command {
    std::string_view name;
    int args;
    void (*run)(char** argv);
    std::string_view usage;
};

// Serves both the dispatch in main and the usage text, so an entry added here is all a new command
// needs besides its function.
constexpr std::array commands{
    command{"compress-mem", 2, cmd_compress_mem, "PRESET IN  (prints seconds, in, out)"},
    command{"decompress-mem", 1, cmd_decompress_mem, "IN  (prints seconds, in, out)"},
    command{"compress-mt", 4, cmd_compress_mt,
            "THREADS BLOCK_SIZE PRESET IN  (prints seconds, in, out)"},
    command{"decompress-mt", 2, cmd_decompress_mt, "THREADS IN  (prints seconds, in, out)"},
    command{"compress", 3, cmd_compress, "PRESET IN OUT"},
    command{"decompress", 2, cmd_decompress, "IN OUT"},
    command{"test", 1, cmd_test, "IN"},
    command{"copy", 2, cmd_copy, "IN OUT"},
    command{"list", 1, cmd_list, "IN"},
    command{"list-blocks", 1, cmd_list_blocks, "IN"},
    command{"blocks", 4, cmd_blocks, "BLOCK_SIZE PRESET IN OUT"},
    command{"random", 3, cmd_random, "SIZE SEED OUT"},
    command{"scatter", 3, cmd_scatter, "SIZE SEED OUT"},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2) {
        for (const command& c : commands) {
            // The count must match exactly; a known command with too few or too many arguments
            // falls through to the usage text.
            if (c.name == argv[1] && argc - 2 == c.args) {
                c.run(argv + 2);
                // Results are buffered by stdio, so a full disk may show up only when stdout is
                // closed.
                if (fclose(stdout) != 0)
                    die("standard output: %s", strerror(errno));
                return 0;
            }
        }
    }
    for (const command& c : commands)
        fprintf(stderr, "usage: lzlimit %.*s %.*s\n", static_cast<int>(c.name.size()),
                c.name.data(), static_cast<int>(c.usage.size()), c.usage.data());
    return 2;
}
