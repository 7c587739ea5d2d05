// The mtree reader: an mtree manifest read as an archive. Each entry
// line becomes an entry whose attributes come from the manifest; what
// it leaves out, and the data, come from the file of that name on disk (or
// the one a "contents" keyword names). The whole manifest is parsed at
// the first header request, since later lines for the same full path are
// merged into the first.
//
// This is the one format reader that touches the file system, and only
// here: it examines the files a manifest names and reads the data of
// regular files. Directories are examined but never opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_platform_io.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"
#include "unique_fd.h"

using namespace tessera;

namespace {

// A line, continuations joined, with its terminating NUL. Lines this long
// hold any path the writer quotes; the limit only stops input that never
// ends a line from taking unbounded memory.
constexpr size_t line_limit = 65536;
constexpr size_t data_buffer_size = 64 * 1024;

// The keys the reader knows. Defaults are kept one per key; all unknown
// keys share one slot, since they only ever produce a warning.
constexpr std::string_view known_keys[] = {
    "cksum",  "content",      "contents",  "device",
    "flags",  "gid",          "gname",     "ignore",
    "link",   "md5",          "md5digest", "mode",
    "nlink",  "optional",     "rmd160",    "rmd160digest",
    "sha1",   "sha1digest",   "sha256",    "sha256digest",
    "sha384", "sha384digest", "sha512",    "sha512digest",
    "size",   "tags",         "time",      "type",
    "uid",    "uname"};
constexpr size_t unknown_slot = std::size(known_keys);
constexpr size_t slot_count = unknown_slot + 1;
static_assert(slot_count <= 64);

// What the keywords of an entry gave, so that the disk does not override it.
constexpr unsigned has_device = 0x1;
constexpr unsigned has_group = 0x2;
constexpr unsigned has_links = 0x4;
constexpr unsigned has_optional = 0x8;
constexpr unsigned has_owner = 0x10;
constexpr unsigned has_perm = 0x20;
constexpr unsigned has_time = 0x40;
constexpr unsigned has_type = 0x80;

constexpr bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The key of a keyword: the text up to "=", or the whole word.
std::string_view key_of(std::string_view keyword) {
  return keyword.substr(0, keyword.find('='));
}

size_t slot_of(std::string_view key) {
  for (size_t i = 0; i < unknown_slot; ++i)
    if (known_keys[i] == key) return i;
  return unknown_slot;
}

// Calls `f(token)` for each keyword of `text`.
template <typename F>
void for_each_token(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i > start) f(text.substr(start, i - start));
  }
}

// A default keyword's text; lives until cleanup, so the default sets can
// share it.
struct pool_text {
  std::unique_ptr<pool_text> next;
  archive_string text;
};

// The defaults in force for the entry lines that follow a /set or /unset:
// one keyword per slot, or none.
struct defaults_snapshot {
  std::unique_ptr<defaults_snapshot> next;
  const archive_string* items[slot_count] = {};
};

struct mtree_line {
  std::unique_ptr<mtree_line> next;
  archive_string name;      // the path, escapes decoded
  archive_string keywords;  // the keywords as the line wrote them
  const defaults_snapshot* defaults = nullptr;
  mtree_line* next_same = nullptr;  // a later full path of the same name
  bool used = false;
  bool full = false;
};

// Frees a list whose nodes own their successors without recursing once per
// node: a long manifest would exhaust the stack.
template <typename T>
void free_list(std::unique_ptr<T>& head) {
  while (head) head = std::move(head->next);
}

struct mtree_read_state {
  archive_string line_buf;
  std::unique_ptr<unsigned char[]> data_buf;
  int64_t body_offset = 0;
  int64_t body_size = 0;
  tessera_common::unique_fd fd;  // the file supplying the data
  std::unique_ptr<mtree_line> entries;
  mtree_line* next_entry = nullptr;
  bool parsed = false;
  archive_string current_dir;
  archive_string contents_path;
  bool have_contents = false;
  link_resolver* resolver = nullptr;

  std::unique_ptr<pool_text> pool;
  std::unique_ptr<defaults_snapshot> snapshots;
  const archive_string* current[slot_count] = {};
  const defaults_snapshot* latest = nullptr;
  bool defaults_changed = false;

