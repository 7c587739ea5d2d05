// Option texts on a reading handle: format options go to every registered
// reader that has a name and an option callback, filter options to every
// filter of the chain whose kind has one.
#include "tessera.h"

#include "archive_private.h"
#include "archive_read_private.h"

using namespace tessera;

namespace {

archive_read* as_read(archive* a, const char* function) {
  __archive_check_magic(a, MAGIC_READ, STATE_NEW, function);
  return static_cast<archive_read*>(a);
}

bool is_empty(const char* text) { return text == nullptr || *text == '\0'; }

}  // namespace

int archive_read_set_format_options(struct archive* handle,
                                    const char* options) {
  archive_read* a = as_read(handle, "archive_read_set_format_options");
  if (is_empty(options)) return STATUS_OK;
  int last = STATUS_OK;
  for (auto& slot : a->format_slots) {
    if (slot.ops == nullptr || slot.ops->name == nullptr ||
        slot.ops->set_option == nullptr)
      continue;
    // A reader finds its state through active_format, even here.
    last = __archive_for_each_option(
        options, slot.ops->name, [&](const char* key, const char* value) {
          a->active_format = &slot;
          const int r = slot.ops->set_option(a, key, value);
          a->active_format = nullptr;
          return r;
        });
    if (last == STATUS_FATAL) return STATUS_FATAL;
  }
  if (last == option_malformed) {
    archive_set_error(a, ERR_GENERIC, "Illegal format options.");
    return STATUS_WARN;
  }
  return STATUS_OK;
}

int archive_read_set_filter_options(struct archive* handle,
                                    const char* options) {
  archive_read* a = as_read(handle, "archive_read_set_filter_options");
  if (is_empty(options)) return STATUS_OK;
  // Filters exist only once the handle has been opened, so before that any
  // text is accepted without effect.
  for (archive_read_filter* f = a->chain_top; f != nullptr; f = f->upstream) {
    archive_read_filter_bidder* kind = f->bidder;
    if (kind == nullptr || kind->ops->set_option == nullptr) continue;
    const int r = __archive_for_each_option(
        options, kind->ops->name, [&](const char* key, const char* value) {
          return kind->ops->set_option(kind, key, value);
        });
    if (r == STATUS_FATAL) return STATUS_FATAL;
    if (r == option_malformed) {
      archive_set_error(a, ERR_GENERIC, "Illegal format options.");
      return STATUS_WARN;
    }
  }
  return STATUS_OK;
}

int archive_read_set_options(struct archive* handle, const char* options) {
  archive_read* a = as_read(handle, "archive_read_set_options");
  archive_clear_error(a);
  const int r = archive_read_set_format_options(a, options);
  if (r != STATUS_OK) return r;
  return archive_read_set_filter_options(a, options);
}
