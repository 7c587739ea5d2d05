// The POSIX pax interchange writer in two flavours: full pax puts an
// extended header ('x') in front of every entry, restricted pax writes plain
// ustar and adds one only where the ustar block cannot hold the entry. The
// ustar block after each extended header is built with the ustar writer's
// formatter in its permissive number mode, so readers without pax support
// still find sizes and times there.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string_view>
#include <type_traits>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_string.h"
#include "archive_utf8.h"
#include "archive_write_private.h"
#include "archive_write_ustar_private.h"

using namespace tessera;

namespace {

constexpr int64_t pax_record_block = 512;
// Numbers the strict ustar fields cannot hold get a record of their own.
constexpr uint64_t ustar_id_limit = uint64_t{1} << 18;  // 6 octal digits
constexpr int64_t ustar_size_limit = int64_t{1} << 33;  // 11 octal digits
constexpr int64_t classic_time_limit = 2147483647;      // 32-bit time_t
constexpr size_t ustar_short_name = 31;  // longer names may lose their NUL

struct pax_write_state {
  int64_t data_left = 0;
  int64_t pad_left = 0;
  archive_string records;  // the extended-header body of the current entry
  // Full pax records each file's device, inode and link count; the option
  // "!devino" leaves them out, so that the same files give the same archive
  // on any file system.
  bool writes_identity = true;
};

pax_write_state* state_of(archive_write* a) {
  return __archive_write_format_state<pax_write_state>(a);
}

std::string_view text_or_empty(const char* p) {
  return p ? std::string_view(p) : std::string_view();
}

void append_unsigned(archive_string* s, uint64_t v) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) __archive_strappend_char(s, digits[--n]);
}

// Decimal, "-" for negative numbers.
void format_int(archive_string* s, int64_t v) {
  if (v < 0) {
    __archive_strappend_char(s, '-');
    append_unsigned(s, 0 - static_cast<uint64_t>(v));
  } else {
    append_unsigned(s, static_cast<uint64_t>(v));
  }
}

size_t decimal_digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// One record: "<length> <keyword>=<value>\n", where the length counts the
// whole record including its own digits.
void add_pax_attr(archive_string* records, std::string_view key,
                  std::string_view value) {
  const size_t n = key.size() + value.size() + 3;  // blank, "=", newline
  size_t d = decimal_digits(n);
  size_t next_power = 1;
  for (size_t i = 0; i < d; ++i) next_power *= 10;
  if (n + d >= next_power) ++d;
  append_unsigned(records, n + d);
  __archive_strappend_char(records, ' ');
  archive_strcat(records, key);
  __archive_strappend_char(records, '=');
  archive_strcat(records, value);
  __archive_strappend_char(records, '\n');
}

void add_pax_attr_int(archive_string* records, std::string_view key,
                      int64_t value) {
  archive_string text;
  format_int(&text, value);
  add_pax_attr(records, key, text.view());
}

void add_pax_attr_uint(archive_string* records, std::string_view key,
                       uint64_t value) {
  archive_string text;
  append_unsigned(&text, value);
  add_pax_attr(records, key, text.view());
}

// Seconds and nanoseconds as a decimal number of seconds, with the
// fraction's trailing zeros removed. A negative time with a fraction is
// written as its true value: (-2 s, 500000000 ns) is -1.5 seconds.
void add_pax_attr_time(archive_string* records, std::string_view key,
                       int64_t sec, long nsec) {
  constexpr long billion = 1000000000;
  if (nsec < 0 || nsec >= billion) {  // keep the fraction within one second
    const long carry = nsec / billion - (nsec % billion < 0 ? 1 : 0);
    sec += carry;
    nsec -= carry * billion;
  }
  archive_string text;
  long fraction = nsec;
  if (sec < 0 && nsec != 0) {
    __archive_strappend_char(&text, '-');
    append_unsigned(&text, 0 - static_cast<uint64_t>(sec + 1));
    fraction = billion - nsec;
  } else {
    format_int(&text, sec);
  }
  if (fraction != 0) {
    char digits[10];
    long f = fraction;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    __archive_strappend_char(&text, '.');
    __archive_string_append(&text, digits, static_cast<size_t>(len));
  }
  add_pax_attr(records, key, text.view());
}

