// The driver: exit status of the run and the name that stands for
// standard input.
#pragma once

enum exit_status_type : int {
    status_success = 0,
    status_error = 1,
    status_warning = 2,
};

// "(stdin)": standard input wherever a file name is expected. Compare
// by address, never by text, so that a file of that name stays a file.
extern const char stdin_filename[];

// Records a new exit status; an error, once recorded, is never lowered.
void set_exit_status(exit_status_type new_status);

// -Q: a final warning status becomes success.
void set_exit_no_warn();
