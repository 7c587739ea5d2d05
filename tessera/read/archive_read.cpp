// The reading handle: filter-kind and format registration, opening with the
// filter bidding rounds, the read-ahead/consume/skip contract, format
// bidding, entry iteration with its state changes, data delivery with hole
// filling, and closing.
#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_read_private.h"

using namespace tessera;

namespace {

// The client skipper is asked for at most this much at a time, so that the
// count always fits its signed 64-bit parameter with room to spare.
constexpr int64_t max_client_skip = int64_t{1} << 62;

// The magic and state check must come before the cast, because the public functions take a plain
// archive and the same pointer type also serves other kinds of handle. `states` is a mask, so a
// caller may accept several, as in STATE_HEADER | STATE_DATA.
archive_read* as_read(archive* a, uint32_t states, const char* function) {
  __archive_check_magic(a, MAGIC_READ, states, function);
  return static_cast<archive_read*>(a);
}

// ---- Source proxies: the bottom filter of every chain calls the client.

ssize_t source_read(archive_read_filter* self, const void** buff) {
  archive_read* a = self->archive;
  const ssize_t r = a->source_read(a, self->client_data, buff);
  // A failure is not a byte count; keep the position where it was.
  if (r > 0) a->raw_offset += r;
  return r;
}

// Returns how much was really skipped, which may be less than asked; __archive_read_filter_skip
// reads and discards the rest. If 5000 bytes are wanted and the client skips 4096 and then answers
// 0, the result is 4096 and the other 904 go through source_read. Having no skipper is simply the
// case where everything is left to reading.
int64_t source_skip(archive_read_filter* self, int64_t request) {
  archive_read* a = self->archive;
  if (a->source_skip == nullptr) return 0;
  int64_t total = 0;
  while (request > 0) {
    const int64_t r = a->source_skip(a, self->client_data,
                                     std::min(request, max_client_skip));
    if (r < 0) return r;
    if (r == 0) break;
    a->raw_offset += r;
    total += r;
    request -= r;
  }
  return total;
}

// Runs when free_chain reaches the bottom of the chain. The closer is optional, and without one
// the result is STATUS_OK.
int source_close(archive_read_filter* self) {
  archive_read* a = self->archive;
  int r = STATUS_OK;
  if (a->source_close != nullptr) r = a->source_close(a, self->client_data);
  self->client_data = nullptr;
  return r;
}

constexpr read_filter_ops source_ops = {
    .read = source_read, .skip = source_skip, .close = source_close};

// Closes and frees every filter from `top` downwards; the lowest status.
int free_chain(archive_read_filter* top) {
  // Errors are negative, so std::min keeps the worst status while the loop still closes the
  // remaining filters. The upstream pointer is taken before the close because the filter is
  // deleted at the end of its own iteration.
  int ret = STATUS_OK;
  while (top != nullptr) {
    std::unique_ptr<archive_read_filter> f(top);
    top = f->upstream;
    if (f->ops != nullptr && f->ops->close != nullptr)
      ret = std::min(ret, f->ops->close(f.get()));
  }
  return ret;
}

// Leaves the window empty, so the next read-ahead has to fetch a fresh block. Used after a skip
// below this filter, when the old block no longer adjoins the current position.
void drop_block(archive_read_filter* f) {
  f->buffer.block_next = f->buffer.block_base;
  f->buffer.block_size = 0;
  f->buffer.block_avail = 0;
}

// Forgets the block entirely, base pointer included. Used after the upstream read or skip failed
// or the data ended, so that no pointer into upstream memory is kept.
void clear_block(archive_read_filter* f) {
  f->buffer.block_base = nullptr;
  f->buffer.block_next = nullptr;
  f->buffer.block_size = 0;
  f->buffer.block_avail = 0;
}

// The failed flag is sticky: later read-aheads and skips on this filter report failure without
// calling upstream again. With last_ahead at zero, consuming even one byte is treated as misuse.
const void* ahead_fail(archive_read_filter* f, ssize_t* avail) {
  f->buffer.failed = true;
  f->buffer.last_ahead = 0;
  if (avail != nullptr) *avail = STATUS_FATAL;
  return nullptr;
}

// `count` is everything contiguous at `p`, often more than was requested. It becomes the upper
// limit for the consumes that follow.
const void* ahead_ok(archive_read_filter* f, const unsigned char* p,
                     size_t count, ssize_t* avail) {
  f->buffer.last_ahead = count;
  if (avail != nullptr) *avail = static_cast<ssize_t>(count);
  return p;
}

// Makes room for `min` bytes in the copy buffer, keeping the pending ones.
bool grow_copy_buffer(archive_read_filter* f, size_t min) {
  // The first allocation is exactly `min`; later ones double, so a 512-byte buffer asked for 1500
  // bytes becomes 2048. The check before doubling stops the capacity from wrapping round, which
  // would keep the loop from ever reaching `min`.
  size_t capacity = f->buffer.copy_capacity;
  if (capacity == 0) {
    capacity = min;
  } else {
    while (capacity < min) {
      if (capacity > std::numeric_limits<size_t>::max() / 2) return false;
      capacity *= 2;
    }
  }
  auto buffer = try_make_buffer(capacity);
  if (!buffer) return false;
  // The pending bytes must be copied while the old buffer still exists, since copy_next points
  // into it. They land at the front of the new one. If the allocation failed above, the old buffer
  // and its contents are untouched.
  if (f->buffer.copy_avail > 0)
    std::memcpy(buffer.get(), f->buffer.copy_next, f->buffer.copy_avail);
  f->buffer.copy_buffer = std::move(buffer);
  f->buffer.copy_capacity = capacity;
  f->buffer.copy_next = f->buffer.copy_buffer.get();
  return true;
}

// One bidding round after another, each stacking the best filter kind on
// top of the chain, until no kind recognises the data.
int build_chain(archive_read* a) {
  for (;;) {
    archive_read_filter_bidder* best = nullptr;
    int best_bid = 0;
    // Kinds bid by peeking at the current top of the chain. Only a bid above zero can win, and a
    // tie goes to the earlier slot, that is, to the kind registered first. Data wrapped twice
    // takes two rounds, the second bidding on the output of the first winner.
    for (auto& kind : a->filter_kinds) {
      if (kind.ops == nullptr) continue;
      const int bid = kind.ops->bid(&kind, a->chain_top);
      if (bid > best_bid) {
        best_bid = bid;
        best = &kind;
      }
    }
    if (best == nullptr) {
      // A source that failed while the kinds peeked at it has not opened.
      if (a->chain_top->buffer.failed) return STATUS_FATAL;
      // The last filter stacked describes the compression. When no kind ever won, that is the
      // source itself, giving "none" and COMP_NONE.
      a->compression_description = a->chain_top->name;
      a->compression_id = a->chain_top->code;
      return STATUS_OK;
    }
    auto filter = try_make_unique<archive_read_filter>();
    if (!filter) return STATUS_FATAL;
    filter->bidder = best;
    filter->archive = a;
    filter->upstream = a->chain_top;
    filter->name = best->ops->name;
    filter->code = best->ops->code;
    const int r = best->ops->init(filter.get());
    // The new filter is not on the chain yet, so it is freed here, while the filters below it stay
    // attached until the next open or the close releases them.
    if (r != STATUS_OK) return r;
    a->chain_top = filter.release();
    // Asking for one byte makes the new filter produce output now, so broken data fails the open
    // rather than the first header. Only a negative `avail` counts as failure: a filter whose
    // output is empty reports 0 and stays. Freeing the chain also closes the client, because the
    // source is at its bottom.
    ssize_t avail = 0;
    if (__archive_read_filter_ahead(a->chain_top, 1, &avail) == nullptr &&
        avail < 0) {
      free_chain(a->chain_top);
      a->chain_top = nullptr;
      return STATUS_FATAL;
    }
  }
}

int choose_format(archive_read* a) {
  archive_format_descriptor* best = nullptr;
  int best_bid = 0;
  bool any_registered = false;
  for (auto& slot : a->format_slots) {
    // A format's bid receives only the handle, so active_format has to point at its slot during
    // the call for it to find its own context. It is set back to null afterwards, since null is
    // how archive_read_next_header2 knows that no format has been chosen.
    a->active_format = &slot;
    if (slot.ops == nullptr) continue;
    any_registered = true;
    const int bid = slot.ops->bid(a);
    if (bid == STATUS_FATAL) {
      a->active_format = nullptr;
      return STATUS_FATAL;
    }
    // The first registered format is taken whatever it bids, and a later one must bid strictly
    // more. Bids of 10, 30 and 30 choose the second. A best bid below 1 is rejected further down.
    if (best == nullptr || bid > best_bid) {
      best = &slot;
      best_bid = bid;
    }
  }
  a->active_format = nullptr;
  if (!any_registered) {
    __archive_errx(1,
                   "No formats were registered; you must invoke at least one "
                   "archive_read_support_format_XXX function in order to "
                   "successfully read an archive.");
  }
  if (best_bid < 1) {
    // A read error is the real cause; "unrecognized" would hide it.
    if (a->chain_top == nullptr || !a->chain_top->buffer.failed)
      archive_set_error(a, ERR_BAD_FORMAT, "Unrecognized archive format");
    return STATUS_FATAL;
  }
  a->active_format = best;
  return STATUS_OK;
}

// May be called more than once: the chain pointer is null and the filter slots are empty after the
// first time. Format slots are kept, as their cleanup belongs to archive_read_finish_impl. The
// result is the lowest status of all the steps, and no failure stops the later ones.
int archive_read_close_impl(archive* handle) {
  archive_read* a = as_read(handle, STATE_ANY, "archive_read_close");
  archive_clear_error(a);
  a->handle_state = STATE_CLOSED;
  int ret = STATUS_OK;
  if (a->extract_cleanup != nullptr) ret = a->extract_cleanup(a);
  ret = std::min(ret, free_chain(a->chain_top));
  a->chain_top = nullptr;
  for (auto& kind : a->filter_kinds) {
    if (kind.ops != nullptr && kind.ops->release != nullptr)
      ret = std::min(ret, kind.ops->release(&kind));
    // A second close must not release the kind's context again.
    kind = archive_read_filter_bidder{};
  }
  return ret;
}

int archive_read_finish_impl(archive* handle) {
  archive_read* a = as_read(handle, STATE_ANY, "archive_read_finish");
  int ret = STATUS_OK;
  if (a->handle_state != STATE_CLOSED) ret = archive_read_close_impl(a);
  // As with bidding, each cleanup finds its state through active_format. The slot is reset only
  // after its cleanup has run, because resetting it lets go of the context the cleanup may need.
  // The status returned is that of the close alone.
  for (auto& slot : a->format_slots) {
    a->active_format = &slot;
    if (slot.ops != nullptr && slot.ops->cleanup != nullptr)
      slot.ops->cleanup(a);
    slot = archive_format_descriptor{};
  }
  a->active_format = nullptr;
  std::unique_ptr<archive_read> owner(a);
  a->handle_magic = 0;
  return ret;
}

constexpr archive_vtable read_vtable = {
    .op_close = archive_read_close_impl,
    .op_finish = archive_read_finish_impl,
};

}  // namespace

