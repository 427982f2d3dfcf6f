// The one file pair: opening and checking sources, creating destinations
// with the source's attributes, plain and sparse writing, and the one
// closing sequence that decides what survives.
#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "logs.h"
#include "message.h"
#include "moklib.h"
#include "settings.h"
#include "signals.h"
#include "support.h"

namespace {

// Only a whole unit of the coder's buffer size can become a hole.
constexpr size_t sparse_block_size = io_buffer_size;

io_pair pair_storage;     // the one pair; reset by io_open_src
bool warn_fchown = false; // set by io_init: we are the superuser
int stdout_flags = 0;     // set when standard output's O_APPEND was cleared; 0: nothing saved
char stdout_name[] = "(stdout)"; // out_name of standard output, never freed

// What the destination of the pair is given; reset by io_open_src, set by
// io_sink_set, moved on by the io_write functions.
struct io_sink_state {
    io_sink_setup setup{};
    uint64_t pos = 0;     // bytes of the whole data given so far
    uint64_t kept = 0;    // bytes of the window given so far
    size_t stage_len = 0; // bytes of a partial unit in stage
};

io_sink_state io_sink;

bool hold_sources = false; // io_hold_sources
io_made made{};            // set by io_close where hold_sources
// A partial unit under sparse writing; 64-bit aligned for the zero test.
alignas(8) uint8_t io_stage[sparse_block_size];

bool is_sparse(std::span<const uint8_t> block)
{
    for (size_t i = 0; i < block.size(); i += sizeof(uint64_t)) {
        uint64_t word;
        memcpy(&word, block.data() + i, sizeof(word));
        if (word != 0)
            return false;
    }
    return true;
}

// A broken pipe stays silent only when our SIGPIPE handler ran and the
// process will end by that signal; with SIGPIPE ignored it is a real error.
[[nodiscard]] bool io_write_buf(io_pair* pair, std::span<const uint8_t> buf)
{
    while (!buf.empty()) {
        const ssize_t put = write(pair->out_fd, buf.data(), buf.size());
        if (put < 0) {
            if (errno == EINTR && !user_abort)
                continue;
            if (errno != EINTR && (errno != EPIPE || !user_abort))
                message_error(_("%s: Write error: %s"), pair->out_name, strerror(errno));
            return true;
        }
        buf = buf.subspan(static_cast<size_t>(put));
    }
    return false;
}

// Removes name only while it still leads to the file described by known.
void io_unlink(const char* name, const struct stat& known)
{
    struct stat now;
    const int ret = settings.force ? stat(name, &now) : lstat(name, &now);
    if (ret != 0 || now.st_dev != known.st_dev || now.st_ino != known.st_ino)
        message_error(_("%s: File seems to have been moved, not removing"), name);
    else if (unlink(name) != 0)
        message_error(_("%s: Cannot remove: %s"), name, strerror(errno));
}

[[nodiscard]] bool refuse_src(io_pair* pair)
{
    close(pair->in_fd);
    pair->in_fd = -1;
    return true;
}

[[nodiscard]] bool io_open_src_real(io_pair* pair, io_src_checks checks)
{
    if (pair->in_name == stdin_filename) {
        pair->in_fd = STDIN_FILENO;
        return false;
    }

    const char* const name = pair->in_name;
    const bool follow_links = checks.follow_links;
    const bool regular_only = checks.regular_only;

    int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
    if (!follow_links) {
        struct stat st;
        if (lstat(name, &st) != 0) {
            message_error("%s: %s", name, strerror(errno));
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            message_warning(_("%s: Is a symbolic link, skipping"), name);
            return true;
        }
        // The name could become a link between the lstat and the open.
        flags |= O_NOFOLLOW;
    }
    // A named pipe without a writer must not hang a run that refuses it anyway.
    if (regular_only)
        flags |= O_NONBLOCK;

    // Opening a pipe for -c waits for a writer; let the user interrupt that.
    if (!regular_only)
        signals_unblock();
    int fd;
    do {
        fd = open(name, flags);
    } while (fd == -1 && errno == EINTR && !user_abort);
    const int open_errno = errno;
    if (!regular_only)
        signals_block();

    if (fd == -1) {
        if (open_errno == EINTR)
            return true;
        if (open_errno == ELOOP && !follow_links)
            message_warning(_("%s: Is a symbolic link, skipping"), name);
        else
            message_error("%s: %s", name, strerror(open_errno));
        return true;
    }
    pair->in_fd = fd;

    if (regular_only) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
            message_error("%s: %s", name, strerror(errno));
            return refuse_src(pair);
        }
    }

    if (fstat(fd, &pair->in_stat) != 0) {
        message_error("%s: %s", name, strerror(errno));
        return refuse_src(pair);
    }

    const mode_t mode = pair->in_stat.st_mode;
    if (S_ISDIR(mode)) {
        message_warning(_("%s: Is a directory, skipping"), name);
        return refuse_src(pair);
    }
    if (regular_only && !S_ISREG(mode)) {
        message_warning(_("%s: Not a regular file, skipping"), name);
        return refuse_src(pair);
    }
    if (regular_only && checks.strict_modes) {
        if ((mode & (S_ISUID | S_ISGID)) != 0) {
            message_warning(_("%s: File has setuid or setgid bit set, skipping"), name);
            return refuse_src(pair);
        }
        if ((mode & S_ISVTX) != 0) {
            message_warning(_("%s: File has sticky bit set, skipping"), name);
            return refuse_src(pair);
        }
        if (pair->in_stat.st_nlink > 1) {
            message_warning(_("%s: Input file has more than one hard link, skipping"), name);
            return refuse_src(pair);
        }
    }
    return false;
}

