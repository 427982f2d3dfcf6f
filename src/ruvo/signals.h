// Terminating signals become the user_abort flag; short critical sections
// hold the hooked signals back; the caught signal is re-raised at the end.
// Below the message module: every diagnostic is written inside such a
// section.
#pragma once

#include <signal.h>

// Set by the handler of SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ.
extern volatile sig_atomic_t user_abort;

// SIGALRM, SIGUSR1, 0: the signals that ask for a progress update. The
// progress indicator handles them; they are hooked here too, so that a
// critical section holds them back.
extern const int message_progress_sigs[];

// Installs the handlers; true when that fails (not reported).
[[nodiscard]] bool signals_init();

// Nesting pair; does nothing before signals_init. Both keep errno.
void signals_block();
void signals_unblock();

// The terminating signal caught last, or 0; and forgetting it, with
// user_abort, in a process that goes on to other work.
[[nodiscard]] int signals_caught();
void signals_forget();

// Re-raises a caught terminating signal with its default action.
void signals_exit();

// Holds the hooked signals back for the lifetime of the guard.
struct signals_guard {
    signals_guard()
    {
        signals_block();
    }

    ~signals_guard()
    {
        signals_unblock();
    }

    signals_guard(const signals_guard&) = delete;
    signals_guard& operator=(const signals_guard&) = delete;
};
