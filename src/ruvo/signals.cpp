#include "signals.h"

#include <errno.h>
#include <pthread.h>

#include <array>

volatile sig_atomic_t user_abort = 0;

const int message_progress_sigs[] = {SIGALRM, SIGUSR1, 0};

namespace {

constexpr std::array terminating_sigs{SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ};

volatile sig_atomic_t exit_signal = 0; // the terminating signal caught last
sigset_t hooked_signals;               // terminating plus progress signals
bool signals_are_initialized = false;  // set by signals_init
size_t signals_block_count = 0;        // nesting depth of signals_block

void signal_handler(int sig)
{
    exit_signal = sig;
    user_abort = 1;
}

} // namespace

bool signals_init()
{
    sigemptyset(&hooked_signals);
    for (const int sig : terminating_sigs)
        sigaddset(&hooked_signals, sig);
    for (size_t i = 0; message_progress_sigs[i] != 0; ++i)
        sigaddset(&hooked_signals, message_progress_sigs[i]);

    // No SA_RESTART: an interrupted read or write must come back so that
    // the loops can see user_abort.
    struct sigaction sa {};

    sa.sa_handler = &signal_handler;
    sa.sa_mask = hooked_signals;
    sa.sa_flags = 0;

    for (const int sig : terminating_sigs) {
        // A signal ignored by whoever started us stays ignored.
        struct sigaction old {};

        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &sa, nullptr) != 0)
            return true;
    }

    signals_are_initialized = true;
    return false;
}

void signals_block()
{
    if (!signals_are_initialized)
        return;
    if (signals_block_count++ == 0) {
        const int saved_errno = errno;
        pthread_sigmask(SIG_BLOCK, &hooked_signals, nullptr);
        errno = saved_errno;
    }
}

void signals_unblock()
{
    if (!signals_are_initialized)
        return;
    if (--signals_block_count == 0) {
        const int saved_errno = errno;
        pthread_sigmask(SIG_UNBLOCK, &hooked_signals, nullptr);
        errno = saved_errno;
    }
}

int signals_caught()
{
    return exit_signal;
}

void signals_forget()
{
    exit_signal = 0;
    user_abort = 0;
}

void signals_exit()
{
    const int sig = exit_signal;
    if (sig == 0)
        return;

    struct sigaction sa {};

    sa.sa_handler = SIG_DFL;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
    raise(sig);
}
