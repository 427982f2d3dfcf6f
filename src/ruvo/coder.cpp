#include "coder.h"

#include <stdlib.h>

#include <span>

#include "blockscan.h"
#include "file_io.h"
#include "filters.h"
#include "hardware.h"
#include "jsonout.h"
#include "message.h"
#include "moklib.h"
#include "progress.h"
#include "salvage.h"
#include "settings.h"
#include "signals.h"
#include "threads.h"
#include "util.h"

namespace {

enum coder_init_ret : int {
    setup_coding = 0,
    setup_copying = 1,
    setup_failed = 2,
};

constexpr size_t max_filters = 4;
constexpr size_t io_buffer_size = 8192;

lzma_filter filters[max_filters + 1]; // the chain, ended by LZMA_VLI_UNKNOWN
size_t filters_count = 0;             // filters in the chain
uint32_t preset_number = LZMA_PRESET_DEFAULT;
bool preset_extreme = false;      // -e
lzma_check check;                 // settled by coder_set_compression_settings
bool check_default = true;        // no --check was given
lzma_options_lzma preset_options; // options of the default chain

lzma_stream strm = [] {
    lzma_stream init = LZMA_STREAM_INIT;
    init.allocator = threads_allocator;
    return init;
}();
bool strm_threaded = false; // a threaded coder runs on strm
bool strm_finished = false; // its totals are final

// 64-bit aligned: the sparse test reads whole words.
alignas(8) uint8_t in_buf[io_buffer_size];
alignas(8) uint8_t out_buf[io_buffer_size];

[[noreturn]] void memlimit_too_small(uint64_t memory_usage)
{
    message(verb_error, "%s", _("Memory usage limit is too low for the given filter setup."));
    message_mem_needed(verb_error, memory_usage);
    moklib_exit(status_error, status_error, false);
}

// Lowers the dictionary of the first LZMA filter in 1 MiB steps until the
// encoder fits under memory_limit.
void adjust_dictionary(uint64_t memory_usage, uint64_t memory_limit)
{
    if (!opt_auto_adjust || opt_format == fmt_raw)
        memlimit_too_small(memory_usage);

    size_t i = 0;
    while (filters[i].id != LZMA_FILTER_LZMA1 && filters[i].id != LZMA_FILTER_LZMA2) {
        if (filters[i].id == LZMA_VLI_UNKNOWN)
            memlimit_too_small(memory_usage);
        ++i;
    }

    auto* const opt = static_cast<lzma_options_lzma*>(filters[i].options);
    const uint32_t orig_dict_size = opt->dict_size;
    opt->dict_size &= ~((UINT32_C(1) << 20) - 1);

    while (true) {
        if (opt->dict_size < (UINT32_C(1) << 20))
            memlimit_too_small(memory_usage);

        memory_usage = threads_block_mode() ? threads_encoder_memusage(filters, check, 1)
                                            : lzma_raw_encoder_memusage(filters);
        if (memory_usage == UINT64_MAX)
            message_bug();
        if (memory_usage <= memory_limit)
            break;

        opt->dict_size -= UINT32_C(1) << 20;
    }

    message(verb_warning,
            _("Adjusted LZMA%c dictionary size from %s MiB to %s MiB to not exceed "
              "the memory usage limit of %s MiB"),
            filters[i].id == LZMA_FILTER_LZMA2 ? '2' : '1', uint64_to_str(orig_dict_size >> 20).str,
            uint64_to_str(opt->dict_size >> 20).str,
            uint64_to_str(round_up_to_mib(memory_limit)).str);
}

bool is_format_xz()
{
    static constexpr uint8_t magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    if (strm.avail_in < sizeof(magic))
        return false;
    for (size_t i = 0; i < sizeof(magic); ++i)
        if (in_buf[i] != magic[i])
            return false;
    return true;
}

// .lzma has no magic bytes, so the 13-byte header is tested for being
// plausible: decodable properties, a usual dictionary size and a sane
// uncompressed size.
bool is_format_lzma()
{
    if (strm.avail_in < 13)
        return false;

    lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&filter, nullptr, in_buf, 5) != LZMA_OK)
        return false;

    const auto* const opt = static_cast<lzma_options_lzma*>(filter.options);
    const uint32_t dict_size = opt->dict_size;
    free(filter.options);

    // Powers of two and sums of two adjacent powers of two.
    if (dict_size != UINT32_MAX) {
        uint32_t d = dict_size - 1;
        d |= d >> 2;
        d |= d >> 3;
        d |= d >> 4;
        d |= d >> 8;
        d |= d >> 16;
        ++d;
        if (d != dict_size || dict_size == 0)
            return false;
    }

    uint64_t uncompressed_size = 0;
    for (size_t i = 0; i < 8; ++i)
        uncompressed_size |= static_cast<uint64_t>(in_buf[5 + i]) << (i * 8);
    return uncompressed_size == UINT64_MAX || uncompressed_size <= (UINT64_C(1) << 38);
}

