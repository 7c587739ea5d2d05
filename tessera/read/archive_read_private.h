// Internal: the reading handle, its filter chain, the filter-kind and format
// registration records, and the read-ahead/consume/skip contract through which
// every decompressor and format reader takes its bytes. Private to the
// library; never installed.
#ifndef TESSERA_ARCHIVE_READ_PRIVATE_H_INCLUDED
#define TESSERA_ARCHIVE_READ_PRIVATE_H_INCLUDED

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessera.h"

#include "archive_private.h"

namespace tessera {

struct archive_read;
struct archive_read_filter;
struct archive_read_filter_bidder;
struct read_extract_state;  // defined by the extraction helpers

// Number of filter kinds and of format readers one handle can register.
constexpr int read_filter_kind_slots = 9;
constexpr int read_format_slots = 9;

// ---- What a filter or format module hands the pipeline.

// The operations of one working stage of the chain. Every stage but the
// source leaves `skip` null: it is skipped by reading.
struct read_filter_ops {
  // Produces the next block: sets *buff and returns its size, 0 at the end
  // of the data, or a negative status after recording a message on the
  // filter's archive. The bytes stay valid until the next `read`.
  ssize_t (*read)(archive_read_filter* self, const void** buff) = nullptr;
  // Skips up to `request` bytes below the current block: the number skipped
  // (0 when it cannot skip) or a negative status.
  int64_t (*skip)(archive_read_filter* self, int64_t request) = nullptr;
  // Ends the stage's work (a final check, a child to wait for) before its
  // state is freed. May be null.
  int (*close)(archive_read_filter* self) = nullptr;
};

// Everything the pipeline needs to know about a decompressor module, in one
// record the module registers by pointer.
struct read_filter_kind_ops {
  // Module name for options and the name of the stages it makes, unless
  // `init` chooses another; `code` is their COMP_* code.
  const char* name = nullptr;
  int code = COMP_NONE;
  // Peeks at `upstream` with __archive_read_filter_ahead, never consumes.
  // Returns a score; 0 or less means "not my kind". Equal scores go to the
  // kind registered first.
  int (*bid)(archive_read_filter_bidder* kind,
             archive_read_filter* upstream) = nullptr;
  // Turns the freshly created stage `f` (kind, upstream, archive, name and
  // code already set) into a working decompressor: sets f->ops and, when it
  // has one, f->state. A result other than STATUS_OK discards the stage.
  int (*init)(archive_read_filter* f) = nullptr;
  // Option callback; `value` is null for a negated option. May be null.
  int (*set_option)(archive_read_filter_bidder* kind, const char* key,
                    const char* value) = nullptr;
  // Called once when the handle is closed, before the kind's context is
  // freed. May be null.
  int (*release)(archive_read_filter_bidder* kind) = nullptr;
};

// Everything the pipeline needs to know about a format reader, in one record
// the module registers by pointer. While any callback runs, the handle's
// `active_format` points at the reader's slot, so the reader finds its state
// with __archive_read_format_state.
struct read_format_ops {
  const char* name = nullptr;  // module name for options, or null
  // Peeks with __archive_read_ahead, never consumes: another format may
  // still win. A score; 0 or less means "not mine"; STATUS_FATAL aborts.
  int (*bid)(archive_read* a) = nullptr;
  int (*set_option)(archive_read* a, const char* key,
                    const char* value) = nullptr;  // value null: negated
  // Consumes one header and fills `entry` (already cleared). Returns
  // STATUS_OK, STATUS_WARN, STATUS_EOF (end of archive), STATUS_RETRY,
  // STATUS_FAILED or STATUS_FATAL. May set format_code/format_description.
  int (*read_header)(archive_read* a, archive_entry* entry) = nullptr;
  // The next data block of the entry and its offset in the entry, in
  // increasing offset order (a gap is a hole of zeros). STATUS_EOF with a
  // zero size at the end. The bytes stay valid until the next call.
  int (*read_data)(archive_read* a, const void** buff, size_t* size,
                   int64_t* offset) = nullptr;
  int (*skip_data)(archive_read* a) = nullptr;  // may be null: read instead
  // Called when the handle is finished, before the state is freed. May be
  // null.
  int (*cleanup)(archive_read* a) = nullptr;
};

// A registered filter kind: one of the handle's `filter_kinds`, free while
// `ops` is null. Filled by an archive_read_support_compression_* function
// through __archive_read_register_filter.
struct archive_read_filter_bidder {
  const read_filter_kind_ops* ops = nullptr;
  // Owned by the kind (for instance an external program's command text).
  module_state context;
};

// The read-ahead state of one stage: the block its `read` returned last and
// the bytes assembled for a request that straddles blocks. Only the chain
// code in archive_read.cpp touches it.
struct read_ahead_buffer {
  // Bytes assembled for a request that straddles blocks.
  std::unique_ptr<unsigned char[]> copy_buffer;
  size_t copy_capacity = 0;
  const unsigned char* copy_next = nullptr;
  size_t copy_avail = 0;