  mtree_read_state() = default;
  mtree_read_state(const mtree_read_state&) = delete;
  mtree_read_state& operator=(const mtree_read_state&) = delete;
  ~mtree_read_state() {
    archive_entry_linkresolver_free(resolver);
    free_list(entries);
    free_list(pool);
    free_list(snapshots);
  }
};

mtree_read_state* state_of(archive_read* a) {
  return __archive_read_format_state<mtree_read_state>(a);
}

void close_data(mtree_read_state* m) { m->fd.reset(); }

int mtree_bid(archive_read* a) {
  constexpr std::string_view signature = "#mtree";
  const void* p = __archive_read_ahead(a, signature.size(), nullptr);
  if (p == nullptr) return -1;
  return std::memcmp(p, signature.data(), signature.size()) == 0 ? 48 : 0;
}

// ---- Numbers.

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();

int64_t atol_base(std::string_view& p, unsigned base, bool allow_sign) {
  bool negative = false;
  if (allow_sign && !p.empty() && p[0] == '-') {
    negative = true;
    p.remove_prefix(1);
  }
  uint64_t v = 0;
  bool clamped = false;
  while (!p.empty()) {
    const char c = p[0];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      break;
    if (d >= base) break;
    if (!clamped && v > (static_cast<uint64_t>(int64_max) - d) / base)
      clamped = true;
    if (!clamped) v = v * base + d;
    p.remove_prefix(1);
  }
  const int64_t r = clamped ? int64_max : static_cast<int64_t>(v);
  return negative ? -r : r;
}

int64_t mtree_atol10(std::string_view& p) { return atol_base(p, 10, true); }
int64_t mtree_atol8(std::string_view& p) { return atol_base(p, 8, false); }
int64_t mtree_atol16(std::string_view& p) { return atol_base(p, 16, true); }

int64_t mtree_atol(std::string_view& p) {
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p.remove_prefix(2);
    return mtree_atol16(p);
  }
  if (!p.empty() && p[0] == '0') return mtree_atol8(p);
  return mtree_atol10(p);
}

// ---- Escapes: backslash and three octal digits, "\0", the C letters and
// "\s", and a backslash before punctuation; before any other letter or digit
// the backslash stays.
void parse_escapes(std::string_view src, archive_string* out) {
  out->clear();
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '\\' && i + 1 < src.size()) {
      const char n = src[i + 1];
      const bool three = i + 3 < src.size() && n >= '0' && n <= '3' &&
                         is_octal(src[i + 2]) && is_octal(src[i + 3]);
      if (three) {
        c = static_cast<char>(((n - '0') << 6) | ((src[i + 2] - '0') << 3) |
                              (src[i + 3] - '0'));
        i += 3;
      } else if (n == '0' && (i + 2 >= src.size() || !is_octal(src[i + 2]))) {
        c = '\0';
        i += 1;
      } else {
        const std::string_view letters = "abfnrstv";
        const std::string_view values = "\a\b\f\n\r \t\v";
        const size_t k = letters.find(n);
        const bool is_alnum = (n >= '0' && n <= '9') ||
                              (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z');
        if (k != std::string_view::npos) {
          c = values[k];
          i += 1;
        } else if (!is_alnum && static_cast<unsigned char>(n) < 0x80) {
          // NetBSD's mtree writes "#", "*", "\\" and the like as a
          // backslash and the character itself.
          c = n;
          i += 1;
        }
      }
    }
    __archive_strappend_char(out, c);
  }
}

// ---- Reading the manifest.