// Returns null when either allocation fails. The entry made here is the one
// archive_read_next_header lends to its callers; archive_read_next_header2 fills an entry supplied
// by the caller instead.
struct archive* archive_read_new(void) {
  auto a = try_make_unique<archive_read>();
  if (!a) return nullptr;
  a->own_entry.reset(archive_entry_new());
  if (!a->own_entry) return nullptr;
  a->handle_magic = MAGIC_READ;
  a->handle_state = STATE_NEW;
  a->ops = &read_vtable;
  return a.release();
}

int tessera::__archive_read_register_filter(archive* handle,
                                            const read_filter_kind_ops* ops,
                                            module_state context) {
  archive_read* a =
      as_read(handle, STATE_NEW, "__archive_read_register_filter");
  // Takes the first free slot, so registration order is also the order in which ties between bids
  // are settled.
  for (auto& kind : a->filter_kinds) {
    if (kind.ops == nullptr) {
      kind.ops = ops;
      kind.context = std::move(context);
      return STATUS_OK;
    }
  }
  __archive_errx(1, "Not enough slots for compression registration");
}

int tessera::__archive_read_register_format(archive* handle,
                                            const read_format_ops* ops,
                                            module_state state) {
  archive_read* a =
      as_read(handle, STATE_NEW, "__archive_read_register_format");
  for (auto& slot : a->format_slots) {
    // Formats are recognised as duplicates by their bid function. Slots fill from the front, so
    // every registered format has been compared before the first empty slot is reached. On a
    // duplicate the earlier registration stays and the new state is discarded.
    if (slot.ops != nullptr && slot.ops->bid == ops->bid) return STATUS_WARN;
    if (slot.ops == nullptr) {
      slot.ops = ops;
      slot.context = std::move(state);
      return STATUS_OK;
    }
  }
  __archive_errx(1, "Not enough slots for format registration");
}