  // The block last returned by `read` and its unconsumed remainder.
  const unsigned char* block_base = nullptr;
  size_t block_size = 0;
  const unsigned char* block_next = nullptr;
  size_t block_avail = 0;

  // What the preceding ahead made available; consume may take no more.
  size_t last_ahead = 0;

  int64_t upstream_bytes = 0;  // total of all counts `read` returned
  bool reached_eof = false;    // `read` has returned 0
  bool failed = false;  // `read` failed or the copy buffer could not grow
};

// One stage of the read chain. The bottom stage (the source filter) calls the
// client's callbacks; each stage above it decompresses the one below.
// Filters are created only by bidding at open time and destroyed only by
// archive_read_close; the handle owns the whole chain.
struct archive_read_filter {
  archive_read_filter_bidder* bidder = nullptr;  // null for the source
  archive_read_filter* upstream = nullptr;       // null for the source
  archive_read* archive = nullptr;  // where the filter records its errors

  const read_filter_ops* ops = nullptr;
  module_state state;           // the stage's own state, freed after ops->close
  void* client_data = nullptr;  // the source's client pointer

  const char* name = nullptr;  // "none" for the source; must outlive close
  int code = COMP_NONE;

  read_ahead_buffer buffer;
};

// A registered format reader; one of the handle's `format_slots`, free while
// `ops` is null.
struct archive_format_descriptor {
  const read_format_ops* ops = nullptr;
  module_state context;  // the reader's private state
};

// The reading handle. Reached from `archive*` by static_cast only after
// __archive_check_magic(a, MAGIC_READ, ...).
struct archive_read : archive {
  archive_entry_ptr own_entry;  // reused by every next-header

  // The file extraction must not overwrite (the archive itself); 0 if none.
  dev_t skip_dev = 0;
  int64_t skip_ino = 0;

  // archive_read_data's position between calls.
  const void* data_block = nullptr;
  int64_t data_block_offset = 0;
  int64_t data_output_offset = 0;
  size_t data_block_remaining = 0;

  // The client's callbacks; its data pointer lives in the source filter.
  archive_read_callback* source_read = nullptr;
  archive_skip_callback* source_skip = nullptr;
  archive_close_callback* source_close = nullptr;

  archive_read_filter_bidder filter_kinds[read_filter_kind_slots];
  archive_read_filter* chain_top = nullptr;  // owned chain, outermost first

  int64_t header_offset = 0;  // data_offset when the current header began

  archive_format_descriptor format_slots[read_format_slots];
  archive_format_descriptor* active_format = nullptr;

