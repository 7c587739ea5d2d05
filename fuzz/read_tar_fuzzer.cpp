// Drives the tar reader alone over arbitrary bytes. The first byte picks the
// size of the chunks the source hands out (the whole input is still the
// archive, so seeds made by tar stay valid), because readers break at
// read-ahead boundaries. Every header and all data are read.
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
  // 0 hands out everything at once; otherwise 1 to 1023 bytes per read.
  const size_t chunk = size == 0 ? 0 : (data[0] == 0 ? 0 : data[0] * 4u - 3u);
  chunked_source src{data, size, chunk};
  archive* a = archive_read_new();
  if (a == nullptr) return 0;
  archive_read_support_format_tar(a);
  if (archive_read_open(a, &src, nullptr, source_read, nullptr) == STATUS_OK) {
    int retries = 0;
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      check(is_status(r));
      check(archive_error_string(a) != nullptr);
      if (r == STATUS_RETRY && ++retries < 64) continue;
      if (r != STATUS_OK && r != STATUS_WARN) break;
      int64_t last_end = 0;
      for (;;) {
        const void* buf = nullptr;
        size_t len = 0;
        int64_t offset = 0;
        const int d = archive_read_data_block(a, &buf, &len, &offset);
        check(is_status(d));
        if (d != STATUS_OK) break;
        // Blocks come in increasing offset order.
        check(offset >= last_end);
        check(len == 0 || buf != nullptr);
        last_end = offset + static_cast<int64_t>(len);
      }
      if (archive_format(a) == 0) std::abort();
    }
  }
  archive_read_finish(a);
  return 0;
}