// The next logical line into line_buf: continuations (a backslash before
// the newline) are removed, except after a "#". Returns the line's length
// (a last line may lack its newline), 0 at the end of input, or
// STATUS_FATAL.
ssize_t readline(archive_read* a, mtree_read_state* m) {
  archive_string* line = &m->line_buf;
  line->clear();
  size_t scan = 0;
  bool in_comment = false;
  for (;;) {
    ssize_t avail = 0;
    const void* p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr) {
      if (avail < 0) return STATUS_FATAL;
      return static_cast<ssize_t>(line->used);
    }
    const char* t = static_cast<const char*>(p);
    const void* nl = std::memchr(t, '\n', static_cast<size_t>(avail));
    const size_t n =
        nl != nullptr
            ? static_cast<size_t>(static_cast<const char*>(nl) - t) + 1
            : static_cast<size_t>(avail);
    if (line->used + n + 1 > line_limit) {
      archive_set_error(a, ERR_BAD_FORMAT, "Line too long");
      return STATUS_FATAL;
    }
    if (__archive_string_ensure(line, line->used + n + 1) == nullptr) {
      archive_set_error(a, ENOMEM, "Can't allocate working buffer");
      return STATUS_FATAL;
    }
    __archive_string_append(line, t, n);
    __archive_read_consume(a, static_cast<int64_t>(n));
    char* s = line->bytes;
    while (scan < line->used) {
      const char c = s[scan];
      if (c == '\n') return static_cast<ssize_t>(line->used);
      if (in_comment || c != '\\') {
        if (c == '#') in_comment = true;
        ++scan;
        continue;
      }
      if (scan + 1 == line->used) break;  // wait for the byte after it
      if (s[scan + 1] != '\n') {
        // An escaped byte: "\\" is no continuation, and NetBSD's "\#" no
        // comment.
        scan += 2;
      } else {
        // The continuation ends this chunk; the next line joins here.
        line->used -= 2;
        s[line->used] = '\0';
        break;
      }
    }
  }
}

const archive_string* pool_add(mtree_read_state* m, std::string_view text) {
  auto node = try_make_unique<pool_text>();
  if (!node) return nullptr;
  if (archive_strcat(&node->text, text) == nullptr && !text.empty())
    return nullptr;
  node->next = std::move(m->pool);
  m->pool = std::move(node);
  return &m->pool->text;
}

int no_memory(archive_read* a) {
  archive_set_error(a, errno != 0 ? errno : ENOMEM, "Can't allocate memory");
  return STATUS_FATAL;
}

int process_global_set(archive_read* a, mtree_read_state* m,
                       std::string_view text) {
  int ret = STATUS_OK;
  for_each_token(text, [&](std::string_view kw) {
    if (ret != STATUS_OK) return;
    const archive_string* t = pool_add(m, kw);
    if (t == nullptr) {
      ret = no_memory(a);
      return;
    }
    m->current[slot_of(key_of(kw))] = t;
    m->defaults_changed = true;
  });
  return ret;
}

int process_global_unset(archive_read* a, mtree_read_state* m,
                         std::string_view text) {
  if (text.find('=') != std::string_view::npos) {
    archive_set_error(a, ERR_GENERIC, "/unset shall not contain `='");
    return STATUS_FATAL;
  }
  for_each_token(text, [&](std::string_view name) {
    m->defaults_changed = true;
    if (name == "all") {
      std::fill(std::begin(m->current), std::end(m->current), nullptr);
      return;
    }
    const size_t slot = slot_of(name);
    const archive_string* t = m->current[slot];
    if (t != nullptr && key_of(t->view()) == name) m->current[slot] = nullptr;
  });
  return STATUS_OK;
}

using full_path_index = std::unordered_map<std::string_view, mtree_line*>;

// Appends the record of an entry line. The defaults in force are shared
// with the neighbouring records; a full path is linked to the earlier
// records of the same name, so that merging them takes no search.
int process_add_entry(archive_read* a, mtree_read_state* m,
                      std::string_view line, std::unique_ptr<mtree_line>*& tail,
                      full_path_index& last_full) {
  auto record = try_make_unique<mtree_line>();
  if (!record) return no_memory(a);
  size_t end = 0;
  while (end < line.size() && !is_separator(line[end])) ++end;
  parse_escapes(line.substr(0, end), &record->name);
  const std::string_view rest = line.substr(end);
  if (archive_strcat(&record->keywords, rest) == nullptr && !rest.empty())
    return no_memory(a);
  const std::string_view name = record->name.view();
  record->full = name == "." || name.find('/') != std::string_view::npos;
  if (m->defaults_changed || m->latest == nullptr) {
    auto snapshot = try_make_unique<defaults_snapshot>();
    if (!snapshot) return no_memory(a);
    std::copy(std::begin(m->current), std::end(m->current), snapshot->items);
    snapshot->next = std::move(m->snapshots);
    m->snapshots = std::move(snapshot);
    m->latest = m->snapshots.get();
    m->defaults_changed = false;
  }
  record->defaults = m->latest;
  mtree_line* added = record.get();
  *tail = std::move(record);
  tail = &added->next;
  if (added->full) {
    auto [it, inserted] = last_full.try_emplace(added->name.view(), added);
    if (!inserted) {
      it->second->next_same = added;
      it->second = added;
    }
  }
  return STATUS_OK;
}