  // Installed by the extraction helpers; archive_read_close calls the
  // cleanup, which frees the state and clears both fields.
  read_extract_state* extract_state = nullptr;
  int (*extract_cleanup)(archive_read* a) = nullptr;
};

// Whether `f` has failed (a read error, or its copy buffer could not grow):
// a reader that found no header tells a damaged stream from its end by it.
inline bool __archive_read_filter_failed(const archive_read_filter* f) {
  return f->buffer.failed;
}

// ---- Registration (both legal only in STATE_NEW; misuse aborts).

// Fills the first free filter-kind slot with `ops` and the kind's `context`.
// Ends the process with "Not enough slots for compression registration" when
// all are taken. Registering the same kind twice takes two slots.
int __archive_read_register_filter(archive* a, const read_filter_kind_ops* ops,
                                   module_state context = {});

// Fills the first free format slot with `ops` and the reader's `state`.
// STATUS_WARN (and no change; `state` is freed) when a slot already has this
// bid operation; ends the process with "Not enough slots for format
// registration" when all are taken by other readers. `bid` and
// `read_header` are required.
int __archive_read_register_format(archive* a, const read_format_ops* ops,
                                   module_state state = {});

// The state the active format reader registered.
template <typename T>
T* __archive_read_format_state(archive_read* a) {
  return a->active_format->context.as<T>();
}

// ---- The read-ahead/consume/skip contract.
//
// Consumers never call `read` themselves. They peek, then consume what they
// used, or skip what they do not need:
//
//   ssize_t avail;
//   const void* p = __archive_read_ahead(a, 512, &avail);
//   if (p == nullptr) {
//     if (avail < 0) return STATUS_FATAL;  // error, message recorded
//     // end of data with `avail` (< 512) bytes left, see below
//   }
//   ... examine up to `avail` bytes at p ...
//   __archive_read_consume(a, 512);
//
// Ahead: returns a pointer to at least `min` (>= 1) contiguous unconsumed
// bytes without consuming them, and stores in *avail (when avail is not null)
// how many bytes are available there, often the rest of the current block and
// so far more than `min`. A request that fits in the current block is served
// from it without copying; only a request that straddles blocks is assembled
// in the filter's copy buffer, which grows by doubling.
//   - End of data with fewer than `min` bytes left: null; *avail is the
//     number of bytes still there the first time the end is met, 0 on later
//     calls. Asking again for no more than those bytes returns them.
//   - Error (the filter below failed, or the copy buffer could not grow): null
//     with *avail == STATUS_FATAL; the message is on the handle and the
//     filter stays failed.
// The pointer is valid only until the next ahead, consume or skip on the
// same filter: copy anything that must survive into an archive_string.
//
// Consume: takes `n` bytes, where `n` does not exceed what the preceding
// ahead made available (a misuse that debug and sanitizer builds abort on).
// Returns `n`. The handle form adds `n` to data_offset.
//
// Skip: discards `n` bytes, seeking in the source when the client supports
// it and reading and discarding otherwise.
//
// Format readers use the handle forms (they act on chain_top); decompressors
// and bidders use the filter forms on their upstream filter.

const void* __archive_read_ahead(archive_read* a, size_t min, ssize_t* avail);
const void* __archive_read_filter_ahead(archive_read_filter* f, size_t min,
                                        ssize_t* avail);

int64_t __archive_read_consume(archive_read* a, int64_t n);
int64_t __archive_read_filter_consume(archive_read_filter* f, int64_t n);

// Returns `n` once all `n` bytes are skipped. When fewer could be skipped it
// records ERR_GENERIC "Truncated input file (needed %jd bytes, only %jd
// available)" and returns STATUS_FATAL. Adds what was skipped to data_offset.
int64_t __archive_read_skip(archive_read* a, int64_t n);
// The same without the truncation check: the number skipped (possibly fewer
// than `n` at the end of data) or a negative status.
int64_t __archive_read_skip_lenient(archive_read* a, int64_t n);
// The skip of one filter: the number skipped or a negative status. Does not
// touch data_offset.
int64_t __archive_read_filter_skip(archive_read_filter* f, int64_t n);

}  // namespace tessera

#endif  // TESSERA_ARCHIVE_READ_PRIVATE_H_INCLUDED
