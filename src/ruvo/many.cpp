#include "many.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <span>

#include <lzma.h>

#include "coder.h"
#include "hardware.h"
#include "jsonout.h"
#include "list.h"
#include "message.h"
#include "progress.h"
#include "settings.h"
#include "signals.h"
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
    bytes* into = nullptr;   // the chunks of the file in progress
    size_t last = SIZE_MAX;  // offset of the last chunk's head
    FILE* saved_stdout = nullptr;
    FILE* saved_stderr = nullptr;
};

capture_state capture;

ssize_t capture_write(void* cookie, const char* buf, size_t n)
{
    const auto stream = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(cookie));
    bytes* const b = capture.into;
    uint32_t len = static_cast<uint32_t>(n);
    if (capture.last != SIZE_MAX && b->data[capture.last] == stream) {
        uint32_t had;
        memcpy(&had, b->data + capture.last + 1, sizeof(had));
        if (had <= UINT32_MAX - len) {
            had += len;
            memcpy(b->data + capture.last + 1, &had, sizeof(had));
            bytes_add(b, buf, n);
            return static_cast<ssize_t>(n);
        }
    }
    capture.last = b->size;
    bytes_add(b, &stream, 1);
    bytes_add(b, &len, sizeof(len));
    bytes_add(b, buf, n);
    return static_cast<ssize_t>(n);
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
    const signals_guard guard;
    size_t pos = 0;
    while (pos + 5 <= chunks.size()) {
        uint32_t len;
        memcpy(&len, chunks.data() + pos + 1, sizeof(len));
        FILE* const file = chunks[pos] == 1 ? stdout : stderr;
        const uint8_t* data = chunks.data() + pos + 5;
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
    list_totals_record list;
    jsonout_carry json;
    uint64_t json_size;
};

[[nodiscard]] bool write_all(int fd, const void* buf, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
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

// One file in a worker; into gets the result.
void worker_file(const char* name, const task_head& task, bytes* into)
{
    result_head head{};
    const uint64_t need = settings.mode == op_list ? 0 : decoder_need(name);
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
    capture_end();
    coder_release();

    head.status = get_exit_status();
    head.header_shown = progress_header_shown();
    head.heads_printed = list_heads_shown();
    head.list = list_totals_take();
    const char* json = nullptr;
    size_t json_size = 0;
    head.json = jsonout_take(&json, &json_size);
    head.json_size = json_size;
    memory_taken->fetch_sub(need);
    bytes_add(into, &head, sizeof(head));
    if (json_size > 0)
        bytes_add(into, json, json_size);
    if (chunks.size > 0)
        bytes_add(into, chunks.data, chunks.size);
    bytes_free(&chunks);
}

[[noreturn]] void worker_main(int task_fd, int result_fd)
{
    // One thread for each worker; the threaded coders give the output of
    // the single-threaded ones.
    settings_edit().threads = 1;
    // What this process inherited of the run so far is the parent's.
    (void)list_totals_take();
    const char* unused_text;
    size_t unused_size;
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
        if (write_all(result_fd, result.data, result.size))
            break;
    }
    _exit(0);
}

enum item_state : int {
    item_waiting = 0,  // not yet begun
    item_running = 1,  // a worker has it
    item_done = 2,     // its result waits for its turn
    item_in_turn = 3,  // runs in this process in its turn
};

// A name between being read and its turn.
struct item {
    char* name = nullptr; // heap copy
    bool from_args = false;
    item_state state = item_waiting;
    unsigned int files_done = 0; // runs before it, for the headers' position
    bytes result;                // item_done: what its worker sent
};

struct worker {
    pid_t pid = -1;
    int task_fd = -1;
    int result_fd = -1;
    item* job = nullptr; // the item it works on; null when idle
    bytes in;            // the result read so far
};

// The driver's state.
struct many_state {
    item ring[ahead_max];
    size_t head = 0;  // the item in turn
    size_t count = 0; // items read and not yet committed
    size_t held = 0;  // bytes of the results of items done
    bool names_done = false;
    bytes end_chunks;        // what reading the names said at their end
    unsigned int runs = 0;   // names read that run a file
    worker workers[workers_max];
    size_t worker_count = 0;
    size_t live = 0; // workers that have not ended
    size_t busy = 0;
};

many_state* state = nullptr;

item& ring_at(size_t i)
{
    return state->ring[(state->head + i) % ahead_max];
}

bool regular_ahead(const char* name)
{
    struct stat st;
    return lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= alone_from;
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
    it.state = !from_args || strcmp(name, "-") != 0 ? (regular_ahead(name) ? item_waiting
                                                                              : item_in_turn)
                                                    : item_in_turn;
}

