// The mtree writer: instead of file contents it writes a manifest, one
// line per entry with the selected keywords, optionally grouped under "/set"
// defaults and indented, with checksums and digests computed from the data
// written to it.
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// Keyword selection bits.
constexpr uint32_t key_cksum = 0x1;
constexpr uint32_t key_device = 0x2;
constexpr uint32_t key_flags = 0x8;
constexpr uint32_t key_gid = 0x10;
constexpr uint32_t key_gname = 0x20;
constexpr uint32_t key_md5 = 0x100;
constexpr uint32_t key_mode = 0x200;
constexpr uint32_t key_nlink = 0x400;
constexpr uint32_t key_rmd160 = 0x2000;
constexpr uint32_t key_sha1 = 0x4000;
constexpr uint32_t key_size = 0x8000;
constexpr uint32_t key_link = 0x10000;
constexpr uint32_t key_time = 0x40000;
constexpr uint32_t key_type = 0x80000;
constexpr uint32_t key_uid = 0x100000;
constexpr uint32_t key_uname = 0x200000;
constexpr uint32_t key_sha256 = 0x800000;
constexpr uint32_t key_sha384 = 0x1000000;
constexpr uint32_t key_sha512 = 0x2000000;

constexpr uint32_t keys_default = key_device | key_flags | key_gid | key_gname |
                                  key_mode | key_nlink | key_size | key_link |
                                  key_time | key_type | key_uid | key_uname;
// The build fails if a bit in the default set is added, dropped or renumbered. The checksum and
// digest bits are not part of the set, so file data is summed only after an option asks for it.
static_assert(keys_default == 0x003d863a);
constexpr uint32_t keys_all = keys_default | key_cksum | key_md5 | key_rmd160 |
                              key_sha1 | key_sha256 | key_sha384 | key_sha512;
// The keys a "/set" line may carry.
constexpr uint32_t keys_settable = key_flags | key_gid | key_gname | key_nlink |
                                   key_mode | key_type | key_uid | key_uname;

struct option_name {
  std::string_view name;
  uint32_t bits;
};
// Several spellings share one bit, so switching off "rmd160" also undoes "ripemd160digest".
// Options take effect in the order given: "all" followed by a disabled "md5" leaves everything but
// MD5, while a disabled "all" clears the defaults too.
constexpr option_name option_names[] = {
    {"all", keys_all},      {"cksum", key_cksum},
    {"device", key_device}, {"flags", key_flags},
    {"gid", key_gid},       {"gname", key_gname},
    {"link", key_link},     {"md5", key_md5},
    {"md5digest", key_md5}, {"mode", key_mode},
    {"nlink", key_nlink},   {"ripemd160digest", key_rmd160},
    {"rmd160", key_rmd160}, {"rmd160digest", key_rmd160},
    {"sha1", key_sha1},     {"sha1digest", key_sha1},
    {"sha256", key_sha256}, {"sha256digest", key_sha256},
    {"sha384", key_sha384}, {"sha384digest", key_sha384},
    {"sha512", key_sha512}, {"sha512digest", key_sha512},
    {"size", key_size},     {"time", key_time},
    {"type", key_type},     {"uid", key_uid},
    {"uname", key_uname},
};

// The digests, in the order their keywords are written.
struct digest_kind {
  uint32_t bit;
  const char* keyword;
  const char* algorithm;  // the name the digest library fetches
};
// A row's position is also its index into the algorithms and contexts arrays of the write state,
// so the three must be walked with the same index. The keyword carries its leading blank and its
// "=", ready to be appended to an entry line.
constexpr digest_kind digest_kinds[] = {
    {key_md5, " md5digest=", "MD5"},
    {key_rmd160, " rmd160digest=", "RIPEMD160"},
    {key_sha1, " sha1digest=", "SHA1"},
    {key_sha256, " sha256digest=", "SHA256"},
    {key_sha384, " sha384digest=", "SHA384"},
    {key_sha512, " sha512digest=", "SHA512"},
};
constexpr size_t digest_count = std::size(digest_kinds);

