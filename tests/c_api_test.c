/* The public headers compiled as C: a few entry operations, the resolver and
 * the version text. Exits nonzero on the first failure. */
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "tessera.h"
#include "tessera_entry.h"

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "c_api_test: %s\n", what);
    ++failures;
  }
}

static int same_text(const char* a, const char* b) {
  return a != NULL && b != NULL && strcmp(a, b) == 0;
}

int main(void) {
  struct archive_entry* e = archive_entry_new();
  struct archive_entry* c;
  struct archive_entry* spare;
  struct archive_entry* link;
  struct link_resolver* r;
  const wchar_t* w;
  const char* version = archive_version_string();

  check(version != NULL && strlen(version) > 0,
        "archive_version_string is empty");
  check(e != NULL, "archive_entry_new failed");
  if (e == NULL) return 1;

  archive_entry_copy_pathname(e, "dir/file");
  archive_entry_set_mode(e, AE_IFREG | 0755);
  archive_entry_set_size(e, 42);
  archive_entry_set_mtime(e, 1700000000, 5);
  archive_entry_set_nlink(e, 2);
  archive_entry_set_ino64(e, 77);
  check(same_text(archive_entry_strmode(e), "-rwxr-xr-x "), "strmode");
  check(archive_entry_size(e) == 42 && archive_entry_size_is_set(e), "size");
  w = archive_entry_pathname_w(e);
  check(w != NULL && wcscmp(w, L"dir/file") == 0, "wide pathname");

  archive_entry_acl_add_entry(e, ACL_TYPE_ACCESS, ACL_PERM_READ, ACL_TAG_USER,
                              1001, "joe");
  check(archive_entry_acl_count(e, ACL_TYPE_ACCESS) == 4, "acl count");

  c = archive_entry_clone(e);
  check(c != NULL && same_text(archive_entry_pathname(c), "dir/file"), "clone");
  check(c != NULL && same_text(archive_entry_strmode(c), "-rwxr-xr-x+"),
        "clone strmode");

  /* Tar strategy: the clone, a second link of the same file, comes back as a
   * link to the first path. */
  r = archive_entry_linkresolver_new();
  check(r != NULL, "archive_entry_linkresolver_new failed");
  if (r != NULL && c != NULL) {
    archive_entry_linkresolver_set_strategy(r, FMT_TAR_USTAR);
    link = e;
    archive_entry_linkify(r, &link, &spare);
    check(link == e && spare == NULL, "first link unchanged");
    archive_entry_copy_pathname(c, "other");
    link = c;
    archive_entry_linkify(r, &link, &spare);
    check(link == c && same_text(archive_entry_hardlink(c), "dir/file"),
          "second link");
    check(!archive_entry_size_is_set(c), "second link has no data");
    archive_entry_linkresolver_free(r);
  }

  archive_entry_free(c);
  archive_entry_free(e);
  return failures == 0 ? 0 : 1;
}
