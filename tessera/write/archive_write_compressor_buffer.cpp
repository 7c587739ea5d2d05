// The output buffer the real compressors share: their library writes into
// it, and it reaches the sink in whole blocks with a final block padded as
// the sink chose.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// Unblocked output still needs somewhere for the library to write.
constexpr size_t unblocked_buffer_size = 64 * 1024;

}  // namespace

int tessera::__archive_compressor_buffer_init(archive_write* a,
                                              compressor_buffer& b) {
  b.size = a->bytes_per_block > 0 ? static_cast<size_t>(a->bytes_per_block)
                                  : unblocked_buffer_size;
  b.used = 0;
  b.data = try_make_buffer(b.size);
  if (!b.data) {
    archive_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
    return STATUS_FATAL;
  }
  return STATUS_OK;
}

int tessera::__archive_compressor_buffer_flush(archive_write* a,
                                               compressor_buffer& b) {
  if (a->bytes_per_block <= 0) {
    const int r = b.used > 0 ? __archive_write_sink_all(a, b.data.get(), b.used)
                             : STATUS_OK;
    b.used = 0;
    return r;
  }
  if (b.used < b.size) return STATUS_OK;
  const ssize_t r = __archive_write_sink_once(a, b.data.get(), b.size);
  if (r < 0) return STATUS_FATAL;
  // A sink that took part of the block is offered the rest with the next.
  const size_t left = b.size - static_cast<size_t>(r);
  std::memmove(b.data.get(), b.data.get() + r, left);
  b.used = left;
  return STATUS_OK;
}

int64_t tessera::__archive_write_uncompressed_padding(const archive_write* a,
                                                      int64_t total_in) {
  if (!a->pad_uncompressed || a->bytes_per_block <= 0) return 0;
  const auto block = static_cast<int64_t>(a->bytes_per_block);
  const int64_t rest = total_in % block;
  return rest == 0 ? 0 : block - rest;
}

int tessera::__archive_compressor_buffer_finish(archive_write* a,
                                                compressor_buffer& b,
                                                bool is_padded) {
  if (b.used == 0) return STATUS_OK;
  // Never beyond the capacity: the used bytes fit, and the final block is
  // at most bytes_per_block (or exactly the bytes when unblocked).
  const size_t target =
      is_padded ? __archive_write_final_block_length(a, b.used) : b.used;
  std::memset(b.data.get() + b.used, 0, target - b.used);
  const int r = __archive_write_sink_all(a, b.data.get(), target);
  b.used = 0;
  return r;
}

int tessera::__archive_compressor_close_check(archive_write* a,
                                              const compressor_buffer& out) {
  if (a->sink_write == nullptr) return __archive_write_no_sink(a);
  if (!out.has_failed) return STATUS_OK;
  if (a->error_message == nullptr) archive_set_error(a, EIO, "Write error");
  return STATUS_FATAL;
}

int tessera::__archive_compressor_buffer_append(archive_write* a,
                                                compressor_buffer& b,
                                                const void* bytes,
                                                size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    if (b.room() == 0 && __archive_compressor_buffer_flush(a, b) != STATUS_OK)
      return STATUS_FATAL;
    const size_t n = std::min(length, b.room());
    std::memcpy(b.free_space(), p, n);
    b.used += n;
    p += n;
    length -= n;
  }
  return STATUS_OK;
}