// The source is removed while still open, then closed.
void io_close_src(io_pair* pair, bool success)
{
    if (pair->in_fd == STDIN_FILENO || pair->in_fd == -1)
        return;
    if (success && !settings.keep_original && hold_sources) {
        made.src = true;
        made.src_stat = pair->in_stat;
        made.src_read_to = pair->in_read_to;
    } else if (success && !settings.keep_original) {
        io_unlink(pair->in_name, pair->in_stat);
    }
    close(pair->in_fd);
    pair->in_fd = -1;
}

void free_out_name(io_pair* pair)
{
    if (pair->out_name != stdout_name)
        free(pair->out_name);
    pair->out_name = nullptr;
}

// Standard output may take holes only where seeking past the end is
// invisible: a regular file written at its end. O_APPEND would defeat the
// seeks, so it is cleared here and restored by io_close_dest.
bool stdout_allows_sparse(const io_pair* pair)
{
    if (!S_ISREG(pair->out_stat.st_mode))
        return false;
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags == -1)
        return false;
    if ((flags & O_APPEND) == 0)
        return lseek(STDOUT_FILENO, 0, SEEK_CUR) == pair->out_stat.st_size;
    if (lseek(STDOUT_FILENO, 0, SEEK_END) == -1)
        return false;
    if (fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_APPEND) == -1)
        return false;
    stdout_flags = flags;
    return true;
}

[[nodiscard]] bool io_open_dest_real(io_pair* pair, char* dest_name)
{
    if (dest_name == nullptr) {
        pair->out_name = stdout_name;
        pair->out_fd = STDOUT_FILENO;
    } else {
        pair->out_name = dest_name;

        if (settings.force) {
            // Through a link the destination name can lead to the source itself;
            // removing it would leave the input only in the descriptor we read.
            struct stat st;
            if (lstat(pair->out_name, &st) == 0 && st.st_dev == pair->in_stat.st_dev &&
                st.st_ino == pair->in_stat.st_ino) {
                message_error(_("%s: Is the input file, not removing"), pair->out_name);
                free_out_name(pair);
                return true;
            }
            if (unlink(pair->out_name) != 0 && errno != ENOENT) {
                message_error(_("%s: Cannot remove: %s"), pair->out_name, strerror(errno));
                free_out_name(pair);
                return true;
            }
        }

        // O_EXCL is the existence check, and it refuses a link planted under the name.
        const int fd = open(pair->out_name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                            S_IRUSR | S_IWUSR);
        if (fd == -1) {
            message_error("%s: %s", pair->out_name, strerror(errno));
            free_out_name(pair);
            return true;
        }
        pair->out_fd = fd;
    }

    if (fstat(pair->out_fd, &pair->out_stat) != 0) {
        // Zero device and inode: a failed run will not remove what it cannot identify.
        pair->out_stat.st_dev = 0;
        pair->out_stat.st_ino = 0;
        return false;
    }

    if (settings.sparse && settings.mode == op_decompress)
        pair->out_sparse = pair->out_fd != STDOUT_FILENO || stdout_allows_sparse(pair);
    return false;
}