void spawn_workers(size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        int task[2];
        int result[2];
        if (pipe(task) != 0)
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

// Hands the waiting items, in their order, to idle workers.
void dispatch()
{
    for (size_t i = 0; i < state->count; ++i) {
        item& it = ring_at(i);
        // A file in its turn in this process waits for the workers to be
        // idle, so none is begun before it is done.
        if (it.state == item_in_turn)
            return;
        if (it.state != item_waiting)
            continue;
        if (state->live > 0 && state->busy == state->live)
            return;
        worker* w = nullptr;
        for (size_t j = 0; j < state->worker_count && w == nullptr; ++j)
            if (state->workers[j].job == nullptr && state->workers[j].pid != -1)
                w = &state->workers[j];
        // Every worker has ended: the rest runs in turn.
        if (w == nullptr) {
            it.state = item_in_turn;
            continue;
        }
        const bool list_headers = settings.mode == op_list && settings.verbosity >= verb_verbose &&
                                  !settings.robot && !settings.json;
        const task_head task{it.files_done,
                             progress_header_shown() || (list_headers && it.files_done > 0),
                             static_cast<uint32_t>(strlen(it.name))};
        if (write_all(w->task_fd, &task, sizeof(task)) ||
            write_all(w->task_fd, it.name, task.name_size)) {
            it.state = item_in_turn;
            continue;
        }
        it.state = item_running;
        w->job = &it;
        w->in.size = 0;
        ++state->busy;
    }
}

// Reads what worker w has sent; a worker that ended leaves its file to its
// turn.
void collect(worker* w)
{
    uint8_t buf[65536];
    const ssize_t got = read(w->result_fd, buf, sizeof(buf));
    if (got < 0 && errno == EINTR)
        return;
    item* const it = w->job;
    if (got <= 0) {
        close(w->result_fd);
        close(w->task_fd);
        w->result_fd = w->task_fd = -1;
        waitpid(w->pid, nullptr, 0);
        w->pid = -1;
        w->job = nullptr;
        --state->busy;
        --state->live;
        it->state = item_in_turn;
        return;
    }
    bytes_add(&w->in, buf, static_cast<size_t>(got));
    uint64_t size;
    if (w->in.size < sizeof(size))
        return;
    memcpy(&size, w->in.data, sizeof(size));
    if (w->in.size < sizeof(size) + size)
        return;
    // One result at a time: a worker sends the next only after a task.
    it->result = w->in;
    w->in = bytes{};
    it->state = item_done;
    state->held += it->result.size;
    w->job = nullptr;
    --state->busy;
}

// Waits for the workers' results; timeout_ms as poll takes it.
void wait_results(int timeout_ms)
{
    pollfd fds[workers_max];
    worker* of[workers_max];
    nfds_t n = 0;
    for (size_t j = 0; j < state->worker_count; ++j)
        if (state->workers[j].job != nullptr) {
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

void pop_front()
{
    item& it = ring_at(0);
    state->held -= it.result.size;
    bytes_free(&it.result);
    free(it.name);
    it.name = nullptr;
    state->head = (state->head + 1) % ahead_max;
    --state->count;
}

// The file's result takes its turn: its output and messages are written,
// its status and totals counted. False when its worker left it to its turn.
bool commit(item* it)
{
    result_head head;
    memcpy(&head, it->result.data + sizeof(uint64_t), sizeof(head));
    if (head.declined != 0) {
        it->state = item_in_turn;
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
    progress_set_position(it->files_done + 1, head.header_shown != 0);
    return true;
}

// A signal that stops a worker's file as it stops one thread's.
int stop_signal()
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN &&
            sa.sa_handler != SIG_DFL)
            return sig;
    }
    return SIGKILL;
}

// The user interrupted us: the file in turn stops as one thread's would
// and its messages are written; every file ahead of its turn is dropped.
void stop_all()
{
    worker* in_turn = nullptr;
    for (size_t j = 0; j < state->worker_count; ++j) {
        worker& w = state->workers[j];
        if (w.pid == -1)
            continue;
        if (w.job != nullptr && state->count > 0 && w.job == &ring_at(0))
            in_turn = &w;
        else
            kill(w.pid, SIGKILL);
    }
    if (in_turn != nullptr) {
        kill(in_turn->pid, stop_signal());
        while (in_turn->job != nullptr && in_turn->pid != -1) {
            pollfd fd{in_turn->result_fd, POLLIN, 0};
            if (poll(&fd, 1, -1) > 0)
                collect(in_turn);
        }
    }
    if (state->count > 0 && ring_at(0).state == item_done)
        (void)commit(&ring_at(0));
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
    for (size_t j = 0; j < state->worker_count; ++j)
        if (state->workers[j].pid != -1)
            waitpid(state->workers[j].pid, nullptr, 0);
    state->worker_count = 0;
}

} // namespace

bool many_wanted(size_t count, bool listed)
{
    if (count < 2 && !listed)
        return false;
    if (settings.mode != op_test && settings.mode != op_list)
        return false;
    // The progress line of a terminal is redrawn as the file goes.
    if (settings.mode != op_list && settings.verbosity >= verb_verbose && isatty(STDERR_FILENO))
        return false;
    return hardware_threadlimit_get() > 1;
}

void many_run(const many_names& names)
{
    state = new many_state;
    const uint32_t threads = hardware_threadlimit_get();
    const size_t n = std::min<size_t>(threads, workers_max);
    memory_budget = threads_memlimit_mt();
    void* const shared = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        message_fatal("%s", strerror(errno));
    memory_taken = new (shared) std::atomic<uint64_t>(0);

    // The workers start before this process runs a file: what its threaded
    // coders leave behind could not go on in a child.
    spawn_workers(n);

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
            names.in_turn(it.name, it.from_args);
            pop_front();
        }
        if (user_abort)
            break;
        if (state->count == 0 && state->names_done)
            break;

        const bool front_waits = state->count > 0 && ring_at(0).state == item_in_turn;
        if (!state->names_done && !front_waits && state->count < ahead_max &&
            state->held < held_max) {
            read_one(names);
            dispatch();
            wait_results(0);
            continue;
        }
        dispatch();

        if (progress_take_request() && state->count > 0)
            for (size_t j = 0; j < state->worker_count; ++j)
                if (state->workers[j].job == &ring_at(0))
                    kill(state->workers[j].pid, SIGUSR1);
        wait_results(-1);
    }

    if (user_abort)
        stop_all();
    end_workers();
    if (!user_abort)
        replay(std::span<const uint8_t>(state->end_chunks.data, state->end_chunks.size), 0);
    while (state->count > 0)
        pop_front();
    bytes_free(&state->end_chunks);
    munmap(shared, sizeof(std::atomic<uint64_t>));
    delete state;
    state = nullptr;
}
