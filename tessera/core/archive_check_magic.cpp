// The misuse check every public operation runs first, and the fatal exit for
// failures that have no handle to report through.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "archive_platform_io.h"
#include "archive_private.h"

using namespace tessera;

namespace {

// Raw writes to descriptor 2: stdio may be in any state when misuse is
// detected, and its buffers would be lost by abort(). A failure leaves
// nowhere to complain to.
void write_stderr(std::string_view text) {
  (void)__archive_write_fd_all(
      2, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

std::string_view state_name(uint32_t bit) {
  switch (bit) {
  case STATE_NEW: return "new";
  case STATE_HEADER: return "header";
  case STATE_DATA: return "data";
  case STATE_EOF: return "eof";
  case STATE_CLOSED: return "closed";
  case STATE_FATAL: return "fatal";
  default: return "??";
  }
}

// Lowest bit first, separated by "/".
void write_state_names(uint32_t states) {
  bool first = true;
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((states & bit) == 0) continue;
    if (!first) write_stderr("/");
    write_stderr(state_name(bit));
    first = false;
  }
}

}  // namespace

void tessera::__archive_check_magic(archive* a, uint32_t magic,
                                    uint32_t state_mask, const char* function) {
  const std::string_view name = function != nullptr ? function : "??";
  // A null handle is as invalid as a freed one.
  if (a == nullptr || a->handle_magic != magic) {
    write_stderr("INTERNAL ERROR: Function ");
    write_stderr(name);
    write_stderr(" invoked with invalid struct archive structure.\n");
    std::abort();
  }
  if (state_mask == STATE_ANY || (state_mask & a->handle_state) != 0) return;
  write_stderr("INTERNAL ERROR: Function '");
  write_stderr(name);
  write_stderr("' invoked with archive structure in state '");
  write_state_names(a->handle_state);
  write_stderr("', should be in state '");
  write_state_names(state_mask);
  write_stderr("'\n");
  std::abort();
}

void tessera::__archive_misuse(const char* function, const char* what) {
  write_stderr("INTERNAL ERROR: Function '");
  write_stderr(function != nullptr ? function : "??");
  write_stderr("' ");
  write_stderr(what != nullptr ? what : "");
  write_stderr("\n");
  std::abort();
}

void tessera::__archive_errx(int code, const char* message) {
  write_stderr("Fatal Internal Error in tessera: ");
  if (message != nullptr) write_stderr(message);
  write_stderr("\n");
  std::exit(code);
}
