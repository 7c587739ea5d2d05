// Internal: the writing handle, the contracts between it and format writers
// and compressors, and the few helpers both sides share. Private to the
// library; never installed.
//
// Data path: archive_write_header/_data -> writer (format writer) ->
// compressor->write (compressor) -> sink_write (client). Format writers emit
// bytes only through __archive_write_output; compressors hand bytes to the
// client only through __archive_write_sink_once or _sink_all.
#ifndef TESSERA_ARCHIVE_WRITE_PRIVATE_H_INCLUDED
#define TESSERA_ARCHIVE_WRITE_PRIVATE_H_INCLUDED

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"

namespace tessera {

struct archive_write;

// Everything the handle needs to know about a format writer, in one record
// the module hands to __archive_write_install_format. Every callback gets the
// handle; the writer's own state is a->writer_state.
struct write_format_ops {
  const char* name = nullptr;  // module name for format options
  // Optional; called once by archive_write_open after the compressor opened.
  int (*init)(archive_write* a) = nullptr;
  // Optional; (key, value) with value null for a negated option. STATUS_OK
  // when taken, STATUS_WARN (or another negative status) when rejected.
  int (*set_option)(archive_write* a, const char* key,
                    const char* value) = nullptr;
  // Required: writes the header of `entry`. The entry belongs to the caller
  // and is valid only during the call (clone what must outlive it).
  int (*header)(archive_write* a, archive_entry* entry) = nullptr;
  // Required: bytes of the current entry's body. Returns the bytes accepted
  // (possibly fewer than offered, e.g. past the declared size) or a negative
  // status.
  ssize_t (*data)(archive_write* a, const void* buffer,
                  size_t length) = nullptr;
  // Required: completes the current entry (padding, trailing records).
  int (*end_entry)(archive_write* a) = nullptr;
  // Optional: writes the archive trailer. Called only on a handle whose
  // compressor opened.
  int (*close)(archive_write* a) = nullptr;
  // Optional: last words before the state is freed (on a switch of format
  // and at close).
  int (*release)(archive_write* a) = nullptr;
};

// Everything the handle needs to know about a compressor, in one record the
// module hands to __archive_write_install_compressor.
struct write_compressor_ops {
  const char* name = nullptr;  // module name for compressor options
  // Called by archive_write_open. Calls a->sink_open first (when set) and
  // returns its result if not STATUS_OK; then sets a->compressor_state.
  int (*open)(archive_write* a) = nullptr;
  // Optional; as write_format_ops::set_option. Works on compressor_config.
  int (*set_option)(archive_write* a, const char* key,
                    const char* value) = nullptr;
  // Called only once `open` succeeded. Takes all `length` bytes or fails:
  // STATUS_OK, or a negative status. Adds `length` to data_offset and every
  // count the sink took to raw_offset. A sink that takes only part of a
  // block is offered the rest again; once the sink has failed, every later
  // write and the close fail too (the output has a hole).
  int (*write)(archive_write* a, const void* buffer, size_t length) = nullptr;
  // Called once, only after a successful `open`: flushes and writes the final
  // block (__archive_write_final_block_length). The handle frees the state
  // and the configuration afterwards.
  int (*close)(archive_write* a) = nullptr;
};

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
  // Set by the library's own sinks when the output is a regular file, where
  // how the bytes are cut into writes cannot be seen: the blocking then
  // hands over several blocks per write, saving system calls.
  bool sink_merges_blocks = false;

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

  // ---- The compressor: its operations, its configuration (from its
  // setter until close) and its state (from open until close).
  const write_compressor_ops* compressor = nullptr;
  module_state compressor_config;
  module_state compressor_state;
  // Set once compressor->open succeeded, cleared by its close. The handle
  // calls the writer's header, data, end-entry and close operations only
  // while this is set, so writers may emit bytes directly.
  bool compressor_is_open = false;

  // ---- The format writer and its state (from its setter until release).
  const write_format_ops* writer = nullptr;
  module_state writer_state;

  // Set once a writer has said that its format drops extended attributes
  // and ACLs (__archive_write_note_dropped_metadata).
  bool dropped_metadata_noted = false;
};

// ---- The module list (archive_write_set_format.cpp).
// One format writer as selection sees it: the name --format takes (or null)
// and the FMT_* code archive_write_set_format takes (or 0).
struct write_format_module {
  const char* name;
  int code;
  int (*setter)(archive* a);
};
std::span<const write_format_module> __archive_write_format_modules();

// ---- For format setters (archive_write_set_format_*).
// Releases the current writer (its release, then its state), so that nothing
// of a previous format survives a switch, and installs `ops` with `state`.
// The setter then sets format_code, format_description and
// pad_uncompressed.
void __archive_write_install_format(archive_write* a,
                                    const write_format_ops* ops,
                                    module_state state);
// Releases the current writer and leaves none.
void __archive_write_reset_format(archive_write* a);