// A fetched EVP_MD is reference counted and has to be given back with EVP_MD_free; plain delete
// would be wrong for either OpenSSL type.
struct md_delete {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct md_ctx_delete {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using md_ptr = std::unique_ptr<EVP_MD, md_delete>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_delete>;

// The POSIX cksum CRC (polynomial 0x04c11db7, most significant bit first).
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k)
      c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04c11db7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr auto crc_table = make_crc_table();

// Feeds n bytes into a running CRC. The result depends only on the byte sequence, so a body may
// arrive in pieces as long as each call gets the previous result. The top byte of the CRC and the
// input byte are both below 256, which keeps their XOR inside the table.
uint32_t crc_update(uint32_t crc, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    crc = (crc << 8) ^ crc_table[(crc >> 24) ^ p[i]];
  return crc;
}

// Layout of an indented line: 16 columns for the name and its blank, up to 62 for keywords (80 - 3
// - 15), and two for the closing blank and backslash, which adds up to 80.
constexpr size_t name_column = 15;
constexpr size_t max_line = 80;
constexpr size_t max_piece = max_line - 3 - name_column;
constexpr size_t flush_threshold = 32768;

// State for the whole manifest together with that of the current entry. The set_ members remember
// what the last "/set" lines declared, and both set_global and get_keys compare entries with them.
// They must therefore change only along with the text that is written, or a reader would fill in
// the wrong defaults.
struct mtree_write_state {
  archive_entry_ptr entry;  // between header and finish-entry
  archive_string line_buf;  // the current line, when indenting
  archive_string out_buf;   // text not yet handed on
  bool first = true;        // "#mtree" not yet written
  int64_t body_size = 0;    // the entry's declared size
  int64_t body_fed = 0;     // bytes of it the digests have taken

  bool set_output = false;  // "use-set"
  bool set_done = false;
  archive_string set_parent;
  mode_t set_type = 0;
  uint32_t set_keys = 0;
  uid_t set_uid = 0;
  gid_t set_gid = 0;
  mode_t set_mode = 0;
  unsigned long set_fflags_on = 0;
  unsigned long set_fflags_off = 0;
  // Flags travel as text here (no flag names are known, so both masks stay
  // 0): the defaults remember the text too, or every entry would match.
  archive_string set_fflags_text;

  uint32_t sums = 0;  // digests being computed for the current entry
  uint32_t crc = 0;
  uint64_t crc_length = 0;
  std::array<md_ptr, digest_count> algorithms;  // fetched on first use
  std::array<md_ctx_ptr, digest_count> contexts;

  uint32_t keys = keys_default;
  bool dironly = false;
  bool indent = false;
};

mtree_write_state* state_of(archive_write* a) {
  return __archive_write_format_state<mtree_write_state>(a);
}

// Accepts printable ASCII apart from "#" (0x23), "=" (0x3d) and the backslash (0x5c). Blanks,
// control bytes, DEL and bytes from 0x80 up are refused, whatever the locale.
constexpr bool mtree_safe_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  return (c >= 0x21 && c <= 0x22) || (c >= 0x24 && c <= 0x2f) ||
         (c >= 0x3a && c <= 0x3c) || (c >= 0x3e && c <= 0x40) || c == 0x5b ||
         (c >= 0x5d && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

// Everything but safe bytes as a backslash and three octal digits, so that
// blanks, "#", "=" and backslashes cannot be taken for syntax.
void mtree_quote(archive_string* s, std::string_view text) {
  // Start of the stretch of safe bytes not copied yet; it is appended in one go when an unsafe
  // byte or the end is reached. The text "a b#c" comes out as a\040b\043c.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned type a byte such as 0xe9 could be negative and its shifts would not
    // give octal digits; here it becomes 351.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (mtree_safe_char(c)) continue;
    archive_strcat(s, text.substr(run, i - run));
    const char esc[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                         static_cast<char>('0' + ((c >> 3) & 7)),
                         static_cast<char>('0' + (c & 7))};
    archive_strcat(s, std::string_view(esc, 4));
    run = i + 1;
  }
  archive_strcat(s, text.substr(run));
}

void strappend_bin(archive_string* s, const unsigned char* bin, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    const char pair[2] = {hex[bin[i] >> 4], hex[bin[i] & 0xf]};
    archive_strcat(s, std::string_view(pair, 2));
  }
}