// Without a skipper, skips at the source are carried out by reading and discarding.
int archive_read_open(struct archive* a, void* client_data,
                      archive_open_callback* opener,
                      archive_read_callback* reader,
                      archive_close_callback* closer) {
  return archive_read_open2(a, client_data, opener, reader, nullptr, closer);
}

int archive_read_open2(struct archive* handle, void* client_data,
                       archive_open_callback* opener,
                       archive_read_callback* reader,
                       archive_skip_callback* skipper,
                       archive_close_callback* closer) {
  archive_read* a = as_read(handle, STATE_NEW, "archive_read_open");
  // A failed open leaves its chain attached; opening again replaces it, so
  // the earlier client is closed now rather than leaked.
  if (a->chain_top != nullptr) {
    // This has to happen before the callbacks are replaced below: source_close calls whatever
    // closer the handle holds, which at this point is still the one belonging to the earlier
    // client.
    free_chain(a->chain_top);
    a->chain_top = nullptr;
  }
  archive_clear_error(a);
  if (reader == nullptr)
    __archive_errx(1, "No reader function provided to archive_read_open");
  if (opener != nullptr) {
    const int r = opener(a, client_data);
    if (r != STATUS_OK) {
      if (closer != nullptr) closer(a, client_data);
      return r;
    }
  }
  auto source = try_make_unique<archive_read_filter>();
  if (!source) {
    // The client's data must still be released, as after a failed opener.
    if (closer != nullptr) closer(a, client_data);
    return STATUS_FATAL;
  }
  a->source_read = reader;
  a->source_skip = skipper;
  a->source_close = closer;
  source->archive = a;
  source->client_data = client_data;
  source->ops = &source_ops;
  source->name = "none";
  source->code = COMP_NONE;
  a->chain_top = source.release();
  // The source must be on the chain first, since the bidding reads through it. Only success moves
  // the handle to STATE_HEADER; after a failure it stays in STATE_NEW, so it can be opened again.
  const int r = build_chain(a);
  if (r == STATUS_OK) a->handle_state = STATE_HEADER;
  return r;
}