// What the decoder that hit the limit needs; the threaded decoder reports
// the memory of its threads, not that of the block over the limit.
uint64_t memusage_needed()
{
    if (strm_threaded && opt_mode != op_compress) {
        const uint64_t usage = blockscan_memusage_over_limit();
        if (usage != UINT64_MAX)
            return usage;
    }
    return lzma_memusage(&strm);
}

coder_init_ret coder_init(io_pair* pair)
{
    lzma_ret ret = LZMA_PROG_ERROR;
    strm_threaded = false;
    strm_finished = false;
    threads_huge_pages_off();

    if (opt_mode == op_compress) {
        switch (opt_format) {
        case fmt_xz:
            strm_threaded = threads_block_mode();
            ret = strm_threaded ? threads_encoder_init(&strm, filters, check)
                                : lzma_stream_encoder(&strm, filters, check);
            break;
        case fmt_lzma:
            ret = lzma_alone_encoder(&strm, static_cast<lzma_options_lzma*>(filters[0].options));
            break;
        case fmt_raw:
            ret = lzma_raw_encoder(&strm, filters);
            break;
        case fmt_auto:
            break;
        }
    } else {
        format_type format = fmt_auto;
        switch (opt_format) {
        case fmt_auto:
            format = is_format_xz() ? fmt_xz : is_format_lzma() ? fmt_lzma : fmt_auto;
            break;
        case fmt_xz:
            format = is_format_xz() ? fmt_xz : fmt_auto;
            break;
        case fmt_lzma:
            format = is_format_lzma() ? fmt_lzma : fmt_auto;
            break;
        case fmt_raw:
            format = fmt_raw;
            break;
        }

        switch (format) {
        case fmt_auto:
            if (opt_mode == op_decompress && opt_stdout && opt_force) {
                // No coder was set up to reset the totals the progress
                // indicator shows.
                strm.total_in = 0;
                strm.total_out = 0;
                return setup_copying;
            }
            ret = LZMA_FORMAT_ERROR;
            break;
        case fmt_xz:
            // Only blocks that record their sizes can be split among
            // threads. Without LZMA_FAIL_FAST the threaded decoder gives
            // the output and the error of the single-threaded one.
            if (threads_decoder_wanted()) {
                blockscan_start(hardware_memlimit_get(op_decompress));
                blockscan_feed(in_buf, strm.avail_in);
                strm_threaded = blockscan_first_block_sized();
            }
            ret = strm_threaded
                      ? threads_decoder_init(&strm, hardware_memlimit_get(op_decompress),
                                             LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED)
                      : lzma_stream_decoder(&strm, hardware_memlimit_get(op_decompress),
                                            LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED);
            break;
        case fmt_lzma:
            ret = lzma_alone_decoder(&strm, hardware_memlimit_get(op_decompress));
            break;
        case fmt_raw:
            ret = lzma_raw_decoder(&strm, filters);
            break;
        }

        // Let liblzma read the stream header now, so that its errors come
        // before a destination file is created.
        if (ret == LZMA_OK && format != fmt_raw) {
            strm.next_out = nullptr;
            strm.avail_out = 0;
            ret = lzma_code(&strm, LZMA_RUN);
            if (ret == LZMA_NO_CHECK || ret == LZMA_UNSUPPORTED_CHECK) {
                message_warning("%s: %s", pair->in_name, message_strm(ret));
                return setup_coding;
            }
        }
    }

    if (ret != LZMA_OK) {
        message_error("%s: %s", pair->in_name, message_strm(ret));
        if (ret == LZMA_MEMLIMIT_ERROR)
            message_mem_needed(verb_error, memusage_needed());
        return setup_failed;
    }

    return setup_coding;
}

[[nodiscard]] bool write_out(io_pair* pair, size_t size)
{
    return io_write(pair, std::span<const uint8_t>(out_buf, size));
}

