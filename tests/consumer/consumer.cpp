// The C++ user of the installed library: the same round trip as the C
// consumer, with the handles held by std::unique_ptr, and a plain ustar
// archive this time.
#include <tessera/tessera.h>
#include <tessera/tessera_entry.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Writers and readers share the type archive but need different finish calls, so each gets its own
// deleter. unique_ptr skips the deleter for a null handle.
struct write_finish {
  void operator()(archive* a) const { archive_write_finish(a); }
};
struct read_finish {
  void operator()(archive* a) const { archive_read_finish(a); }
};
struct entry_free {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The string grows as needed, so unlike the C sink this one has no full case to report.
struct memory {
  std::string bytes;
  bool handed_out = false;
};

ssize_t write_memory(archive*, void* client, const void* buf, size_t len) {
  static_cast<memory*>(client)->bytes.append(static_cast<const char*>(buf),
                                             len);
  return static_cast<ssize_t>(len);
}

// The block handed out points into the string itself, so bytes must not change while the reader is
// in use.
ssize_t read_memory(archive*, void* client, const void** buf) {
  auto* m = static_cast<memory*>(client);
  if (m->handed_out) return 0;
  m->handed_out = true;
  *buf = m->bytes.data();
  return static_cast<ssize_t>(m->bytes.size());
}

int fail(const char* step, archive* a) {
  std::fprintf(stderr, "%s: %s\n", step, archive_error_string(a));
  return 1;
}

}  // namespace

int main() {
  const std::string text = "hello from C++\n";
  memory m;
  {
    // The enclosing block ends the writer before the reader is made. Entry and writer are released
    // in reverse order of declaration, also on every early return.
    std::unique_ptr<archive, write_finish> w(archive_write_new());
    std::unique_ptr<archive_entry, entry_free> e(archive_entry_new());
    if (!w || !e) return 1;
    if (archive_write_set_format_by_name(w.get(), "ustar") != STATUS_OK)
      return fail("format", w.get());
    if (archive_write_open(w.get(), &m, nullptr, write_memory, nullptr) !=
        STATUS_OK)
      return fail("open", w.get());
    archive_entry_copy_pathname(e.get(), "dir/greeting.txt");
    // The file type travels in the mode bits here; there is no separate call to set it.
    archive_entry_set_mode(e.get(), AE_IFREG | 0600);
    archive_entry_set_size(e.get(), static_cast<int64_t>(text.size()));
    if (archive_write_header(w.get(), e.get()) != STATUS_OK)
      return fail("header", w.get());
    if (archive_write_data(w.get(), text.data(), text.size()) !=
        static_cast<ssize_t>(text.size()))
      return fail("data", w.get());
    // The deleter discards the result of finishing, so close is called explicitly to let a late
    // write error fail the test.
    if (archive_write_close(w.get()) != STATUS_OK)
      return fail("close", w.get());
  }
  // Declared after m, the reader is destroyed first, so the client data and the bytes it reads
  // from outlive it.
  std::unique_ptr<archive, read_finish> r(archive_read_new());
  if (!r) return 1;
  archive_read_support_format_all(r.get());
  if (archive_read_open(r.get(), &m, nullptr, read_memory, nullptr) !=
      STATUS_OK)
    return fail("read open", r.get());
  // This stays a raw pointer because the program does not free the entry that the reader supplies.
  archive_entry* e = nullptr;
  if (archive_read_next_header(r.get(), &e) != STATUS_OK)
    return fail("next", r.get());
  // The 8 spare bytes give a buffer of 23 for the 15-byte text, so an entry that comes back too
  // long shows up as a mismatch instead of being cut to fit.
  std::string got(text.size() + 8, '\0');
  const ssize_t n = archive_read_data(r.get(), got.data(), got.size());
  // A failed read leaves an empty string, which cannot equal text, so the comparison below also
  // covers errors.
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (std::string(archive_entry_pathname(e)) != "dir/greeting.txt" ||
      got != text || archive_format(r.get()) != FMT_TAR_USTAR) {
    std::fprintf(stderr, "read back %s (%s)\n", archive_entry_pathname(e),
                 archive_format_name(r.get()));
    return 1;
  }
  std::printf("C++ consumer: %s, interface %d\n", archive_version_string(),
              archive_api_version());
  return 0;
}