// Length of the directory part of the path, through its last "/".
size_t dir_len(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// Whether the entry's directory differs from the one the defaults were
// last decided for; records the new one when it does.
bool parent_dir_changed(archive_string* dir, std::string_view path) {
  // An empty record stands for the top level, where paths have no slash. Going from "a/x" to "y"
  // therefore clears the record and reports a change, and a following "z" reports none.
  const size_t l = dir_len(path);
  if (!dir->empty()) {
    if (l == 0) {
      dir->clear();
      return true;
    }
    if (dir->used >= l && std::memcmp(dir->bytes, path.data(), l) == 0)
      return false;
  } else if (l == 0) {
    return false;
  }
  archive_strcpy(dir, path.substr(0, l));
  return true;
}

std::string_view text_of(const char* p) {
  return p != nullptr ? std::string_view(p) : std::string_view();
}

// Missing flag text counts as empty text, so an entry without flags matches defaults that have
// none.
bool flags_match_defaults(const mtree_write_state* m, archive_entry* entry) {
  unsigned long on = 0;
  unsigned long off = 0;
  archive_entry_fflags(entry, &on, &off);
  return on == m->set_fflags_on && off == m->set_fflags_off &&
         text_of(archive_entry_fflags_text(entry)) == m->set_fflags_text.view();
}

// Tells which entries may decide the defaults, and for which type; 0 means the entry has no say.
// In a full manifest regular files decide, so a directory or a symlink that comes first in a new
// directory leaves the old defaults standing until a file follows. With "dironly" the directories
// decide instead.
mode_t set_candidate(const mtree_write_state* m, mode_t type) {
  switch (type) {
  case AE_IFLNK:
  case AE_IFSOCK:
  case AE_IFCHR:
  case AE_IFBLK:
  case AE_IFIFO: return 0;
  case AE_IFDIR: return m->dironly ? AE_IFDIR : 0;
  default: return m->dironly ? 0 : AE_IFREG;
  }
}

// Decides the "/set" defaults for the entries of a new directory.
void set_global(mtree_write_state* m, archive_entry* entry) {
  const mode_t set_type = set_candidate(m, archive_entry_filetype(entry));
  if (set_type == 0) return;
  const std::string_view path = text_of(archive_entry_pathname(entry));
  if (m->set_done && !parent_dir_changed(&m->set_parent, path)) return;
  // The first decision is made whatever the directory is. Its directory is recorded all the same,
  // so that the next file beside it does not start another round.
  if (!m->set_done && set_type == AE_IFREG)
    parent_dir_changed(&m->set_parent, path);

  archive_string setstr;
  archive_string unsetstr;
  // Three sets are in play: keys becomes the list of defaults in force, oldkeys is the list before
  // this call, and effkeys drops whatever already has the right value. Say uid, gid and flags stay
  // the same and the mode goes from 644 to 600: the only output is "/set mode=600", yet the other
  // keys remain defaults.
  uint32_t keys = m->keys & keys_settable;
  const uint32_t oldkeys = m->set_keys;
  uint32_t effkeys = keys;
  if (m->set_done) {
    // The type is announced once and stays valid: in a full manifest the only candidate is a
    // regular file, and a directory-only manifest never gets to a second decision.
    effkeys &= ~key_type;
    // User name and number are handled as a pair that is compared by the number alone. The group
    // pair below works the same way.
    if ((oldkeys & (key_uname | key_uid)) != 0 &&
        m->set_uid == archive_entry_uid(entry))
      effkeys &= ~(key_uname | key_uid);
    if ((oldkeys & (key_gname | key_gid)) != 0 &&
        m->set_gid == archive_entry_gid(entry))
      effkeys &= ~(key_gname | key_gid);
    if ((oldkeys & key_mode) != 0 &&
        m->set_mode == (archive_entry_mode(entry) & 07777))
      effkeys &= ~key_mode;
    if ((oldkeys & key_flags) != 0 && flags_match_defaults(m, entry))
      effkeys &= ~key_flags;
  }
  const uint32_t emit = keys & effkeys;
  if ((emit & key_type) != 0) {
    m->set_type = set_type;
    archive_strcat(&setstr, set_type == AE_IFDIR ? " type=dir" : " type=file");
  }
  if ((emit & key_uname) != 0) {
    // An entry without a user name leaves two cases. If a name was a default before, it has to be
    // withdrawn, or it would go on applying to the new directory's entries; if none was, the key
    // is struck from the list of defaults. Group name and flags follow the same pattern.
    if (const char* name = archive_entry_uname(entry)) {
      archive_strcat(&setstr, " uname=");
      mtree_quote(&setstr, name);
    } else if ((oldkeys & key_uname) != 0) {
      archive_strcat(&unsetstr, " uname");
    } else {
      keys &= ~key_uname;
    }
  }
  if ((emit & key_uid) != 0) {
    m->set_uid = archive_entry_uid(entry);
    __archive_string_sprintf(&setstr, " uid=%jd",
                             static_cast<intmax_t>(m->set_uid));
  }
  if ((emit & key_gname) != 0) {
    if (const char* name = archive_entry_gname(entry)) {
      archive_strcat(&setstr, " gname=");
      mtree_quote(&setstr, name);
    } else if ((oldkeys & key_gname) != 0) {
      archive_strcat(&unsetstr, " gname");
    } else {
      keys &= ~key_gname;
    }
  }
  if ((emit & key_gid) != 0) {
    m->set_gid = archive_entry_gid(entry);
    __archive_string_sprintf(&setstr, " gid=%jd",
                             static_cast<intmax_t>(m->set_gid));
  }
  if ((emit & key_mode) != 0) {
    m->set_mode = archive_entry_mode(entry) & 07777;
    __archive_string_sprintf(&setstr, " mode=%o",
                             static_cast<unsigned>(m->set_mode));
  }
  if ((emit & key_flags) != 0) {
    if (const char* flags = archive_entry_fflags_text(entry)) {
      archive_strcat(&setstr, " flags=");
      mtree_quote(&setstr, flags);
      // Masks and text are stored together because flags_match_defaults wants all three to agree.
      archive_entry_fflags(entry, &m->set_fflags_on, &m->set_fflags_off);
      archive_strcpy(&m->set_fflags_text, flags);
    } else if ((oldkeys & key_flags) != 0) {
      archive_strcat(&unsetstr, " flags");
      // After the "/unset" the default is "no flags". The key stays in the list, so entries
      // without flags match it and those with flags write their own.
      m->set_fflags_on = m->set_fflags_off = 0;
      m->set_fflags_text.clear();
    } else {
      keys &= ~key_flags;
    }
  }
  // Both lines go straight to out_buf, even when indenting, since only entry lines are wrapped. An
  // empty string means nothing changed and gives no line.
  if (!unsetstr.empty())
    __archive_string_sprintf(&m->out_buf, "/unset%s\n", unsetstr.c_str());
  if (!setstr.empty())
    __archive_string_sprintf(&m->out_buf, "/set%s\n", setstr.c_str());
  m->set_keys = keys;
  m->set_done = true;
  // Directory-only manifests get their defaults once.
  if (m->dironly) m->set_output = false;
}

// The keywords the entry's line needs: those the defaults do not already
// say.
uint32_t get_keys(const mtree_write_state* m, archive_entry* entry) {
  uint32_t keys = m->keys;
  // No defaults are in force, either because "/set" output was never asked for or because nothing
  // has been declared yet, so the entry spells out every selected keyword. The test looks at
  // set_keys and not at set_output, which set_global turns off for directory-only manifests while
  // their defaults still hold.
  if (m->set_keys == 0) return keys;
  // A matching number removes both keywords of the pair. Under "/set gname=staff gid=20" an entry
  // with gid 20 writes neither of them.
  if ((m->set_keys & (key_gname | key_gid)) != 0 &&
      m->set_gid == archive_entry_gid(entry))
    keys &= ~(key_gname | key_gid);
  if ((m->set_keys & (key_uname | key_uid)) != 0 &&
      m->set_uid == archive_entry_uid(entry))
    keys &= ~(key_uname | key_uid);
  if ((m->set_keys & key_flags) != 0 && flags_match_defaults(m, entry))
    keys &= ~key_flags;
  if ((m->set_keys & key_mode) != 0 &&
      m->set_mode == (archive_entry_mode(entry) & 07777))
    keys &= ~key_mode;
  // Links, sockets, devices and fifos can never be a default type, so they keep their type
  // keyword. Under "type=file" a directory still writes "type=dir".
  if ((m->set_keys & key_type) != 0) {
    switch (archive_entry_filetype(entry)) {
    case AE_IFLNK:
    case AE_IFSOCK:
    case AE_IFCHR:
    case AE_IFBLK:
    case AE_IFIFO: break;
    case AE_IFDIR:
      if (m->set_type == AE_IFDIR) keys &= ~key_type;
      break;
    default:
      if (m->set_type == AE_IFREG) keys &= ~key_type;
      break;
    }
  }
  return keys;
}

// Rewrites the entry line with the name in its own column and keywords
// wrapped at 80 columns, continuation lines ending in a backslash.
void mtree_indent(mtree_write_state* m) {
  archive_string* out = &m->out_buf;
  // The view points into line_buf, so the buffer may be cleared only after the last piece has been
  // copied out.
  const std::string_view line = m->line_buf.view();
  auto break_line = [out] {
    archive_strcat(out, " \\\n");
    archive_strcat(out, std::string_view("                ", name_column + 1));
  };
  size_t s = 0;
  size_t r = 0;
  while (r < line.size() && line[r] == ' ') ++r;
  bool in_name = true;
  size_t x = std::string_view::npos;  // the pending break point
  while ((r = line.find(' ', r)) != std::string_view::npos) {
    // The first blank ends the name, because mtree_quote has turned blanks inside a name into
    // \040. A 12-character name gets four blanks, so keywords start in column 17; a name of more
    // than 15 characters has a line to itself. An entry without any keyword never gets here and is
    // copied as it is.
    if (in_name) {
      in_name = false;
      archive_strcat(out, line.substr(s, r - s));
      if (r - s > name_column)
        break_line();
      else
        for (size_t i = r - s; i < name_column + 1; ++i)
          __archive_strappend_char(out, ' ');
      s = ++r;
      x = std::string_view::npos;
      continue;
    }
    // While the piece from s to this blank is at most 62 characters, the blank is merely
    // remembered. Once it is longer, the piece is cut at the last blank that fitted and the scan
    // resumes right after it. A single keyword that is too long, such as a SHA-512 digest with its
    // 128 digits, has no earlier blank and stays whole on an overlong line.
    if (r - s <= max_piece) {
      x = r++;
    } else {
      if (x == std::string_view::npos) x = r;
      archive_strcat(out, line.substr(s, x - s));
      break_line();
      s = r = ++x;
      x = std::string_view::npos;
    }
  }
  // The last keyword ends at the newline and not at a blank, so the loop has not measured it. If
  // it does not fit, it moves to a line of its own.
  if (x != std::string_view::npos && line.size() - s > max_piece) {
    archive_strcat(out, line.substr(s, x - s));
    break_line();
    s = x + 1;
  }
  archive_strcat(out, line.substr(s));
  m->line_buf.clear();
}

// Starts the digests selected for a regular file's data.
int start_sums(archive_write* a, mtree_write_state* m) {
  m->sums = m->keys & (key_cksum | key_md5 | key_rmd160 | key_sha1 |
                       key_sha256 | key_sha384 | key_sha512);
  m->crc = 0;
  m->crc_length = 0;
  for (size_t i = 0; i < digest_count; ++i) {
    if ((m->sums & digest_kinds[i].bit) == 0) continue;
    // Algorithms and contexts are kept from one entry to the next; EVP_DigestInit_ex clears what
    // the previous file left in a context.
    if (!m->algorithms[i])
      m->algorithms[i].reset(
          EVP_MD_fetch(nullptr, digest_kinds[i].algorithm, nullptr));
    if (!m->contexts[i]) m->contexts[i].reset(EVP_MD_CTX_new());
    if (!m->algorithms[i] || !m->contexts[i] ||
        EVP_DigestInit_ex(m->contexts[i].get(), m->algorithms[i].get(),
                          nullptr) != 1) {
      m->sums &= ~digest_kinds[i].bit;
      archive_set_error(a, ERR_GENERIC, "Can't compute %s digest",
                        digest_kinds[i].algorithm);
      return STATUS_WARN;
    }
  }
  return STATUS_OK;
}

int archive_write_mtree_header(archive_write* a, archive_entry* entry) {
  mtree_write_state* m = state_of(a);
  // The keywords are written only after the data has passed through, so the entry is copied and
  // the copy kept until archive_write_mtree_finish_entry releases it.
  m->entry.reset(archive_entry_clone(entry));
  if (!m->entry) {
    archive_set_error(a, ENOMEM, "Can't allocate mtree data");
    return STATUS_FATAL;
  }
  archive_entry* e = m->entry.get();
  // The signature has to precede any "/set" line, hence its place before set_global.
  if (m->first) {
    m->first = false;
    archive_strcat(&m->out_buf, "#mtree\n");
  }
  // This must come before the name is appended: without indenting both go to out_buf, and a "/set"
  // line would land in the middle of the entry's line.
  if (m->set_output) set_global(m, e);
  m->line_buf.clear();
  // The finish method makes the same choice again from m->indent, so the option must not change
  // between header and finish, or name and keywords would end up in different buffers.
  archive_string* target = m->indent ? &m->line_buf : &m->out_buf;
  const bool is_dir = archive_entry_filetype(e) == AE_IFDIR;
  if (!m->dironly || is_dir)
    mtree_quote(target, text_of(archive_entry_pathname(e)));
  m->body_size = archive_entry_size(e);
  m->body_fed = 0;
  // Entries that are not regular files keep this 0, which makes the data method skip the digests
  // and append_sums write nothing.
  m->sums = 0;
  if (archive_entry_filetype(e) == AE_IFREG && !m->dironly)
    return start_sums(a, m);
  return STATUS_OK;
}

ssize_t archive_write_mtree_data(archive_write* a, const void* buffer,
                                 size_t length) {
  mtree_write_state* m = state_of(a);
  // The digests describe the entry's declared size, however the data is
  // split across calls.
  const int64_t left =
      m->body_size > m->body_fed ? m->body_size - m->body_fed : 0;
  // With a declared size of 10 and 8 bytes already taken, a call with 5 bytes takes 2, and later
  // calls return 0.
  if (static_cast<uint64_t>(length) > static_cast<uint64_t>(left))
    length = static_cast<size_t>(left);
  if (m->dironly) return static_cast<ssize_t>(length);
  m->body_fed += static_cast<int64_t>(length);
  const auto* p = static_cast<const unsigned char*>(buffer);
  if ((m->sums & key_cksum) != 0) {
    m->crc = crc_update(m->crc, p, length);
    m->crc_length += length;
  }
  for (size_t i = 0; i < digest_count; ++i)
    if ((m->sums & digest_kinds[i].bit) != 0)
      EVP_DigestUpdate(m->contexts[i].get(), p, length);
  return static_cast<ssize_t>(length);
}

void append_sums(mtree_write_state* m, archive_string* s) {
  // What gets written here follows the bits in sums, not the result of get_keys, since digests can
  // never be "/set" defaults.
  if ((m->sums & key_cksum) != 0) {
    uint32_t crc = m->crc;
    // POSIX cksum also runs the length through the CRC, lowest byte first and without leading zero
    // bytes, then inverts the result. A length of 300 (0x12c) adds 0x2c and 0x01; an empty file
    // adds nothing and gives 4294967295.
    for (uint64_t len = m->crc_length; len != 0; len >>= 8) {
      const unsigned char byte = static_cast<unsigned char>(len & 0xff);
      crc = crc_update(crc, &byte, 1);
    }
    __archive_string_sprintf(
        s, " cksum=%ju", static_cast<uintmax_t>(static_cast<uint32_t>(~crc)));
  }
  for (size_t i = 0; i < digest_count; ++i) {
    if ((m->sums & digest_kinds[i].bit) == 0) continue;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(m->contexts[i].get(), md, &n) != 1) continue;
    archive_strcat(s, digest_kinds[i].keyword);
    strappend_bin(s, md, n);
  }
  // A finalised context must not be updated before it is initialised again; with the bits cleared,
  // the data method leaves it alone.
  m->sums = 0;
}

