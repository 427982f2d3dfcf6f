#include "many.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <span>
#include <unordered_map>

#include <lzma.h>

#include "coder.h"
#include "file_io.h"
#include "hardware.h"
#include "jsonout.h"
#include "list.h"
#include "message.h"
#include "moklib.h"
#include "progress.h"
#include "settings.h"
#include "signals.h"
#include "suffix.h"
#include "support.h"
#include "threads.h"
#include "xzformat.h"

namespace {

// The bounds of what waits for its turn: names read ahead of the one in
// turn, and the bytes of finished files' output and messages held. At
// either bound no more names are read, and the workers wait.
constexpr size_t ahead_max = 1024;
constexpr size_t held_max = size_t{64} << 20;

// Larger files run in their turn in this process, with every thread, once
// the workers are idle.
constexpr off_t alone_from = off_t{8} << 20;

constexpr size_t workers_max = 64;

// A worker takes up to this many names at once, which its results follow
// one by one.
constexpr size_t batch_max = 16;

// Bytes on the heap, grown by xrealloc.
struct bytes {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t cap = 0;
};

void bytes_add(bytes* b, const void* src, size_t n)
{
    if (b->size + n > b->cap) {
        b->cap = std::max(b->size + n, b->cap * 2 + 256);
        b->data = static_cast<uint8_t*>(xrealloc(b->data, b->cap));
    }
    memcpy(b->data + b->size, src, n);
    b->size += n;
}

void bytes_free(bytes* b)
{
    free(b->data);
    *b = bytes{};
}

// Captured output is a row of chunks in the order written: a stream byte
// (1 standard output, 2 standard error), a 32-bit length, the bytes. Both
// streams of a capture are unbuffered, so that the chunks, written again
// through this process's stdio, meet its buffering as one thread's do.
struct capture_state {
    bytes* into = nullptr;  // the chunks of the file in progress
    size_t last = SIZE_MAX; // offset of the last chunk's head
    FILE* saved_stdout = nullptr;
    FILE* saved_stderr = nullptr;
};

capture_state capture;

// With -c a worker's coder writes to descriptor 1, which is a file in
// memory of at most raw_cap bytes; a file whose output would be larger is
// left to its turn.
constexpr off_t raw_cap = off_t{8} << 20;
int raw_fd = -1;     // the worker's descriptor 1, or -1
off_t raw_taken = 0; // bytes of it already in chunks

void add_chunk(uint8_t stream, const char* buf, size_t n);

// The coder's output so far becomes a chunk (stream 3), so that it keeps
// its place before the messages that follow it.
void take_raw()
{
    struct stat st;
    if (raw_fd == -1 || fstat(raw_fd, &st) != 0 || st.st_size <= raw_taken)
        return;
    char buf[65536];
    while (raw_taken < st.st_size) {
        const size_t want = static_cast<size_t>(
            std::min<off_t>(st.st_size - raw_taken, static_cast<off_t>(sizeof(buf))));
        const ssize_t got = pread(raw_fd, buf, want, raw_taken);
        if (got <= 0)
            break;
        add_chunk(3, buf, static_cast<size_t>(got));
        raw_taken += got;
    }
}

ssize_t capture_write(void* cookie, const char* buf, size_t n)
{
    const auto stream = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(cookie));
    take_raw();
    add_chunk(stream, buf, n);
    return static_cast<ssize_t>(n);
}

void add_chunk(uint8_t stream, const char* buf, size_t n)
{
    bytes* const b = capture.into;
    uint32_t len = static_cast<uint32_t>(n);
    if (capture.last != SIZE_MAX && b->data[capture.last] == stream) {
        uint32_t had;
        memcpy(&had, b->data + capture.last + 1, sizeof(had));
        if (had <= UINT32_MAX - len) {
            had += len;
            memcpy(b->data + capture.last + 1, &had, sizeof(had));
            bytes_add(b, buf, n);
            return;
        }
    }
    capture.last = b->size;
    bytes_add(b, &stream, 1);
    bytes_add(b, &len, sizeof(len));
    bytes_add(b, buf, n);
}

