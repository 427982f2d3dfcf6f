// Process and terminal helpers shared by the programs of the suite: the
// standard descriptors, the program name, the checked exit, processor count
// and display widths of multibyte text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef ENABLE_NLS
#include <libintl.h>
#define _(msgid) gettext(msgid)
#else
#define _(msgid) (msgid)
#endif
#define N_(msgid) msgid

// argv[0] exactly as the program was started; null until moklib_progname_init.
extern const char* moklib_progname;

// Reopens closed descriptors 0, 1 and 2 on /dev/null; exits with
// failure_status (printing nothing) when that cannot be done.
void moklib_open_stdxxx(int failure_status);

void moklib_progname_init(char** argv);

// Closes standard output and standard error, checking both unless status is
// already failure_status, and exits. A failure turns the status into
// failure_status; report_stdout_error prints why standard output failed.
[[noreturn]] void moklib_exit(int status, int failure_status, bool report_stdout_error);

// Online processors, 0 when unknown.
uint32_t moklib_cpucores();

// Display width of text in columns, SIZE_MAX on failure; *bytes gets strlen.
size_t moklib_mbstr_width(const char* str, size_t* bytes);

// printf field width that makes str fill at least columns_min columns; -1 on failure.
int moklib_mbstr_fw(const char* str, int columns_min);