// Wide text to UTF-8 in the pax form: surrogate pairs joined, code points
// in 1 to 6 bytes, negative values left out.
void utf8_encode(archive_string* out, const wchar_t* w) {
  const size_t len = std::wcslen(w);
  // Room for the longest form up front, so running out of memory is
  // reported as the attributes' failure.
  if (__archive_string_ensure(out, out->used + len * 6 + 1) == nullptr)
    __archive_errx(1, "Not enough memory for attributes");
  __archive_utf8_append_wide(out, {w, len}, utf8_limit::six_bytes);
}

void add_pax_attr_w(archive_string* records, std::string_view key,
                    const wchar_t* value) {
  archive_string utf8;
  utf8_encode(&utf8, value);
  add_pax_attr(records, key, utf8.view());
}

bool has_non_ASCII(const wchar_t* w) {
  for (; *w != L'\0'; ++w) {
    if (*w < 0 || *w > 127) return true;
  }
  return false;
}

// Blank, "%", "=", control bytes and bytes from 0x7f up become %XX, so
// that any attribute name survives as a keyword.
void url_encode(archive_string* out, std::string_view name) {
  constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == '%' || c == '=' || c >= 0x7f) {
      __archive_strappend_char(out, '%');
      __archive_strappend_char(out, hex[c >> 4]);
      __archive_strappend_char(out, hex[c & 0x0f]);
    } else {
      __archive_strappend_char(out, ch);
    }
  }
}