FILE* capture_stream(uintptr_t stream)
{
    cookie_io_functions_t io{};
    io.write = &capture_write;
    FILE* const file = fopencookie(reinterpret_cast<void*>(stream), "w", io);
    if (file == nullptr)
        message_fatal("%s", strerror(errno));
    setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// From now on what stdio writes to both streams (standard error alone,
// when !with_stdout) goes to the chunks of into.
void capture_begin(bytes* into, bool with_stdout)
{
    capture.into = into;
    capture.last = SIZE_MAX;
    capture.saved_stderr = stderr;
    stderr = capture_stream(2);
    if (with_stdout) {
        capture.saved_stdout = stdout;
        stdout = capture_stream(1);
    }
}

void capture_end()
{
    fclose(stderr);
    stderr = capture.saved_stderr;
    if (capture.saved_stdout != nullptr) {
        fclose(stdout);
        stdout = capture.saved_stdout;
        capture.saved_stdout = nullptr;
    }
    capture.into = nullptr;
}

// Writes the chunks to this process's streams; the first skip_stdout bytes
// of standard output are left out.
void replay(std::span<const uint8_t> chunks, size_t skip_stdout)
{
    if (chunks.empty())
        return;
    const signals_guard guard;
    size_t pos = 0;
    while (pos + 5 <= chunks.size()) {
        uint32_t len;
        memcpy(&len, chunks.data() + pos + 1, sizeof(len));
        const uint8_t* data = chunks.data() + pos + 5;
        // The coder's output, written as the coder writes it.
        if (chunks[pos] == 3) {
            const uint8_t* p = data;
            size_t left = len;
            while (left > 0) {
                const ssize_t put = write(STDOUT_FILENO, p, left);
                if (put < 0 && errno == EINTR && !user_abort)
                    continue;
                if (put <= 0) {
                    // A broken pipe whose signal waits for the guard to end
                    // stays as silent as with one thread; one whose signal
                    // is ignored is an error, as with one thread.
                    const int error = errno;
                    sigset_t pending;

                    struct sigaction pipe_action {};

                    const bool signalled = sigpending(&pending) == 0 &&
                                           sigismember(&pending, SIGPIPE) == 1 &&
                                           sigaction(SIGPIPE, nullptr, &pipe_action) == 0 &&
                                           pipe_action.sa_handler != SIG_IGN;
                    if (error != EPIPE || !(user_abort || signalled))
                        message_error(_("%s: Write error: %s"), "(stdout)", strerror(error));
                    return;
                }
                p += put;
                left -= static_cast<size_t>(put);
            }
            pos += 5 + len;
            continue;
        }
        FILE* const file = chunks[pos] == 1 ? stdout : stderr;
        size_t n = len;
        if (file == stdout && skip_stdout > 0) {
            const size_t skip = std::min(skip_stdout, n);
            skip_stdout -= skip;
            data += skip;
            n -= skip;
        }
        if (n > 0)
            fwrite(data, 1, n, file);
        pos += 5 + len;
    }
}

// A task for a worker: the files before it, whether a header is out, and
// the name (name_size bytes after the head).
struct task_head {
    uint32_t files_done;
    uint32_t header_shown;
    uint32_t name_size;
};

// What a worker sends back of one file, before the JSON entries and the
// chunks of its output.
struct result_head {
    uint32_t declined; // the file is left to its turn
    int32_t status;
    uint32_t header_shown;
    uint32_t heads_printed;
    int32_t signal; // the terminating signal that stopped it, or 0
    list_totals_record list;
    jsonout_carry json;
    io_made made;
    uint64_t json_size;
};

// All n bytes of buf to fd; to a socket without SIGPIPE, so that a worker
// gone is a failure and not the end of the run. True on failure.
[[nodiscard]] bool put_all(int fd, const void* buf, size_t n, bool socket)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        const ssize_t w = socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return true;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return false;
}

// True at the end of the input or on failure.
[[nodiscard]] bool read_all(int fd, void* buf, size_t n)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return true;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return false;
}

// The memory the decoder of the regular file name needs for its first
// block (a .xz file) or its stream (.lzma); 0 where the first bytes do not
// tell, which leaves the limit to the decoder.
uint64_t decoder_need(const char* name)
{
    const int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd == -1)
        return 0;
    uint8_t buf[xzformat_header_size + LZMA_BLOCK_HEADER_SIZE_MAX];
    const ssize_t got = pread(fd, buf, sizeof(buf), 0);
    close(fd);
    if (got < 13)
        return 0;
    const auto size = static_cast<size_t>(got);

    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    uint64_t need = 0;
    if (xzformat_has_magic(std::span<const uint8_t>(buf, size))) {
        lzma_stream_flags flags;
        if (lzma_stream_header_decode(&flags, buf) != LZMA_OK || buf[12] == 0)
            return 0;
        lzma_block block{};
        block.version = 1;
        block.check = flags.check;
        block.header_size = lzma_block_header_size_decode(buf[12]);
        block.filters = filters;
        if (xzformat_header_size + block.header_size > size ||
            lzma_block_header_decode(&block, nullptr, buf + xzformat_header_size) != LZMA_OK)
            return 0;
        need = lzma_raw_decoder_memusage(filters);
        for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
            free(filters[i].options);
    } else {
        filters[0] = {LZMA_FILTER_LZMA1, nullptr};
        filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
        if (lzma_properties_decode(&filters[0], nullptr, buf, 5) != LZMA_OK)
            return 0;
        need = lzma_raw_decoder_memusage(filters);
        free(filters[0].options);
    }
    return need == UINT64_MAX ? 0 : need;
}