// The totals of the one stream, for the progress indicator.
progress_counts strm_counts()
{
    return {strm.total_in, strm.total_out};
}

// A threaded coder's totals count what waits in its queues too. The
// threaded decoder reads ahead of an error, but its progress stops where the
// single-threaded decoder would, so the encoder alone ends on its totals.
progress_counts threaded_counts()
{
    return strm_finished && opt_mode == op_compress ? strm_counts() : threads_progress(&strm);
}

// Reads the next buffer of input into strm; true on failure.
[[nodiscard]] bool read_in(io_pair* pair, size_t size)
{
    strm.next_in = in_buf;
    size_t got;
    const bool failed = io_read(pair, std::span<uint8_t>(in_buf, size), &got);
    strm.avail_in = got;
    if (strm_threaded && opt_mode != op_compress)
        blockscan_feed(in_buf, got);
    return failed;
}

[[nodiscard]] bool coder_normal(io_pair* pair)
{
    lzma_action action = pair->in_eof ? LZMA_FINISH : LZMA_RUN;
    bool failed = true;

    strm.next_out = out_buf;
    strm.avail_out = io_buffer_size;

    while (!user_abort) {
        if (strm.avail_in == 0 && !pair->in_eof) {
            if (read_in(pair, io_buffer_size))
                break;
            if (pair->in_eof)
                action = LZMA_FINISH;
        }

        lzma_ret ret = lzma_code(&strm, action);

        if (strm.avail_out == 0) {
            if (opt_mode != op_test && write_out(pair, io_buffer_size))
                break;
            strm.next_out = out_buf;
            strm.avail_out = io_buffer_size;
        }

        if (ret == LZMA_OK) {
            message_progress_update();
            continue;
        }

        // A missing or unsupported check is only worth a warning.
        const bool halt = ret != LZMA_NO_CHECK && ret != LZMA_UNSUPPORTED_CHECK;

        if (halt && opt_mode != op_test && write_out(pair, io_buffer_size - strm.avail_out))
            break;

        if (ret == LZMA_STREAM_END) {
            // Concatenated .xz streams are taken by liblzma; anything left
            // after a .lzma or raw stream is garbage.
            if (strm.avail_in == 0 && !pair->in_eof && read_in(pair, 1))
                break;

            if (strm.avail_in == 0) {
                failed = false;
                break;
            }

            ret = LZMA_DATA_ERROR;
        }

        if (halt) {
            message_error("%s: %s", pair->in_name, message_strm(ret));
        } else {
            message_warning("%s: %s", pair->in_name, message_strm(ret));
        }

        if (ret == LZMA_MEMLIMIT_ERROR)
            message_mem_needed(verb_error, memusage_needed());

        if (halt)
            break;

        message_progress_update();
    }

    return failed;
}

[[nodiscard]] bool coder_passthru(io_pair* pair)
{
    while (strm.avail_in != 0) {
        if (user_abort)
            return true;

        if (io_write(pair, std::span<const uint8_t>(in_buf, strm.avail_in)))
            return true;

        strm.total_in += strm.avail_in;
        strm.total_out = strm.total_in;
        message_progress_update();

        if (read_in(pair, io_buffer_size))
            return true;
    }

    return false;
}

} // namespace

void coder_set_check(lzma_check new_check)
{
    check = new_check;
    check_default = false;
}

void coder_set_preset(uint32_t new_preset)
{
    preset_number = new_preset;

    while (filters_count > 0) {
        --filters_count;
        free(filters[filters_count].options);
        filters[filters_count].options = nullptr;
    }
}

void coder_set_extreme()
{
    preset_extreme = true;
}

void coder_add_filter(lzma_vli id, void* options)
{
    if (filters_count == max_filters) {
        free(options);
        message_fatal("%s", _("Maximum number of filters is four"));
    }

    filters[filters_count].id = id;
    filters[filters_count].options = options;
    ++filters_count;
}