// Standard alphabet, no "=" padding.
void base64_encode(archive_string* out, const unsigned char* p, size_t n) {
  constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (; n >= 3; p += 3, n -= 3) {
    const unsigned v = (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
    for (int shift = 18; shift >= 0; shift -= 6)
      __archive_strappend_char(out, digits[(v >> shift) & 0x3f]);
  }
  if (n > 0) {
    unsigned v = unsigned{p[0]} << 16;
    if (n == 2) v |= unsigned{p[1]} << 8;
    __archive_strappend_char(out, digits[(v >> 18) & 0x3f]);
    __archive_strappend_char(out, digits[(v >> 12) & 0x3f]);
    if (n == 2) __archive_strappend_char(out, digits[(v >> 6) & 0x3f]);
  }
}

// GNU tar's escapes: only "%" and "=", which would end the keyword.
void schily_encode(archive_string* out, std::string_view name) {
  for (const char ch : name) {
    if (ch == '%')
      archive_strcat(out, "%25");
    else if (ch == '=')
      archive_strcat(out, "%3D");
    else
      __archive_strappend_char(out, ch);
  }
}

// Each attribute twice: in our own record (a keyword any reader can
// tokenise, the value in base64), then as GNU tar and star write it
// (SCHILY.xattr.NAME with the value's bytes as they are), which is what
// GNU tar --xattrs and Python's tarfile restore.
void archive_write_pax_header_xattrs(archive_string* records,
                                     archive_entry* entry) {
  const char* name;
  const void* value;
  size_t size;
  for (const bool schily : {false, true}) {
    archive_entry_xattr_reset(entry);
    while (archive_entry_xattr_next(entry, &name, &value, &size) == STATUS_OK) {
      if (name == nullptr) continue;
      archive_string key, encoded;
      const auto* bytes = static_cast<const unsigned char*>(value);
      const size_t length = value ? size : 0;
      if (schily) {
        archive_strcat(&key, "SCHILY.xattr.");
        schily_encode(&key, name);
        if (length > 0)
          __archive_string_append(&encoded,
                                  reinterpret_cast<const char*>(bytes), length);
      } else {
        archive_strcat(&key, "TESSERA.xattr.");
        url_encode(&key, name);
        base64_encode(&encoded, bytes, length);
      }
      add_pax_attr(records, key.view(), encoded.view());
    }
  }
}

// Removes trailing "/" and "/." elements; true when something was removed.
bool strip_trailing(std::string_view& path) {
  bool stripped = false;
  for (;;) {
    if (!path.empty() && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 1 && path.back() == '.' &&
               path[path.size() - 2] == '/') {
      path.remove_suffix(2);
    } else {
      return stripped;
    }
    stripped = true;
  }
}

// A name for the ustar header of an entry whose real path is in a record:
// the head of the directory as prefix, as much of its tail as fits, then
// `insert` (if any) as an extra directory and the (possibly cut) file name.
// Middle directories that do not fit are dropped. The result always splits
// into ustar prefix and name.
void build_ustar_entry_name(archive_string* dest, std::string_view src,
                            std::string_view insert) {
  dest->clear();
  if (insert.empty() && src.size() < ustar_name_size) {
    archive_strcat(dest, src);
    return;
  }
  std::string_view path = src;
  const bool need_slash = strip_trailing(path);

  const size_t last_slash = path.rfind('/');
  const size_t file_start =
      last_slash == std::string_view::npos ? 0 : last_slash + 1;
  // The name field holds the suffix, the insert and the file name; one
  // byte less than its width leaves room for the slash the split drops.
  size_t room = ustar_name_size - 1 - (need_slash ? 1 : 0);
  const size_t insert_room = insert.empty() ? 0 : insert.size() + 2;
  room = room > insert_room ? room - insert_room : 0;
  std::string_view file = path.substr(file_start);
  if (file.size() > room) file = file.substr(0, room);
  const size_t suffix_room = room - file.size();

  const std::string_view dir = path.substr(0, file_start);
  size_t prefix_len = 0;
  const size_t prefix_limit = std::min(dir.size(), ustar_prefix_size);
  if (prefix_limit > 0) {
    const size_t s = dir.rfind('/', prefix_limit - 1);
    if (s != std::string_view::npos) prefix_len = s + 1;
  }
  const std::string_view rest = dir.substr(prefix_len);
  size_t suffix_len = 0;
  const size_t suffix_limit = std::min(rest.size(), suffix_room);
  if (suffix_limit > 0) {
    const size_t s = rest.rfind('/', suffix_limit - 1);
    if (s != std::string_view::npos) suffix_len = s + 1;
  }

  archive_strcat(dest, dir.substr(0, prefix_len));
  archive_strcat(dest, rest.substr(0, suffix_len));
  if (!insert.empty()) {
    archive_strcat(dest, insert);
    __archive_strappend_char(dest, '/');
  }
  archive_strcat(dest, file);
  if (need_slash) __archive_strappend_char(dest, '/');
}

// Name of the 'x' block: "PaxHeader" inserted as an extra directory in
// front of the last element, so that a reader without pax support extracts
// the header as a file out of the entry's way.
void build_pax_attribute_name(archive_string* dest, std::string_view path) {
  dest->clear();
  if (path.empty()) {
    archive_strcat(dest, "PaxHeader/blank");
    return;
  }
  strip_trailing(path);
  if (path.empty()) {
    archive_strcat(dest, "/PaxHeader/rootdir");
  } else if (path == ".") {
    archive_strcat(dest, "PaxHeader/currentdir");
  } else {
    build_ustar_entry_name(dest, path, "PaxHeader");
  }
}

bool is_plain_ascii(const char* p) {
  for (; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) > 127) return false;
  }
  return true;
}

// A name of the entry as the getters return it. Plain ASCII is its own
// UTF-8 form and always converts, so its wide form is never built; other
// names carry the wide form, none when they cannot be converted. The
// pointers stay valid because the writer never changes the entry it took
// them from (changes go to a clone).
struct entry_name {
  const char* narrow = nullptr;  // none when the entry lacks the name
  const wchar_t* wide = nullptr;
  bool ascii = false;
  bool present() const { return narrow != nullptr; }
  std::string_view view() const { return text_or_empty(narrow); }
  bool convertible() const { return ascii || wide != nullptr; }
  // Needs a record of its own whatever its length.
  bool beyond_ascii() const {
    return !ascii && (wide == nullptr || has_non_ASCII(wide));
  }
};

void fetch_name(entry_name& out, archive_entry* entry,
                const char* (*narrow)(archive_entry*),
                const wchar_t* (*wide)(archive_entry*)) {
  out.narrow = narrow(entry);
  if (out.narrow != nullptr && is_plain_ascii(out.narrow)) {
    out.ascii = true;
    return;
  }
  out.wide = wide(entry);
}

// Record of a name: raw bytes when there is no wide form or the header's
// names are marked binary, else UTF-8.
void add_name_attr(archive_string* records, std::string_view key,
                   const entry_name& name, bool binary) {
  if (binary || name.ascii || name.wide == nullptr) {
    add_pax_attr(records, key, name.view());
  } else {
    add_pax_attr_w(records, key, name.wide);
  }
}