// The memory limit that the coders of all workers share, and what they
// have taken of it, in memory that every worker sees.
uint64_t memory_budget = UINT64_MAX;

// What the workers share with the process that started them.
struct shared_state {
    std::atomic<uint64_t> memory_taken{0}; // of memory_budget
    progress_shared progress;              // the file in turn, for its progress line
};

shared_state* shared = nullptr;
std::atomic<uint64_t>* memory_taken = nullptr;

// Takes need bytes of the budget, waiting while other workers hold too much
// of it; false when need alone is over it, or the user interrupted us.
bool take_memory(uint64_t need)
{
    if (need > memory_budget)
        return false;
    uint64_t taken = memory_taken->load();
    while (!user_abort) {
        if (taken + need <= memory_budget) {
            if (memory_taken->compare_exchange_weak(taken, taken + need))
                return true;
            continue;
        }
        usleep(500);
        taken = memory_taken->load();
    }
    return false;
}

const char* unused_text = nullptr;
size_t unused_size = 0;

// One file in a worker; into gets the result.
void worker_file(const char* name, const task_head& task, bytes* into)
{
    result_head head{};
    const uint64_t need =
        settings.mode == op_list || settings.mode == op_compress ? 0 : decoder_need(name);
    if (!take_memory(need)) {
        head.declined = 1;
        bytes_add(into, &head, sizeof(head));
        return;
    }

    reset_exit_status();
    progress_set_position(task.files_done, task.header_shown != 0);
    list_heads_set_shown(false);

    bytes chunks;
    capture_begin(&chunks, true);
    (settings.mode == op_list ? list_file : coder_run)(name);
    fflush(stdout);
    take_raw();
    capture_end();
    // An encoder is kept for the next file, as one thread keeps it: setting
    // one up anew would cost as much as the coding of a small file. The
    // workers are few enough that all of theirs fit under the limit.
    if (settings.mode != op_compress)
        coder_release();

    if (raw_fd != -1) {
        // Output over the cap stopped the file: it runs again in its turn.
        struct rlimit cap {};

        (void)getrlimit(RLIMIT_FSIZE, &cap);
        const auto limit = static_cast<off_t>(cap.rlim_cur);
        const bool over = raw_taken >= limit || lseek(raw_fd, 0, SEEK_CUR) >= limit;
        raw_taken = 0;
        if (ftruncate(raw_fd, 0) != 0 || lseek(raw_fd, 0, SEEK_SET) != 0 || over) {
            signals_forget();
            memory_taken->fetch_sub(need);
            bytes_free(&chunks);
            (void)io_take_made();
            (void)jsonout_take(&unused_text, &unused_size);
            reset_exit_status();
            head = result_head{};
            head.declined = 1;
            bytes_add(into, &head, sizeof(head));
            return;
        }
    }

    head.status = get_exit_status();
    // A worker that was stopped ends after this result.
    head.signal = signals_caught();
    head.header_shown = progress_header_shown();
    head.heads_printed = list_heads_shown();
    head.list = list_totals_take();
    const char* json = nullptr;
    size_t json_size = 0;
    head.json = jsonout_take(&json, &json_size);
    head.made = io_take_made();
    head.json_size = json_size;
    memory_taken->fetch_sub(need);
    bytes_add(into, &head, sizeof(head));
    if (json_size > 0)
        bytes_add(into, json, json_size);
    if (chunks.size > 0)
        bytes_add(into, chunks.data, chunks.size);
    bytes_free(&chunks);
}

void drop_state();

