// The driver: start-up in its fixed order, the loop over the input names
// and the name list, and the exit.
#include <errno.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "args.h"
#include "coder.h"
#include "file_io.h"
#include "hardware.h"
#include "jsonout.h"
#include "list.h"
#include "many.h"
#include "message.h"
#include "moklib.h"
#include "repair.h"
#include "settings.h"
#include "signals.h"
#include "support.h"

namespace {

// The name-list reader's buffer: grows by doubling, lives for the process.
char* name_buf = nullptr;
size_t name_buf_size = 256;

// The next name of the --files/--files0 list, or null at its end, after an
// error (reported), or once the user has interrupted us.
const char* read_name(const args_result* args)
{
    if (name_buf == nullptr)
        name_buf = static_cast<char*>(xrealloc(nullptr, name_buf_size));

    size_t pos = 0;
    while (!user_abort) {
        const int c = fgetc(args->namelist_stream);

        if (ferror(args->namelist_stream)) {
            // An interrupted read is no error, and must not make the
            // following characters look failed.
            if (errno == EINTR) {
                clearerr(args->namelist_stream);
                continue;
            }
            message_error(_("%s: Error reading filenames: %s"), args->namelist_name,
                          strerror(errno));
            return nullptr;
        }

        if (feof(args->namelist_stream)) {
            if (pos != 0)
                message_error(_("%s: Unexpected end of input when reading filenames"),
                              args->namelist_name);
            return nullptr;
        }

        if (c == args->namelist_delim) {
            if (pos == 0)
                continue;
            name_buf[pos] = '\0';
            return name_buf;
        }

        if (c == '\0') {
            message_error(_("%s: Null character found when reading filenames; "
                            "maybe you meant to use `--files0' instead of `--files'?"),
                          args->namelist_name);
            return nullptr;
        }

        name_buf[pos++] = static_cast<char>(c);
        if (pos == name_buf_size) {
            name_buf_size *= 2;
            name_buf = static_cast<char*>(xrealloc(name_buf, name_buf_size));
        }
    }

    return nullptr;
}

const args_result* run_args = nullptr;   // the names of the run
void (*run_file)(const char*) = nullptr; // the coder's or the lister's run of a file
size_t next_arg = 0;                     // next_name: the next name of the command line

// What the loop does with a name; "-" of the command line is standard
// input, which must not be a terminal and must not be the name list at the
// same time.
void run_name(const char* name, bool from_args)
{
    if (!from_args || strcmp(name, "-") != 0) {
        run_file(name);
        return;
    }

    if (settings.mode == op_compress ? is_tty_stdout() : is_tty_stdin()) {
        if (settings.json)
            jsonout_skipped(stdin_filename);
        return;
    }
    if (run_args->namelist_name == stdin_filename) {
        message_error("%s", _("Cannot read data from standard input "
                              "when reading filenames from standard input"));
        if (settings.json)
            jsonout_skipped(stdin_filename);
        return;
    }
    run_file(stdin_filename);
}

// Whether run_name takes the name to a run, which counts in the headers.
bool name_runs(const char* name, bool from_args)
{
    if (!from_args || strcmp(name, "-") != 0)
        return true;
    if (isatty(settings.mode == op_compress ? STDOUT_FILENO : STDIN_FILENO))
        return false;
    return run_args->namelist_name != stdin_filename;
}

// The names in their order: the command line's, then the list's.
const char* next_name(bool* from_args)
{
    *from_args = next_arg < run_args->input_count;
    if (*from_args)
        return run_args->input_names[next_arg++];
    return run_args->namelist_name != nullptr ? read_name(run_args) : nullptr;
}

// Whether next_name has its name without waiting: the command line's, a
// list in a file, or a name whole in the stream's buffer.
bool name_ready()
{
    if (next_arg < run_args->input_count || run_args->namelist_name == nullptr)
        return true;
    FILE* const list = run_args->namelist_stream;
    struct stat st;
    if (feof(list) || (fstat(fileno(list), &st) == 0 && S_ISREG(st.st_mode)))
        return true;
    const char* const buffered = list->_IO_read_ptr;
    return buffered != nullptr && list->_IO_read_end > buffered &&
           memchr(buffered, run_args->namelist_delim,
                  static_cast<size_t>(list->_IO_read_end - buffered)) != nullptr;
}

// List mode shows no progress, and a progress signal arriving while stdio
// waits on a slow reader would make it give up on the listing.
void block_progress_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; message_progress_sigs[i] != 0; ++i)
        sigaddset(&set, message_progress_sigs[i]);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// --repair takes all its names at once: the file and its copies.
[[noreturn]] void repair_main(const args_result* args)
{
    if (args->namelist_name != nullptr)
        message_fatal("%s", _("--repair takes its files from the command line, not from "
                              "--files or --files0"));
    for (size_t i = 0; i < args->input_count; ++i)
        if (strcmp(args->input_names[i], "-") == 0)
            message_fatal("%s", _("--repair works on named files, not on standard input"));
    repair_run(args->input_names, args->input_count);
    if (settings.json)
        jsonout_write();
    signals_exit();
    moklib_exit(get_final_exit_status(), status_error, settings.verbosity != verb_silent);
}

} // namespace

int main(int argc, char** argv)
{
    moklib_progname_init(argv);
    io_init();

    setlocale(LC_ALL, "");
    bindtextdomain("ruvo", RUVO_LOCALEDIR);
    textdomain("ruvo");

    message_init();
    hardware_init();

    args_result args;
    args_parse(&args, argc, argv);
    // Freezing the chain checks it against the format and the memory limit,
    // and may adjust it; its debug lines come before the later refusals.
    if ((settings.mode == op_compress && !settings.repair) || settings.format == fmt_raw)
        coder_set_compression_settings();
    args_refuse_frozen();
    if (settings.json)
        jsonout_start();

    message_set_files(args.namelist_name != nullptr ? 0U
                                                    : static_cast<unsigned int>(args.input_count));

    if (settings.mode == op_compress &&
        (settings.to_stdout ||
         (!settings.repair && args.input_count == 1 && strcmp(args.input_names[0], "-") == 0)) &&
        is_tty_stdout()) {
        message_try_help();
        moklib_exit(status_error, status_error, false);
    }

    if (settings.mode != op_list) {
        if (signals_init())
            message_signal_handler();
    } else {
        block_progress_signals();
    }

    if (settings.repair)
        repair_main(&args);

    run_args = &args;
    run_file = settings.mode == op_list ? &list_file : &coder_run;

    if (many_wanted(args.input_count, args.namelist_name != nullptr)) {
        many_run({next_name, run_name, name_runs, name_ready});
    } else {
        for (size_t i = 0; i < args.input_count && !user_abort; ++i)
            run_name(args.input_names[i], true);
        if (args.namelist_name != nullptr) {
            const char* name;
            while ((name = read_name(&args)) != nullptr)
                run_file(name);
        }
    }
    if (args.namelist_name != nullptr && args.namelist_name != stdin_filename)
        (void)fclose(args.namelist_stream);

    if (settings.mode == op_list)
        list_totals();
    if (settings.json)
        jsonout_write();

    signals_exit();

    moklib_exit(get_final_exit_status(), status_error, settings.verbosity != verb_silent);
}