const void* tessera::__archive_read_ahead(archive_read* a, size_t min,
                                          ssize_t* avail) {
  return __archive_read_filter_ahead(a->chain_top, min, avail);
}

// Returns a pointer to at least `min` contiguous bytes without consuming them. Bytes are served
// straight from the upstream block when possible and assembled in the copy buffer when a request
// crosses blocks. Pending copied bytes always come before the unread part of the block. With 300
// bytes left in one block and 512 requested, the 300 are copied, the next block is read, 212 more
// are copied, and 512 are offered.
const void* tessera::__archive_read_filter_ahead(archive_read_filter* f,
                                                 size_t min, ssize_t* avail) {
  // A request for nothing still needs one byte, so a null result keeps its meaning of end or
  // failure.
  if (min == 0) min = 1;
  for (;;) {
    if (f->buffer.failed) {
      if (avail != nullptr) *avail = STATUS_FATAL;
      return nullptr;
    }
    if (f->buffer.copy_avail >= min)
      return ahead_ok(f, f->buffer.copy_next, f->buffer.copy_avail, avail);
    // The pending copied bytes all came from the current block: hand the
    // block back instead, so requests inside one block never copy.
    if (f->buffer.block_size >= f->buffer.block_avail + f->buffer.copy_avail &&
        f->buffer.copy_avail + f->buffer.block_avail >= min) {
      // Stepping back is possible because the copied bytes were the last ones taken from this
      // block. With a 512-byte block, 492 unread and 15 copied bytes pending, 507 fit within 512,
      // so block_next moves back 15 and all 507 are offered in place.
      f->buffer.block_next -= f->buffer.copy_avail;
      f->buffer.block_avail += f->buffer.copy_avail;
      f->buffer.copy_avail = 0;
      f->buffer.copy_next = f->buffer.copy_buffer.get();
      return ahead_ok(f, f->buffer.block_next, f->buffer.block_avail, avail);
    }
    if (f->buffer.copy_buffer &&
        f->buffer.copy_next != f->buffer.copy_buffer.get()) {
      // Slides the pending bytes to the front when the request would run past the end of the
      // buffer. With capacity 1024 and copy_next at 600, only 424 bytes remain, so a request for
      // 500 needs the move.
      const size_t front = static_cast<size_t>(f->buffer.copy_next -
                                               f->buffer.copy_buffer.get());
      if (min > f->buffer.copy_capacity - front) {
        std::memmove(f->buffer.copy_buffer.get(), f->buffer.copy_next,
                     f->buffer.copy_avail);
        f->buffer.copy_next = f->buffer.copy_buffer.get();
      }
    }
    if (f->buffer.block_avail == 0) {
      // Once the end has been seen, a request larger than what is left gets null and 0. If 100
      // bytes remain, asking for 512 first reports 100 available and a repeat reports 0, but
      // asking for 100 still returns them.
      if (f->buffer.reached_eof) {
        f->buffer.last_ahead = 0;
        if (avail != nullptr) *avail = 0;
        return nullptr;
      }
      const void* block = nullptr;
      const ssize_t r = f->ops->read(f, &block);
      if (r < 0) {
        clear_block(f);
        return ahead_fail(f, avail);
      }
      if (r == 0) {
        clear_block(f);
        f->buffer.reached_eof = true;
        // What is left may still be taken by asking for no more than it.
        f->buffer.last_ahead = f->buffer.copy_avail;
        if (avail != nullptr)
          *avail = static_cast<ssize_t>(f->buffer.copy_avail);
        return nullptr;
      }
      f->buffer.upstream_bytes += r;
      f->buffer.block_base = static_cast<const unsigned char*>(block);
      f->buffer.block_next = f->buffer.block_base;
      f->buffer.block_size = static_cast<size_t>(r);
      f->buffer.block_avail = f->buffer.block_size;
      continue;
    }
    // The request straddles blocks: assemble it in the copy buffer.
    if (min > f->buffer.copy_capacity && !grow_copy_buffer(f, min)) {
      archive_set_error(f->archive, ENOMEM, "Unable to allocate copy buffer");
      return ahead_fail(f, avail);
    }
    unsigned char* end = f->buffer.copy_buffer.get() +
                         (f->buffer.copy_next - f->buffer.copy_buffer.get()) +
                         f->buffer.copy_avail;
    const size_t room = f->buffer.copy_capacity -
                        static_cast<size_t>(end - f->buffer.copy_buffer.get());
    // `n` is never zero here, so the loop makes progress: the move or the growth above guarantees
    // room for `min` bytes from copy_next on, fewer than that are pending, and the block is not
    // empty. No more than `min` is assembled, leaving the rest in the block.
    const size_t n =
        std::min({room, min - f->buffer.copy_avail, f->buffer.block_avail});
    std::memcpy(end, f->buffer.block_next, n);
    f->buffer.block_next += n;
    f->buffer.block_avail -= n;
    f->buffer.copy_avail += n;
  }
}

