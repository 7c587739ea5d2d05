/* A program that uses the installed library the way a C user would: it
 * writes a gzip-compressed pax archive into memory, reads it back and checks
 * the entry. It prints the interface version on success, so the test can
 * compare it with the shared library's soname. */
#include <stdio.h>
#include <string.h>
#include <tessera/tessera.h>
#include <tessera/tessera_entry.h>

/* One object serves as sink and then as source. used is the fill level while writing and the block
   length while reading, and handed_out makes the source give its data only once. */
struct memory {
  char bytes[65536];
  size_t used;
  int handed_out;
};

static ssize_t write_memory(struct archive* a, void* client, const void* buf,
                            size_t len) {
  struct memory* m = client;
  /* Comparing len with the room left avoids the overflow that used + len could have. The
     subtraction cannot wrap, because used never passes sizeof m->bytes. */
  if (len > sizeof m->bytes - m->used) {
    archive_set_error(a, 0, "memory sink full");
    return -1;
  }
  memcpy(m->bytes + m->used, buf, len);
  m->used += len;
  return (ssize_t)len;
}

static ssize_t read_memory(struct archive* a, void* client, const void** buf) {
  struct memory* m = client;
  (void)a;
  /* The first call hands over the whole archive as one block; the second returns 0, which means
     end of input. */
  if (m->handed_out) return 0;
  m->handed_out = 1;
  *buf = m->bytes;
  return (ssize_t)m->used;
}

static int fail(const char* step, struct archive* a) {
  fprintf(stderr, "%s: %s\n", step, archive_error_string(a));
  return 1;
}

int main(void) {
  /* Static storage starts zeroed, so used and handed_out begin at 0 as both callbacks need, and
     the 64 KB buffer stays off the stack. */
  static struct memory m;
  static const char text[] = "hello from C\n";
  char got[64] = {0};
  struct archive* w = archive_write_new();
  struct archive* r;
  struct archive_entry* e = archive_entry_new();
  ssize_t n;

  if (w == NULL || e == NULL) return 1;
  if (archive_write_set_format_pax_restricted(w) != STATUS_OK)
    return fail("format", w);
  if (archive_write_set_compression_gzip(w) != STATUS_OK)
    return fail("gzip", w);
  if (archive_write_open(w, &m, NULL, write_memory, NULL) != STATUS_OK)
    return fail("open", w);
  archive_entry_copy_pathname(e, "greeting.txt");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_mode(e, AE_IFREG | 0644);
  /* The size leaves out the terminating NUL: 13 bytes, the same count that archive_write_data must
     return below. */
  archive_entry_set_size(e, (int64_t)strlen(text));
  if (archive_write_header(w, e) != STATUS_OK) return fail("header", w);
  if (archive_write_data(w, text, strlen(text)) != (ssize_t)strlen(text))
    return fail("data", w);
  /* Closing completes the gzip stream, so m.used covers a whole archive only after this succeeds.
     Reading must not start earlier. */
  if (archive_write_close(w) != STATUS_OK) return fail("close", w);
  archive_write_finish(w);
  /* From here e is reused for the entry that the reader supplies, which this program does not
     free. */
  archive_entry_free(e);

  r = archive_read_new();
  if (r == NULL) return 1;
  archive_read_support_compression_all(r);
  archive_read_support_format_all(r);
  if (archive_read_open(r, &m, NULL, read_memory, NULL) != STATUS_OK)
    return fail("read open", r);
  if (archive_read_next_header(r, &e) != STATUS_OK) return fail("next", r);
  /* Reading at most 63 bytes into the zeroed buffer leaves a final NUL, so strcmp below stays
     within got. */
  n = archive_read_data(r, got, sizeof got - 1);
  if (strcmp(archive_entry_pathname(e), "greeting.txt") != 0 || n < 0 ||
      strcmp(got, text) != 0 || archive_compression(r) != COMP_GZIP) {
    fprintf(stderr, "read back %s, %ld bytes, compression %s\n",
            archive_entry_pathname(e), (long)n, archive_compression_name(r));
    return 1;
  }
  /* Exactly one entry was written, so the next header must report the end of the archive. */
  if (archive_read_next_header(r, &e) != STATUS_EOF) return fail("eof", r);
  archive_read_finish(r);
  printf("C consumer: %s, interface %d\n", archive_version_string(),
         archive_api_version());
  return 0;
}
