// Terminating signals become the user_abort flag; short critical sections
// hold the hooked signals back; the caught signal is re-raised at the end.
#pragma once

#include <signal.h>

// Set by the handler of SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU, SIGXFSZ.
extern volatile sig_atomic_t user_abort;

void signals_init();

// Nesting pair; does nothing before signals_init. Both keep errno.
void signals_block();
void signals_unblock();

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