[[noreturn]] void worker_main(int task_fd, int result_fd)
{
    // One thread for each worker; the threaded coders give the output of
    // the single-threaded ones.
    settings_edit().threads = 1;
    io_hold_sources(true);
    progress_share(&shared->progress);
    if (settings.to_stdout && settings.mode != op_test) {
        raw_fd = memfd_create("ruvo-output", MFD_CLOEXEC);

        // Below a lower limit of the user's, which stops the file as the
        // cap does, to run again in its turn.
        struct rlimit cap {};

        if (raw_fd == -1 || dup2(raw_fd, STDOUT_FILENO) == -1 || getrlimit(RLIMIT_FSIZE, &cap) != 0)
            _exit(1);
        if (cap.rlim_cur == RLIM_INFINITY || cap.rlim_cur > static_cast<rlim_t>(raw_cap))
            cap.rlim_cur = static_cast<rlim_t>(raw_cap);
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0)
            _exit(1);
        close(raw_fd);
        raw_fd = STDOUT_FILENO;
    }
    // What this process inherited of the run so far is the parent's.
    (void)list_totals_take();
    (void)jsonout_take(&unused_text, &unused_size);

    bytes name;
    bytes result;
    while (!user_abort) {
        task_head task;
        if (read_all(task_fd, &task, sizeof(task)))
            break;
        if (name.cap < task.name_size + 1) {
            name.cap = task.name_size + 1;
            name.data = static_cast<uint8_t*>(xrealloc(name.data, name.cap));
        }
        if (read_all(task_fd, name.data, task.name_size))
            break;
        name.data[task.name_size] = '\0';

        result.size = 0;
        uint64_t size = 0;
        bytes_add(&result, &size, sizeof(size));
        worker_file(reinterpret_cast<const char*>(name.data), task, &result);
        size = result.size - sizeof(size);
        memcpy(result.data, &size, sizeof(size));
        if (put_all(result_fd, result.data, result.size, false))
            break;
    }
    // What this process has of the heap, its own and its parent's, goes
    // before it ends, as a leak checker wants.
    bytes_free(&name);
    bytes_free(&result);
    drop_state();
    _exit(0);
}

enum item_state : int {
    item_waiting = 0, // not yet begun
    item_running = 1, // a worker has it
    item_done = 2,    // its result waits for its turn
    item_in_turn = 3, // runs in this process in its turn
};

// A name between being read and its turn.
struct item {
    char* name = nullptr; // heap copy
    bool from_args = false;
    item_state state = item_waiting;
    unsigned int files_done = 0; // runs before it, for the headers' position
    bytes result;                // item_done: what its worker sent
    char* dest = nullptr;        // the destination it would make; heap, or null
    uint64_t keys[3] = {};       // its keys in the table of names in use
    size_t key_count = 0;
    bool undo_after = false; // it failed ahead of its turn: the later files done go again
};

struct worker {
    pid_t pid = -1;
    int task_fd = -1;
    int result_fd = -1;
    item* jobs[batch_max] = {}; // the items it works on, in order
    size_t first = 0;           // the one it works on now
    size_t job_count = 0;       // 0: idle
    bytes in;                   // the result read so far
};

// The driver's state.
struct many_state {
    item ring[ahead_max];
    size_t head = 0;  // the item in turn
    size_t count = 0; // items read and not yet committed
    size_t held = 0;  // bytes of the results of items done
    bool names_done = false;
    bytes end_chunks;      // what reading the names said at their end
    unsigned int runs = 0; // names read that run a file
    worker workers[workers_max];
    size_t worker_count = 0;
    size_t live = 0; // workers that have not ended
    size_t busy = 0;
};

many_state* state = nullptr;
// The names and files in use, counted by their keys.
std::unordered_map<uint64_t, uint32_t>* keys_in_use = nullptr;
char* last_dir = nullptr; // name_key: the directory of the last name, heap

struct stat last_st {}; // name_key: its status

void pop_front();

// Frees the state and what it holds.
void drop_state()
{
    while (state->count > 0)
        pop_front();
    for (size_t j = 0; j < state->worker_count; ++j)
        bytes_free(&state->workers[j].in);
    bytes_free(&state->end_chunks);
    delete state;
    state = nullptr;
    delete keys_in_use;
    keys_in_use = nullptr;
    free(last_dir);
    last_dir = nullptr;
}

item& ring_at(size_t i)
{
    return state->ring[(state->head + i) % ahead_max];
}

// The names and files of the items not yet committed, counted by a hash:
// a file whose source or destination may be another's source or
// destination waits for its turn. Two that share a hash alone wait too,
// rarely enough at 64 bits that a directory of files keeps every core busy.
uint64_t hash_of(uint64_t a, uint64_t b, const char* text)
{
    uint64_t h = 1469598103934665603u;
    const auto mix = [&h](uint8_t c) {
        h ^= c;
        h *= 1099511628211u;
    };
    for (int i = 0; i < 8; ++i) {
        mix(static_cast<uint8_t>(a >> (8 * i)));
        mix(static_cast<uint8_t>(b >> (8 * i)));
    }
    for (; text != nullptr && *text != '\0'; ++text)
        mix(static_cast<uint8_t>(*text));
    return h;
}