void coder_set_compression_settings()
{
    if (filters_count == 0) {
        if (opt_format == fmt_raw) {
            message(verb_warning, "%s", _("Using a preset in raw mode is discouraged."));
            message(verb_warning, "%s",
                    _("The exact options of the presets may vary between software versions."));
        }

        if (preset_extreme)
            preset_number |= LZMA_PRESET_EXTREME;

        if (lzma_lzma_preset(&preset_options, preset_number))
            message_bug();

        filters[0].id = opt_format == fmt_lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
        filters[0].options = &preset_options;
        filters_count = 1;
    }

    filters[filters_count].id = LZMA_VLI_UNKNOWN;

    if (opt_format == fmt_lzma) {
        if (filters_count != 1 || filters[0].id != LZMA_FILTER_LZMA1)
            message_fatal("%s", _("The .lzma format supports only the LZMA1 filter"));
    } else if (opt_format == fmt_xz) {
        for (size_t i = 0; i < filters_count; ++i)
            if (filters[i].id == LZMA_FILTER_LZMA1)
                message_fatal("%s", _("LZMA1 cannot be used with the .xz format"));
    }

    message_filters_show(verb_debug, filters);

    // The threaded encoder's usage depends on the check, so it is settled
    // first.
    if (check_default)
        check = lzma_check_is_supported(LZMA_CHECK_CRC64) ? LZMA_CHECK_CRC64 : LZMA_CHECK_CRC32;
    const bool threaded = opt_mode == op_compress && threads_block_mode();

    const uint64_t memory_limit = hardware_memlimit_get(opt_mode);
    const uint64_t memory_usage = threaded ? threads_encoder_settle(filters, check, memory_limit)
                                  : opt_mode == op_compress ? lzma_raw_encoder_memusage(filters)
                                                            : lzma_raw_decoder_memusage(filters);
    if (memory_usage == UINT64_MAX)
        message_fatal("%s", _("Unsupported filter chain or filter options"));

    message_mem_needed(verb_debug, memory_usage);

    if (opt_mode == op_compress) {
        const uint64_t decmem = lzma_raw_decoder_memusage(filters);
        if (decmem != UINT64_MAX)
            message(verb_debug, _("Decompression will need %s MiB of memory."),
                    uint64_to_str(round_up_to_mib(decmem)).str);
    }

    if (memory_usage > memory_limit)
        adjust_dictionary(memory_usage, memory_limit);

    if (threaded)
        message(verb_debug, _("Threads in use: %s"), uint64_to_str(threads_encoder_count()).str);
}

void coder_run(const char* filename)
{
    message_filename(filename);
    if (opt_json)
        jsonout_file_begin(filename);

    // -c lets anything readable through; -f links and odd modes.
    const io_src_checks checks{opt_stdout || opt_force, !opt_stdout, !opt_force};
    io_pair* const pair = io_open_src(filename, checks);
    if (pair == nullptr) {
        if (opt_json)
            jsonout_test_end({false, false, LZMA_CHECK_NONE, 0, 0});
        return;
    }

    bool success = false;
    bool coded = false;   // a decoder ran, so strm holds this file's totals
    bool salvage = false; // salvage mode decoded the file, and holds its totals
    bool xz_header = false;

    if (!read_in(pair, io_buffer_size)) {
        // The decoder reads the .xz stream header during coder_init, and
        // only an .xz stream has a check to report. Salvage mode reads the
        // stream headers itself, so that a damaged one still leaves the
        // blocks behind it to be saved.
        const bool xz = (opt_format == fmt_auto || opt_format == fmt_xz) && is_format_xz() &&
                        strm.avail_in >= 12;
        salvage = opt_salvage && opt_format != fmt_lzma && opt_format != fmt_raw && is_format_xz();
        const coder_init_ret init_ret = salvage ? setup_coding : coder_init(pair);
        coded = init_ret == setup_coding && !salvage;
        xz_header = xz && coded;

        if (init_ret != setup_failed && !user_abort &&
            (opt_mode == op_test || !io_open_dest(pair))) {
            const off_t size = pair->in_stat.st_size;
            message_progress_start(salvage         ? &salvage_counts
                                   : strm_threaded ? &threaded_counts
                                                   : &strm_counts,
                                   size > 0 ? static_cast<uint64_t>(size) : 0);
            const bool failed =
                init_ret == setup_copying ? coder_passthru(pair)
                : salvage ? salvage_run(pair, std::span<const uint8_t>(in_buf, strm.avail_in))
                          : coder_normal(pair);
            strm_finished = true;
            success = !failed;
            message_progress_end(success);
        }
    }

    io_close(pair, success);

    if (opt_json) {
        const progress_counts counts = salvage ? salvage_counts()
                                       : coded ? strm_counts()
                                               : progress_counts{0, 0};
        jsonout_test_end({success, xz_header, xz_header ? lzma_get_check(&strm) : LZMA_CHECK_NONE,
                          counts.in, counts.out});
    }
}
