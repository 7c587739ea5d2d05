// The writing handle: entries and their data go to the selected format
// writer, whose bytes go through the selected compressor to the client sink.
#include <algorithm>
#include <cstring>
#include <memory>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// Runs a writing handle from creation through open, entries and close to release, with the
// handle's state flag deciding which calls are allowed. Opening starts the compressor first and
// the format writer second. Each header call then ends the entry before it, and closing ends the
// last one, so a client need not finish entries itself. Writers push bytes back through the output
// helper to the compressor, and compressors reach the client through the sink helpers near the
// end. Statuses are combined with std::min because worse codes are more negative. Calls begin with
// this check, which aborts on a wrong kind or state.
archive_write* write_handle(archive* a, uint32_t states, const char* function) {
  __archive_check_magic(a, MAGIC_WRITE, states, function);
  return static_cast<archive_write*>(a);
}

// The operations below assume a sink is attached; after a failed open the
// handle stays in STATE_HEADER, so say why nothing can be written.
int not_open(archive_write* a) {
  archive_set_error(a, ERR_MISUSE, "The archive is not open for writing");
  return STATUS_FATAL;
}

// Formats are selected separately from opening, so a handle can be open and still have no writer;
// entry calls report that here.
int no_format(archive_write* a) {
  archive_set_error(a, ERR_MISUSE, "No format has been selected");
  return STATUS_FATAL;
}

// The writer's last words, then its state goes; the slot is empty after.
int release_format(archive_write* a) {
  int r = STATUS_OK;
  if (a->writer != nullptr && a->writer->release != nullptr)
    r = a->writer->release(a);
  a->writer = nullptr;
  a->writer_state.reset();
  return r;
}

// Closes an opened compressor once, then frees its state and configuration.
int close_compressor(archive_write* a) {
  int r = STATUS_OK;
  if (a->compressor_is_open) {
    // From here __archive_write_output refuses bytes, so a writer's trailer has to be sent before
    // the compressor is closed.
    a->compressor_is_open = false;
    r = a->compressor->close(a);
  }
  a->compressor_state.reset();
  a->compressor_config.reset();
  return r;
}

// Does nothing but return STATUS_OK when no entry is open, so calling it twice, or before the
// first header, is harmless.
int write_finish_entry(archive* handle) {
  archive_write* a = write_handle(handle, STATE_HEADER | STATE_DATA,
                                  "archive_write_finish_entry");
  int ret = STATUS_OK;
  if (a->handle_state == STATE_DATA) {
    if (a->writer == nullptr)
      ret = no_format(a);
    else if (!a->compressor_is_open)
      ret = not_open(a);
    else
      ret = a->writer->end_entry(a);
  }
  // The state goes back even when end_entry failed, so the next header or close does not end the
  // same entry a second time.
  a->handle_state = STATE_HEADER;
  return ret;
}

// Moves the handle into STATE_DATA, which write_data requires.
int write_header(archive* handle, archive_entry* entry) {
  archive_write* a =
      write_handle(handle, STATE_HEADER | STATE_DATA, "archive_write_header");
  archive_clear_error(a);
  const int finished = write_finish_entry(a);
  // A warning from ending the previous entry does not block the new one; it is kept and merged
  // into the result below. Worse statuses stop here, before the new entry is touched.
  if (finished < STATUS_OK && finished != STATUS_WARN) return finished;

  // A device or inode of zero switches this check off. The state is already STATE_HEADER at this
  // point, so after STATUS_FAILED the caller can go straight on to the next entry.
  if (a->skip_dev != 0 && archive_entry_dev(entry) == a->skip_dev &&
      a->skip_ino != 0 && archive_entry_ino64(entry) == a->skip_ino) {
    archive_set_error(a, 0, "Can't add archive to itself");
    return STATUS_FAILED;
  }
  if (a->writer == nullptr) return no_format(a);
  if (!a->compressor_is_open) return not_open(a);
  const int r = a->writer->header(a, entry);
  // Set whatever the writer's header returned, so a later header, finish-entry or close call still
  // runs end_entry for this entry.
  a->handle_state = STATE_DATA;
  // The worse status wins: with r at STATUS_OK (0) and finished at STATUS_WARN (-20), the caller
  // gets -20.
  return std::min(r, finished);
}

// The writer's return value is passed on unchanged, while failures found here come back as a
// negative status in the same ssize_t.
ssize_t write_data(archive* handle, const void* buffer, size_t length) {
  archive_write* a = write_handle(handle, STATE_DATA, "archive_write_data");
  archive_clear_error(a);
  if (a->writer == nullptr) return no_format(a);
  if (!a->compressor_is_open) return not_open(a);
  return a->writer->data(a, buffer, length);
}