int archive_write_mtree_finish_entry(archive_write* a) {
  mtree_write_state* m = state_of(a);
  if (!m->entry) {
    archive_set_error(a, EINVAL, "Finished entry without being open first.");
    return STATUS_FATAL;
  }
  archive_entry* e = m->entry.get();
  const mode_t type = archive_entry_filetype(e);
  // The header wrote no name for this entry, so no keywords and no newline may follow.
  if (m->dironly && type != AE_IFDIR) {
    m->entry.reset();
    return STATUS_OK;
  }
  archive_string* s = m->indent ? &m->line_buf : &m->out_buf;
  const uint32_t keys = get_keys(m, e);
  // A link count of 1 is left unsaid, and so is the count of a directory.
  if ((keys & key_nlink) != 0 && archive_entry_nlink(e) != 1 &&
      type != AE_IFDIR)
    __archive_string_sprintf(s, " nlink=%u", archive_entry_nlink(e));
  if ((keys & key_gname) != 0) {
    if (const char* name = archive_entry_gname(e)) {
      archive_strcat(s, " gname=");
      mtree_quote(s, name);
    }
  }
  if ((keys & key_uname) != 0) {
    if (const char* name = archive_entry_uname(e)) {
      archive_strcat(s, " uname=");
      mtree_quote(s, name);
    }
  }
  if ((keys & key_flags) != 0) {
    if (const char* flags = archive_entry_fflags_text(e)) {
      archive_strcat(s, " flags=");
      mtree_quote(s, flags);
    }
  }
  if ((keys & key_time) != 0)
    __archive_string_sprintf(
        s, " time=%jd.%jd", static_cast<intmax_t>(archive_entry_mtime(e)),
        static_cast<intmax_t>(archive_entry_mtime_nsec(e)));
  if ((keys & key_mode) != 0)
    __archive_string_sprintf(
        s, " mode=%o", static_cast<unsigned>(archive_entry_mode(e) & 07777));
  if ((keys & key_gid) != 0)
    __archive_string_sprintf(s, " gid=%jd",
                             static_cast<intmax_t>(archive_entry_gid(e)));
  if ((keys & key_uid) != 0)
    __archive_string_sprintf(s, " uid=%jd",
                             static_cast<intmax_t>(archive_entry_uid(e)));

  // Used by the two device types only; the numbers are those of the device the node stands for,
  // not of the file system that holds it.
  auto device = [&] {
    if ((keys & key_device) != 0)
      __archive_string_sprintf(s, " device=native,%d,%d",
                               static_cast<int>(archive_entry_rdevmajor(e)),
                               static_cast<int>(archive_entry_rdevminor(e)));
  };
  const bool typed = (keys & key_type) != 0;
  switch (type) {
  case AE_IFLNK:
    if (typed) archive_strcat(s, " type=link");
    if ((keys & key_link) != 0) {
      archive_strcat(s, " link=");
      mtree_quote(s, text_of(archive_entry_symlink(e)));
    }
    break;
  case AE_IFSOCK:
    if (typed) archive_strcat(s, " type=socket");
    break;
  case AE_IFCHR:
    if (typed) archive_strcat(s, " type=char");
    device();
    break;
  case AE_IFBLK:
    if (typed) archive_strcat(s, " type=block");
    device();
    break;
  case AE_IFDIR:
    if (typed) archive_strcat(s, " type=dir");
    break;
  case AE_IFIFO:
    if (typed) archive_strcat(s, " type=fifo");
    break;
  // Regular files and any type not listed above end up here, and only they carry a size.
  default:
    if (typed) archive_strcat(s, " type=file");
    if ((keys & key_size) != 0)
      __archive_string_sprintf(s, " size=%jd",
                               static_cast<intmax_t>(archive_entry_size(e)));
    break;
  }
  append_sums(m, s);
  archive_strcat(s, "\n");
  // Wrapping needs the complete line, so it waits until the digests and the newline are in
  // line_buf.
  if (m->indent) mtree_indent(m);

  m->entry.reset();
  // Text is handed on only between entries, so out_buf may grow past the threshold by whatever the
  // last entry added. It is cleared before the result is checked, so the close method does not
  // write the same text a second time after a failure.
  if (m->out_buf.used > flush_threshold) {
    const int r = __archive_write_output(a, m->out_buf.bytes, m->out_buf.used);
    m->out_buf.clear();
    if (r != STATUS_OK) return STATUS_FATAL;
  }
  return STATUS_OK;
}