// Owner, group, permissions, times, all through the descriptor. The set-id
// and sticky bits are never copied.
void io_copy_attrs(const io_pair* pair)
{
    const int fd = pair->out_fd;
    const struct stat& src = pair->in_stat;

    if (fchown(fd, src.st_uid, static_cast<gid_t>(-1)) != 0 && warn_fchown)
        message_warning(_("%s: Cannot set the file owner: %s"), pair->out_name, strerror(errno));

    mode_t mode = src.st_mode & 0777;
    if (fchown(fd, static_cast<uid_t>(-1), src.st_gid) != 0) {
        message_warning(_("%s: Cannot set the file group: %s"), pair->out_name, strerror(errno));
        // Our group is not the source's: give group and others only what
        // the source granted to both.
        const mode_t common = (src.st_mode >> 3) & src.st_mode & S_IRWXO;
        mode = (src.st_mode & S_IRWXU) | (common << 3) | common;
    }
    if (fchmod(fd, mode) != 0)
        message_warning(_("%s: Cannot set the file permissions: %s"), pair->out_name,
                        strerror(errno));

    // Microseconds, so that copies made by other tools compare equal.
    const std::array<struct timespec, 2> times{{
        {src.st_atim.tv_sec, src.st_atim.tv_nsec / 1000 * 1000},
        {src.st_mtim.tv_sec, src.st_mtim.tv_nsec / 1000 * 1000},
    }};
    static_cast<void>(futimens(fd, times.data()));
}

// The source was read to its end; anything appended since then would be
// lost with it, so such a source is kept and the destination dropped.
[[nodiscard]] bool src_grew(const io_pair* pair)
{
    struct stat now;
    if (fstat(pair->in_fd, &now) != 0 || now.st_size != pair->in_read_to) {
        message_error(_("%s: File changed while it was read, not removing"), pair->in_name);
        return true;
    }
    return false;
}

// True when closing failed; a failed or unclosable destination is removed here.
[[nodiscard]] bool io_close_dest(io_pair* pair, bool success)
{
    if (stdout_flags != 0) {
        const int saved = stdout_flags;
        stdout_flags = 0;
        if (fcntl(STDOUT_FILENO, F_SETFL, saved) == -1) {
            message_error(_("Error restoring the O_APPEND flag to standard output: %s"),
                          strerror(errno));
            return true;
        }
    }

    if (pair->out_fd == -1 || pair->out_fd == STDOUT_FILENO)
        return false;

    const bool close_failed = close(pair->out_fd) != 0;
    if (close_failed)
        message_error(_("%s: Closing the file failed: %s"), pair->out_name, strerror(errno));
    pair->out_fd = -1;
    // As late as can be, just before the source goes: the later the look,
    // the less an append to the source can slip in unseen.
    const bool grew = success && !close_failed && !settings.keep_original && src_grew(pair);
    if (close_failed || grew || !success)
        io_unlink(pair->out_name, pair->out_stat);
    free_out_name(pair);
    return close_failed || grew;
}

// The last held-back zero is written for real so that the file gets its length.
[[nodiscard]] bool write_sparse_tail(io_pair* pair)
{
    if (lseek(pair->out_fd, pair->out_pending_zeros - 1, SEEK_CUR) == -1) {
        message_error(_("%s: Seeking failed when trying to create a sparse file: %s"),
                      pair->out_name, strerror(errno));
        return true;
    }
    static constexpr uint8_t zero = 0;
    if (io_write_buf(pair, std::span<const uint8_t>(&zero, 1)))
        return true;
    pair->out_pending_zeros = 0;
    return false;
}

// Data after held-back zeros: the destination seeks over them first.
[[nodiscard]] bool write_data(io_pair* pair, std::span<const uint8_t> buf)
{
    if (pair->out_pending_zeros > 0) {
        if (lseek(pair->out_fd, pair->out_pending_zeros, SEEK_CUR) == -1) {
            message_error(_("%s: Seeking failed when trying to create a sparse file: %s"),
                          pair->out_name, strerror(errno));
            return true;
        }
        pair->out_pending_zeros = 0;
    }
    return io_write_buf(pair, buf);
}

// A whole unit of sparse output: held back when all zeros.
[[nodiscard]] bool write_unit(io_pair* pair, std::span<const uint8_t> unit)
{
    if (is_sparse(unit)) {
        pair->out_pending_zeros += static_cast<off_t>(sparse_block_size);
        return false;
    }
    return write_data(pair, unit);
}