// Every step runs even after a failure, and each slot is cleared once used,
// so a second close (or the close inside finish) releases nothing twice.
int write_close(archive* handle) {
  archive_write* a = write_handle(handle, STATE_ANY, "archive_write_close");
  int ret = STATUS_OK;
  // Without a started compressor the writer has nowhere to send its entry
  // padding or trailer: a handle closed before it was opened just releases.
  const bool is_open = a->compressor_is_open;
  if (a->writer != nullptr && is_open) {
    if (a->handle_state == STATE_DATA) ret = a->writer->end_entry(a);
    if (a->writer->close != nullptr) ret = std::min(ret, a->writer->close(a));
  }
  ret = std::min(ret, release_format(a));
  // The compressor goes after the writer, whose closing bytes pass through it, and before the
  // sink, which may still have to take its buffered output.
  ret = std::min(ret, close_compressor(a));
  a->compressor = nullptr;
  if (a->sink_close != nullptr) {
    archive_write_close_callback* close_sink = a->sink_close;
    a->sink_close = nullptr;
    ret = std::min(ret, close_sink(a, a->sink_data));
  }
  a->sink_open = nullptr;
  a->sink_write = nullptr;
  a->sink_data = nullptr;
  // Finish tests for this state to avoid closing again, and the masks of the entry calls exclude
  // it, so using them after a close aborts.
  a->handle_state = STATE_CLOSED;
  return ret;
}

int write_finish(archive* handle) {
  archive_write* a = write_handle(handle, STATE_ANY, "archive_write_finish");
  int ret = STATUS_OK;
  if (a->handle_state != STATE_CLOSED) ret = write_close(a);
  // A format selected after the close (selectors check no state) still has
  // state to free.
  __archive_write_reset_format(a);
  __archive_write_reset_compressor(a);
  // Adopt the handle so that it is freed on the way out.
  std::unique_ptr<archive_write> owner(a);
  owner->zero_block.reset();
  owner->error_message = nullptr;
  owner->handle_magic = 0;
  return ret;
}

// The members are initialised by position, so this order has to match the declaration of
// archive_vtable.
const archive_vtable write_vtable = {
    write_close, write_finish, write_header, write_finish_entry, write_data,
    nullptr,  // the writing handle has no data-block operation
};

}  // namespace

struct archive* archive_write_new(void) {
  auto a = try_make_unique<archive_write>();
  if (!a) return nullptr;
  a->zero_block = try_make_buffer(write_zero_block_size);
  if (!a->zero_block) return nullptr;
  std::memset(a->zero_block.get(), 0, write_zero_block_size);
  a->zero_block_size = write_zero_block_size;
  a->handle_magic = MAGIC_WRITE;
  a->handle_state = STATE_NEW;
  a->ops = &write_vtable;
  a->bytes_per_block = write_default_bytes_per_block;
  // Any value that is not positive makes the final block fill up to bytes_per_block; see
  // __archive_write_final_block_length.
  a->bytes_in_last_block = -1;
  if (archive_write_set_compression_none(a.get()) != STATUS_OK) {
    return nullptr;
  }
  return a.release();
}

// Allowed only before opening, because the shared compressor buffer is allocated from this value
// and its final padding is bounded by it. Zero means unblocked output.
int archive_write_set_bytes_per_block(struct archive* handle,
                                      int bytes_per_block) {
  archive_write* a =
      write_handle(handle, STATE_NEW, "archive_write_set_bytes_per_block");
  // A negative size would become a huge allocation when the output starts.
  if (bytes_per_block < 0) {
    archive_set_error(a, ERR_MISUSE, "Invalid block size %d", bytes_per_block);
    return STATUS_FATAL;
  }
  a->bytes_per_block = bytes_per_block;
  return STATUS_OK;
}

int archive_write_get_bytes_per_block(struct archive* handle) {
  return write_handle(handle, STATE_ANY, "archive_write_get_bytes_per_block")
      ->bytes_per_block;
}

// Takes effect when the final block length is worked out, so it can still be changed after
// opening. A positive value rounds the last block up to a multiple of itself.
int archive_write_set_bytes_in_last_block(struct archive* handle,
                                          int bytes_in_last_block) {
  write_handle(handle, STATE_ANY, "archive_write_set_bytes_in_last_block")
      ->bytes_in_last_block = bytes_in_last_block;
  return STATUS_OK;
}

int archive_write_get_bytes_in_last_block(struct archive* handle) {
  return write_handle(handle, STATE_ANY,
                      "archive_write_get_bytes_in_last_block")
      ->bytes_in_last_block;
}

int archive_write_set_skip_file(struct archive* handle, dev_t dev,
                                uint64_t ino) {
  archive_write* a =
      write_handle(handle, STATE_ANY, "archive_write_set_skip_file");
  a->skip_dev = dev;
  a->skip_ino = ino;
  return STATUS_OK;
}