// The name as its directory's device and inode with the last component;
// the directory of the last call is remembered, as most names share it.
uint64_t name_key(const char* name)
{
    const char* const slash = strrchr(name, '/');
    const char* const base = slash == nullptr ? name : slash + 1;
    const size_t dir_len = slash == nullptr ? 1 : static_cast<size_t>(slash - name) + 1;
    char dir[PATH_MAX];
    if (dir_len >= sizeof(dir))
        return hash_of(0, 0, name);
    if (slash == nullptr)
        memcpy(dir, ".", 2);
    else {
        memcpy(dir, name, dir_len);
        dir[dir_len] = '\0';
    }
    if (last_dir == nullptr || strcmp(last_dir, dir) != 0) {
        if (stat(dir, &last_st) != 0)
            return hash_of(0, 0, name);
        free(last_dir);
        last_dir = xstrdup(dir);
    }
    return hash_of(last_st.st_dev, last_st.st_ino, base);
}

// Adds the keys of it; false when one of them is in use already.
bool add_keys(item* it, const struct stat* src)
{
    it->keys[it->key_count++] = name_key(it->name);
    if (src != nullptr)
        it->keys[it->key_count++] = hash_of(src->st_dev, src->st_ino, nullptr);
    if (it->dest != nullptr)
        it->keys[it->key_count++] = name_key(it->dest);
    bool free_keys = true;
    for (size_t i = 0; i < it->key_count; ++i)
        if ((*keys_in_use)[it->keys[i]]++ != 0)
            free_keys = false;
    return free_keys;
}

void drop_keys(item* it)
{
    for (size_t i = 0; i < it->key_count; ++i)
        if (const auto k = keys_in_use->find(it->keys[i]);
            k != keys_in_use->end() && --k->second == 0)
            keys_in_use->erase(k);
    it->key_count = 0;
}

// The destination that the coder would make of name, asked without a
// word said or a status raised; null where it would make none.
char* dest_of(const char* name)
{
    if (settings.mode == op_test || settings.mode == op_list || settings.to_stdout)
        return nullptr;
    const exit_status_type status = get_exit_status();
    bytes unsaid;
    capture_begin(&unsaid, false);
    char* const dest = suffix_get_dest_name(name);
    capture_end();
    bytes_free(&unsaid);
    reset_exit_status();
    set_exit_status(status);
    return dest;
}

// The largest input that compression in blocks gives a single block.
off_t block_size_alone()
{
    if (settings.rsyncable)
        return -1;
    if (settings.block_size == block_size_auto)
        return off_t{1} << 20;
    return static_cast<off_t>(std::min<uint64_t>(settings.block_size, alone_from));
}

// Whether the named file goes to a worker ahead of its turn.
bool goes_ahead(item* it)
{
    struct stat st;
    const bool regular = lstat(it->name, &st) == 0 && S_ISREG(st.st_mode);
    it->dest = regular ? dest_of(it->name) : nullptr;
    struct stat followed;
    const bool found = regular || stat(it->name, &followed) == 0;
    if (settings.mode == op_test || settings.mode == op_list)
        return regular && st.st_size <= alone_from;
    // What might be another's source or destination waits, and so does a
    // destination that -f would remove before its turn.
    const bool free_keys = add_keys(it, regular ? &st : found ? &followed : nullptr);
    if (!regular || !free_keys || st.st_size > alone_from)
        return false;
    struct stat dest_st;
    if (settings.force && it->dest != nullptr && lstat(it->dest, &dest_st) == 0)
        return false;
    return settings.mode != op_compress || !threads_block_mode() ||
           st.st_size <= block_size_alone();
}

// Reads the next name into the ring; what reading says goes to its end.
void read_one(const many_names& names)
{
    bool from_args = false;
    capture_begin(&state->end_chunks, false);
    const char* const name = names.next(&from_args);
    capture_end();
    if (name == nullptr) {
        state->names_done = true;
        return;
    }
    item& it = ring_at(state->count++);
    it = item{};
    it.name = xstrdup(name);
    it.from_args = from_args;
    it.files_done = state->runs;
    if (names.runs(name, from_args))
        ++state->runs;
    const bool dash = from_args && strcmp(name, "-") == 0;
    it.state = !dash && goes_ahead(&it) ? item_waiting : item_in_turn;
}

