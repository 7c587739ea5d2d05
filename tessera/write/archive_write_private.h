// Internal: the writing handle, the contracts between it and format writers
// and compressors, and the few helpers both sides share. Private to the
// library; never installed.
//
// Data path: archive_write_header/_data -> writer_* (format writer) ->
// compressor_write (compressor) -> sink_write (client). Format writers emit
// bytes only through compressor_write (or __archive_write_output, which adds
// a check that the handle is open); compressors hand bytes to the client
// only through sink_write (or __archive_write_sink_once).
#ifndef TESSERA_ARCHIVE_WRITE_PRIVATE_H_INCLUDED
#define TESSERA_ARCHIVE_WRITE_PRIVATE_H_INCLUDED

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"

struct archive_write;

// Format-writer operations. All receive the handle; the writer's own state is
// in a->writer_state.
using archive_write_writer_fn = int (*)(archive_write* a);
using archive_write_option_fn = int (*)(archive_write* a, const char* key,
                                        const char* value);
using archive_write_header_fn = int (*)(archive_write* a, archive_entry* entry);
using archive_write_data_fn = ssize_t (*)(archive_write* a, const void* buffer,
                                          size_t length);
// Compressor operations.
using archive_write_compressor_fn = int (*)(archive_write* a);
using archive_write_compress_fn = int (*)(archive_write* a, const void* buffer,
                                          size_t length);

// Size of the shared zero block.
constexpr int write_zero_block_size = 1024;
// Output block size of a new handle.
constexpr int write_default_bytes_per_block = 10240;

// The writing handle (handle_magic MAGIC_WRITE). Created only by
// archive_write_new and freed only by archive_write_finish. Reach it from an
// `archive*` with static_cast after __archive_check_magic(a, MAGIC_WRITE, ...).
struct archive_write : archive {
  // Identity of the archive file itself (archive_write_set_skip_file; the
  // sinks set it for regular files). 0 means unknown; an entry matching both
  // is refused with "Can't add archive to itself".
  dev_t skip_dev = 0;
  uint64_t skip_ino = 0;

  // zero_block_size (1024) zero bytes for padding; never written to. Lives as
  // long as the handle. Emit longer runs in pieces (__archive_write_nulls).
  std::unique_ptr<unsigned char[]> zero_block;
  int zero_block_size = 0;

  // The client's sink, stored by archive_write_open. sink_open and
  // sink_close may be null. sink_write returns the bytes it took; 0 or less
  // is a failure (the sink records its own message). sink_data is the
  // client's pointer, passed back on every call and never freed here.
  archive_write_open_callback* sink_open = nullptr;
  archive_write_callback* sink_write = nullptr;
  archive_write_close_callback* sink_close = nullptr;
  void* sink_data = nullptr;

  // Output block size (0: unblocked, every write goes straight to the sink).
  int bytes_per_block = write_default_bytes_per_block;
  // Granularity of the final block: > 0 rounds the final block up to a
  // multiple of it (1: unpadded); 0 or -1 pads it to a full bytes_per_block.
  // -1 also means "not chosen yet": the sinks then choose by kind of file.
  int bytes_in_last_block = -1;
  // Set by format writers whose archives end on a block boundary: the real
  // compressors then pad the uncompressed stream to a multiple of
  // bytes_per_block before finishing.
  int pad_uncompressed = 0;

  // ---- Compressor slots.
  // compressor_config: owned by the compressor from its setter until its
  // close (close frees it even when the compressor was never opened).
  // compressor_state: owned by the compressor from open until close.
  void* compressor_state = nullptr;
  void* compressor_config = nullptr;
  // Called by archive_write_open. Calls a->sink_open first (when set) and
  // returns its result if not STATUS_OK; then allocates compressor_state and
  // installs compressor_write (and compressor_close if the setter did not).
  archive_write_compressor_fn compressor_open = nullptr;
  // Optional; (key, value) with value null for a negated option. STATUS_OK
  // when taken, STATUS_WARN (or another negative status) when rejected.
  archive_write_option_fn compressor_set_option = nullptr;
  // Flushes, writes the final block (__archive_write_final_block_length),
  // frees compressor_state and compressor_config and clears both slots.
  // Must cope with a compressor that was never opened (then it only frees
  // compressor_config and returns STATUS_OK).
  archive_write_compressor_fn compressor_close = nullptr;
  // Installed by compressor_open; null before open and after a failed open.
  // Takes all `length` bytes or fails: STATUS_OK, or a negative status.
  // Adds `length` to data_offset and every count the sink took to raw_offset.
  // A sink that takes only part of a block is offered the rest again; once
  // the sink has failed, every later write and the close fail too (the
  // output has a hole). The handle calls writer_header, writer_data and
  // writer_end_entry only while this is set, so writers may call it directly.
  archive_write_compress_fn compressor_write = nullptr;