int read_mtree(archive_read* a, mtree_read_state* m) {
  m->resolver = archive_entry_linkresolver_new();
  if (m->resolver == nullptr) {
    archive_set_error(a, ENOMEM, "Can't allocate memory");
    return STATUS_FATAL;
  }
  archive_entry_linkresolver_set_strategy(m->resolver, FMT_MTREE);

  full_path_index last_full;
  std::unique_ptr<mtree_line>* tail = &m->entries;
  for (uintmax_t counter = 1;; ++counter) {
    const ssize_t len = readline(a, m);
    if (len == 0) break;
    if (len < 0) return static_cast<int>(len);
    std::string_view line = m->line_buf.view();
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
      line.remove_prefix(1);
    if (line.empty() || line[0] == '#' || line[0] == '\r' || line[0] == '\n')
      continue;
    int r;
    if (line[0] == '/') {
      auto directive = [&line](std::string_view word) {
        return line.size() > word.size() && line.starts_with(word) &&
               (line[word.size()] == ' ' || line[word.size()] == '\t');
      };
      if (directive("/set")) {
        r = process_global_set(a, m, line.substr(4));
      } else if (directive("/unset")) {
        r = process_global_unset(a, m, line.substr(6));
      } else {
        archive_set_error(a, ERR_BAD_FORMAT, "Can't parse line %ju", counter);
        return STATUS_FATAL;
      }
    } else {
      r = process_add_entry(a, m, line, tail, last_full);
    }
    if (r != STATUS_OK) return r;
  }
  m->next_entry = m->entries.get();
  return STATUS_OK;
}

// ---- Keywords.

int parse_device(archive_read* a, archive_entry* entry, std::string_view val) {
  const size_t comma1 = val.find(',');
  if (comma1 == std::string_view::npos) {
    archive_entry_set_rdev(entry, static_cast<dev_t>(mtree_atol(val)));
    return STATUS_OK;
  }
  const size_t comma2 = val.find(',', comma1 + 1);
  if (comma2 == std::string_view::npos) {
    archive_set_error(a, ERR_BAD_FORMAT, "Malformed device attribute");
    return STATUS_WARN;
  }
  std::string_view major = val.substr(comma1 + 1);
  std::string_view minor = val.substr(comma2 + 1);
  archive_entry_set_rdevmajor(entry,
                              static_cast<unsigned long>(mtree_atol(major)));
  archive_entry_set_rdevminor(entry,
                              static_cast<unsigned long>(mtree_atol(minor)));
  return STATUS_OK;
}