// Reads until buf is full or the source ends, at *pos, or where reading is
// when pos is null; *size gets the bytes read. True on failure, with *error
// the system's error, or 0 when the user interrupted us.
[[nodiscard]] bool read_full(io_pair* pair, std::span<uint8_t> buf, const off_t* pos, size_t* size,
                             int* error)
{
    size_t done = 0;
    *size = 0;
    while (done < buf.size()) {
        uint8_t* const to = buf.data() + done;
        const size_t want = buf.size() - done;
        if (pos == nullptr && settings.flush_timeout != 0) {
            const logs_input input = logs_await_input(pair->in_fd);
            if (input == logs_interrupted) {
                *error = 0;
                *size = done;
                return true;
            }
            if (input == logs_paused) {
                pair->in_paused = true;
                break;
            }
        }
        const ssize_t got = pos == nullptr
                                ? read(pair->in_fd, to, want)
                                : pread(pair->in_fd, to, want, *pos + static_cast<off_t>(done));
        if (got == 0) {
            if (pos == nullptr && pair->in_follow)
                pair->in_paused = true;
            break;
        }
        if (got > 0 && pos == nullptr && settings.flush_timeout != 0)
            logs_input_came();
        if (got < 0) {
            if (errno == EINTR && !user_abort)
                continue;
            *error = errno == EINTR ? 0 : errno;
            *size = done;
            return true;
        }
        done += static_cast<size_t>(got);
    }
    *size = done;
    return false;
}

} // namespace

void io_init()
{
    moklib_open_stdxxx(status_error);
    warn_fchown = geteuid() == 0;
}

io_pair* io_open_src(const char* src_name, io_src_checks checks)
{
    if (is_empty_filename(src_name))
        return nullptr;

    pair_storage = io_pair{};
    pair_storage.in_fd = -1;
    pair_storage.out_fd = -1;
    pair_storage.in_name = src_name;
    io_sink = io_sink_state{};
    // Nothing of a new source waits for a flush.
    logs_flushed();

    const signals_guard guard;
    return io_open_src_real(&pair_storage, checks) ? nullptr : &pair_storage;
}

bool io_open_dest(io_pair* pair, char* dest_name)
{
    const signals_guard guard;
    return io_open_dest_real(pair, dest_name);
}

// Order matters: data complete, attributes, destination closed and checked
// (and the source seen not to have grown since its last read),
// and only then the source removed.
void io_close(io_pair* pair, bool success)
{
    // What was decoded before a failure goes out too, unless interrupted.
    if (!user_abort && io_flush(pair))
        success = false;
    if (success && pair->out_sparse && pair->out_pending_zeros > 0 && write_sparse_tail(pair))
        success = false;

    const signals_guard guard;
    // Without a file of ours holding the data, the source must stay.
    const bool named_dest = pair->out_fd != -1 && pair->out_fd != STDOUT_FILENO;
    if (success && named_dest)
        io_copy_attrs(pair);
    const struct stat dest_stat = pair->out_stat;
    if (io_close_dest(pair, success))
        success = false;
    if (hold_sources && success && named_dest) {
        made.dest = true;
        made.dest_stat = dest_stat;
    }
    io_close_src(pair, success && named_dest && !pair->in_keep);
}

void io_hold_sources(bool hold)
{
    hold_sources = hold;
}

io_made io_take_made()
{
    const io_made taken = made;
    made = io_made{};
    return taken;
}

void io_commit_src(const char* src_name, const char* dest_name, const io_made& held)
{
    const signals_guard guard;
    struct stat now;
    if (stat(src_name, &now) == 0 && now.st_dev == held.src_stat.st_dev &&
        now.st_ino == held.src_stat.st_ino && now.st_size != held.src_read_to) {
        message_error(_("%s: File changed while it was read, not removing"), src_name);
        if (held.dest)
            io_unlink(dest_name, held.dest_stat);
        return;
    }
    io_unlink(src_name, held.src_stat);
}

bool io_read(io_pair* pair, std::span<uint8_t> buf, size_t* size)
{
    pair->in_paused = false;
    int error;
    const bool failed = read_full(pair, buf, nullptr, size, &error);
    pair->in_read_to += static_cast<off_t>(*size);
    if (!failed) {
        if (*size < buf.size() && !pair->in_paused)
            pair->in_eof = true;
        return false;
    }
    *size = 0;
    if (error != 0) {
        message_error(_("%s: Read error: %s"), pair->in_name, strerror(error));
        pair->in_eof = true;
    }
    return true;
}

bool io_pread(io_pair* pair, std::span<uint8_t> buf, off_t pos)
{
    size_t done;
    if (io_pread_some(pair, buf, pos, &done))
        return true;
    if (done != buf.size()) {
        message_error(_("%s: Unexpected end of file"), pair->in_name);
        return true;
    }
    return false;
}