int append_directory_slash(archive_write* a, archive_entry* entry) {
  const std::string_view path = text_or_empty(archive_entry_pathname(entry));
  if (path.empty() || path.back() == '/') return STATUS_OK;
  archive_string name;
  if (__archive_string_ensure(&name, path.size() + 2) == nullptr) {
    archive_set_error(a, ENOMEM, "Can't allocate pax data");
    return STATUS_FATAL;
  }
  archive_strcat(&name, path);
  __archive_strappend_char(&name, '/');
  archive_entry_copy_pathname(entry, name.c_str());
  return STATUS_OK;
}

int write_extended_header(archive_write* a, pax_write_state* pax,
                          archive_entry* main_entry) {
  archive_entry_ptr pax_entry(archive_entry_new());
  if (!pax_entry) {
    archive_set_error(a, ENOMEM, "Can't allocate pax data");
    return STATUS_FATAL;
  }
  archive_string name;
  build_pax_attribute_name(&name,
                           text_or_empty(archive_entry_pathname(main_entry)));
  archive_entry_copy_pathname(pax_entry.get(), name.c_str());
  archive_entry_set_size(pax_entry.get(),
                         static_cast<int64_t>(pax->records.used));
  archive_entry_set_uid(pax_entry.get(),
                        std::min<uid_t>(archive_entry_uid(main_entry), 262143));
  archive_entry_set_gid(pax_entry.get(),
                        std::min<gid_t>(archive_entry_gid(main_entry), 262143));
  archive_entry_set_mode(pax_entry.get(),
                         archive_entry_mode(main_entry) & ~mode_t{07000});
  archive_string owner;
  archive_strcat(&owner, text_or_empty(archive_entry_uname(main_entry))
                             .substr(0, ustar_uname_size));
  archive_entry_copy_uname(pax_entry.get(), owner.c_str());
  archive_string group;
  archive_strcat(&group, text_or_empty(archive_entry_gname(main_entry))
                             .substr(0, ustar_gname_size));
  archive_entry_copy_gname(pax_entry.get(), group.c_str());
  const int64_t mtime = archive_entry_mtime(main_entry);
  archive_entry_set_mtime(
      pax_entry.get(),
      static_cast<time_t>(std::clamp<int64_t>(mtime, 0, classic_time_limit)),
      0);
  archive_entry_set_atime(pax_entry.get(), 0, 0);
  archive_entry_set_ctime(pax_entry.get(), 0, 0);

  std::array<unsigned char, ustar_block_size> block;
  if (__archive_write_format_header_ustar(a, block, pax_entry.get(), 'x', 1) !=
      STATUS_OK) {
    // Every field of this entry was chosen to fit.
    std::fputs(
        "archive_write_pax_header: 'x' header failed?!  This can't happen.\n",
        stderr);
    std::exit(1);
  }
  if (__archive_write_output(a, block.data(), block.size()) != STATUS_OK) {
    pax->data_left = 0;
    pax->pad_left = 0;
    return STATUS_FATAL;
  }
  if (__archive_write_output(a, pax->records.bytes, pax->records.used) !=
      STATUS_OK)
    return STATUS_FATAL;
  const auto used = static_cast<int64_t>(pax->records.used);
  const auto pad = static_cast<size_t>(
      (pax_record_block - used % pax_record_block) % pax_record_block);
  if (__archive_write_nulls(a, pad) != STATUS_OK) return STATUS_FATAL;
  return STATUS_OK;
}

bool time_before(int64_t sec_a, long nsec_a, int64_t sec_b, long nsec_b) {
  return sec_a < sec_b || (sec_a == sec_b && nsec_a < nsec_b);
}