// Applies one keyword to the entry; a problem is a warning and the entry
// goes on with the rest.
int parse_keyword(archive_read* a, mtree_read_state* m, archive_entry* entry,
                  std::string_view kw, unsigned* parsed) {
  if (kw.empty()) return STATUS_OK;
  if (kw == "optional") {
    *parsed |= has_optional;
    return STATUS_OK;
  }
  if (kw == "ignore") return STATUS_OK;
  const size_t eq = kw.find('=');
  if (eq == std::string_view::npos) {
    archive_string k;
    archive_strcpy(&k, kw);
    archive_set_error(a, ERR_BAD_FORMAT, "Malformed attribute \"%s\" (%d)",
                      k.c_str(), static_cast<int>(kw[0]));
    return STATUS_WARN;
  }
  const std::string_view key = kw.substr(0, eq);
  std::string_view val = kw.substr(eq + 1);
  archive_string text;  // a NUL-terminated copy for the entry setters
  auto c_str = [&text](std::string_view v) {
    archive_strcpy(&text, v);
    return text.c_str();
  };

  switch (slot_of(key)) {
  case 0:   // cksum
  case 9:   // md5
  case 10:  // md5digest
  case 14:  // rmd160
  case 15:  // rmd160digest
  case 16:  // sha1
  case 17:  // sha1digest
  case 18:  // sha256
  case 19:  // sha256digest
  case 20:  // sha384
  case 21:  // sha384digest
  case 22:  // sha512
  case 23:  // sha512digest
  case 25:  // tags
  case 7:   // ignore=...
  case 13:  // optional=...
    return STATUS_OK;
  case 1:  // content
  case 2:  // contents
    parse_escapes(val, &m->contents_path);
    m->have_contents = true;
    return STATUS_OK;
  case 3:  // device
    *parsed |= has_device;
    return parse_device(a, entry, val);
  case 4:  // flags
    archive_entry_copy_fflags_text(entry, c_str(val));
    return STATUS_OK;
  case 5:  // gid
    *parsed |= has_group;
    archive_entry_set_gid(entry, static_cast<gid_t>(mtree_atol10(val)));
    return STATUS_OK;
  case 6:  // gname
    *parsed |= has_group;
    archive_entry_copy_gname(entry, c_str(val));
    return STATUS_OK;
  case 8: {  // link
    // The writer quotes the target as it quotes names.
    archive_string target;
    parse_escapes(val, &target);
    archive_entry_copy_symlink(entry, target.c_str());
    return STATUS_OK;
  }
  case 11:  // mode
    if (val.empty() || val[0] < '0' || val[0] > '9') {
      archive_set_error(a, ERR_BAD_FORMAT, "Symbolic mode \"%s\" unsupported",
                        c_str(val));
      return STATUS_WARN;
    }
    *parsed |= has_perm;
    archive_entry_set_perm(entry, static_cast<mode_t>(mtree_atol8(val)));
    return STATUS_OK;
  case 12:  // nlink
    *parsed |= has_links;
    archive_entry_set_nlink(entry,
                            static_cast<unsigned int>(mtree_atol10(val)));
    return STATUS_OK;
  case 24:  // size
    archive_entry_set_size(entry, mtree_atol10(val));
    return STATUS_OK;
  case 26: {  // time
    *parsed |= has_time;
    const int64_t sec = mtree_atol10(val);
    int64_t nsec = 0;
    if (!val.empty() && val[0] == '.') {
      val.remove_prefix(1);
      nsec = std::clamp<int64_t>(mtree_atol10(val), 0, 999999999);
    }
    archive_entry_set_mtime(entry, static_cast<time_t>(sec),
                            static_cast<long>(nsec));
    return STATUS_OK;
  }
  case 27: {  // type
    *parsed |= has_type;
    struct type_name {
      std::string_view name;
      unsigned type;
    };
    // "socket" is what the writer says of sockets.
    static constexpr type_name types[] = {
        {"block", AE_IFBLK},  {"char", AE_IFCHR}, {"dir", AE_IFDIR},
        {"fifo", AE_IFIFO},   {"file", AE_IFREG}, {"link", AE_IFLNK},
        {"socket", AE_IFSOCK}};
    for (const auto& t : types) {
      if (t.name == val) {
        archive_entry_set_filetype(entry, t.type);
        return STATUS_OK;
      }
    }
    archive_set_error(a, ERR_BAD_FORMAT, "Unrecognized file type \"%s\"",
                      c_str(val));
    return STATUS_WARN;
  }
  case 28:  // uid
    *parsed |= has_owner;
    archive_entry_set_uid(entry, static_cast<uid_t>(mtree_atol10(val)));
    return STATUS_OK;
  case 29:  // uname
    *parsed |= has_owner;
    archive_entry_copy_uname(entry, c_str(val));
    return STATUS_OK;
  default: {
    archive_string k;
    archive_strcpy(&k, key);
    archive_set_error(a, ERR_BAD_FORMAT, "Unrecognized key %s=%s", k.c_str(),
                      c_str(val));
    return STATUS_WARN;
  }
  }
}