bool io_pread_some(io_pair* pair, std::span<uint8_t> buf, off_t pos, size_t* size)
{
    int error;
    const bool failed = read_full(pair, buf, &pos, size, &error);
    // What cannot be read at a position is a file that cannot seek.
    if (failed && (error == ESPIPE || (error == EINVAL && pos < 0)))
        message_error(_("%s: Error seeking the file: %s"), pair->in_name, strerror(error));
    else if (failed && error != 0)
        message_error(_("%s: Read error: %s"), pair->in_name, strerror(error));
    return failed;
}

bool io_seek_read(io_pair* pair, std::span<uint8_t> buf, off_t pos)
{
    // -1 is lseek failing, even when -1 is the position asked for.
    const off_t at = lseek(pair->in_fd, pos, SEEK_SET);
    if (at == -1 || at != pos) {
        message_error(_("%s: Error seeking the file: %s"), pair->in_name, strerror(errno));
        return true;
    }
    pair->in_read_to = pos;
    size_t got;
    if (io_read(pair, buf, &got))
        return true;
    if (got != buf.size()) {
        message_error(_("%s: Unexpected end of file"), pair->in_name);
        return true;
    }
    return false;
}

void io_src_read_whole(io_pair* pair)
{
    pair->in_read_to = pair->in_stat.st_size;
}

void io_sink_set(io_pair*, io_sink_setup setup)
{
    io_sink.setup = setup;
}

void io_sink_position(io_pair*, uint64_t pos)
{
    io_sink.pos = std::max(io_sink.pos, pos);
}

bool io_write(io_pair* pair, std::span<const uint8_t> buf)
{
    const io_sink_setup& setup = io_sink.setup;
    const uint64_t from = io_sink.pos;
    io_sink.pos += buf.size();
    const uint64_t lo = std::max(from, setup.window_start);
    const uint64_t hi = std::min(io_sink.pos, setup.window_end);
    if (lo >= hi)
        return false;
    buf = buf.subspan(static_cast<size_t>(lo - from), static_cast<size_t>(hi - lo));
    io_sink.kept += buf.size();
    if (setup.count_only)
        return false;
    if (!pair->out_sparse)
        return io_write_buf(pair, buf);

    // Whole units straight from buf while nothing waits, the rest staged.
    while (!buf.empty()) {
        if (io_sink.stage_len == 0 && buf.size() >= sparse_block_size) {
            if (write_unit(pair, buf.first(sparse_block_size)))
                return true;
            buf = buf.subspan(sparse_block_size);
            continue;
        }
        const size_t take = std::min(buf.size(), sparse_block_size - io_sink.stage_len);
        memcpy(io_stage + io_sink.stage_len, buf.data(), take);
        io_sink.stage_len += take;
        buf = buf.subspan(take);
        if (io_sink.stage_len == sparse_block_size) {
            io_sink.stage_len = 0;
            if (write_unit(pair, std::span<const uint8_t>(io_stage, sparse_block_size)))
                return true;
        }
    }
    return false;
}

bool io_write_zeros(io_pair* pair, uint64_t n)
{
    static constexpr uint8_t zeros[sparse_block_size] = {};
    const io_sink_setup& setup = io_sink.setup;
    while (n > 0) {
        if (user_abort)
            return true;
        // Before or past the window nothing is kept.
        if (io_sink.pos < setup.window_start || io_sink.pos >= setup.window_end) {
            const uint64_t skip = io_sink.pos < setup.window_start
                                      ? std::min(n, setup.window_start - io_sink.pos)
                                      : n;
            io_sink.pos += skip;
            n -= skip;
            continue;
        }
        // Counted, or whole units that become holes: no bytes to write.
        const uint64_t room = std::min(n, setup.window_end - io_sink.pos);
        uint64_t len = 0;
        if (setup.count_only)
            len = room;
        else if (pair->out_sparse && io_sink.stage_len == 0)
            len = room / sparse_block_size * sparse_block_size;
        if (len > 0) {
            io_sink.pos += len;
            io_sink.kept += len;
            if (!setup.count_only)
                pair->out_pending_zeros += static_cast<off_t>(len);
            n -= len;
            continue;
        }
        const auto take = static_cast<size_t>(std::min<uint64_t>(room, sparse_block_size));
        if (io_write(pair, std::span<const uint8_t>(zeros, take)))
            return true;
        n -= take;
    }
    return false;
}

bool io_flush(io_pair* pair)
{
    const size_t n = io_sink.stage_len;
    io_sink.stage_len = 0;
    return n != 0 && write_data(pair, std::span<const uint8_t>(io_stage, n));
}

uint64_t io_sink_kept(const io_pair*)
{
    return io_sink.kept;
}

bool io_sink_done(const io_pair*)
{
    return io_sink.pos >= io_sink.setup.window_end;
}