int archive_write_pax_header(archive_write* a, archive_entry* entry_original) {
  pax_write_state* pax = state_of(a);

  if (archive_entry_hardlink(entry_original) == nullptr) {
    const mode_t type = archive_entry_filetype(entry_original);
    switch (type) {
    case AE_IFIFO:
    case AE_IFCHR:
    case AE_IFBLK:
    case AE_IFREG:
    case AE_IFLNK: break;
    case AE_IFDIR: {
      const int r = append_directory_slash(a, entry_original);
      if (r != STATUS_OK) return r;
      break;
    }
    case AE_IFSOCK:
      archive_set_error(a, ERR_BAD_FORMAT, "tar format cannot archive socket");
      return STATUS_WARN;
    default:
      archive_set_error(a, ERR_BAD_FORMAT,
                        "tar format cannot archive this (type=0%lo)",
                        static_cast<unsigned long>(type));
      return STATUS_WARN;
    }
  }

  // The ustar block is formatted from the caller's entry itself unless a
  // name or the size must change for it; only then is a clone made, so the
  // caller's entry keeps its names.
  archive_entry_ptr main_owner;
  archive_entry* main_entry = entry_original;
  auto writable_main = [&]() -> archive_entry* {
    if (!main_owner) {
      main_owner.reset(archive_entry_clone(entry_original));
      if (!main_owner) {
        archive_set_error(a, ENOMEM, "Can't allocate pax data");
        return nullptr;
      }
      main_entry = main_owner.get();
    }
    return main_entry;
  };
  archive_string* const records = &pax->records;
  records->clear();
  int ret = STATUS_OK;
  bool need_extension = false;

  entry_name path, uname, gname, link;
  fetch_name(path, entry_original, archive_entry_pathname,
             archive_entry_pathname_w);
  fetch_name(uname, entry_original, archive_entry_uname, archive_entry_uname_w);
  fetch_name(gname, entry_original, archive_entry_gname, archive_entry_gname_w);
  const bool is_hardlink = archive_entry_hardlink(entry_original) != nullptr;
  if (is_hardlink) {
    fetch_name(link, entry_original, archive_entry_hardlink,
               archive_entry_hardlink_w);
  } else {
    fetch_name(link, entry_original, archive_entry_symlink,
               archive_entry_symlink_w);
  }

  // A name that has no wide form cannot be written as UTF-8: all four go
  // out as raw bytes, and the header says so.
  bool names_binary = false;
  const struct {
    const entry_name& name;
    const char* what;
  } checks[] = {
      {path, "pathname"},
      {uname, "uname"},
      {gname, "gname"},
      {link, "linkpath"},
  };
  archive_string warning;  // the last of these messages, kept for the caller
  for (const auto& check : checks) {
    if (check.name.present() && !check.name.convertible()) {
      warning.clear();
      __archive_string_sprintf(&warning, "Can't translate %s '%s' to UTF-8",
                               check.what, check.name.narrow);
      ret = STATUS_WARN;
      names_binary = true;
    }
  }
  if (names_binary) add_pax_attr(records, "hdrcharset", "BINARY");

  archive_string short_name;
  if (!path.present()) {
    // Only a wide form: the record carries it, the block a placeholder.
    if (path.wide != nullptr) {
      add_pax_attr_w(records, "path", path.wide);
      if (writable_main() == nullptr) return STATUS_FATAL;
      archive_entry_copy_pathname(main_entry, "@WidePath");
      need_extension = true;
    }
  } else if (path.beyond_ascii() || !ustar_path_fits(path.view())) {
    add_name_attr(records, "path", path, names_binary);
    build_ustar_entry_name(&short_name, path.view(), {});
    if (writable_main() == nullptr) return STATUS_FATAL;
    archive_entry_copy_pathname(main_entry, short_name.c_str());
    need_extension = true;
  }

  if (link.present()) {
    const bool too_long = link.view().size() > ustar_linkname_size;
    if (too_long || link.beyond_ascii()) {
      add_name_attr(records, "linkpath", link, names_binary);
      if (too_long) {
        if (writable_main() == nullptr) return STATUS_FATAL;
        if (is_hardlink) {
          archive_entry_copy_hardlink(main_entry, "././@LongHardLink");
        } else {
          archive_entry_copy_symlink(main_entry, "././@LongSymLink");
        }
      }
      need_extension = true;
    }
  }

  // Hard links and non-regular files never carry data. The size record is
  // decided from the size actually written, so that a reader which trusts
  // it does not skip data that is not there.
  // A negative size would misalign everything after the entry.
  if ((archive_entry_filetype(main_entry) != AE_IFREG || is_hardlink ||
       archive_entry_size(main_entry) < 0) &&
      archive_entry_size(main_entry) != 0) {
    if (writable_main() == nullptr) return STATUS_FATAL;
    archive_entry_set_size(main_entry, 0);
  }
  const int64_t size = archive_entry_size(main_entry);
  if (size >= ustar_size_limit) {
    add_pax_attr_int(records, "size", size);
    need_extension = true;
  }

  using gid_unsigned = std::make_unsigned_t<gid_t>;
  using uid_unsigned = std::make_unsigned_t<uid_t>;
  const auto gid = static_cast<gid_unsigned>(archive_entry_gid(main_entry));
  if (gid >= ustar_id_limit) {
    add_pax_attr_uint(records, "gid", gid);
    need_extension = true;
  }
  if (gname.present() &&
      (gname.view().size() > ustar_short_name || gname.beyond_ascii())) {
    add_name_attr(records, "gname", gname, names_binary);
    need_extension = true;
  }
  const auto uid = static_cast<uid_unsigned>(archive_entry_uid(main_entry));
  if (uid >= ustar_id_limit) {
    add_pax_attr_uint(records, "uid", uid);
    need_extension = true;
  }
  if (uname.present() &&
      (uname.view().size() > ustar_short_name || uname.beyond_ascii())) {
    add_name_attr(records, "uname", uname, names_binary);
    need_extension = true;
  }

  const mode_t type = archive_entry_filetype(main_entry);
  if (type == AE_IFBLK || type == AE_IFCHR) {
    const unsigned long major = archive_entry_rdevmajor(main_entry);
    const unsigned long minor = archive_entry_rdevminor(main_entry);
    if (major >= ustar_id_limit) {
      add_pax_attr_uint(records, "SCHILY.devmajor", major);
      need_extension = true;
    }
    if (minor >= ustar_id_limit) {
      add_pax_attr_uint(records, "SCHILY.devminor", minor);
      need_extension = true;
    }
  }

  const int64_t mtime = archive_entry_mtime(main_entry);
  const long mtime_nsec = archive_entry_mtime_nsec(main_entry);
  const bool mtime_needs_record = mtime < 0 || mtime >= classic_time_limit;
  const char* fflags = archive_entry_fflags_text(main_entry);
  const bool has_fflags = fflags != nullptr && *fflags != '\0';
  if (!need_extension) {
    need_extension =
        mtime_needs_record || has_fflags ||
        archive_entry_acl_count(main_entry, ACL_TYPE_ACCESS) != 0 ||
        archive_entry_acl_count(main_entry, ACL_TYPE_DEFAULT) != 0 ||
        archive_entry_xattr_count(main_entry) != 0;
  }

  if (a->format_code != FMT_TAR_PAX_RESTRICTED || need_extension) {
    if (mtime_needs_record || mtime_nsec != 0)
      add_pax_attr_time(records, "mtime", mtime, mtime_nsec);
    const int64_t ctime = archive_entry_ctime(main_entry);
    const long ctime_nsec = archive_entry_ctime_nsec(main_entry);
    if (ctime != 0 || ctime_nsec != 0)
      add_pax_attr_time(records, "ctime", ctime, ctime_nsec);
    const int64_t atime = archive_entry_atime(main_entry);
    const long atime_nsec = archive_entry_atime_nsec(main_entry);
    if (atime != 0 || atime_nsec != 0)
      add_pax_attr_time(records, "atime", atime, atime_nsec);
    if (archive_entry_birthtime_is_set(main_entry)) {
      const int64_t birth = archive_entry_birthtime(main_entry);
      const long birth_nsec = archive_entry_birthtime_nsec(main_entry);
      if (time_before(birth, birth_nsec, mtime, mtime_nsec))
        add_pax_attr_time(records, "TESSERA.creationtime", birth, birth_nsec);
    }
    if (has_fflags) add_pax_attr(records, "SCHILY.fflags", fflags);
    const wchar_t* acl = archive_entry_acl_text_w(
        main_entry, ACL_TYPE_ACCESS | ACL_STYLE_EXTRA_ID);
    if (acl != nullptr && *acl != L'\0')
      add_pax_attr_w(records, "SCHILY.acl.access", acl);
    acl = archive_entry_acl_text_w(main_entry,
                                   ACL_TYPE_DEFAULT | ACL_STYLE_EXTRA_ID);
    if (acl != nullptr && *acl != L'\0')
      add_pax_attr_w(records, "SCHILY.acl.default", acl);
    if (pax->writes_identity) {
      add_pax_attr_uint(records, "SCHILY.dev",
                        static_cast<uint64_t>(archive_entry_dev(main_entry)));
      add_pax_attr_uint(records, "SCHILY.ino", archive_entry_ino64(main_entry));
      add_pax_attr_uint(records, "SCHILY.nlink",
                        archive_entry_nlink(main_entry));
    }
    archive_write_pax_header_xattrs(records, main_entry);
  }

  // Fields the ustar block cannot hold are in the records; what it keeps of
  // them (a cut name, a wider number) is only a hint for old readers.
  std::array<unsigned char, ustar_block_size> block;
  __archive_write_format_header_ustar(a, block, main_entry, -1, 0);
  if (ret == STATUS_OK) {
    archive_clear_error(a);
  } else {
    archive_set_error(a, ERR_BAD_FORMAT, "%s", warning.c_str());
  }

  if (!records->empty()) {
    const int r = write_extended_header(a, pax, main_entry);
    if (r != STATUS_OK) return r;
  }
  const int r = __archive_write_output(a, block.data(), block.size());
  if (r != STATUS_OK) return r;

  const int64_t written = archive_entry_size(main_entry);
  archive_entry_set_size(entry_original, written);
  pax->data_left = written;
  pax->pad_left =
      (pax_record_block - written % pax_record_block) % pax_record_block;
  return ret;
}