// ---- For format writers.
// Emits bytes through the compressor. STATUS_OK when all were taken, else a
// negative status (STATUS_FATAL with ERR_MISUSE when the handle is not open).
int __archive_write_output(archive_write* a, const void* buffer, size_t length);
// Emits `length` zero bytes from zero_block, in pieces of at most
// zero_block_size. Result as __archive_write_output.
int __archive_write_nulls(archive_write* a, size_t length);
// For writers whose format has no room for extended attributes or ACLs:
// the first entry of the archive that carries any gets STATUS_WARN with
// "<format> format cannot store extended attributes or ACLs"; every other
// call returns STATUS_OK. Call it once the header's own result is OK, so
// that no other message replaces this one.
int __archive_write_note_dropped_metadata(archive_write* a,
                                          archive_entry* entry,
                                          const char* format);

// ---- For compressor setters (archive_write_set_compression_*).
// Call in STATE_NEW: closes the current compressor if it was opened, frees
// its state and configuration, and installs `ops` with `config`. The setter
// then sets compression_id and compression_description.
void __archive_write_install_compressor(archive_write* a,
                                        const write_compressor_ops* ops,
                                        module_state config);
// Closes and frees the current compressor and leaves none.
void __archive_write_reset_compressor(archive_write* a);
// The whole of a setter whose configuration is a default-made Config:
// installs `ops` with it and names the compression (ENOMEM and
// STATUS_FATAL when it cannot be allocated).
template <typename Config>
int __archive_write_set_compressor(archive_write* a,
                                   const write_compressor_ops* ops, int code,
                                   const char* description) {
  auto config = try_make_unique<Config>();
  if (!config) {
    archive_set_error(a, ENOMEM, "Out of memory");
    return STATUS_FATAL;
  }
  __archive_write_install_compressor(a, ops, std::move(config));
  a->compression_id = code;
  a->compression_description = description;
  return STATUS_OK;
}

// The state the compressor's open made, or its configuration.
template <typename T>
T* __archive_write_compressor_state(archive_write* a) {
  return a->compressor_state.as<T>();
}
template <typename T>
T* __archive_write_compressor_config(archive_write* a) {
  return a->compressor_config.as<T>();
}
// The format writer's state.
template <typename T>
T* __archive_write_format_state(archive_write* a) {
  return a->writer_state.as<T>();
}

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

// ---- The output buffer the real compressors share.
// A compressor's library writes into `data`; each time it fills up, the
// whole buffer goes to the sink as one block, and whatever the sink did not
// take moves to the front. The capacity is bytes_per_block, or a fixed
// 64 KiB when the output is unblocked (bytes_per_block 0), so a compressor
// never loops on a buffer without room.
struct compressor_buffer {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;  // capacity
  size_t used = 0;  // bytes waiting for the sink
  // A sink or the library failed: the stream has a hole, so nothing more
  // is written and the close reports the failure again.
  bool has_failed = false;

  unsigned char* free_space() const { return data.get() + used; }
  size_t room() const { return size - used; }
};
// Allocates the buffer; on failure records ENOMEM "Can't allocate data for
// compression buffer" and returns STATUS_FATAL.
int __archive_compressor_buffer_init(archive_write* a, compressor_buffer& b);
// When the buffer is full (or unblocked output has anything in it), hands it
// to the sink once; STATUS_OK or STATUS_FATAL (the sink's message stands).
int __archive_compressor_buffer_flush(archive_write* a, compressor_buffer& b);
// Zero bytes a compressor must still feed itself before finishing, so that
// the uncompressed stream ends on a block boundary when the format asked
// for it (pad_uncompressed); 0 otherwise.
int64_t __archive_write_uncompressed_padding(const archive_write* a,
                                             int64_t total_in);
// The write operation the real compressors share: refuses without a sink
// or after an earlier failure, runs `compress(buffer, length)` (STATUS_OK
// or a failure) and counts the bytes in data_offset.
template <typename Compress>
int __archive_compressor_write(archive_write* a, compressor_buffer& out,
                               const void* buffer, size_t length,
                               Compress compress) {
  if (a->sink_write == nullptr) return __archive_write_no_sink(a);
  if (out.has_failed) return STATUS_FATAL;
  if (compress(buffer, length) != STATUS_OK) {
    out.has_failed = true;
    return STATUS_FATAL;
  }
  a->data_offset += static_cast<int64_t>(length);
  return STATUS_OK;
}
// Feeds zero bytes through `compress` (as above) until the uncompressed
// stream of `total_in` bytes ends on a block boundary, when the format
// asked for that (__archive_write_uncompressed_padding).
template <typename Compress>
int __archive_compressor_pad(archive_write* a, int64_t total_in,
                             Compress compress) {
  for (int64_t pad = __archive_write_uncompressed_padding(a, total_in);
       pad > 0;) {
    const auto n = static_cast<size_t>(
        pad < a->zero_block_size ? pad : a->zero_block_size);
    if (compress(a->zero_block.get(), n) != STATUS_OK) return STATUS_FATAL;
    pad -= static_cast<int64_t>(n);
  }
  return STATUS_OK;
}
// Whether a close may finish the stream: STATUS_OK, or STATUS_FATAL after
// recording why not (no sink; an earlier failure, whose message may have
// been cleared since).
int __archive_compressor_close_check(archive_write* a,
                                     const compressor_buffer& out);
