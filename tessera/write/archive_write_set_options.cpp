// Option texts for the format writer and the compressor of a writing handle.
#include "tessera.h"

#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// Passes option text to the set_option callbacks of the chosen format writer and compressor. Both
// single-module setters check that the handle is a write handle still in its new state, clear the
// old error, then let apply_options walk the text and fold the callbacks' results into one status.
// The combined setter runs the format side first, then the compressor side on the same text, and
// merges the two statuses.
archive_write* new_write_handle(archive* a, const char* function) {
  __archive_check_magic(a, MAGIC_WRITE, STATE_NEW, function);
  return static_cast<archive_write*>(a);
}

// Feeds every option for `module` to `set_option`. A rejected option warns
// and the rest are still applied; only STATUS_FATAL stops early.
int apply_options(archive_write* a, const char* text, const char* module,
                  int (*set_option)(archive_write*, const char*, const char*),
                  const char* malformed_message) {
  int ret = STATUS_OK;
  const int r = __archive_for_each_option(
      text, module != nullptr ? module : "",
      [&](const char* key, const char* value) {
        const int taken = set_option(a, key, value);
        if (taken == STATUS_FATAL) return STATUS_FATAL;
        if (taken < STATUS_OK) {
          archive_set_error(a, ERR_GENERIC, "Unsupported option ``%s''", key);
          // Kept outside the lambda because the lambda returns STATUS_OK to go on to the next
          // option; a later accepted option does not erase the warning.
          ret = STATUS_WARN;
        }
        return STATUS_OK;
      });
  if (r == STATUS_FATAL) return STATUS_FATAL;
  if (r == option_malformed) {
    archive_set_error(a, ERR_GENERIC, "%s", malformed_message);
    return STATUS_WARN;
  }
  return ret;
}

}  // namespace

int archive_write_set_format_options(struct archive* handle, const char* text) {
  archive_write* a =
      new_write_handle(handle, "archive_write_set_format_options");
  archive_clear_error(a);
  // With no writer chosen, or one that takes no options, the text is ignored and the call
  // succeeds; the compressor setter warns in the same situation.
  if (text == nullptr || text[0] == '\0' || a->writer == nullptr ||
      a->writer->set_option == nullptr)
    return STATUS_OK;
  return apply_options(a, text, a->writer->name, a->writer->set_option,
                       "Malformed options string.");
}

int archive_write_set_compressor_options(struct archive* handle,
                                         const char* text) {
  archive_write* a =
      new_write_handle(handle, "archive_write_set_compressor_options");
  archive_clear_error(a);
  if (text == nullptr || text[0] == '\0') return STATUS_OK;
  if (a->compressor == nullptr || a->compressor->set_option == nullptr) {
    archive_set_error(a, ERR_GENERIC, "Unsupported option ``%s''", text);
    return STATUS_WARN;
  }
  return apply_options(a, text, a->compressor->name, a->compressor->set_option,
                       "Illegal format options.");
}

// An option one module takes and the other does not raises no warning.
int archive_write_set_options(struct archive* handle, const char* text) {
  new_write_handle(handle, "archive_write_set_options");
  const int format_result = archive_write_set_format_options(handle, text);
  // Only results worse than a warning stop here; after a mere warning the compressor may still
  // take the option.
  if (format_result < STATUS_WARN) return format_result;
  const int compressor_result =
      archive_write_set_compressor_options(handle, text);
  if (compressor_result < STATUS_WARN) return compressor_result;
  // A warning from one side alone is dropped: format STATUS_WARN with compressor STATUS_OK gives
  // STATUS_OK.
  return format_result == STATUS_WARN && compressor_result == STATUS_WARN
             ? STATUS_WARN
             : STATUS_OK;
}