void spawn_workers(size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // The tasks go through a socket, which a worker that has ended
        // refuses without a SIGPIPE.
        int task[2];
        int result[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, task) != 0)
            break;
        if (pipe(result) != 0) {
            close(task[0]);
            close(task[1]);
            break;
        }
        const pid_t parent = getpid();
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == -1) {
            close(task[0]);
            close(task[1]);
            close(result[0]);
            close(result[1]);
            break;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            for (size_t j = 0; j < state->worker_count; ++j) {
                close(state->workers[j].task_fd);
                close(state->workers[j].result_fd);
            }
            close(task[1]);
            close(result[0]);
            worker_main(task[0], result[1]);
        }
        close(task[0]);
        close(result[1]);
        worker& w = state->workers[state->worker_count++];
        w.pid = pid;
        w.task_fd = task[1];
        w.result_fd = result[0];
        ++state->live;
    }
}

// Hands the waiting items, in their order, to idle workers, in batches
// small enough that every worker gets some.
void dispatch()
{
    size_t waiting = 0;
    for (size_t i = 0; i < state->count; ++i) {
        const item_state st = ring_at(i).state;
        if (st == item_in_turn)
            break;
        waiting += st == item_waiting;
    }
    const size_t batch =
        std::clamp<size_t>(waiting / (2 * std::max<size_t>(state->live, 1)), 1, batch_max);
    const bool list_headers = settings.mode == op_list && settings.verbosity >= verb_verbose &&
                              !settings.robot && !settings.json;

    size_t i = 0;
    while (i < state->count) {
        if (state->live > 0 && state->busy == state->live)
            return;
        worker* w = nullptr;
        for (size_t j = 0; j < state->worker_count && w == nullptr; ++j)
            if (state->workers[j].job_count == 0 && state->workers[j].pid != -1)
                w = &state->workers[j];

        // One write, which a pipe takes whole.
        bytes msg;
        size_t taken = 0;
        for (; i < state->count && taken < batch; ++i) {
            item& it = ring_at(i);
            // A file in its turn in this process waits for the workers to
            // be idle, so none is begun before it is done.
            if (it.state == item_in_turn)
                break;
            if (it.state != item_waiting)
                continue;
            // Every worker has ended: the rest runs in turn.
            if (w == nullptr) {
                it.state = item_in_turn;
                continue;
            }
            const task_head task{it.files_done,
                                 progress_header_shown() || (list_headers && it.files_done > 0),
                                 static_cast<uint32_t>(strlen(it.name))};
            bytes_add(&msg, &task, sizeof(task));
            bytes_add(&msg, it.name, task.name_size);
            it.state = item_running;
            w->jobs[taken++] = &it;
        }
        if (taken == 0) {
            bytes_free(&msg);
            return;
        }
        const bool failed = put_all(w->task_fd, msg.data, msg.size, true);
        bytes_free(&msg);
        if (failed) {
            for (size_t k = 0; k < taken; ++k)
                w->jobs[k]->state = item_in_turn;
            continue;
        }
        w->first = 0;
        w->job_count = taken;
        w->in.size = 0;
        ++state->busy;
    }
}

// The item worker w works on now, or null.
item* current_job(const worker& w)
{
    return w.job_count > w.first ? w.jobs[w.first] : nullptr;
}

// Reads what worker w has sent; a worker that ended leaves its files to
// their turn.
void collect(worker* w)
{
    uint8_t buf[65536];
    const ssize_t got = read(w->result_fd, buf, sizeof(buf));
    if (got < 0 && errno == EINTR)
        return;
    if (got <= 0) {
        close(w->result_fd);
        close(w->task_fd);
        w->result_fd = w->task_fd = -1;
        waitpid(w->pid, nullptr, 0);
        w->pid = -1;
        for (size_t k = w->first; k < w->job_count; ++k)
            w->jobs[k]->state = item_in_turn;
        w->job_count = w->first = 0;
        --state->busy;
        --state->live;
        return;
    }
    bytes_add(&w->in, buf, static_cast<size_t>(got));
    // Each result whole goes to its item, in the order of the batch.
    size_t pos = 0;
    while (w->first < w->job_count) {
        uint64_t size;
        if (w->in.size - pos < sizeof(size))
            break;
        memcpy(&size, w->in.data + pos, sizeof(size));
        if (w->in.size - pos < sizeof(size) + size)
            break;
        item* const it = w->jobs[w->first++];
        it->result = bytes{};
        bytes_add(&it->result, w->in.data + pos, sizeof(size) + static_cast<size_t>(size));
        pos += sizeof(size) + static_cast<size_t>(size);
        it->state = item_done;
        state->held += it->result.size;
    }
    memmove(w->in.data, w->in.data + pos, w->in.size - pos);
    w->in.size -= pos;
    if (w->first == w->job_count) {
        w->job_count = w->first = 0;
        --state->busy;
    }
}

