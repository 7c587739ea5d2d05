// Internal: the layout of the entry record, shared by the entry module's
// sources (accessors, ACLs, extended attributes, stat and mode views) and the
// entry helpers other library modules call. Never installed; front ends see
// only the opaque record of tessera_entry.h.
#ifndef TESSERA_ARCHIVE_ENTRY_PRIVATE_H_INCLUDED
#define TESSERA_ARCHIVE_ENTRY_PRIVATE_H_INCLUDED

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <memory>

#include "tessera_entry.h"

#include "archive_string.h"

namespace tessera {

// Adds the items described by an ACL text (the pax and Solaris tar form,
// "user::rwx,group::r-x,user:joe:rw-:1001", also "defaultuser:..."), each of
// type `default_type` unless it says "default". STATUS_OK when the whole text
// parsed (or text is none); STATUS_WARN at the first malformed item, with the
// items before it kept.
int __archive_entry_acl_parse_w(archive_entry* e, const wchar_t* text,
                                int default_type);

// The most extended attributes, and bytes of their names and values, that a
// reader adds to one entry from an archive: more than Linux lists for one
// file (its list of names holds at most 64 KiB), so only a hostile archive
// reaches them, and memory stays bounded whatever sizes it claims.
inline constexpr size_t xattr_count_limit = 10000;
inline constexpr size_t xattr_bytes_limit = size_t{16} << 20;

// The resolver's current number of hash buckets (1024 at first, doubled as
// the table fills); for checking the growth rule.
unsigned int __archive_entry_linkresolver_bucket_count(const link_resolver* r);

// Appends copies of every ACL item of src to dest, in list order (clone).
void __archive_entry_acl_copy(archive_entry* dest, const archive_entry* src);

// Which forms of an entry_text hold the text; 0 means the text is absent.
constexpr int FORM_NATIVE = 1;
constexpr int FORM_UTF8 = 2;
constexpr int FORM_WIDE = 4;

// Bits of archive_entry::present.
constexpr int PRESENT_HARDLINK = 1;
constexpr int PRESENT_SYMLINK = 2;
constexpr int PRESENT_ATIME = 4;
constexpr int PRESENT_CTIME = 8;
constexpr int PRESENT_MTIME = 0x10;
constexpr int PRESENT_BIRTHTIME = 0x20;
constexpr int PRESENT_SIZE = 0x40;

// Wide texts come from malloc (the UTF-8 decoder hands them out that way), so
// every wide buffer of the entry is released with free().
struct free_delete {
  void operator()(void* p) const { std::free(p); }
};
using wide_buffer = std::unique_ptr<wchar_t[], free_delete>;

// One text in up to three forms. A form is meaningful only while its bit is
// set in forms_valid; byte buffers are kept for reuse when a form is dropped.
struct entry_text {
  archive_string native_form;
  archive_string utf8_form;
  wide_buffer wide_form;
  int forms_valid = 0;

  entry_text() = default;
  entry_text(const entry_text&) = delete;
  entry_text& operator=(const entry_text&) = delete;
  ~entry_text() { release(); }

  // Getters convert from a valid form and keep what they produce; none when
  // the text is absent or no form converts. get_mbs falls back to UTF-8.
  const char* get_mbs();
  const char* get_utf8();
  const wchar_t* get_wcs();
  // Setters: a none argument makes the text absent.
  void copy_mbs(const char* text);
  void copy_mbs_len(const char* text, size_t len);
  void copy_wcs(const wchar_t* text);
  void copy_wcs_len(const wchar_t* text, size_t len);
  // 1 when every form could be produced (or text is none), else 0.
  int update_utf8(const char* text);
  // Copies the valid forms of src (used by clone).
  void copy_from(const entry_text& src);
  // Frees every buffer; the text becomes absent.
  void release();
};

struct acl_item {
  std::unique_ptr<acl_item> next;
  int acl_type = 0;
  int acl_tag = 0;
  int acl_perms = 0;
  int acl_id = -1;
  entry_text acl_name;
};

struct xattr_item {
  std::unique_ptr<xattr_item> next;
  std::unique_ptr<char[], free_delete> xattr_name;
  // None when the value could not be allocated (then xattr_size is 0).
  std::unique_ptr<unsigned char[], free_delete> xattr_value;
  size_t xattr_size = 0;
};

// Frees a singly linked list front to back, so that a long list cannot
// exhaust the stack through nested destructors.
template <typename Item>
void __archive_entry_free_list(std::unique_ptr<Item>& head) {
  while (head) head = std::move(head->next);
}

}  // namespace tessera

struct archive_entry {
  std::unique_ptr<struct stat> stat_cache;
  int stat_cache_valid = 0;

  int64_t atime_sec = 0;
  int32_t atime_nsec = 0;
  int64_t ctime_sec = 0;
  int32_t ctime_nsec = 0;
  int64_t mtime_sec = 0;
  int32_t mtime_nsec = 0;
  int64_t birthtime_sec = 0;
  int32_t birthtime_nsec = 0;
  gid_t group_id = 0;
  uint64_t inode = 0;
  uint32_t mode_bits = 0;
  uint32_t link_count = 0;
  int64_t data_size = 0;
  uid_t user_id = 0;
  int dev_split = 0;
  dev_t dev_number = 0;
  unsigned long dev_major = 0;
  unsigned long dev_minor = 0;
  int rdev_split = 0;
  dev_t rdev_number = 0;
  unsigned long rdev_major = 0;
  unsigned long rdev_minor = 0;
  int present = 0;

  tessera::entry_text fflags_text;
  unsigned long fflags_set = 0;
  unsigned long fflags_clear = 0;

  tessera::entry_text group_name;
  tessera::entry_text hardlink_target;
  tessera::entry_text path_name;
  tessera::entry_text symlink_target;
  tessera::entry_text user_name;
  tessera::entry_text source_path;

  std::unique_ptr<tessera::acl_item> acl_list;
  tessera::acl_item* acl_cursor = nullptr;
  // 0 not iterating; ACL_TAG_USER_OBJ, ACL_TAG_GROUP_OBJ, ACL_TAG_OTHER: the
  // next mode-derived item; -1 walking the list.
  int acl_cursor_state = 0;
  tessera::wide_buffer acl_text_cache;
  // Finds items by (type, tag, id) without walking the list, so that a long
  // ACL text from an archive is added in linear time. Open addressing over
  // a power-of-two number of slots; built once the list grows, and absent
  // (the list is searched instead) when it could not be allocated.
  std::unique_ptr<tessera::acl_item*[], tessera::free_delete> acl_index;
  size_t acl_index_slots = 0;
  size_t acl_item_count = 0;
  tessera::acl_item* acl_tail = nullptr;

  std::unique_ptr<tessera::xattr_item> xattr_list;
  tessera::xattr_item* xattr_cursor = nullptr;
  tessera::xattr_item* xattr_tail =
      nullptr;  // appends without walking the list

  char mode_string[12] = {};

  archive_entry() = default;
  archive_entry(const archive_entry&) = delete;
  archive_entry& operator=(const archive_entry&) = delete;
  ~archive_entry() {
    tessera::__archive_entry_free_list(acl_list);
    tessera::__archive_entry_free_list(xattr_list);
  }
};

#endif  // TESSERA_ARCHIVE_ENTRY_PRIVATE_H_INCLUDED