int archive_write_open(struct archive* handle, void* client_data,
                       archive_write_open_callback* open_cb,
                       archive_write_callback* write_cb,
                       archive_write_close_callback* close_cb) {
  archive_write* a = write_handle(handle, STATE_NEW, "archive_write_open");
  archive_clear_error(a);
  // The state moves on even if starting the compressor fails, so that close
  // still releases the sink.
  a->handle_state = STATE_HEADER;
  a->sink_data = client_data;
  a->sink_open = open_cb;
  a->sink_write = write_cb;
  a->sink_close = close_cb;
  if (a->compressor == nullptr) {
    archive_set_error(a, ERR_MISUSE, "No compressor has been selected");
    return STATUS_FATAL;
  }
  // The compressor has to be running before the writer's init, since anything init writes would
  // otherwise be refused as not open.
  int ret = a->compressor->open(a);
  if (ret != STATUS_OK) {
    // A half-made state is not a compressor to close.
    a->compressor_state.reset();
    return ret;
  }
  a->compressor_is_open = true;
  if (a->writer != nullptr && a->writer->init != nullptr)
    ret = a->writer->init(a);
  return ret;
}

void tessera::__archive_write_install_format(archive_write* a,
                                             const write_format_ops* ops,
                                             module_state state) {
  // The old writer's release must run while its own state is still in the handle, so this comes
  // before either slot is overwritten. Its status is dropped.
  release_format(a);
  a->writer = ops;
  a->writer_state = std::move(state);
}

void tessera::__archive_write_reset_format(archive_write* a) {
  release_format(a);
}

void tessera::__archive_write_install_compressor(
    archive_write* a, const write_compressor_ops* ops, module_state config) {
  // Closes and frees the previous compressor before its table is replaced, because the close call
  // is made through that table.
  close_compressor(a);
  a->compressor = ops;
  a->compressor_config = std::move(config);
}

void tessera::__archive_write_reset_compressor(archive_write* a) {
  close_compressor(a);
  a->compressor = nullptr;
}

int tessera::__archive_write_output(archive_write* a, const void* buffer,
                                    size_t length) {
  if (!a->compressor_is_open) return not_open(a);
  return a->compressor->write(a, buffer, length);
}

// Sends zeros in pieces no larger than the shared zero block, so no buffer of the full length is
// needed. With a block of 1024 bytes, a length of 2500 would go out as 1024, 1024 and 452.
int tessera::__archive_write_nulls(archive_write* a, size_t length) {
  while (length > 0) {
    const size_t n = std::min(length, static_cast<size_t>(a->zero_block_size));
    const int r = __archive_write_output(a, a->zero_block.get(), n);
    if (r != STATUS_OK) return r;
    length -= n;
  }
  return STATUS_OK;
}

int tessera::__archive_write_note_dropped_metadata(archive_write* a,
                                                   archive_entry* entry,
                                                   const char* format) {
  if (a->dropped_metadata_noted) return STATUS_OK;
  if (archive_entry_xattr_count(entry) == 0 &&
      archive_entry_acl_count(entry, ACL_TYPE_ACCESS) == 0 &&
      archive_entry_acl_count(entry, ACL_TYPE_DEFAULT) == 0)
    return STATUS_OK;
  // Set only once an entry really loses something, so the warning appears at most once per handle,
  // and later entries with such metadata return STATUS_OK.
  a->dropped_metadata_noted = true;
  archive_set_error(a, ERR_GENERIC,
                    "%s format cannot store extended attributes or ACLs",
                    format);
  return STATUS_WARN;
}

int tessera::__archive_write_no_sink(archive_write* a) {
  archive_set_error(a, ERR_MISUSE,
                    "No write callback is registered?  This is probably an "
                    "internal programming error.");
  return STATUS_FATAL;
}

// Makes a single callback call, which may accept fewer bytes than offered; the caller has to deal
// with the rest.
ssize_t tessera::__archive_write_sink_once(archive_write* a, const void* buffer,
                                           size_t length) {
  if (a->sink_write == nullptr) return __archive_write_no_sink(a);
  const ssize_t r = a->sink_write(a, a->sink_data, buffer, length);
  // Zero counts as failure too; otherwise __archive_write_sink_all would loop forever on a sink
  // that takes nothing.
  if (r <= 0) return STATUS_FATAL;
  a->raw_offset += r;
  return r;
}

int tessera::__archive_write_sink_all(archive_write* a, const void* buffer,
                                      size_t length) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t r = __archive_write_sink_once(a, p, length);
    if (r < 0) return STATUS_FATAL;
    p += r;
    length -= static_cast<size_t>(r);
  }
  return STATUS_OK;
}

// Gives the padded size of the last block, of which the first used bytes are real data.
size_t tessera::__archive_write_final_block_length(const archive_write* a,
                                                   size_t used) {
  size_t target;
  if (a->bytes_in_last_block > 0) {
    const size_t unit = static_cast<size_t>(a->bytes_in_last_block);
    // Rounds up to a whole unit: 1000 used bytes with a unit of 512 give (1000 + 511) / 512 = 2
    // units, or 1024 bytes.
    target = (used + unit - 1) / unit * unit;
  } else {
    target = static_cast<size_t>(a->bytes_per_block);
  }
  if (a->bytes_per_block > 0)
    target = std::min(target, static_cast<size_t>(a->bytes_per_block));
  // Keeps data from being cut off: unblocked output with no last-block size has a target of 0
  // here, and the result is then exactly the used bytes.
  return std::max(target, used);
}