int64_t tessera::__archive_read_consume(archive_read* a, int64_t n) {
  const int64_t r = __archive_read_filter_consume(a->chain_top, n);
  a->data_offset += r;
  return r;
}

int64_t tessera::__archive_read_filter_consume(archive_read_filter* f,
                                               int64_t n) {
  const size_t count = static_cast<size_t>(n);
  // Taking more than the last ahead offered would run the positions past the
  // bytes there are; only a programming error in a module can do it.
  if (n < 0 || count > f->buffer.last_ahead)
    __archive_misuse("__archive_read_filter_consume",
                     "asked to consume more than the preceding read-ahead "
                     "made available");
  f->buffer.last_ahead -= count;
  // Matches what the last read-ahead handed out: the copy buffer if it holds bytes, otherwise the
  // block. Lowering last_ahead first lets one read-ahead be consumed in several pieces, but never
  // beyond its total.
  if (f->buffer.copy_avail > 0) {
    f->buffer.copy_next += count;
    f->buffer.copy_avail -= count;
  } else {
    f->buffer.block_next += count;
    f->buffer.block_avail -= count;
  }
  return n;
}

// Returns the number of bytes passed over, less than `n` if the data ends first, or a negative
// value on failure. Buffered bytes go first, then the filter's own skip, then reading and
// discarding.
int64_t tessera::__archive_read_filter_skip(archive_read_filter* f, int64_t n) {
  if (f->buffer.failed) return -1;
  if (n <= 0) return 0;
  int64_t remaining = n;
  int64_t skipped = 0;
  auto take = [&](size_t avail, const unsigned char*& next, size_t& count) {
    const size_t k = static_cast<size_t>(
        std::min<int64_t>(remaining, static_cast<int64_t>(avail)));
    next += k;
    count -= k;
    remaining -= static_cast<int64_t>(k);
    skipped += static_cast<int64_t>(k);
  };
  // The copied bytes precede the block's in the stream, so they must be used up first. If anything
  // remains after both calls, both buffers are empty, which is what makes it valid to move the
  // filter underneath them.
  take(f->buffer.copy_avail, f->buffer.copy_next, f->buffer.copy_avail);
  take(f->buffer.block_avail, f->buffer.block_next, f->buffer.block_avail);
  // Whatever an earlier ahead offered has moved; a consume must ask again.
  f->buffer.last_ahead = 0;
  if (remaining == 0) return skipped;

  if (f->ops->skip != nullptr) {
    const int64_t r = f->ops->skip(f, remaining);
    if (r < 0) {
      clear_block(f);
      f->buffer.failed = true;
      return r;
    }
    drop_block(f);
    skipped += r;
    remaining -= r;
  }
  while (remaining > 0) {
    ssize_t avail = 0;
    if (__archive_read_filter_ahead(f, 1, &avail) == nullptr) {
      if (avail < 0) return avail;
      return skipped;
    }
    const int64_t k = std::min<int64_t>(avail, remaining);
    __archive_read_filter_consume(f, k);
    skipped += k;
    remaining -= k;
  }
  return skipped;
}

