/*
 * Diagnostics go to standard error as one line each, after the progress module has completed the
 * line it is showing, and warnings and errors also update the exit status held here. Warnings and
 * errors pass their arguments first to the optional capture callback, whatever the verbosity, and
 * then to the printer, which applies the verbosity limit. Fatal messages skip the callback and end
 * the process with the error status.
 */
#include "message.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "moklib.h"
#include "progress.h"
#include "signals.h"

namespace {

exit_status_type exit_status = status_success; // only ever raised, but for the tests' reset
message_capture_fn capture = nullptr;

[[gnu::format(printf, 2, 0)]] void captured(bool is_error, const char* fmt, va_list ap)
{
    if (capture == nullptr)
        return;
    va_list copy;
    // The caller formats the same va_list again for printing, and a list already walked cannot be
    // reused, so the callback gets a copy.
    va_copy(copy, ap);
    capture(is_error, fmt, copy);
    va_end(copy);
}

[[gnu::format(printf, 2, 0)]] void vmessage(int level, const char* fmt, va_list ap)
{
    if (level > settings.verbosity)
        return;

    // Taken before the flush and held to the newline, so the guard covers the whole line;
    // progress_flush may take a second one inside it, so guards must nest.
    const signals_guard guard;
    progress_flush_line();
    fprintf(stderr, _("%s: "), moklib_progname);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

struct strm_text {
    lzma_ret code;
    const char* text;
};

// Stored untranslated, as the table is built before any locale is chosen; message_strm translates
// on lookup.
constexpr std::array strm_texts{
    strm_text{LZMA_NO_CHECK, N_("No integrity check; not verifying file integrity")},
    strm_text{LZMA_UNSUPPORTED_CHECK,
              N_("Unsupported type of integrity check; not verifying file integrity")},
    strm_text{LZMA_MEMLIMIT_ERROR, N_("Memory usage limit reached")},
    strm_text{LZMA_FORMAT_ERROR, N_("File format not recognized")},
    strm_text{LZMA_OPTIONS_ERROR, N_("Unsupported options")},
    strm_text{LZMA_DATA_ERROR, N_("Compressed data is corrupt")},
    strm_text{LZMA_BUF_ERROR, N_("Unexpected end of input")},
};

} // namespace

void message_init()
{
    if (progress_init())
        message_signal_handler();
}

int message_verbosity_get()
{
    return settings.verbosity;
}

void message_set_files(unsigned int files)
{
    progress_set_files(files);
}

void message_filename(const char* src_name)
{
    progress_set_filename(src_name);
}

void message(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(level, fmt, ap);
    va_end(ap);
}

void message_warning(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    captured(false, fmt, ap);
    vmessage(verb_warning, fmt, ap);
    va_end(ap);
    set_exit_status(status_warning);
}

void message_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    captured(true, fmt, ap);
    vmessage(verb_error, fmt, ap);
    va_end(ap);
    set_exit_status(status_error);
}

void message_robot(const char* fmt, ...)
{
    // Returns before va_start, so no va_end is owed. Neither the capture nor the exit status is
    // touched in this function.
    if (settings.verbosity < verb_error)
        return;
    va_list ap;
    va_start(ap, fmt);
    {
        const signals_guard guard;
        progress_flush_line();
        vfprintf(stderr, fmt, ap);
        fputc('\n', stderr);
    }
    va_end(ap);
}

void message_error_unless_robot(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    captured(true, fmt, ap);
    if (!settings.robot)
        vmessage(verb_error, fmt, ap);
    va_end(ap);
    set_exit_status(status_error);
}

void message_fatal(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(verb_error, fmt, ap);
    va_end(ap);
    moklib_exit(status_error, status_error, false);
}

void message_bug()
{
    message_fatal("%s", _("Internal error (bug)"));
}

void message_signal_handler()
{
    message_fatal("%s", _("Cannot establish signal handlers"));
}

void message_set_capture(message_capture_fn fn)
{
    capture = fn;
}

const char* message_strm(lzma_ret code)
{
    if (code == LZMA_MEM_ERROR)
        return strerror(ENOMEM);
    for (const strm_text& entry : strm_texts)
        if (entry.code == code)
            return _(entry.text);
    // Codes the table lacks, such as LZMA_PROG_ERROR, end here.
    return _("Internal error (bug)");
}

void message_try_help()
{
    message(verb_warning, _("Try `%s --help' for more information."), moklib_progname);
}

void set_exit_status(exit_status_type new_status)
{
    // Error is number 1 and warning 2, so keeping the larger number would be wrong: a warning
    // followed by an error gives 1, and an error followed by a warning stays 1.
    if (exit_status != status_error)
        exit_status = new_status;
}

exit_status_type get_exit_status()
{
    return exit_status;
}

exit_status_type get_final_exit_status()
{
    if (exit_status == status_warning && settings.no_warn)
        return status_success;
    return exit_status;
}

void reset_exit_status()
{
    exit_status = status_success;
}