// Waits for the workers' results; timeout_ms as poll takes it.
void wait_results(int timeout_ms)
{
    pollfd fds[workers_max];
    worker* of[workers_max];
    nfds_t n = 0;
    for (size_t j = 0; j < state->worker_count; ++j)
        if (state->workers[j].job_count != 0) {
            fds[n] = {state->workers[j].result_fd, POLLIN, 0};
            of[n++] = &state->workers[j];
        }
    if (n == 0)
        return;
    if (poll(fds, n, timeout_ms) <= 0)
        return;
    for (nfds_t i = 0; i < n; ++i)
        if (fds[i].revents != 0)
            collect(of[i]);
}

// Removes what the worker of it made, which is still what it made.
void undo_dest(item* it, const result_head& head)
{
    struct stat now;
    if (head.made.dest && it->dest != nullptr && lstat(it->dest, &now) == 0 &&
        now.st_dev == head.made.dest_stat.st_dev && now.st_ino == head.made.dest_stat.st_ino)
        (void)unlink(it->dest);
}

// Every file done ahead of its turn behind the one in turn is undone, to
// be worked on again.
void undo_later()
{
    for (size_t i = 1; i < state->count; ++i) {
        item& it = ring_at(i);
        if (it.state != item_done)
            continue;
        result_head head;
        memcpy(&head, it.result.data + sizeof(uint64_t), sizeof(head));
        undo_dest(&it, head);
        state->held -= it.result.size;
        bytes_free(&it.result);
        it.state = item_waiting;
    }
}

void pop_front()
{
    item& it = ring_at(0);
    state->held -= it.result.size;
    bytes_free(&it.result);
    drop_keys(&it);
    free(it.name);
    free(it.dest);
    it.name = nullptr;
    it.dest = nullptr;
    state->head = (state->head + 1) % ahead_max;
    --state->count;
}

// The file's result takes its turn: its output and messages are written,
// its status and totals counted. False when it is to run in its turn here:
// its worker left it so, or, where files are written, it failed or was
// stopped by a signal, which may come of what was written beside it (the
// room on the disk, the file size limit), unless the run is stopping.
bool commit(item* it, bool stopping = false)
{
    result_head head;
    memcpy(&head, it->result.data + sizeof(uint64_t), sizeof(head));
    const bool writes = settings.mode == op_compress || settings.mode == op_decompress;
    const bool again = !stopping && writes && (head.status == status_error || head.signal != 0);
    if (head.declined != 0 || again) {
        it->state = item_in_turn;
        it->undo_after = again;
        undo_dest(it, head);
        state->held -= it->result.size;
        bytes_free(&it->result);
        return false;
    }
    const uint8_t* const json = it->result.data + sizeof(uint64_t) + sizeof(head);
    const size_t json_size = static_cast<size_t>(head.json_size);
    const uint8_t* const chunks = json + json_size;
    const size_t chunks_size = it->result.size - static_cast<size_t>(chunks - it->result.data);

    size_t skip = 0;
    if (head.heads_printed != 0) {
        if (list_heads_shown())
            skip = list_heads_size();
        list_heads_set_shown(true);
    }
    replay(std::span<const uint8_t>(chunks, chunks_size), skip);
    if (head.status != status_success)
        set_exit_status(static_cast<exit_status_type>(head.status));
    list_totals_add(head.list);
    if (settings.json)
        jsonout_add(reinterpret_cast<const char*>(json), json_size, head.json);
    if (head.made.src)
        io_commit_src(it->name, it->dest, head.made);
    progress_set_position(it->files_done + 1, progress_header_shown() || head.header_shown != 0);
    shared->progress.header_shown = progress_header_shown();
    return true;
}

// A signal that stops a worker's file as it stops one thread's.
int stop_signal()
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGXCPU, SIGXFSZ}) {
        struct sigaction sa {};

        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN &&
            sa.sa_handler != SIG_DFL)
            return sig;
    }
    return SIGKILL;
}

