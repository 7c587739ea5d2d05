// The option-string scanner behind the read and write option setters.
#include <cstring>

#include "archive_private.h"

using namespace tessera;

namespace {

// Scans a comma-separated list of options, each of the form [module:][!]key[=value], and hands out
// one per call. The result is the offset at which the caller starts its next call, 0 when no
// option is left, or option_malformed. Options meant for another module are checked for syntax
// like the rest but skipped within the same call.
enum class scan_state { start, key, key_after_module, value };

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

int tessera::__archive_parse_options(const char* text, const char* module,
                                     int key_size, char* key, int value_size,
                                     char* value) {
  if (text == nullptr || key_size < 1 || value_size < 1) return 0;
  const int key_max = key_size - 1;
  const int value_max = value_size - 1;
  scan_state state = scan_state::start;
  int key_length = 0;
  int value_length = 0;
  bool is_negated = false;
  bool applies = true;
  const char* p = text;

  // Finishes the current option; true when the caller should return it.
  auto complete = [&](bool had_value) {
    // A bare key means "1" and a negated one leaves the value empty: "a" gives "1", "!a" gives "".
    if (!had_value && !is_negated) {
      value[0] = '1';
      value_length = 1;
    }
    key[key_length] = '\0';
    value[value_length] = '\0';
    // False for another module's option; the scan then goes on, although key and value have
    // already been overwritten.
    return applies;
  };

  for (;; ++p) {
    if (state == scan_state::start) {
      key_length = 0;
      value_length = 0;
      is_negated = false;
      applies = true;
      state = scan_state::key;
    }
    const char c = *p;
    if (c == '\0') break;
    if (state == scan_state::value) {
      if (c == ',') {
        if (value_length == 0) return option_malformed;
        // The offset includes the comma: with module "zip", "zip:level=9,x" returns 12, the
        // position of "x".
        if (complete(true)) return static_cast<int>(p + 1 - text);
        state = scan_state::start;
      } else if (c != ' ') {
        // Spaces are dropped even inside a value, so "a b" is stored as "ab".
        if (value_length >= value_max) return option_malformed;
        value[value_length++] = c;
      }
      continue;
    }
    // The two key states.
    if (is_key_char(c)) {
      if (key_length == 0 && !(c >= 'a' && c <= 'z')) return option_malformed;
      if (key_length >= key_max) return option_malformed;
      key[key_length++] = c;
    } else if (c == '!') {
      // The mark must stand before the key but after the module: "zip:!a" is accepted, "!zip:a" is
      // not.
      if (key_length > 0) return option_malformed;
      is_negated = true;
    } else if (c == ':') {
      if (state == scan_state::key_after_module || key_length == 0 ||
          is_negated)
        return option_malformed;
      // What was collected as a key turns out to be the module name. It has no terminator yet,
      // hence the comparison by length and bytes. Without a module from the caller, no prefixed
      // option applies.
      applies = module != nullptr &&
                std::strlen(module) == static_cast<size_t>(key_length) &&
                std::memcmp(key, module, static_cast<size_t>(key_length)) == 0;
      // The key proper now overwrites the module name in the same buffer.
      key_length = 0;
      state = scan_state::key_after_module;
    } else if (c == '=') {
      if (key_length == 0 || is_negated) return option_malformed;
      state = scan_state::value;
    } else if (c == ',') {
      if (key_length == 0) return option_malformed;
      if (complete(false)) return static_cast<int>(p + 1 - text);
      state = scan_state::start;
    } else if (c != ' ') {
      return option_malformed;
    }
  }

  // End of the text.
  switch (state) {
  case scan_state::start: return 0;
  case scan_state::key:
  case scan_state::key_after_module:
    // Reached with no key for an empty text, or after the trailing comma of a skipped option;
    // neither is an error.
    if (key_length == 0) return 0;
    // No comma follows here, so the offset is that of the terminator, and a next call from there
    // returns 0.
    return complete(false) ? static_cast<int>(p - text) : 0;
  case scan_state::value:
    if (value_length == 0) return option_malformed;
    return complete(true) ? static_cast<int>(p - text) : 0;
  }
  return 0;
}