// Writes what is left in the buffer as the final block
// (__archive_write_final_block_length, zero-filled), or exactly the bytes
// there are when `is_padded` is false, for a stream whose decoders refuse
// anything after its end. STATUS_OK or STATUS_FATAL.
int __archive_compressor_buffer_finish(archive_write* a, compressor_buffer& b,
                                       bool is_padded = true);

// ---- Worker threads for the compressors that cut their stream into
// blocks (archive_write_compressor_threads.cpp). The compressor's state
// owns the pool; the threads live from its open until its state is freed.
// Only the calling thread ever touches the handle and the sink: workers
// see nothing but their block.

// The compressors' option "threads": 0 (the default) lets
// __archive_compressor_thread_count choose, 1 asks for the single stream
// one thread makes, 2 to compressor_max_threads for that many workers.
constexpr int compressor_max_threads = 64;
// Parses a "threads" value: STATUS_OK, or STATUS_WARN for anything but a
// decimal number from 0 to compressor_max_threads.
int __archive_compressor_parse_threads(const char* value, int* threads);
// The workers the option value `threads` stands for: itself when above 0,
// else the processors this process may run on, at most 8.
int __archive_compressor_thread_count(int threads);

// One block of the stream: its input and what a worker made of it.
struct compressor_job {
  // `prefix` bytes that precede the block in the stream (a dictionary),
  // then `length` bytes of the block itself; capacity input_size.
  std::unique_ptr<unsigned char[]> input;
  size_t input_size = 0;
  size_t prefix = 0;
  size_t length = 0;
  bool is_last = false;
  // Set by the work function; the buffer stays with the job for reuse.
  std::unique_ptr<unsigned char[]> output;
  size_t output_size = 0;  // capacity
  size_t output_length = 0;
  uint32_t check = 0;       // the codec's own (a CRC)
  uint64_t bit_length = 0;  // the codec's own (where its bits end)
  // A failure: status below STATUS_OK, with the error number and message
  // the calling thread records on the handle when the block's turn comes.
  int status = STATUS_OK;
  int error_number = 0;
  char message[128] = {};

  // Records a failure for the calling thread to report.
  void fail(int number, const char* text);
};

// What a worker does with one block: reads job.input, fills job.output and
// the codec's fields, or calls job.fail. `params` is the compressor's
// read-only settings; `scratch` belongs to the worker and keeps whatever
// it set up from block to block (freed when the worker ends).
using compressor_work = void (*)(const void* params, module_state& scratch,
                                 compressor_job& job);
// Takes a finished block in stream order on the calling thread: STATUS_OK
// or STATUS_FATAL (the message recorded).
using compressor_emit = int (*)(archive_write* a, void* context,
                                compressor_job& job);

// Blocks in flight, handed out in stream order. Memory stays bounded:
// at most two blocks per worker (and two without workers) exist at once.
class compressor_pool {
 public:
  compressor_pool();
  ~compressor_pool();  // stops and joins the workers; blocks left are dropped
  compressor_pool(const compressor_pool&) = delete;
  compressor_pool& operator=(const compressor_pool&) = delete;

  // Starts `workers` threads (0: the calling thread compresses each block
  // when it is handed over) for blocks of `block_size` bytes, each preceded
  // by up to `prefix_size` bytes of the stream before it. STATUS_OK, or
  // STATUS_FATAL with the message recorded (no memory, no thread at all).
  int start(archive_write* a, int workers, size_t block_size,
            size_t prefix_size, compressor_work work, const void* params,
            compressor_emit emit, void* emit_context);
  // Adds bytes to the stream: each block that fills up is handed over and
  // the next one starts with the end of the stream so far as its prefix.
  // Finished blocks at the head of the stream are emitted on the way; waits
  // while every block is busy. STATUS_OK or STATUS_FATAL.
  int append(archive_write* a, const void* bytes, size_t length);
  // Hands the current block over before it is full, less its last `carry`
  // bytes, which open the next block; nothing happens unless it holds more
  // than those. STATUS_OK or STATUS_FATAL.
  int end_block(archive_write* a, size_t carry = 0);
  // Hands the current block over as the last and emits every block still
  // out, in order. STATUS_OK or STATUS_FATAL.
  int finish(archive_write* a);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};
// Appends `length` bytes to the buffer, handing every full block to the
// sink. STATUS_OK or STATUS_FATAL (the sink's message stands).
int __archive_compressor_buffer_append(archive_write* a, compressor_buffer& b,
                                       const void* bytes, size_t length);

}  // namespace tessera

#endif  // TESSERA_ARCHIVE_WRITE_PRIVATE_H_INCLUDED