// For callers that can accept a short skip. data_offset counts bytes of the top filter's output
// and advances by what was really skipped, so it stays right at a premature end.
int64_t tessera::__archive_read_skip_lenient(archive_read* a, int64_t n) {
  const int64_t r = __archive_read_filter_skip(a->chain_top, n);
  if (r > 0) a->data_offset += r;
  return r;
}

// The strict form: a short count becomes an error. A negative result is shown as 0 bytes available
// in the message.
int64_t tessera::__archive_read_skip(archive_read* a, int64_t n) {
  const int64_t r = __archive_read_skip_lenient(a, n);
  if (r == n) return r;
  archive_set_error(
      a, ERR_GENERIC,
      "Truncated input file (needed %jd bytes, only %jd available)",
      static_cast<intmax_t>(n), static_cast<intmax_t>(std::max<int64_t>(r, 0)));
  return STATUS_FATAL;
}

int archive_read_next_header2(struct archive* handle,
                              struct archive_entry* entry) {
  archive_read* a =
      as_read(handle, STATE_HEADER | STATE_DATA, "archive_read_next_header");
  ++a->entry_count;
  archive_entry_clear(entry);
  archive_clear_error(a);
  // The format is chosen on the first header rather than at open, and then kept for the rest of
  // the archive.
  if (a->active_format == nullptr && choose_format(a) != STATUS_OK) {
    a->handle_state = STATE_FATAL;
    return STATUS_FATAL;
  }
  // The caller may not have read all of the previous entry's data, and the format expects to be
  // positioned at the next header.
  if (a->handle_state == STATE_DATA) {
    const int r = archive_read_data_skip(a);
    if (r == STATUS_EOF) {
      archive_set_error(a, EIO, "Premature end-of-file.");
      a->handle_state = STATE_FATAL;
      return STATUS_FATAL;
    }
    // No header is read after a failed skip. For a non-fatal status archive_read_data_skip has
    // already set STATE_HEADER, so another call goes directly to the next header.
    if (r != STATUS_OK) {
      // A fatal skip leaves nothing to read the next header from.
      if (r == STATUS_FATAL) a->handle_state = STATE_FATAL;
      return r;
    }
  }
  a->header_offset = a->data_offset;
  const int r = a->active_format->ops->read_header(a, entry);
  // Any other status leaves the handle in STATE_HEADER, so the caller may ask for a header again.
  switch (r) {
  case STATUS_OK:
  case STATUS_WARN: a->handle_state = STATE_DATA; break;
  case STATUS_EOF: a->handle_state = STATE_EOF; break;
  case STATUS_FATAL: a->handle_state = STATE_FATAL; break;
  default: break;
  }
  // Starts archive_read_data afresh; otherwise the previous entry's block and offsets would carry
  // over into this one.
  a->data_output_offset = 0;
  a->data_block_offset = 0;
  a->data_block_remaining = 0;
  return r;
}