ssize_t archive_write_pax_data(archive_write* a, const void* buffer,
                               size_t length) {
  pax_write_state* pax = state_of(a);
  // Bytes beyond the declared size are dropped: the header has been written.
  const size_t take = pax->data_left <= 0
                          ? 0
                          : static_cast<size_t>(std::min<uint64_t>(
                                length, static_cast<uint64_t>(pax->data_left)));
  if (take == 0) return 0;
  const int r = __archive_write_output(a, buffer, take);
  pax->data_left -= static_cast<int64_t>(take);
  if (r != STATUS_OK) return r;
  return static_cast<ssize_t>(take);
}

int archive_write_pax_finish_entry(archive_write* a) {
  pax_write_state* pax = state_of(a);
  const int64_t owed = std::max<int64_t>(pax->data_left, 0) + pax->pad_left;
  pax->data_left = 0;
  pax->pad_left = 0;
  return __archive_write_nulls(a, static_cast<size_t>(owed));
}

int archive_write_pax_finish(archive_write* a) {
  return __archive_write_nulls(a, 2 * ustar_block_size);
}

// Other keys are let pass, as they were before the writer had an option:
// archive_write_set_options hands unprefixed options to the format and the
// compressor alike, and a compressor's option ("compression-level=9") must
// not start failing because pax looks at options now.
int archive_write_pax_options(archive_write* a, const char* key,
                              const char* value) {
  if (std::strcmp(key, "devino") == 0)
    state_of(a)->writes_identity = value != nullptr;
  return STATUS_OK;
}

constexpr write_format_ops pax_ops = {
    .name = "pax",
    .set_option = archive_write_pax_options,
    .header = archive_write_pax_header,
    .data = archive_write_pax_data,
    .end_entry = archive_write_pax_finish_entry,
    .close = archive_write_pax_finish,
};

}  // namespace

int archive_write_set_format_pax(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_ANY,
                        "archive_write_set_format_pax");
  archive_write* a = static_cast<archive_write*>(handle);
  __archive_write_reset_format(a);
  auto state = try_make_unique<pax_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate pax data");
    return STATUS_FATAL;
  }
  __archive_write_install_format(a, &pax_ops, std::move(state));
  a->pad_uncompressed = 1;
  a->format_code = FMT_TAR_PAX;
  a->format_description = "POSIX pax interchange";
  return STATUS_OK;
}

int archive_write_set_format_pax_restricted(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_ANY,
                        "archive_write_set_format_pax_restricted");
  const int r = archive_write_set_format_pax(handle);
  handle->format_code = FMT_TAR_PAX_RESTRICTED;
  handle->format_description = "restricted POSIX pax interchange";
  return r;
}
