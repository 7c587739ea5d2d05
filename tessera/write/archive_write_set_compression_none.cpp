// The "none" compressor: blocks the uncompressed output into writes of
// exactly bytes_per_block bytes, as tape drives and tar peers expect. Into a
// regular file, where nobody sees how the bytes were cut, a write carries
// as many whole blocks as fit in about 64 KiB: the same bytes in fewer calls.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tessera.h"

#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// Bytes per write, at most, when whole blocks may be merged.
constexpr size_t merged_write_bytes = 65536;

struct block_state {
  std::unique_ptr<unsigned char[]> block_buffer;  // none when unblocked
  size_t block_length = 0;  // bytes per write: one block or several
  size_t block_unit = 0;    // bytes_per_block
  unsigned char* block_cursor = nullptr;
  size_t block_room = 0;
  // A sink failed: what follows would land after a gap, so nothing more is
  // written and the close reports the failure again.
  bool has_failed = false;
};

block_state* state_of(archive_write* a) {
  return __archive_write_compressor_state<block_state>(a);
}

// The blocking itself: whole blocks go to the sink, the tail stays buffered.
int write_blocked(archive_write* a, block_state& state, const void* buffer,
                  size_t length) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t remaining = length;

  if (state.block_length == 0) return __archive_write_sink_all(a, p, remaining);

  // Top up a partly filled block first.
  if (state.block_room < state.block_length) {
    const size_t n = std::min(remaining, state.block_room);
    std::memcpy(state.block_cursor, p, n);
    state.block_cursor += n;
    state.block_room -= n;
    p += n;
    remaining -= n;
    if (state.block_room == 0) {
      if (__archive_write_sink_all(a, state.block_buffer.get(),
                                   state.block_length) != STATUS_OK)
        return STATUS_FATAL;
      state.block_cursor = state.block_buffer.get();
      state.block_room = state.block_length;
    }
  }

  // Whole blocks go straight from the caller's memory. A full block at the
  // end is kept back, so the close can still pad it as the sink wants.
  while (remaining > state.block_length) {
    const ssize_t r = __archive_write_sink_once(a, p, state.block_length);
    if (r < 0) return STATUS_FATAL;
    p += r;
    remaining -= static_cast<size_t>(r);
  }

  if (remaining > 0) {
    std::memcpy(state.block_cursor, p, remaining);
    state.block_cursor += remaining;
    state.block_room -= remaining;
  }
  return STATUS_OK;
}

int archive_compressor_none_write(archive_write* a, const void* buffer,
                                  size_t length) {
  if (a->sink_write == nullptr) return __archive_write_no_sink(a);
  block_state* state = state_of(a);
  if (state->has_failed) return STATUS_FATAL;
  if (write_blocked(a, *state, buffer, length) != STATUS_OK) {
    state->has_failed = true;
    return STATUS_FATAL;
  }
  a->data_offset += static_cast<int64_t>(length);
  return STATUS_OK;
}

int archive_compressor_none_close(archive_write* a) {
  block_state* state = state_of(a);
  if (a->sink_write == nullptr) return __archive_write_no_sink(a);
  if (state->has_failed) {
    // The earlier failure's message may have been cleared since.
    if (a->error_message == nullptr) archive_set_error(a, EIO, "Write error");
    return STATUS_FATAL;
  }
  int ret = STATUS_OK;
  const size_t used = state->block_length - state->block_room;
  if (state->block_length > 0 && used > 0) {
    // Only the last block of what is buffered is the final block.
    const size_t whole = (used - 1) / state->block_unit * state->block_unit;
    const size_t target =
        whole + __archive_write_final_block_length(a, used - whole);
    std::memset(state->block_cursor, 0, target - used);
    if (__archive_write_sink_all(a, state->block_buffer.get(), target) !=
        STATUS_OK)
      ret = STATUS_FATAL;
  }
  return ret;
}

int archive_compressor_none_open(archive_write* a) {
  if (a->sink_open != nullptr) {
    const int r = a->sink_open(a, a->sink_data);
    if (r != STATUS_OK) return r;
  }
  a->compression_id = COMP_NONE;
  a->compression_description = "none";
  auto state = try_make_unique<block_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate data for output buffering");
    return STATUS_FATAL;
  }
  if (a->bytes_per_block > 0) {
    state->block_unit = static_cast<size_t>(a->bytes_per_block);
    state->block_length = state->block_unit;
    if (a->sink_merges_blocks)
      state->block_length *=
          std::max<size_t>(1, merged_write_bytes / state->block_unit);
    state->block_buffer = try_make_buffer(state->block_length);
    if (!state->block_buffer) {
      archive_set_error(a, ENOMEM, "Can't allocate output buffer");
      return STATUS_FATAL;
    }
  }
  state->block_cursor = state->block_buffer.get();
  state->block_room = state->block_length;
  a->compressor_state = std::move(state);
  return STATUS_OK;
}

constexpr write_compressor_ops none_ops = {
    .name = "none",
    .open = archive_compressor_none_open,
    .write = archive_compressor_none_write,
    .close = archive_compressor_none_close,
};

}  // namespace

int archive_write_set_compression_none(struct archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_NEW,
                        "archive_write_set_compression_none");
  auto* a = static_cast<archive_write*>(handle);
  // Releases whatever compressor was chosen before, with its configuration.
  __archive_write_install_compressor(a, &none_ops, {});
  a->compression_id = COMP_NONE;
  a->compression_description = "none";
  return STATUS_OK;
}