// Applies a record's defaults, then its own keywords. A key the line
// repeats counts once, its last time; a default counts unless the line has
// the same key.
int parse_line(archive_read* a, mtree_read_state* m, archive_entry* entry,
               const mtree_line* record, unsigned* parsed) {
  const std::string_view text = record->keywords.view();
  uint64_t present = 0;
  for_each_token(text, [&present](std::string_view kw) {
    const size_t slot = slot_of(key_of(kw));
    if (slot != unknown_slot) present |= uint64_t{1} << slot;
  });
  int ret = STATUS_OK;
  if (record->defaults != nullptr) {
    for (size_t slot = 0; slot < slot_count; ++slot) {
      const archive_string* d = record->defaults->items[slot];
      if (d == nullptr) continue;
      if (slot != unknown_slot && (present & (uint64_t{1} << slot)) != 0)
        continue;
      if (slot == unknown_slot) {
        bool overridden = false;
        const std::string_view key = key_of(d->view());
        for_each_token(text, [&](std::string_view kw) {
          if (key_of(kw) == key) overridden = true;
        });
        if (overridden) continue;
      }
      ret = std::min(ret, parse_keyword(a, m, entry, d->view(), parsed));
    }
  }
  // Position of the last keyword of each known key.
  size_t last[slot_count] = {};
  size_t index = 0;
  for_each_token(
      text, [&](std::string_view kw) { last[slot_of(key_of(kw))] = index++; });
  index = 0;
  for_each_token(text, [&](std::string_view kw) {
    const size_t slot = slot_of(key_of(kw));
    const size_t here = index++;
    if (slot != unknown_slot && last[slot] != here) return;
    ret = std::min(ret, parse_keyword(a, m, entry, kw, parsed));
  });
  return ret;
}

// ---- Entries.

// Turns a record into an entry; sets `skip` for an optional entry whose
// file is missing or of another type.
int parse_file(archive_read* a, mtree_read_state* m, archive_entry* entry,
               mtree_line* record, bool* skip) {
  *skip = false;
  record->used = true;
  archive_entry_set_size(entry, 0);
  archive_entry_set_filetype(entry, AE_IFREG);
  m->have_contents = false;
  m->contents_path.clear();
  m->body_size = 0;
  m->body_offset = 0;

  unsigned parsed = 0;
  int ret = parse_line(a, m, entry, record, &parsed);
  if ((parsed & has_type) == 0) {
    archive_set_error(a, ERR_BAD_FORMAT,
                      "Missing type keyword in mtree specification");
    ret = std::min<int>(ret, STATUS_WARN);
  }

  if (record->full) {
    archive_entry_copy_pathname(entry, record->name.c_str());
    for (mtree_line* same = record->next_same; same != nullptr;
         same = same->next_same) {
      if (same->used) continue;
      same->used = true;
      ret = std::min(ret, parse_line(a, m, entry, same, &parsed));
    }
  } else {
    const size_t previous = m->current_dir.used;
    if (!m->current_dir.empty()) __archive_strappend_char(&m->current_dir, '/');
    archive_strcat(&m->current_dir, record->name.view());
    archive_entry_copy_pathname(entry, m->current_dir.c_str());
    if (archive_entry_filetype(entry) != AE_IFDIR) {
      m->current_dir.used = previous;
      m->current_dir.bytes[previous] = '\0';
    }
  }

  const char* path = m->have_contents ? m->contents_path.c_str()
                                      : archive_entry_pathname(entry);
  const mode_t type = archive_entry_filetype(entry);
  struct stat st;
  bool examinable = false;
  if (type == AE_IFREG) {
    // Never blocks on a FIFO or takes a terminal that a manifest names
    // where it promises a file; the type check below turns those away.
    m->fd.reset(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!m->fd) {
      if (errno != ENOENT || m->have_contents) {
        archive_set_error(a, errno, "Can't open %s", path);
        ret = std::min<int>(ret, STATUS_WARN);
      }
    } else if (fstat(m->fd.get(), &st) != 0) {
      archive_set_error(a, errno, "Could not fstat %s", path);
      ret = std::min<int>(ret, STATUS_WARN);
      close_data(m);
    } else {
      examinable = true;
    }
  } else if (type == AE_IFDIR) {
    // Examined as opening it would see it, but not opened: a directory has
    // no data to read.
    if (stat(path, &st) == 0) {
      examinable = true;
    } else if (errno != ENOENT || m->have_contents) {
      archive_set_error(a, errno, "Can't open %s", path);
      ret = std::min<int>(ret, STATUS_WARN);
    }
  } else {
    examinable = lstat(path, &st) == 0;
  }

  if (examinable && (st.st_mode & S_IFMT) != type) {
    close_data(m);
    if ((parsed & has_optional) != 0) {
      *skip = true;
      return STATUS_OK;
    }
    archive_set_error(a, ERR_GENERIC,
                      "mtree specification has different type for %s",
                      archive_entry_pathname(entry));
    return STATUS_WARN;
  }

  if (examinable) {
    if ((st.st_mode & S_IFMT) == S_IFBLK || (st.st_mode & S_IFMT) == S_IFCHR) {
      if ((parsed & has_device) == 0) archive_entry_set_rdev(entry, st.st_rdev);
    }
    if ((parsed & has_group) == 0) archive_entry_set_gid(entry, st.st_gid);
    if ((parsed & has_owner) == 0) archive_entry_set_uid(entry, st.st_uid);
    if ((parsed & has_time) == 0)
      archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if ((parsed & has_links) == 0)
      archive_entry_set_nlink(entry, static_cast<unsigned int>(st.st_nlink));
    if ((parsed & has_perm) == 0) archive_entry_set_perm(entry, st.st_mode);
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_ino64(entry, static_cast<uint64_t>(st.st_ino));
    archive_entry_set_dev(entry, st.st_dev);
    archive_entry* e = entry;
    archive_entry* spare = nullptr;
    archive_entry_linkify(m->resolver, &e, &spare);
  } else if ((parsed & has_optional) != 0) {
    *skip = true;
    return STATUS_OK;
  }
  m->body_size = archive_entry_size(entry);
  m->body_offset = 0;
  return ret;
}

