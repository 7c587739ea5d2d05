// Drives the whole read pipeline, every decompression filter and every
// format registered, over arbitrary bytes. The first byte picks the source's
// chunk size; the whole input is the stream. Every header and all data are
// read through archive_read_data, which also fills holes.
#include <cstdint>
#include <cstdlib>

#include "tessera.h"
#include "tessera_entry.h"

namespace {

struct chunked_source {
  const uint8_t* data;
  size_t size;
  size_t chunk;
  size_t pos = 0;
};

ssize_t source_read(archive*, void* client, const void** buffer) {
  auto* s = static_cast<chunked_source*>(client);
  size_t n = s->size - s->pos;
  if (s->chunk != 0 && n > s->chunk) n = s->chunk;
  *buffer = s->data + s->pos;
  s->pos += n;
  return static_cast<ssize_t>(n);
}

bool is_status(int r) {
  return r == STATUS_OK || r == STATUS_EOF || r == STATUS_RETRY ||
         r == STATUS_WARN || r == STATUS_FAILED || r == STATUS_FATAL;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t chunk = size == 0 ? 0 : (data[0] == 0 ? 0 : data[0] * 4u - 3u);
  chunked_source src{data, size, chunk};
  archive* a = archive_read_new();
  if (a == nullptr) return 0;
  archive_read_support_compression_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open(a, &src, nullptr, source_read, nullptr) == STATUS_OK) {
    int retries = 0;
    // Hostile sparse maps can describe huge holes; stop filling after a bound.
    int64_t produced = 0;
    for (int entries = 0; entries < 10000; ++entries) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      check(is_status(r));
      check(archive_error_string(a) != nullptr);
      if (r == STATUS_RETRY && ++retries < 64) continue;
      if (r != STATUS_OK && r != STATUS_WARN) break;
      char buf[4096];
      for (;;) {
        const ssize_t n = archive_read_data(a, buf, sizeof buf);
        check(n <= static_cast<ssize_t>(sizeof buf));
        if (n <= 0) {
          check(n == 0 || is_status(static_cast<int>(n)));
          break;
        }
        produced += n;
        if (produced > (64 << 20)) break;
      }
      if (produced > (64 << 20)) break;
    }
  }
  archive_read_finish(a);
  return 0;
}
