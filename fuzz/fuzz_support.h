// The driver the read fuzz targets share: a source that hands the input out
// in chunks the first byte picks (the whole input is still the stream, so
// seeds made by peers stay valid), because readers break at read-ahead
// boundaries, and a walk over every header that asserts only what must
// always hold.
#ifndef TESSERA_FUZZ_SUPPORT_H_INCLUDED
#define TESSERA_FUZZ_SUPPORT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_read_private.h"

namespace fuzz_support {

struct chunked_source {
  const uint8_t* data;
  size_t size;
  size_t chunk;
  size_t pos = 0;
};

inline ssize_t source_read(archive*, void* client, const void** buffer) {
  auto* s = static_cast<chunked_source*>(client);
  size_t n = s->size - s->pos;
  if (s->chunk != 0 && n > s->chunk) n = s->chunk;
  *buffer = s->data + s->pos;
  s->pos += n;
  return static_cast<ssize_t>(n);
}

// The source's chunk size, picked by the first byte: 0 hands out everything
// at once; otherwise 1 to 1017 bytes per read.
inline size_t chunk_size(const uint8_t* data, size_t size) {
  return size == 0 || data[0] == 0 ? 0 : data[0] * 4u - 3u;
}

inline bool is_status(int r) {
  return r == STATUS_OK || r == STATUS_EOF || r == STATUS_RETRY ||
         r == STATUS_WARN || r == STATUS_FAILED || r == STATUS_FATAL;
}

// Aborts, so that the fuzzer records the input, when `ok` is false.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// Reads the current entry's data block by block, checking what every reader
// must hold: defined statuses, and blocks in increasing offset order. Stops
// once `limit` bytes have come (a reader that decompresses may produce far
// more than its input); returns the bytes read.
inline int64_t read_data_blocks(archive* a, int64_t limit = INT64_MAX) {
  int64_t last_end = 0;
  int64_t total = 0;
  while (total < limit) {
    const void* buf = nullptr;
    size_t len = 0;
    int64_t offset = 0;
    const int d = archive_read_data_block(a, &buf, &len, &offset);
    check(is_status(d));
    if (d != STATUS_OK) break;
    check(offset >= last_end);
    check(len == 0 || buf != nullptr);
    last_end = offset + static_cast<int64_t>(len);
    total += static_cast<int64_t>(len);
  }
  return total;
}

// Runs one input through a fresh read handle. `setup(a)` registers the
// filters and formats to read with; `read_entry(a)` reads the current
// entry's data and returns false to end the walk. At most `max_headers`
// header reads are made; a few retries are allowed, so that one damaged
// header does not end the walk.
template <typename Setup, typename ReadEntry>
void read_all(const uint8_t* data, size_t size, int max_headers, Setup setup,
              ReadEntry read_entry) {
  chunked_source src{data, size, chunk_size(data, size)};
  archive* a = archive_read_new();
  if (a == nullptr) return;
  setup(a);
  if (archive_read_open(a, &src, nullptr, source_read, nullptr) == STATUS_OK) {
    int retries = 0;
    for (int headers = 0; headers < max_headers; ++headers) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      check(is_status(r));
      check(archive_error_string(a) != nullptr);
      if (r == STATUS_RETRY && ++retries < 64) continue;
      if (r != STATUS_OK && r != STATUS_WARN) break;
      if (!read_entry(a)) break;
    }
  }
  archive_read_finish(a);
}

// Runs one input through a read handle with only the filters `setup`
// registers, and drains the top of the chain through read-ahead and
// consume. For the filter targets.
template <typename Setup>
void drain_filters(const uint8_t* data, size_t size, Setup setup) {
  chunked_source src{data, size, chunk_size(data, size)};
  archive* a = archive_read_new();
  if (a == nullptr) return;
  setup(a);
  if (archive_read_open(a, &src, nullptr, source_read, nullptr) == STATUS_OK) {
    auto* r = static_cast<tessera::archive_read*>(a);
    int64_t produced = 0;
    // Highly compressible input can decode to far more than it is.
    while (produced < (64 << 20)) {
      ssize_t avail = 0;
      const void* p = tessera::__archive_read_ahead(r, 1, &avail);
      if (p == nullptr) {
        check(avail <= 0);
        break;
      }
      check(avail > 0);
      tessera::__archive_read_consume(r, avail);
      produced += avail;
    }
  }
  check(archive_error_string(a) != nullptr);
  archive_read_finish(a);
}

}  // namespace fuzz_support

#endif  // TESSERA_FUZZ_SUPPORT_H_INCLUDED
