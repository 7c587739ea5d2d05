// Diagnostics shared by the front ends: one line on standard error, the
// program name first.
#ifndef TESSERA_FE_ERR_H_INCLUDED
#define TESSERA_FE_ERR_H_INCLUDED

#include <cstdarg>

// The prefix of every diagnostic. Each program's main sets it from argv[0]
// before anything can be printed; it is borrowed, never freed.
extern const char* orle_progname;

// Writes "<progname>: <message>" and, when code is non-zero, ": <system
// text for code>", then a newline.
void orle_vwarnc(int code, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
void orle_warnc(int code, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Prints like orle_warnc, then exits the process with `status`.
[[noreturn]] void orle_errc(int status, int code, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#endif  // TESSERA_FE_ERR_H_INCLUDED
