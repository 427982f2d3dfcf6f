#include "logs.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <lzma.h>

#include "message.h"
#include "moklib.h"
#include "progress.h"
#include "signals.h"

namespace {

// --flush-timeout: what came since the last flush; set by logs_input_came.
struct logs_state {
    bool pending = false;    // input not yet flushed
    uint64_t last_input = 0; // ms on the monotonic clock when input last came
};

logs_state logs;

// How often --follow looks at the file: short against the 100 ms in which
// a flushed line should show, and no load worth a thought when idle.
constexpr long follow_interval_ms = 50;

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The chain of s with every LZMA dictionary at its least: flushing depends
// on the filters, not on their sizes.
struct probe_chain {
    lzma_filter filters[filters_max + 1];
    lzma_options_lzma lzma[filters_max];
};

void make_probe_chain(const settings_record& s, probe_chain* c)
{
    if (s.filters_count == 0) {
        if (lzma_lzma_preset(&c->lzma[0], 0))
            message_bug();
        c->filters[0] = {s.format == fmt_lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, &c->lzma[0]};
        c->filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
    } else {
        for (size_t i = 0; i <= s.filters_count; ++i)
            c->filters[i] = s.filters[i];
    }
    for (size_t i = 0; c->filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
        if (c->filters[i].id != LZMA_FILTER_LZMA1 && c->filters[i].id != LZMA_FILTER_LZMA2)
            continue;
        if (c->filters[i].options != &c->lzma[i])
            c->lzma[i] = *static_cast<const lzma_options_lzma*>(c->filters[i].options);
        c->lzma[i].dict_size = LZMA_DICT_SIZE_MIN;
        c->filters[i].options = &c->lzma[i];
    }
}

} // namespace

bool logs_chain_flushes(const settings_record& s, bool threaded)
{
    if (s.format == fmt_lzma)
        return false;
    probe_chain chain;
    make_probe_chain(s, &chain);

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret;
    if (threaded) {
        lzma_mt mt{};
        mt.threads = 1;
        mt.block_size = 4096;
        mt.filters = chain.filters;
        mt.check = LZMA_CHECK_CRC32;
        ret = lzma_stream_encoder_mt(&strm, &mt);
    } else if (s.format == fmt_raw) {
        ret = lzma_raw_encoder(&strm, chain.filters);
    } else {
        ret = lzma_stream_encoder(&strm, chain.filters, LZMA_CHECK_CRC32);
    }

    static constexpr uint8_t in[] = "log\n";
    uint8_t out[256];
    strm.next_in = in;
    strm.avail_in = sizeof(in);
    const lzma_action action = threaded ? LZMA_FULL_FLUSH : LZMA_SYNC_FLUSH;
    while (ret == LZMA_OK) {
        strm.next_out = out;
        strm.avail_out = sizeof(out);
        ret = lzma_code(&strm, action);
    }
    lzma_end(&strm);
    return ret == LZMA_STREAM_END;
}

logs_input logs_await_input(int fd)
{
    while (true) {
        // Input that waits to be read is no pause, however late it is read.
        int wait = -1;
        if (logs.pending) {
            const uint64_t since = now_ms() - logs.last_input;
            wait = since >= settings.flush_timeout
                       ? 0
                       : static_cast<int>(settings.flush_timeout - since);
        }
        struct pollfd p = {fd, POLLIN, 0};
        const int ret = poll(&p, 1, wait);
        if (ret > 0)
            return logs_ready;
        if (ret == 0)
            return logs_paused;
        if (errno != EINTR)
            return logs_ready; // the read tells what is wrong
        if (user_abort)
            return logs_interrupted;
    }
}

void logs_input_came()
{
    logs.pending = true;
    logs.last_input = now_ms();
}

void logs_flushed()
{
    logs.pending = false;
}

bool logs_follow_wait(int fd, const char* name, const struct stat& opened, off_t read_to)
{
    const progress_waiting_guard waiting;
    while (!user_abort) {
        struct stat now;
        if (fstat(fd, &now) != 0) {
            message_error("%s: %s", name, strerror(errno));
            return true;
        }
        if (now.st_size > read_to)
            return false;
        if (now.st_size < read_to) {
            message_error(_("%s: File shrank while it was followed"), name);
            return true;
        }
        // Rotated: the name leads elsewhere, or nowhere.
        struct stat named;
        if (stat(name, &named) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino) {
            message_error(_("%s: File was replaced or removed while it was followed"), name);
            return true;
        }
        // A signal cuts the sleep short.
        const struct timespec interval = {0, follow_interval_ms * 1000000};
        nanosleep(&interval, nullptr);
        message_progress_update();
    }
    return true;
}