// The user interrupted us: every worker stops its file as one thread
// stops, removing what it wrote; the file in turn is committed, and every
// file finished ahead of its turn loses its destination, its source
// untouched.
void stop_all()
{
    const int sig = stop_signal();
    for (size_t j = 0; j < state->worker_count; ++j)
        if (state->workers[j].pid != -1 && state->workers[j].job_count != 0)
            kill(state->workers[j].pid, sig);
    while (state->busy > 0)
        wait_results(-1);

    if (state->count > 0 && ring_at(0).state == item_done && commit(&ring_at(0), true))
        pop_front();
    for (size_t i = 0; i < state->count; ++i) {
        item& it = ring_at(i);
        if (it.state != item_done)
            continue;
        result_head head;
        memcpy(&head, it.result.data + sizeof(uint64_t), sizeof(head));
        undo_dest(&it, head);
    }
}

void end_workers()
{
    for (size_t j = 0; j < state->worker_count; ++j) {
        worker& w = state->workers[j];
        if (w.pid == -1)
            continue;
        close(w.task_fd);
        close(w.result_fd);
        if (user_abort)
            kill(w.pid, SIGKILL);
    }
    for (size_t j = 0; j < state->worker_count; ++j) {
        if (state->workers[j].pid != -1)
            waitpid(state->workers[j].pid, nullptr, 0);
        bytes_free(&state->workers[j].in);
    }
    state->worker_count = 0;
}

} // namespace

bool many_wanted(size_t count, bool listed)
{
    if (count < 2 && !listed)
        return false;
    // Holes in standard output are made by the coder alone.
    struct stat out;
    if (settings.to_stdout && settings.mode == op_decompress && settings.sparse &&
        (fstat(STDOUT_FILENO, &out) != 0 || S_ISREG(out.st_mode)))
        return false;
    // The progress line of a terminal is redrawn as the file goes.
    if (settings.mode != op_list && settings.verbosity >= verb_verbose && isatty(STDERR_FILENO))
        return false;
    // A followed file ends when its writer does: the next waits for it.
    if (settings.follow)
        return false;
    return hardware_threadlimit_get() > 1;
}

void many_run(const many_names& names)
{
    state = new many_state;
    const uint32_t threads = hardware_threadlimit_get();
    const size_t n = std::min<size_t>(threads, workers_max);
    memory_budget = threads_memlimit_mt();
    if (settings.mode == op_compress)
        memory_budget = std::min(memory_budget, hardware_usable_ram());
    keys_in_use = new std::unordered_map<uint64_t, uint32_t>;
    void* const memory = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        message_fatal("%s", strerror(errno));
    shared = new (memory) shared_state;
    memory_taken = &shared->memory_taken;
    shared->progress.header_shown = progress_header_shown();

    // The workers start before this process runs a file: what its threaded
    // coders leave behind could not go on in a child.
    // Each worker keeps its encoder, and this process may run one more.
    size_t workers = n;
    if (settings.mode == op_compress) {
        const uint64_t encoder = std::max<uint64_t>(coder_encoder_memusage(), 1);
        const uint64_t fit = memory_budget / encoder;
        workers = static_cast<size_t>(std::min<uint64_t>(n, fit > 0 ? fit - 1 : 0));
    }
    spawn_workers(workers);

    while (!user_abort) {
        // Every file that is done takes its turn; one in its turn here
        // runs once the workers are idle.
        while (state->count > 0 && !user_abort) {
            item& it = ring_at(0);
            if (it.state == item_done && commit(&it)) {
                pop_front();
                continue;
            }
            if (it.state != item_in_turn || state->busy > 0)
                break;
            if (it.undo_after)
                undo_later();
            names.in_turn(it.name, it.from_args);
            shared->progress.header_shown = progress_header_shown();
            pop_front();
        }
        if (user_abort)
            break;
        if (state->count == 0 && state->names_done)
            break;
        if (state->count > 0)
            shared->progress.in_turn = ring_at(0).files_done + 1;

        const bool front_waits = state->count > 0 && ring_at(0).state == item_in_turn;
        // A name that is not yet all there is waited for only with nothing
        // else to wait for, as one thread waits.
        if (!state->names_done && !front_waits && state->count < ahead_max &&
            state->held < held_max && (state->busy == 0 || names.ready())) {
            read_one(names);
            dispatch();
            wait_results(0);
            continue;
        }
        dispatch();

        if (progress_take_request() && state->count > 0)
            for (size_t j = 0; j < state->worker_count; ++j)
                if (current_job(state->workers[j]) == &ring_at(0))
                    kill(state->workers[j].pid, SIGUSR1);
        wait_results(-1);
    }

    if (user_abort)
        stop_all();
    end_workers();
    if (!user_abort)
        replay(std::span<const uint8_t>(state->end_chunks.data, state->end_chunks.size), 0);
    drop_state();
    munmap(memory, sizeof(shared_state));
    shared = nullptr;
}