int archive_write_mtree_finish(archive_write* a) {
  mtree_write_state* m = state_of(a);
  archive_write_set_bytes_in_last_block(a, 1);
  // An archive without entries ends here with no output at all, since the "#mtree" line is written
  // by the first header.
  if (m->out_buf.empty()) return STATUS_OK;
  const int r = __archive_write_output(a, m->out_buf.bytes, m->out_buf.used);
  m->out_buf.clear();
  return r;
}

int archive_write_mtree_options(archive_write* a, const char* key,
                                const char* value) {
  mtree_write_state* m = state_of(a);
  const std::string_view k = key;
  // Any value switches an option on, whatever its text; a null value switches it off.
  const bool on = value != nullptr;
  if (k == "dironly") {
    m->dironly = on;
    return STATUS_OK;
  }
  if (k == "indent") {
    m->indent = on;
    return STATUS_OK;
  }
  if (k == "use-set") {
    m->set_output = on;
    return STATUS_OK;
  }
  for (const auto& o : option_names) {
    if (o.name != k) continue;
    if (on)
      m->keys |= o.bits;
    else
      m->keys &= ~o.bits;
    return STATUS_OK;
  }
  // The key is neither a switch nor a known keyword, and nothing has been changed.
  return STATUS_WARN;
}

constexpr write_format_ops mtree_ops = {
    .name = "mtree",
    .set_option = archive_write_mtree_options,
    .header = archive_write_mtree_header,
    .data = archive_write_mtree_data,
    .end_entry = archive_write_mtree_finish_entry,
    .close = archive_write_mtree_finish,
};

}  // namespace

int archive_write_set_format_mtree(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_ANY,
                        "archive_write_set_format_mtree");
  archive_write* a = static_cast<archive_write*>(handle);
  __archive_write_reset_format(a);
  auto state = try_make_unique<mtree_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate mtree data");
    return STATUS_FATAL;
  }
  // The state now belongs to the handle, and the methods in mtree_ops get it back through
  // state_of.
  __archive_write_install_format(a, &mtree_ops, std::move(state));
  a->pad_uncompressed = 0;
  a->format_code = FMT_MTREE;
  a->format_description = "mtree";
  return STATUS_OK;
}