int read_header(archive_read* a, archive_entry* entry) {
  mtree_read_state* m = state_of(a);
  close_data(m);
  if (!m->parsed) {
    m->parsed = true;
    const int r = read_mtree(a, m);
    if (r != STATUS_OK) return r;
  }
  a->format_code = FMT_MTREE;
  a->format_description = "mtree";
  for (; m->next_entry != nullptr; m->next_entry = m->next_entry->next.get()) {
    mtree_line* record = m->next_entry;
    if (!record->full && record->name.view() == "..") {
      record->used = true;
      const std::string_view dir = m->current_dir.view();
      const size_t slash = dir.rfind('/');
      m->current_dir.used = slash == std::string_view::npos ? 0 : slash;
      if (m->current_dir.bytes) m->current_dir.bytes[m->current_dir.used] = 0;
      continue;
    }
    if (record->used) continue;
    bool skip = false;
    archive_entry_clear(entry);
    const int r = parse_file(a, m, entry, record, &skip);
    if (skip) continue;
    m->next_entry = record->next.get();
    return r;
  }
  return STATUS_EOF;
}

int read_data(archive_read* a, const void** buff, size_t* size,
              int64_t* offset) {
  mtree_read_state* m = state_of(a);
  *buff = nullptr;
  *size = 0;
  *offset = m->body_offset;
  if (!m->fd) {
    *offset = 0;
    return STATUS_EOF;
  }
  if (!m->data_buf) {
    m->data_buf = try_make_buffer(data_buffer_size);
    if (!m->data_buf) {
      archive_set_error(a, ENOMEM, "Can't allocate memory");
      return STATUS_FATAL;
    }
  }
  const int64_t left = m->body_size - m->body_offset;
  const size_t want = left <= 0 ? 0
                                : static_cast<size_t>(std::min<int64_t>(
                                      left, int64_t{data_buffer_size}));
  if (want == 0) return STATUS_EOF;
  const ssize_t n =
      __archive_read_fd(m->fd.get(), std::span(m->data_buf.get(), want));
  if (n < 0) {
    archive_set_error(a, errno, "Can't read");
    return STATUS_WARN;
  }
  if (n == 0) return STATUS_EOF;
  *buff = m->data_buf.get();
  *size = static_cast<size_t>(n);
  m->body_offset += n;
  return STATUS_OK;
}

int skip(archive_read* a) {
  close_data(state_of(a));
  return STATUS_OK;
}

constexpr read_format_ops mtree_ops = {
    .name = "mtree",
    .bid = mtree_bid,
    .read_header = read_header,
    .read_data = read_data,
    .skip_data = skip,
};

}  // namespace

int archive_read_support_format_mtree(archive* handle) {
  auto state = try_make_unique<mtree_read_state>();
  if (!state) {
    archive_set_error(handle, ENOMEM, "Can't allocate mtree data");
    return STATUS_FATAL;
  }
  __archive_read_register_format(handle, &mtree_ops, std::move(state));
  return STATUS_OK;
}