int archive_read_next_header(struct archive* handle,
                             struct archive_entry** entry) {
  archive_read* a =
      as_read(handle, STATE_HEADER | STATE_DATA, "archive_read_next_header");
  *entry = nullptr;
  // The handle's single entry is reused, so the next call overwrites what the caller was given.
  // The pointer is set even when the status is an error or the end of the archive.
  const int r = archive_read_next_header2(a, a->own_entry.get());
  *entry = a->own_entry.get();
  return r;
}

int64_t archive_read_header_position(struct archive* handle) {
  return as_read(handle, STATE_ANY, "archive_read_header_position")
      ->header_offset;
}

int archive_read_data_block(struct archive* handle, const void** buffer,
                            size_t* size, int64_t* offset) {
  archive_read* a = as_read(handle, STATE_DATA, "archive_read_data_block");
  if (a->active_format == nullptr ||
      a->active_format->ops->read_data == nullptr) {
    archive_set_error(a, ERR_MISUSE,
                      "Internal error: No format_read_data_block function "
                      "registered");
    return STATUS_FATAL;
  }
  return a->active_format->ops->read_data(a, buffer, size, offset);
}

// Turns the format's blocks, each with an offset, into one continuous run of bytes. Given 4 bytes
// at offset 0 and 3 at offset 10, a read of 8 yields the 4 bytes and 4 zeros; the next yields 2
// zeros and the 3 bytes. The unfinished block is remembered on the handle between calls. A result
// of 0 for a non-zero size means the entry has ended.
ssize_t archive_read_data(struct archive* handle, void* buffer, size_t size) {
  // The same check archive_read_data_block makes, done first so that no
  // field is touched on a handle of another kind.
  archive_read* a = as_read(handle, STATE_DATA, "archive_read_data_block");
  auto* out = static_cast<unsigned char*>(buffer);
  ssize_t count = 0;
  while (size > 0) {
    // A block is done once its bytes and the hole before it are out; an
    // empty block marking a trailing hole must survive until then too.
    if (a->data_block_remaining == 0 &&
        a->data_output_offset >= a->data_block_offset) {
      const void* block = nullptr;
      size_t block_size = 0;
      int64_t block_offset = 0;
      const int r =
          archive_read_data_block(a, &block, &block_size, &block_offset);
      if (r == STATUS_EOF) return count;
      if (r < 0) return r;
      a->data_block = block;
      a->data_block_remaining = block_size;
      a->data_block_offset = block_offset;
    }
    // A block starting before the bytes already delivered cannot be placed, for instance one at
    // offset 10 when 13 are out. Checking first also keeps the unsigned gap below from wrapping.
    if (a->data_block_offset < a->data_output_offset) {
      archive_set_error(a, ERR_BAD_FORMAT,
                        "Encountered out-of-order sparse blocks");
      return STATUS_RETRY;
    }
    // Zeros for the hole before the block, and no further than asked.
    const uint64_t gap =
        static_cast<uint64_t>(a->data_block_offset - a->data_output_offset);
    const size_t zeros = static_cast<size_t>(std::min<uint64_t>(gap, size));
    if (zeros > 0) {
      std::memset(out, 0, zeros);
      out += zeros;
      size -= zeros;
      count += static_cast<ssize_t>(zeros);
      a->data_output_offset += static_cast<int64_t>(zeros);
    }
    if (size > 0) {
      const size_t n = std::min(a->data_block_remaining, size);
      // An empty block, such as one marking a trailing hole, has nothing to copy and may come with
      // a null pointer.
      if (n > 0) std::memcpy(out, a->data_block, n);
      a->data_block = static_cast<const unsigned char*>(a->data_block) + n;
      // Both offsets advance together, so a partly read block shows no gap when the next call
      // resumes it.
      a->data_block_offset += static_cast<int64_t>(n);
      a->data_output_offset += static_cast<int64_t>(n);
      a->data_block_remaining -= n;
      out += n;
      size -= n;
      count += static_cast<ssize_t>(n);
    }
  }
  return count;
}

int archive_read_data_into_buffer(struct archive* a, void* buffer,
                                  size_t size) {
  archive_read_data(a, buffer, size);
  return STATUS_OK;
}

int archive_read_data_skip(struct archive* handle) {
  archive_read* a = as_read(handle, STATE_DATA, "archive_read_data_skip");
  int r;
  // A format's own skip can pass over the data without delivering it. Otherwise the blocks are
  // fetched and dropped until the format returns something other than STATUS_OK.
  if (a->active_format != nullptr &&
      a->active_format->ops->skip_data != nullptr) {
    r = a->active_format->ops->skip_data(a);
  } else {
    const void* block;
    size_t size;
    int64_t offset;
    do {
      r = archive_read_data_block(a, &block, &size, &offset);
    } while (r == STATUS_OK);
  }
  // Reaching the end of the entry's data is the normal way for the loop above to finish, so it
  // counts as success.
  if (r == STATUS_EOF) r = STATUS_OK;
  a->data_block_remaining = 0;
  a->handle_state = STATE_HEADER;
  return r;
}