  // ---- Format-writer slots.
  // writer_state: owned by the writer from its setter until writer_release.
  void* writer_state = nullptr;
  // Module name for format options ("ustar", "pax", ...); a constant string.
  const char* writer_name = nullptr;
  // Optional; called once by archive_write_open after compressor_open
  // succeeded.
  archive_write_writer_fn writer_init = nullptr;
  // Optional; as compressor_set_option.
  archive_write_option_fn writer_set_option = nullptr;
  // Required: writes the header of `entry`. The entry belongs to the caller
  // and is valid only during the call (clone what must outlive it).
  archive_write_header_fn writer_header = nullptr;
  // Required: bytes of the current entry's body. Returns the bytes accepted
  // (possibly fewer than offered, e.g. past the declared size) or a negative
  // status.
  archive_write_data_fn writer_data = nullptr;
  // Required: completes the current entry (padding, trailing records).
  archive_write_writer_fn writer_end_entry = nullptr;
  // Optional: writes the archive trailer. Not called when the handle was
  // never opened successfully (compressor_write is null then).
  archive_write_writer_fn writer_close = nullptr;
  // Optional: frees writer_state and sets it to null. Called when switching
  // formats and at close.
  archive_write_writer_fn writer_release = nullptr;
};

// ---- For format setters (archive_write_set_format_*).
// Call first: runs the current writer_release (if any) and clears every
// writer slot, writer_state and writer_name, so that no operation of the
// previous format survives a switch. Then fill the slots you have, plus
// format_code, format_description and pad_uncompressed.
void __archive_write_reset_format(archive_write* a);

// ---- For format writers.
// Emits bytes through the compressor. STATUS_OK when all were taken, else a
// negative status (STATUS_FATAL with ERR_MISUSE when the handle is not open,
// i.e. compressor_write is null).
int __archive_write_output(archive_write* a, const void* buffer, size_t length);
// Emits `length` zero bytes from zero_block, in pieces of at most
// zero_block_size. Result as __archive_write_output.
int __archive_write_nulls(archive_write* a, size_t length);

// ---- For compressor setters (archive_write_set_compression_*).
// Call first (the handle is in STATE_NEW): runs the current compressor_close
// if any, which for a never-opened compressor only frees compressor_config,
// then clears every compressor slot. Then fill your slots, compression_id and
// compression_description.
void __archive_write_reset_compressor(archive_write* a);

// ---- For compressors.
// Records ERR_MISUSE "No write callback is registered?  This is probably an
// internal programming error." and returns STATUS_FATAL. Compressors call it
// when a->sink_write is null.
int __archive_write_no_sink(archive_write* a);
// Hands `length` (> 0) bytes to the client's sink in one call. Returns the
// count it took (> 0, already added to raw_offset; may be less than
// `length`), or STATUS_FATAL when the sink took nothing or failed (the sink's
// message stands) or there is no sink (message of __archive_write_no_sink).
ssize_t __archive_write_sink_once(archive_write* a, const void* buffer,
                                  size_t length);
// Hands all `length` bytes to the sink, offering the rest again after the
// sink took only part, as write(2) may. STATUS_OK, or STATUS_FATAL as
// __archive_write_sink_once (what was taken before stays in raw_offset).
int __archive_write_sink_all(archive_write* a, const void* buffer,
                             size_t length);
// Length of the final block holding `used` (> 0) bytes: `used` rounded up to
// a multiple of bytes_in_last_block when that is > 0, else bytes_per_block;
// never more than bytes_per_block (when that is > 0). The caller zero-fills
// up to it and hands it to the sink in one call.
size_t __archive_write_final_block_length(const archive_write* a, size_t used);

#endif  // TESSERA_ARCHIVE_WRITE_PRIVATE_H_INCLUDED
