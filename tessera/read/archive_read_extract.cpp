// Extraction helpers: restore the current entry of a reading handle to disk
// through a disk-writing handle, private or the caller's.
#include <cerrno>
#include <memory>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_read_private.h"

using namespace tessera;

struct tessera::read_extract_state {
  archive* disk_writer = nullptr;  // owned; finished by the cleanup
  void (*progress)(void*) = nullptr;
  void* progress_data = nullptr;
};

namespace {

archive_read* as_read(archive* a) { return static_cast<archive_read*>(a); }

// Called by archive_read_close: closing the private disk writer applies the
// deferred directory fix-ups, so its result belongs to the close result.
int archive_read_extract_cleanup(archive_read* a) {
  std::unique_ptr<read_extract_state> state(a->extract_state);
  a->extract_state = nullptr;
  a->extract_cleanup = nullptr;
  if (!state || state->disk_writer == nullptr) return STATUS_OK;
  return archive_write_finish(state->disk_writer);
}

read_extract_state* get_extract(archive_read* a) {
  if (a->extract_state != nullptr) return a->extract_state;
  auto state = try_make_unique<read_extract_state>();
  if (state) state->disk_writer = archive_write_disk_new();
  if (!state || state->disk_writer == nullptr) {
    archive_set_error(a, ENOMEM, "Can't extract");
    return nullptr;
  }
  // Without the cached lookups owners are restored by number only.
  (void)archive_write_disk_set_standard_lookup(state->disk_writer);
  a->extract_state = state.release();
  a->extract_cleanup = archive_read_extract_cleanup;
  return a->extract_state;
}

// Copies the entry's data; `*is_cut_short` tells a failed read (the data
// ended before the entry did) from a disk-side failure.
int copy_data(archive_read* a, archive* ad, bool* is_cut_short) {
  for (;;) {
    const void* buffer = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    int r = archive_read_data_block(a, &buffer, &size, &offset);
    if (r == STATUS_EOF) return STATUS_OK;
    if (r != STATUS_OK) {
      *is_cut_short = true;
      return r;
    }
    r = static_cast<int>(archive_write_data_block(ad, buffer, size, offset));
    if (r < STATUS_WARN) r = STATUS_WARN;
    if (r != STATUS_OK) {
      archive_set_error(a, archive_errno(ad), "%s", archive_error_string(ad));
      return r;
    }
    if (a->extract_state != nullptr && a->extract_state->progress != nullptr)
      a->extract_state->progress(a->extract_state->progress_data);
  }
}

}  // namespace

int archive_read_extract(struct archive* handle, struct archive_entry* entry,
                         int flags) {
  __archive_check_magic(handle, MAGIC_READ, STATE_ANY, "archive_read_extract");
  archive_read* a = as_read(handle);
  read_extract_state* state = get_extract(a);
  if (state == nullptr) return STATUS_FATAL;
  archive_write_disk_set_options(state->disk_writer, flags);
  return archive_read_extract2(handle, entry, state->disk_writer);
}

int archive_read_extract2(struct archive* handle, struct archive_entry* entry,
                          struct archive* ad) {
  __archive_check_magic(handle, MAGIC_READ, STATE_ANY, "archive_read_extract");
  archive_read* a = as_read(handle);
  archive_write_disk_set_skip_file(ad, a->skip_dev, a->skip_ino);

  // Disk-side failures are capped at a warning: the next entry can still
  // be restored.
  int r = archive_write_header(ad, entry);
  if (r < STATUS_WARN) r = STATUS_WARN;
  bool is_cut_short = false;
  if (r != STATUS_OK) {
    archive_copy_error(a, ad);
  } else if (archive_entry_size(entry) > 0 ||
             !archive_entry_size_is_set(entry)) {
    // The disk writer sets the size to 0 when it takes no data; an entry
    // whose size the header did not give (a zip entry with a descriptor)
    // has its data all the same.
    r = copy_data(a, ad, &is_cut_short);
  }
  // A file whose data stopped early keeps what arrived and is not dressed
  // up with the entry's size, times and mode.
  int r2 = is_cut_short ? archive_write_disk_finish_incomplete_entry(ad)
                        : archive_write_finish_entry(ad);
  if (r2 < STATUS_WARN) r2 = STATUS_WARN;
  if (r2 != STATUS_OK && r == STATUS_OK) archive_copy_error(a, ad);
  return r < r2 ? r : r2;
}

void archive_read_extract_set_progress_callback(struct archive* handle,
                                                void (*progress)(void*),
                                                void* data) {
  __archive_check_magic(handle, MAGIC_READ, STATE_ANY,
                        "archive_read_extract_set_progress_callback");
  read_extract_state* state = get_extract(as_read(handle));
  if (state == nullptr) return;
  state->progress = progress;
  state->progress_data = data;
}

void archive_read_extract_set_skip_file(struct archive* handle, dev_t dev,
                                        int64_t ino) {
  __archive_check_magic(handle, MAGIC_READ, STATE_ANY,
                        "archive_read_extract_set_skip_file");
  archive_read* a = as_read(handle);
  a->skip_dev = dev;
  a->skip_ino = ino;
}
