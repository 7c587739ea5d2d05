#include "err.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* orle_progname = nullptr;

void orle_vwarnc(int code, const char* fmt, va_list ap) {
  // What the program printed before the diagnostic comes before it too when
  // both streams end up in one place (a terminal, "2>&1"), although the
  // output is buffered.
  std::fflush(stdout);
  // A null name would print "(null)"; fall back to something meaningful.
  std::fprintf(stderr, "%s: ", orle_progname != nullptr ? orle_progname : "");
  std::vfprintf(stderr, fmt, ap);
  if (code != 0) std::fprintf(stderr, ": %s", std::strerror(code));
  std::fprintf(stderr, "\n");
}

void orle_warnc(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  orle_vwarnc(code, fmt, ap);
  va_end(ap);
}

void orle_errc(int status, int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  orle_vwarnc(code, fmt, ap);
  va_end(ap);
  std::exit(status);
}
