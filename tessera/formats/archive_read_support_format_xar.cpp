// The xar reader: a 28-byte header, a zlib-compressed XML table of contents
// (TOC) describing every file, and a heap holding file contents and extended
// attributes, each stored plain or compressed with zlib, bzip2, lzma or xz.
// The TOC is walked once, through libxml2's text reader fed by a
// decompressing callback, into file records queued by id; entries are then
// handed out in id order and their contents read from the heap strictly
// forward, so the reader works on pipes. Archived and extracted SHA-1 or MD5
// digests are checked at the end of each entry.
#include <bzlib.h>
#include <libxml/xmlreader.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_entry_private.h"
#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_shared_library.h"
#include "archive_string.h"
#include "tessera_build_config.h"

using namespace tessera;

namespace {

// ---- The fixed header.

constexpr size_t xar_header_size = 28;
constexpr uint32_t xar_magic = 0x78617221;  // "xar!"
constexpr uint16_t xar_version = 1;
constexpr size_t decode_buffer_size = 32768;
// liblzma refuses streams that would need more than this.
constexpr uint64_t lzma_memory_limit = uint64_t{1} << 30;

enum class encoding_kind { none, zlib, bzip2, lzma, xz };
enum class sum_kind { none, sha1, md5 };

constexpr int sha1_length = 20;
constexpr int md5_length = 16;

// Bits of xar_file::present: what the TOC said about the file.
constexpr unsigned has_data = 0x1;
constexpr unsigned has_name = 0x2;
constexpr unsigned has_symlink = 0x4;
constexpr unsigned has_time = 0x8;
constexpr unsigned has_uid = 0x10;
constexpr unsigned has_gid = 0x20;
constexpr unsigned has_mode = 0x40;
constexpr unsigned has_type = 0x80;
constexpr unsigned has_dev = 0x100;
constexpr unsigned has_devmajor = 0x200;
constexpr unsigned has_devminor = 0x400;
constexpr unsigned has_ino = 0x800;
constexpr unsigned has_fflags = 0x1000;
constexpr unsigned has_xattr = 0x2000;
constexpr unsigned has_acl = 0x4000;

constexpr mode_t type_bits = AE_IFMT;

constexpr bool is_directory(mode_t mode) {
  return (mode & type_bits) == AE_IFDIR;
}

// An expected digest from the TOC. `length` is the number of bytes the hex
// text gave, -1 when it was not hex: either way a mismatch fails the check.
struct sum_value {
  sum_kind algorithm = sum_kind::none;
  int length = 0;
  unsigned char bytes[sha1_length] = {};
};

struct xar_xattr {
  std::unique_ptr<xar_xattr> next;
  archive_string name;
  uint64_t id = 0;
  uint64_t length = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  encoding_kind encoding = encoding_kind::none;
  sum_value archived_sum;
  sum_value extracted_sum;
  archive_string fstype;
};

struct xar_file {
  xar_file* parent = nullptr;  // the enclosing "file" element, if any
  int subdir_count = 0;
  unsigned present = 0;
  uint64_t id = 0;
  uint64_t data_length = 0;  // archived bytes in the heap
  uint64_t data_offset = 0;
  uint64_t data_size = 0;  // extracted bytes
  encoding_kind encoding = encoding_kind::none;
  sum_value archived_sum;
  sum_value extracted_sum;
  archive_string pathname;
  archive_string symlink;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int64_t atime = 0;
  archive_string uname;
  int64_t uid = 0;
  archive_string gname;
  int64_t gid = 0;
  mode_t mode = AE_IFREG | 0777;
  uint64_t dev = 0;
  uint64_t devmajor = 0;
  uint64_t devminor = 0;
  uint64_t ino = 0;
  archive_string fflags_text;
  uint32_t link_id = 0;
  unsigned link_count = 1;
  archive_string hardlink;
  std::unique_ptr<xar_xattr> xattrs;  // in increasing id order

  xar_file() = default;
  xar_file(const xar_file&) = delete;
  xar_file& operator=(const xar_file&) = delete;
  // Front to back, so a long attribute list cannot exhaust the stack.
  ~xar_file() {
    while (xattrs) xattrs = std::move(xattrs->next);
  }
};

// A hard-link group: the files whose "type" element names `id` (the id of
// the original) in its link attribute. Members are owned by the file queue.
struct link_group {
  unsigned count = 0;
  std::vector<xar_file*> members;
};

// Binary min-heap of file records on their id. An equal id stays below its
// parent, so files with one id come out in an order that depends only on the
// TOC.
class file_queue {
 public:
  bool empty() const { return items_.empty(); }
  void push(std::unique_ptr<xar_file> f) {
    items_.push_back(std::move(f));
    size_t i = items_.size() - 1;
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!(items_[i]->id < items_[parent]->id)) break;
      std::swap(items_[i], items_[parent]);
      i = parent;
    }
  }
  std::unique_ptr<xar_file> pop() {
    std::unique_ptr<xar_file> root = std::move(items_.front());
    items_.front() = std::move(items_.back());
    items_.pop_back();
    const size_t n = items_.size();
    size_t i = 0;
    for (;;) {
      const size_t left = 2 * i + 1;
      if (left >= n) break;
      size_t child = left;
      if (left + 1 < n && items_[left + 1]->id < items_[left]->id)
        child = left + 1;
      if (!(items_[child]->id < items_[i]->id)) break;
      std::swap(items_[i], items_[child]);
      i = child;
    }
    return root;
  }

 private:
  std::vector<std::unique_ptr<xar_file>> items_;
};

// ---- Owners for the C libraries' streams and digests.

struct inflate_end_delete {
  void operator()(z_stream* s) const {
    inflateEnd(s);
    std::default_delete<z_stream>()(s);
  }
};
using inflate_ptr = std::unique_ptr<z_stream, inflate_end_delete>;

struct bzip2_end_delete {
  void operator()(bz_stream* s) const {
    BZ2_bzDecompressEnd(s);
    std::default_delete<bz_stream>()(s);
  }
};
using bzip2_ptr = std::unique_ptr<bz_stream, bzip2_end_delete>;

struct lzma_end_delete {
  void operator()(lzma_stream* s) const {
    lzma_end(s);
    std::default_delete<lzma_stream>()(s);
  }
};
using lzma_ptr = std::unique_ptr<lzma_stream, lzma_end_delete>;

struct md_ctx_delete {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_delete>;

// The libxml2 functions the table of contents is read with. libxml2 is
// loaded when the first xar archive is read: linked in the ordinary way, it
// and the Unicode libraries it needs were loaded and relocated at the start
// of every run of the programs, which doubled the cost of listing a small
// archive of any format.
struct xml_library {
  bool is_loaded = false;
  archive_string error;  // why it is not, when it is not
  decltype(&xmlInitParser) init_parser = nullptr;
  decltype(&xmlReaderForIO) reader_for_io = nullptr;
  decltype(&xmlFreeTextReader) free_text_reader = nullptr;
  decltype(&xmlTextReaderSetErrorHandler) set_error_handler = nullptr;
  decltype(&xmlTextReaderRead) read = nullptr;
  decltype(&xmlTextReaderNodeType) node_type = nullptr;
  decltype(&xmlTextReaderIsEmptyElement) is_empty_element = nullptr;
  decltype(&xmlTextReaderConstLocalName) const_local_name = nullptr;
  decltype(&xmlTextReaderConstValue) const_value = nullptr;
  decltype(&xmlTextReaderMoveToFirstAttribute) move_to_first_attribute =
      nullptr;
  decltype(&xmlTextReaderMoveToNextAttribute) move_to_next_attribute = nullptr;
};

template <typename Function>
bool take_symbol(void* library, const char* name, Function* slot,
                 archive_string* error) {
  void* address = __archive_shared_library_symbol(library, name, error);
  // Converting an object pointer to a function pointer is what dlsym is
  // for; POSIX guarantees it.
  *slot = reinterpret_cast<Function>(address);
  return address != nullptr;
}

xml_library load_xml_library() {
  xml_library lib;
  void* library = __archive_open_shared_library(libxml2_soname, &lib.error);
  if (library == nullptr) return lib;
  lib.is_loaded =
      take_symbol(library, "xmlInitParser", &lib.init_parser, &lib.error) &&
      take_symbol(library, "xmlReaderForIO", &lib.reader_for_io, &lib.error) &&
      take_symbol(library, "xmlFreeTextReader", &lib.free_text_reader,
                  &lib.error) &&
      take_symbol(library, "xmlTextReaderSetErrorHandler",
                  &lib.set_error_handler, &lib.error) &&
      take_symbol(library, "xmlTextReaderRead", &lib.read, &lib.error) &&
      take_symbol(library, "xmlTextReaderNodeType", &lib.node_type,
                  &lib.error) &&
      take_symbol(library, "xmlTextReaderIsEmptyElement", &lib.is_empty_element,
                  &lib.error) &&
      take_symbol(library, "xmlTextReaderConstLocalName", &lib.const_local_name,
                  &lib.error) &&
      take_symbol(library, "xmlTextReaderConstValue", &lib.const_value,
                  &lib.error) &&
      take_symbol(library, "xmlTextReaderMoveToFirstAttribute",
                  &lib.move_to_first_attribute, &lib.error) &&
      take_symbol(library, "xmlTextReaderMoveToNextAttribute",
                  &lib.move_to_next_attribute, &lib.error);
  return lib;
}

// Loaded once per process, on first use.
const xml_library& xml() {
  static const xml_library lib = load_xml_library();
  return lib;
}

struct xml_reader_delete {
  void operator()(xmlTextReader* r) const { xml().free_text_reader(r); }
};
using xml_reader_ptr = std::unique_ptr<xmlTextReader, xml_reader_delete>;

// A digest being computed over the archived or the extracted bytes.
struct running_digest {
  sum_kind algorithm = sum_kind::none;
  md_ctx_ptr ctx;  // kept between entries and reinitialised
};

// ---- The TOC walker's states: one per element path.

enum class xml_state {
  initial,
  xar,
  toc,
  toc_creation_time,
  toc_checksum,
  toc_checksum_offset,
  toc_checksum_size,
  toc_file,
  file_leaf,  // a child of "file" without children of its own
  data,
  data_leaf,
  ea,
  ea_leaf,
  device,
  device_leaf,
  acl,
  acl_leaf,
  flags,
  flags_leaf,
  ext2,
  ext2_leaf,
  unknown,
};

// Which leaf element is open, for the text it holds.
enum class leaf {
  none,
  ctime,
  mtime,
  atime,
  group,
  gid,
  user,
  uid,
  mode,
  deviceno,
  inode,
  link,
  type,
  name,
  length,
  offset,
  size,
  encoding,
  archived_checksum,
  extracted_checksum,
  content,
  fstype,
  major,
  minor,
  acl_default,
  acl_access,
  acl_appleextended,
  flag,  // a flags or ext2 child: nothing but its start tag matters
};

struct leaf_name {
  const char* element;
  leaf what;
};

constexpr leaf_name file_leaves[] = {
    {"ctime", leaf::ctime},       {"mtime", leaf::mtime},
    {"atime", leaf::atime},       {"group", leaf::group},
    {"gid", leaf::gid},           {"user", leaf::user},
    {"uid", leaf::uid},           {"mode", leaf::mode},
    {"deviceno", leaf::deviceno}, {"inode", leaf::inode},
    {"link", leaf::link},         {"type", leaf::type},
    {"name", leaf::name},
};
constexpr leaf_name data_leaves[] = {
    {"length", leaf::length},
    {"offset", leaf::offset},
    {"size", leaf::size},
    {"encoding", leaf::encoding},
    {"archived-checksum", leaf::archived_checksum},
    {"extracted-checksum", leaf::extracted_checksum},
    {"content", leaf::content},
};
constexpr leaf_name ea_leaves[] = {
    {"length", leaf::length},
    {"offset", leaf::offset},
    {"size", leaf::size},
    {"encoding", leaf::encoding},
    {"archived-checksum", leaf::archived_checksum},
    {"extracted-checksum", leaf::extracted_checksum},
    {"name", leaf::name},
    {"fstype", leaf::fstype},
};
constexpr leaf_name device_leaves[] = {{"major", leaf::major},
                                       {"minor", leaf::minor}};
constexpr leaf_name acl_leaves[] = {{"default", leaf::acl_default},
                                    {"access", leaf::acl_access},
                                    {"appleextended", leaf::acl_appleextended}};

// The children of "flags" (BSD file flags) and of "ext2" (Linux inode
// flags), with the file-flag names they stand for.
struct flag_name {
  const char* element;
  const char* fflag;
};
constexpr flag_name flags_table[] = {
    {"UserNoDump", "nodump"},          {"UserImmutable", "uimmutable"},
    {"UserAppend", "uappend"},         {"UserOpaque", "opaque"},
    {"UserNoUnlink", "nouunlink"},     {"SystemArchived", "archived"},
    {"SystemImmutable", "simmutable"}, {"SystemAppend", "sappend"},
    {"SystemNoUnlink", "nosunlink"},   {"SystemSnapshot", "snapshot"},
};
constexpr flag_name ext2_table[] = {
    {"SecureDeletion", "securedeletion"},
    {"Undelete", "nouunlink"},
    {"Compress", "compress"},
    {"Synchronous", "sync"},
    {"Immutable", "simmutable"},
    {"AppendOnly", "sappend"},
    {"NoDump", "nodump"},
    {"NoAtime", "noatime"},
    {"CompDirty", "compdirty"},
    {"CompBlock", "comprblk"},
    {"NoCompBlock", "nocomprblk"},
    {"CompError", "comperr"},
    {"BTree", "btree"},
    {"HashIndexed", "hashidx"},
    {"iMagic", "imagic"},
    {"Journaled", "journal"},
    {"NoTail", "notail"},
    {"DirSync", "dirsync"},
    {"TopDir", "topdir"},
    {"Reserved", "reserved"},
};

struct xml_attribute {
  std::string name;
  std::string value;
};

// ---- The reader's state.

struct xar_reader_state {
  uint64_t archive_pos = 0;  // bytes of the archive consumed so far
  int64_t data_total = 0;    // entry bytes handed out, over all entries
  uint64_t heap_base = 0;    // archive_pos at the start of the heap
  bool at_end = false;
  bool toc_read = false;
  std::unique_ptr<unsigned char[]> decode_buffer;

  xml_state state = xml_state::initial;
  xml_state saved_state = xml_state::initial;
  leaf open_leaf = leaf::none;
  const char* open_leaf_name = nullptr;  // the element that closes the leaf
  std::vector<std::string> unknown_stack;
  bool name_is_base64 = false;
  std::vector<xml_attribute> attributes;  // of the element being started

  uint64_t toc_left = 0;      // compressed TOC bytes not yet read
  uint64_t toc_produced = 0;  // uncompressed TOC bytes produced
  uint64_t toc_size = 0;      // uncompressed length the header claims
  uint64_t toc_sum_offset = 0;
  uint64_t toc_sum_size = 0;
  // The read callback failed with its own message: the XML reader's
  // complaint about the cut input must not replace it.
  bool toc_input_failed = false;
  bool xml_error_seen = false;  // libxml2 reported an error
  bool xml_warning_seen = false;

  encoding_kind decoding = encoding_kind::none;
  inflate_ptr zstream;
  bzip2_ptr bzstream;
  lzma_ptr lzstream;
  bool stream_ended = false;  // the current compressed stream is complete

  running_digest archived_sum;
  running_digest extracted_sum;
  bool digests_shared = false;  // the archived digest stands for both

  xar_file* current_file = nullptr;
  xar_xattr* current_xattr = nullptr;
  file_queue files;
  std::vector<xar_file*> link_originals;
  std::unordered_map<uint32_t, link_group> link_groups;

  bool entry_fresh = false;
  uint64_t entry_produced = 0;
  uint64_t entry_left = 0;  // archived bytes of the entry still to read
  uint64_t entry_size = 0;
  encoding_kind entry_encoding = encoding_kind::none;
  sum_value entry_archived_sum;
  sum_value entry_extracted_sum;
};

xar_reader_state* state_of(archive_read* a) {
  return __archive_read_format_state<xar_reader_state>(a);
}

// ---- Text decoders.

// Decimal digits from the start, at most n; saturates rather than wraps, so
// a hostile size never turns small.
uint64_t atol10(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
      return std::numeric_limits<uint64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

uint64_t atol8(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') break;
    if (v > (std::numeric_limits<uint64_t>::max() >> 3))
      return std::numeric_limits<uint64_t>::max();
    v = (v << 3) | static_cast<unsigned>(c - '0');
  }
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits into bytes: the number made, or -1 at a character that
// is no digit.
int atohex(unsigned char* bytes, int capacity, std::string_view text) {
  int made = 0;
  size_t i = 0;
  while (made < capacity && text.size() - i >= 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    bytes[made++] = static_cast<unsigned char>((hi * 16 + lo) & 0xff);
    i += 2;
  }
  return made;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 up to the first character outside the alphabet (the "="
// padding among them); a short final group gives its complete bytes. A zero
// byte ends the text, as in any name.
void strappend_base64(archive_string* s, std::string_view text) {
  unsigned char out[255];
  size_t made = 0;
  uint32_t group = 0;
  int chars = 0;
  auto flush = [&] {
    __archive_strncat(s, out, made);
    made = 0;
  };
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) break;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++chars == 4) {
      if (made + 3 > sizeof out) flush();
      out[made++] = static_cast<unsigned char>(group >> 16);
      out[made++] = static_cast<unsigned char>(group >> 8);
      out[made++] = static_cast<unsigned char>(group);
      group = 0;
      chars = 0;
    }
  }
  if (made + 2 > sizeof out) flush();
  if (chars == 2) {
    out[made++] = static_cast<unsigned char>(group >> 4);
  } else if (chars == 3) {
    out[made++] = static_cast<unsigned char>(group >> 10);
    out[made++] = static_cast<unsigned char>(group >> 2);
  }
  flush();
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian); the
// month and day may be out of range and roll over, as mktime normalises them.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y += (m - 1) / 12;
  m = (m - 1) % 12 + 1;
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "YYYY-MM-DDThh:mm:ssZ": exactly 20 characters, the last one any. Counted
// as UTC; anything else is 0.
int64_t parse_time(std::string_view t) {
  if (t.size() != 20) return 0;
  auto number = [&](size_t at, size_t width, int64_t* out) {
    int64_t v = 0;
    for (size_t i = at; i < at + width; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!number(0, 4, &year) || t[4] != '-' || !number(5, 2, &month) ||
      t[7] != '-' || !number(8, 2, &day) || t[10] != 'T' ||
      !number(11, 2, &hour) || t[13] != ':' || !number(14, 2, &minute) ||
      t[16] != ':' || !number(17, 2, &second))
    return 0;
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 60)
    return 0;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
         second;
}

// ---- Digests.

const EVP_MD* digest_md(sum_kind k) {
  switch (k) {
  case sum_kind::sha1: return EVP_sha1();
  case sum_kind::md5: return EVP_md5();
  case sum_kind::none: break;
  }
  return nullptr;
}

int checksum_init_one(archive_read* a, running_digest* d, sum_kind k) {
  d->algorithm = k;
  if (k == sum_kind::none) return STATUS_OK;
  if (!d->ctx) d->ctx.reset(EVP_MD_CTX_new());
  if (!d->ctx || EVP_DigestInit_ex(d->ctx.get(), digest_md(k), nullptr) != 1) {
    archive_set_error(a, ENOMEM, "Can't initialize digest");
    return STATUS_FATAL;
  }
  return STATUS_OK;
}

void checksum_update_one(running_digest* d, const void* p, size_t n) {
  if (d->algorithm != sum_kind::none && n > 0)
    EVP_DigestUpdate(d->ctx.get(), p, n);
}

// Finishes `d` into md; the algorithm it had (none: nothing finished).
sum_kind finish_digest(running_digest* d, unsigned char* md) {
  const sum_kind k = d->algorithm;
  d->algorithm = sum_kind::none;
  if (k == sum_kind::none) return k;
  unsigned int md_length = 0;
  EVP_DigestFinal_ex(d->ctx.get(), md, &md_length);
  return k;
}

bool digest_matches(sum_kind k, const unsigned char* md,
                    const unsigned char* expected, int expected_length) {
  if (k == sum_kind::none) return true;
  const int want = k == sum_kind::sha1 ? sha1_length : md5_length;
  return expected_length == want &&
         std::memcmp(md, expected, static_cast<size_t>(want)) == 0;
}

// Finishes both digests; the first mismatch records "Sumcheck error".
int checksum_final(archive_read* a, xar_reader_state* x,
                   const unsigned char* archived, int archived_length,
                   const unsigned char* extracted, int extracted_length) {
  unsigned char archived_md[EVP_MAX_MD_SIZE];
  unsigned char extracted_md[EVP_MAX_MD_SIZE];
  // Both are finished either way, so neither carries over to the next use.
  const sum_kind ak = finish_digest(&x->archived_sum, archived_md);
  sum_kind ek = finish_digest(&x->extracted_sum, extracted_md);
  if (x->digests_shared) {
    // Plain contents: one digest stood for both.
    ek = ak;
    std::memcpy(extracted_md, archived_md, sizeof extracted_md);
    x->digests_shared = false;
  }
  if (digest_matches(ak, archived_md, archived, archived_length) &&
      digest_matches(ek, extracted_md, extracted, extracted_length))
    return STATUS_OK;
  archive_set_error(a, ERR_GENERIC, "Sumcheck error");
  return STATUS_FAILED;
}

// ---- Decompressors.

int decompression_init(archive_read* a, xar_reader_state* x,
                       encoding_kind encoding) {
  x->decoding = encoding;
  x->stream_ended = false;
  switch (encoding) {
  case encoding_kind::none: return STATUS_OK;
  case encoding_kind::zlib: {
    if (x->zstream) {
      if (inflateReset(x->zstream.get()) == Z_OK) return STATUS_OK;
      x->zstream.reset();
    }
    auto s = try_make_unique<z_stream>();
    if (!s || inflateInit(s.get()) != Z_OK) {
      archive_set_error(a, ERR_GENERIC, "Couldn't initialize zlib stream.");
      return STATUS_FATAL;
    }
    x->zstream.reset(s.release());
    return STATUS_OK;
  }
  case encoding_kind::bzip2: {
    x->bzstream.reset();
    auto s = try_make_unique<bz_stream>();
    int r = s ? BZ2_bzDecompressInit(s.get(), 0, 0) : BZ_MEM_ERROR;
    // Retry in small-memory mode, slower but within reach.
    if (s && r == BZ_MEM_ERROR) r = BZ2_bzDecompressInit(s.get(), 0, 1);
    if (r != BZ_OK) {
      const char* detail = "??";
      int number = ERR_GENERIC;
      switch (r) {
      case BZ_MEM_ERROR:
        detail = "out of memory";
        number = ENOMEM;
        break;
      case BZ_PARAM_ERROR: detail = "invalid setup parameter"; break;
      case BZ_CONFIG_ERROR: detail = "mis-compiled library"; break;
      default: break;
      }
      archive_set_error(a, number,
                        "Internal error initializing decompressor: %s", detail);
      return STATUS_FATAL;
    }
    x->bzstream.reset(s.release());
    return STATUS_OK;
  }
  case encoding_kind::lzma:
  case encoding_kind::xz: {
    x->lzstream.reset();
    auto s = try_make_unique<lzma_stream>();
    lzma_ret r = LZMA_MEM_ERROR;
    if (s) {
      *s = LZMA_STREAM_INIT;
      r = encoding == encoding_kind::xz
              ? lzma_stream_decoder(s.get(), lzma_memory_limit,
                                    LZMA_CONCATENATED)
              : lzma_alone_decoder(s.get(), lzma_memory_limit);
    }
    if (r != LZMA_OK) {
      if (r == LZMA_MEM_ERROR)
        archive_set_error(a, ENOMEM,
                          "Internal error initializing compression "
                          "library: Cannot allocate memory");
      else if (r == LZMA_OPTIONS_ERROR)
        archive_set_error(a, ERR_GENERIC,
                          "Internal error initializing compression "
                          "library: Invalid or unsupported options");
      else
        archive_set_error(a, ERR_GENERIC,
                          "Internal error initializing lzma library");
      return STATUS_FATAL;
    }
    x->lzstream.reset(s.release());
    return STATUS_OK;
  }
  }
  return STATUS_OK;
}

// Ends a bzip2 stream now, reporting what BZ2_bzDecompressEnd says.
int end_bzip2(bzip2_ptr* s) {
  const std::unique_ptr<bz_stream> raw(s->release());
  return raw ? BZ2_bzDecompressEnd(raw.get()) : BZ_OK;
}

// One step of the decoder in use over `in`: *used input bytes taken,
// *out/*produced the output. With no caller buffer (`buf` null) plain data
// is handed out in place and compressed data goes to decode_buffer.
int decompress(archive_read* a, xar_reader_state* x, const unsigned char* in,
               size_t in_size, unsigned char* buf, size_t buf_size,
               const unsigned char** out, size_t* produced, size_t* used) {
  if (x->decoding == encoding_kind::none) {
    if (buf == nullptr) {
      *out = in;
      *used = *produced = in_size;
    } else {
      *used = *produced = std::min(in_size, buf_size);
      std::memcpy(buf, in, *used);
      *out = buf;
    }
    return STATUS_OK;
  }
  if (buf == nullptr) {
    buf = x->decode_buffer.get();
    buf_size = decode_buffer_size;
  }
  *out = buf;
  // Input left over once a compressed stream has ended would never be taken:
  // the loops over the archived length would spin without progress.
  if (x->stream_ended) {
    archive_set_error(a, ERR_GENERIC,
                      "Trailing data after the end of the compressed stream");
    return STATUS_FATAL;
  }
  // The libraries count in 32 bits; larger windows are taken in turns.
  const unsigned avail_in =
      static_cast<unsigned>(std::min<size_t>(in_size, UINT_MAX));
  const unsigned avail_out =
      static_cast<unsigned>(std::min<size_t>(buf_size, UINT_MAX));
  switch (x->decoding) {
  case encoding_kind::zlib: {
    z_stream* s = x->zstream.get();
    s->next_in = const_cast<Bytef*>(in);  // zlib only reads its input
    s->avail_in = avail_in;
    s->next_out = buf;
    s->avail_out = avail_out;
    const int r = inflate(s, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) {
      archive_set_error(a, ERR_GENERIC, "File decompression failed (%d)", r);
      return STATUS_FATAL;
    }
    if (r == Z_STREAM_END) x->stream_ended = true;
    *used = avail_in - s->avail_in;
    *produced = avail_out - s->avail_out;
    return STATUS_OK;
  }
  case encoding_kind::bzip2: {
    bz_stream* s = x->bzstream.get();
    // libbz2 only reads its input, whatever the pointer type says.
    s->next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    s->avail_in = avail_in;
    s->next_out = reinterpret_cast<char*>(buf);
    s->avail_out = avail_out;
    const int r = BZ2_bzDecompress(s);
    *used = avail_in - s->avail_in;
    *produced = avail_out - s->avail_out;
    if (r == BZ_STREAM_END) {
      x->stream_ended = true;
      if (end_bzip2(&x->bzstream) != BZ_OK) {
        archive_set_error(a, ERR_GENERIC, "Failed to clean up decompressor");
        return STATUS_FATAL;
      }
      return STATUS_OK;
    }
    if (r != BZ_OK) {
      archive_set_error(a, ERR_GENERIC, "bzip decompression failed");
      return STATUS_FATAL;
    }
    return STATUS_OK;
  }
  case encoding_kind::lzma:
  case encoding_kind::xz: {
    lzma_stream* s = x->lzstream.get();
    s->next_in = in;
    s->avail_in = avail_in;
    s->next_out = buf;
    s->avail_out = avail_out;
    const lzma_ret r = lzma_code(s, LZMA_RUN);
    *used = avail_in - s->avail_in;
    *produced = avail_out - s->avail_out;
    if (r == LZMA_STREAM_END) {
      x->stream_ended = true;
      x->lzstream.reset();
      return STATUS_OK;
    }
    if (r != LZMA_OK) {
      archive_set_error(a, ERR_GENERIC, "%s decompression failed(%d)",
                        x->decoding == encoding_kind::xz ? "xz" : "lzma",
                        static_cast<int>(r));
      return STATUS_FATAL;
    }
    return STATUS_OK;
  }
  case encoding_kind::none: break;
  }
  return STATUS_OK;
}

int decompression_cleanup(archive_read* a, xar_reader_state* x) {
  int r = STATUS_OK;
  if (x->zstream) {
    const std::unique_ptr<z_stream> raw(x->zstream.release());
    if (inflateEnd(raw.get()) != Z_OK) {
      archive_set_error(a, ERR_GENERIC, "Failed to clean up zlib decompressor");
      r = STATUS_FATAL;
    }
  }
  if (end_bzip2(&x->bzstream) != BZ_OK) {
    archive_set_error(a, ERR_GENERIC, "Failed to clean up bzip2 decompressor");
    r = STATUS_FATAL;
  }
  x->lzstream.reset();
  return r;
}

int rd_contents_init(archive_read* a, xar_reader_state* x,
                     encoding_kind encoding, sum_kind archived,
                     sum_kind extracted) {
  int r = decompression_init(a, x, encoding);
  if (r != STATUS_OK) return r;
  r = checksum_init_one(a, &x->archived_sum, archived);
  if (r != STATUS_OK) return r;
  // Plain contents are their own archived form: one pass of one digest
  // serves both checks.
  x->digests_shared = encoding == encoding_kind::none &&
                      archived == extracted && archived != sum_kind::none;
  return checksum_init_one(a, &x->extracted_sum,
                           x->digests_shared ? sum_kind::none : extracted);
}

// Decodes one piece from at most `limit` archived bytes. The input is not
// consumed here: the caller consumes *used bytes.
int rd_contents(archive_read* a, xar_reader_state* x, unsigned char* buf,
                size_t buf_size, const unsigned char** out, size_t* produced,
                size_t* used, uint64_t limit) {
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(a, 1, &avail);
  if (p == nullptr) {
    if (avail < 0) return static_cast<int>(avail);
    archive_set_error(a, ERR_GENERIC, "Truncated archive file");
    return STATUS_FATAL;
  }
  size_t in_size = static_cast<size_t>(avail);
  if (in_size > limit) in_size = static_cast<size_t>(limit);
  const auto* in = static_cast<const unsigned char*>(p);
  const int r =
      decompress(a, x, in, in_size, buf, buf_size, out, produced, used);
  if (r != STATUS_OK) return r;
  checksum_update_one(&x->archived_sum, in, *used);
  checksum_update_one(&x->extracted_sum, *out, *produced);
  return STATUS_OK;
}

void consume(archive_read* a, xar_reader_state* x, size_t n) {
  __archive_read_consume(a, static_cast<int64_t>(n));
  x->archive_pos += n;
}

// Moves forward to `offset` in the heap; the heap is never read backwards.
int move_reading_point(archive_read* a, xar_reader_state* x, uint64_t offset) {
  const uint64_t here = x->archive_pos - x->heap_base;
  if (here == offset) return STATUS_OK;
  if (offset < here) {
    archive_set_error(a, ERR_GENERIC, "Cannot seek.");
    return STATUS_FAILED;
  }
  const uint64_t step = offset - here;
  if (step > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    archive_set_error(a, ERR_GENERIC, "Truncated archive file");
    return STATUS_FATAL;
  }
  const int64_t skipped = __archive_read_skip(a, static_cast<int64_t>(step));
  if (skipped < 0) return static_cast<int>(skipped);
  x->archive_pos += static_cast<uint64_t>(skipped);
  return STATUS_OK;
}

// ---- The TOC walk.

encoding_kind getencoding(const xar_reader_state* x, encoding_kind current) {
  encoding_kind e = current;
  for (const auto& at : x->attributes) {
    if (at.name != "style") continue;
    if (at.value == "application/octet-stream")
      e = encoding_kind::none;
    else if (at.value == "application/x-gzip")
      e = encoding_kind::zlib;
    else if (at.value == "application/x-bzip2")
      e = encoding_kind::bzip2;
    else if (at.value == "application/x-lzma")
      e = encoding_kind::lzma;
    else if (at.value == "application/x-xz")
      e = encoding_kind::xz;
  }
  return e;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

sum_kind getsumalgorithm(const xar_reader_state* x) {
  sum_kind k = sum_kind::none;
  for (const auto& at : x->attributes) {
    if (at.name != "style") continue;
    if (equals_ignoring_case(at.value, "sha1"))
      k = sum_kind::sha1;
    else if (equals_ignoring_case(at.value, "md5"))
      k = sum_kind::md5;
    else
      k = sum_kind::none;
  }
  return k;
}

const xml_attribute* find_attribute(const xar_reader_state* x,
                                    std::string_view name) {
  for (const auto& at : x->attributes)
    if (at.name == name) return &at;
  return nullptr;
}

void file_new(xar_reader_state* x) {
  auto f = try_make_unique<xar_file>();
  if (!f) __archive_errx(1, "Out of memory");
  f->parent = x->current_file;
  f->mtime = f->atime = static_cast<int64_t>(std::time(nullptr));
  if (const auto* id = find_attribute(x, "id")) f->id = atol10(id->value);
  x->current_file = f.get();
  x->current_xattr = nullptr;
  x->files.push(std::move(f));
}

void xattr_new(xar_reader_state* x) {
  auto xa = try_make_unique<xar_xattr>();
  if (!xa) __archive_errx(1, "Out of memory");
  if (const auto* id = find_attribute(x, "id")) xa->id = atol10(id->value);
  x->current_xattr = xa.get();
  // Keep the list in increasing id order: before the first larger id.
  std::unique_ptr<xar_xattr>* link = &x->current_file->xattrs;
  while (*link && (*link)->id <= xa->id) link = &(*link)->next;
  xa->next = std::move(*link);
  *link = std::move(xa);
}

void add_link(xar_reader_state* x, xar_file* f) {
  link_group& g = x->link_groups[f->link_id];
  g.count++;
  g.members.insert(g.members.begin(), f);
}

void unknowntag_start(xar_reader_state* x, std::string_view name) {
  if (x->unknown_stack.empty()) {
    x->saved_state = x->state;
    x->state = xml_state::unknown;
  }
  x->unknown_stack.emplace_back(name);
}

void unknowntag_end(xar_reader_state* x, std::string_view name) {
  if (x->unknown_stack.empty() || x->unknown_stack.back() != name) return;
  x->unknown_stack.pop_back();
  if (x->unknown_stack.empty()) x->state = x->saved_state;
}

// Opens the leaf `name` of `table` in `leaf_state`; false when it is none of
// them.
template <size_t N>
bool open_leaf(xar_reader_state* x, const leaf_name (&table)[N],
               std::string_view name, xml_state leaf_state) {
  for (const auto& l : table) {
    if (name != l.element) continue;
    x->state = leaf_state;
    x->open_leaf = l.what;
    x->open_leaf_name = l.element;
    return true;
  }
  return false;
}

template <size_t N>
bool open_flag(xar_reader_state* x, const flag_name (&table)[N],
               std::string_view name, xml_state leaf_state) {
  for (const auto& fl : table) {
    if (name != fl.element) continue;
    x->state = leaf_state;
    x->open_leaf = leaf::flag;
    x->open_leaf_name = fl.element;
    archive_string& text = x->current_file->fflags_text;
    if (!text.empty()) __archive_strappend_char(&text, ',');
    archive_strcat(&text, fl.fflag);
    return true;
  }
  return false;
}

void xml_start(xar_reader_state* x, std::string_view name) {
  x->name_is_base64 = false;
  bool known = false;
  switch (x->state) {
  case xml_state::initial:
    if ((known = name == "xar")) x->state = xml_state::xar;
    break;
  case xml_state::xar:
    if ((known = name == "toc")) x->state = xml_state::toc;
    break;
  case xml_state::toc:
    known = true;
    if (name == "creation-time") {
      x->state = xml_state::toc_creation_time;
    } else if (name == "checksum") {
      x->state = xml_state::toc_checksum;
    } else if (name == "file") {
      x->state = xml_state::toc_file;
      file_new(x);
    } else {
      known = false;
    }
    break;
  case xml_state::toc_checksum:
    known = true;
    if (name == "offset")
      x->state = xml_state::toc_checksum_offset;
    else if (name == "size")
      x->state = xml_state::toc_checksum_size;
    else
      known = false;
    break;
  case xml_state::toc_file:
    known = true;
    if (name == "file") {
      file_new(x);
    } else if (name == "data") {
      x->state = xml_state::data;
    } else if (name == "ea") {
      x->state = xml_state::ea;
      xattr_new(x);
    } else if (name == "device") {
      x->state = xml_state::device;
    } else if (name == "acl") {
      x->state = xml_state::acl;
    } else if (name == "flags") {
      x->state = xml_state::flags;
    } else if (name == "ext2") {
      x->state = xml_state::ext2;
    } else if (open_leaf(x, file_leaves, name, xml_state::file_leaf)) {
      xar_file* f = x->current_file;
      if (x->open_leaf == leaf::type) {
        if (const auto* link = find_attribute(x, "link")) {
          if (link->value == "original") {
            x->link_originals.push_back(f);
          } else {
            f->link_id = static_cast<uint32_t>(atol10(link->value));
            if (f->link_id != 0) add_link(x, f);
          }
        }
      } else if (x->open_leaf == leaf::name) {
        const auto* enctype = find_attribute(x, "enctype");
        x->name_is_base64 = enctype != nullptr && enctype->value == "base64";
      }
    } else {
      known = false;
    }
    break;
  case xml_state::data:
    known = open_leaf(x, data_leaves, name, xml_state::data_leaf);
    if (!known) break;
    if (x->open_leaf == leaf::encoding) {
      x->current_file->encoding = getencoding(x, x->current_file->encoding);
    } else if (x->open_leaf == leaf::archived_checksum) {
      x->current_file->archived_sum.algorithm = getsumalgorithm(x);
    } else if (x->open_leaf == leaf::extracted_checksum) {
      x->current_file->extracted_sum.algorithm = getsumalgorithm(x);
    }
    break;
  case xml_state::ea:
    known = open_leaf(x, ea_leaves, name, xml_state::ea_leaf);
    // An attribute's digests name no algorithm: they are kept, never
    // checked.
    if (known && x->open_leaf == leaf::encoding)
      x->current_xattr->encoding = getencoding(x, x->current_xattr->encoding);
    break;
  case xml_state::device:
    known = open_leaf(x, device_leaves, name, xml_state::device_leaf);
    break;
  case xml_state::acl:
    known = open_leaf(x, acl_leaves, name, xml_state::acl_leaf);
    break;
  case xml_state::flags:
    known = open_flag(x, flags_table, name, xml_state::flags_leaf);
    if (known) x->current_file->present |= has_fflags;
    break;
  case xml_state::ext2:
    known = open_flag(x, ext2_table, name, xml_state::ext2_leaf);
    break;
  case xml_state::unknown:
  case xml_state::toc_creation_time:
  case xml_state::toc_checksum_offset:
  case xml_state::toc_checksum_size:
  case xml_state::file_leaf:
  case xml_state::data_leaf:
  case xml_state::ea_leaf:
  case xml_state::device_leaf:
  case xml_state::acl_leaf:
  case xml_state::flags_leaf:
  case xml_state::ext2_leaf: break;
  }
  if (!known) unknowntag_start(x, name);
}

// The state an element's own end tag returns to, and that element's name.
struct closing {
  const char* element;
  xml_state parent;
};

closing closing_of(const xar_reader_state* x) {
  switch (x->state) {
  case xml_state::xar: return {"xar", xml_state::initial};
  case xml_state::toc: return {"toc", xml_state::xar};
  case xml_state::toc_creation_time: return {"creation-time", xml_state::toc};
  case xml_state::toc_checksum: return {"checksum", xml_state::toc};
  case xml_state::toc_checksum_offset:
    return {"offset", xml_state::toc_checksum};
  case xml_state::toc_checksum_size: return {"size", xml_state::toc_checksum};
  case xml_state::file_leaf: return {x->open_leaf_name, xml_state::toc_file};
  case xml_state::data: return {"data", xml_state::toc_file};
  case xml_state::data_leaf: return {x->open_leaf_name, xml_state::data};
  case xml_state::ea: return {"ea", xml_state::toc_file};
  case xml_state::ea_leaf: return {x->open_leaf_name, xml_state::ea};
  case xml_state::device: return {"device", xml_state::toc_file};
  case xml_state::device_leaf: return {x->open_leaf_name, xml_state::device};
  case xml_state::acl: return {"acl", xml_state::toc_file};
  case xml_state::acl_leaf: return {x->open_leaf_name, xml_state::acl};
  case xml_state::flags: return {"flags", xml_state::toc_file};
  case xml_state::flags_leaf: return {x->open_leaf_name, xml_state::flags};
  case xml_state::ext2: return {"ext2", xml_state::toc_file};
  case xml_state::ext2_leaf: return {x->open_leaf_name, xml_state::ext2};
  case xml_state::initial:
  case xml_state::toc_file:
  case xml_state::unknown: break;
  }
  return {nullptr, x->state};
}

void xml_end(xar_reader_state* x, std::string_view name) {
  if (x->state == xml_state::unknown) {
    unknowntag_end(x, name);
    return;
  }
  if (x->state == xml_state::toc_file) {
    if (name != "file") return;
    xar_file* f = x->current_file;
    if (f->parent != nullptr && is_directory(f->mode))
      f->parent->subdir_count++;
    x->current_file = f->parent;
    if (x->current_file == nullptr) x->state = xml_state::toc;
    return;
  }
  const closing c = closing_of(x);
  if (c.element == nullptr || name != c.element) return;
  if (x->state == xml_state::ea) x->current_xattr = nullptr;
  x->state = c.parent;
  x->open_leaf = leaf::none;
}

void set_type(xar_file* f, std::string_view text) {
  struct keyword {
    const char* text;
    mode_t type;
  };
  static constexpr keyword keywords[] = {
      {"file", AE_IFREG},
      {"hardlink", AE_IFREG},
      {"directory", AE_IFDIR},
      {"symlink", AE_IFLNK},
      {"character special", AE_IFCHR},
      {"block special", AE_IFBLK},
      {"socket", AE_IFSOCK},
      {"fifo", AE_IFIFO},
  };
  // The text names a keyword when it is the keyword or its beginning; a
  // later match wins.
  for (const auto& k : keywords)
    if (std::string_view(k.text).starts_with(text))
      f->mode = (f->mode & ~type_bits) | k.type;
  f->present |= has_type;
}

void set_sum(sum_value* sum, std::string_view text) {
  sum->length = atohex(sum->bytes, sha1_length, text);
}

void xml_data(xar_reader_state* x, std::string_view text) {
  if (x->state == xml_state::toc_checksum_offset) {
    x->toc_sum_offset = atol10(text);
    return;
  }
  if (x->state == xml_state::toc_checksum_size) {
    x->toc_sum_size = atol10(text);
    return;
  }
  xar_file* f = x->current_file;
  if (f == nullptr) return;
  switch (x->state) {
  case xml_state::data_leaf:
    switch (x->open_leaf) {
    case leaf::length:
      f->data_length = atol10(text);
      f->present |= has_data;
      break;
    case leaf::offset:
      f->data_offset = atol10(text);
      f->present |= has_data;
      break;
    case leaf::size:
      f->data_size = atol10(text);
      f->present |= has_data;
      break;
    case leaf::archived_checksum: set_sum(&f->archived_sum, text); break;
    case leaf::extracted_checksum: set_sum(&f->extracted_sum, text); break;
    default: break;
    }
    break;
  case xml_state::ea_leaf: {
    xar_xattr* xa = x->current_xattr;
    if (xa == nullptr) break;
    f->present |= has_xattr;
    switch (x->open_leaf) {
    case leaf::length: xa->length = atol10(text); break;
    case leaf::offset: xa->offset = atol10(text); break;
    case leaf::size: xa->size = atol10(text); break;
    case leaf::archived_checksum: set_sum(&xa->archived_sum, text); break;
    case leaf::extracted_checksum: set_sum(&xa->extracted_sum, text); break;
    case leaf::name: archive_strcat(&xa->name, text); break;
    case leaf::fstype: archive_strcat(&xa->fstype, text); break;
    default: break;
    }
    break;
  }
  case xml_state::file_leaf:
    switch (x->open_leaf) {
    case leaf::ctime:
      f->ctime = parse_time(text);
      f->present |= has_time;
      break;
    case leaf::mtime:
      f->mtime = parse_time(text);
      f->present |= has_time;
      break;
    case leaf::atime:
      f->atime = parse_time(text);
      f->present |= has_time;
      break;
    case leaf::group:
      archive_strcat(&f->gname, text);
      f->present |= has_gid;
      break;
    case leaf::gid:
      f->gid = static_cast<int64_t>(atol10(text));
      f->present |= has_gid;
      break;
    case leaf::user:
      archive_strcat(&f->uname, text);
      f->present |= has_uid;
      break;
    case leaf::uid:
      f->uid = static_cast<int64_t>(atol10(text));
      f->present |= has_uid;
      break;
    case leaf::mode:
      f->mode = (f->mode & type_bits) |
                (static_cast<mode_t>(atol8(text)) & ~type_bits);
      f->present |= has_mode;
      break;
    case leaf::deviceno:
      f->dev = atol10(text);
      f->present |= has_dev;
      break;
    case leaf::inode:
      f->ino = atol10(text);
      f->present |= has_ino;
      break;
    case leaf::link:
      archive_strcat(&f->symlink, text);
      f->present |= has_symlink;
      break;
    case leaf::type: set_type(f, text); break;
    case leaf::name:
      if (f->parent != nullptr) {
        __archive_string_concat(&f->pathname, &f->parent->pathname);
        __archive_strappend_char(&f->pathname, '/');
      }
      if (x->name_is_base64)
        strappend_base64(&f->pathname, text);
      else
        archive_strcat(&f->pathname, text);
      f->present |= has_name;
      break;
    default: break;
    }
    break;
  case xml_state::device_leaf:
    if (x->open_leaf == leaf::major) {
      f->devmajor = atol10(text);
      f->present |= has_devmajor;
    } else {
      f->devminor = atol10(text);
      f->present |= has_devminor;
    }
    break;
  case xml_state::acl_leaf: f->present |= has_acl; break;
  default: break;
  }
}

// libxml2's input: decompresses the TOC straight into the buffer the parser
// offers. Returns the bytes produced, 0 at the end of the TOC, -1 on error.
int xml2_read_cb(void* context, char* buffer, int length) {
  auto* a = static_cast<archive_read*>(context);
  xar_reader_state* x = state_of(a);
  if (length <= 0) return 0;
  // A step may take input without producing text (a zlib header, a
  // Huffman table cut by a small read); returning 0 then would tell the
  // parser the TOC had ended.
  while (x->toc_left > 0) {
    const unsigned char* out = nullptr;
    size_t produced = 0;
    size_t used = 0;
    const int r = rd_contents(a, x, reinterpret_cast<unsigned char*>(buffer),
                              static_cast<size_t>(length), &out, &produced,
                              &used, x->toc_left);
    if (r != STATUS_OK) {
      x->toc_input_failed = true;
      return -1;
    }
    consume(a, x, used);
    x->toc_left -= used;
    x->toc_produced += produced;
    // More text than the header announced fails at the end anyway; stopping
    // here keeps a runaway stream from filling memory with records first.
    if (x->toc_produced > x->toc_size) {
      archive_set_error(a, ERR_GENERIC, "TOC uncompressed size error");
      x->toc_input_failed = true;
      return -1;
    }
    if (produced > 0) return static_cast<int>(produced);
    if (used == 0 && !x->stream_ended) {
      archive_set_error(a, ERR_GENERIC, "File decompression failed");
      x->toc_input_failed = true;
      return -1;
    }
    if (x->stream_ended) break;
  }
  return 0;
}

int xml2_close_cb(void*) { return 0; }

// Records libxml2's first error (or its first warning, while there is no
// error): what follows the first fault is mostly its echo.
void xml2_error_hdr(void* arg, const char* msg, xmlParserSeverities severity,
                    xmlTextReaderLocatorPtr) {
  auto* a = static_cast<archive_read*>(arg);
  xar_reader_state* x = state_of(a);
  if (x->toc_input_failed) return;
  const bool is_error = severity == XML_PARSER_SEVERITY_ERROR ||
                        severity == XML_PARSER_SEVERITY_VALIDITY_ERROR;
  if (x->xml_error_seen || (x->xml_warning_seen && !is_error)) return;
  (is_error ? x->xml_error_seen : x->xml_warning_seen) = true;
  archive_string text;
  archive_strcpy(&text, msg != nullptr ? msg : "");
  while (!text.empty() && (text.bytes[text.used - 1] == '\n' ||
                           text.bytes[text.used - 1] == '\r'))
    text.bytes[--text.used] = '\0';
  archive_set_error(a, ERR_GENERIC, "XML Parsing error: %s", text.c_str());
}

// Collects the element's attributes as (local name, value) pairs in
// document order. 0 on success, negative when the reader failed.
int xml2_xmlattr_setup(xar_reader_state* x, xmlTextReader* reader) {
  x->attributes.clear();
  const xml_library& lib = xml();
  int r = lib.move_to_first_attribute(reader);
  while (r == 1) {
    const auto* name = lib.const_local_name(reader);
    const auto* value = lib.const_value(reader);
    x->attributes.push_back(
        {name != nullptr ? reinterpret_cast<const char*>(name) : "",
         value != nullptr ? reinterpret_cast<const char*>(value) : ""});
    r = lib.move_to_next_attribute(reader);
  }
  return r < 0 ? r : 0;
}

std::string_view xml_text(const xmlChar* s) {
  return s != nullptr ? std::string_view(reinterpret_cast<const char*>(s))
                      : std::string_view();
}

int xml2_read_toc(archive_read* a, xar_reader_state* x) {
  // Idempotent; the parser's globals stay for the rest of the process,
  // because tearing them down (xmlCleanupParser) would break any other user
  // of libxml2 in the same program.
  const xml_library& lib = xml();
  if (!lib.is_loaded) {
    archive_set_error(a, ERR_GENERIC, "Can't load the XML library %s: %s",
                      libxml2_soname, lib.error.c_str());
    return STATUS_FATAL;
  }
  lib.init_parser();
  xml_reader_ptr reader(
      lib.reader_for_io(xml2_read_cb, xml2_close_cb, a, nullptr, nullptr, 0));
  if (!reader) {
    archive_set_error(a, ENOMEM, "Couldn't allocate memory for xml parser");
    return STATUS_FATAL;
  }
  lib.set_error_handler(reader.get(), xml2_error_hdr, a);
  int r;
  while ((r = lib.read(reader.get())) == 1) {
    switch (lib.node_type(reader.get())) {
    case XML_READER_TYPE_ELEMENT: {
      const bool is_empty = lib.is_empty_element(reader.get()) == 1;
      // The name is interned in the parser's dictionary and outlives the
      // moves between attributes.
      const std::string_view name =
          xml_text(lib.const_local_name(reader.get()));
      if (xml2_xmlattr_setup(x, reader.get()) < 0) {
        r = -1;
        break;
      }
      xml_start(x, name);
      x->attributes.clear();
      if (is_empty) xml_end(x, name);
      break;
    }
    case XML_READER_TYPE_TEXT:
      xml_data(x, xml_text(lib.const_value(reader.get())));
      break;
    case XML_READER_TYPE_END_ELEMENT:
      xml_end(x, xml_text(lib.const_local_name(reader.get())));
      break;
    default: break;
    }
    if (r < 0) break;
  }
  if (r == 0) return STATUS_OK;
  if (a->error_message == nullptr)
    archive_set_error(a, ERR_GENERIC, "XML Parsing error");
  return STATUS_FATAL;
}

// Reads and discards what the parser left of the compressed TOC, so that
// the heap starts where the header says.
int drain_toc(archive_read* a, xar_reader_state* x) {
  while (x->toc_left > 0) {
    const unsigned char* out = nullptr;
    size_t produced = 0;
    size_t used = 0;
    const int r =
        rd_contents(a, x, nullptr, 0, &out, &produced, &used, x->toc_left);
    if (r != STATUS_OK) return r;
    consume(a, x, used);
    x->toc_left -= used;
    x->toc_produced += produced;
    if (used == 0 && produced == 0) {
      archive_set_error(a, ERR_GENERIC, "File decompression failed");
      return STATUS_FATAL;
    }
  }
  return STATUS_OK;
}

int read_toc(archive_read* a, xar_reader_state* x) {
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(a, xar_header_size, &avail);
  if (p == nullptr && avail < 0) return static_cast<int>(avail);
  if (p == nullptr) {
    archive_set_error(a, ERR_BAD_FORMAT, "Truncated archive header");
    return STATUS_FATAL;
  }
  const auto* h = static_cast<const unsigned char*>(p);
  if (archive_be32dec(h) != xar_magic) {
    archive_set_error(a, ERR_BAD_FORMAT, "Invalid header magic");
    return STATUS_FATAL;
  }
  const unsigned version = archive_be16dec(h + 6);
  if (version != xar_version) {
    archive_set_error(a, ERR_BAD_FORMAT, "Unsupported header version(%d)",
                      static_cast<int>(version));
    return STATUS_FATAL;
  }
  x->toc_left = archive_be64dec(h + 8);
  x->toc_size = archive_be64dec(h + 16);
  const uint32_t algorithm = archive_be32dec(h + 24);
  const sum_kind toc_sum = algorithm == 1   ? sum_kind::sha1
                           : algorithm == 2 ? sum_kind::md5
                                            : sum_kind::none;
  consume(a, x, xar_header_size);
  x->toc_produced = 0;

  int r = rd_contents_init(a, x, encoding_kind::zlib, toc_sum, sum_kind::none);
  if (r != STATUS_OK) return r;
  r = xml2_read_toc(a, x);
  if (r != STATUS_OK) return r;
  r = drain_toc(a, x);
  if (r != STATUS_OK) return r;
  x->heap_base = x->archive_pos;
  if (x->toc_produced != x->toc_size) {
    archive_set_error(a, ERR_GENERIC, "TOC uncompressed size error");
    return STATUS_FATAL;
  }

  if (algorithm != 0) {
    r = move_reading_point(a, x, x->toc_sum_offset);
    if (r != STATUS_OK) return r;
    const int want = toc_sum == sum_kind::sha1 ? sha1_length : md5_length;
    // A stored digest of another length can never match; reading a hostile
    // size ahead would only tie up memory.
    if (x->toc_sum_size != static_cast<uint64_t>(want)) {
      unsigned char unused[EVP_MAX_MD_SIZE];
      finish_digest(&x->archived_sum, unused);
      archive_set_error(a, ERR_GENERIC, "Sumcheck error");
      return STATUS_FATAL;
    }
    p = __archive_read_ahead(a, static_cast<size_t>(want), &avail);
    if (p == nullptr && avail < 0) return static_cast<int>(avail);
    if (p == nullptr) {
      archive_set_error(a, ERR_BAD_FORMAT, "Truncated archive file");
      return STATUS_FATAL;
    }
    r = checksum_final(a, x, static_cast<const unsigned char*>(p), want,
                       nullptr, 0);
    consume(a, x, static_cast<size_t>(want));
    if (r != STATUS_OK) return STATUS_FATAL;
  }

  // Each original takes its group: the link count covers it and every
  // member, and each member links to its path.
  for (xar_file* original : x->link_originals) {
    if (original->id > std::numeric_limits<uint32_t>::max()) continue;
    auto g = x->link_groups.find(static_cast<uint32_t>(original->id));
    if (g == x->link_groups.end()) continue;
    original->link_count = g->second.count + 1;
    for (xar_file* member : g->second.members) {
      // A file naming itself stays a file: a link to itself cannot be made.
      if (member == original) continue;
      member->link_count = g->second.count + 1;
      __archive_string_copy(&member->hardlink, &original->pathname);
    }
    x->link_groups.erase(g);
  }
  // The lists point into records the queue owns and hands out from now on.
  x->link_originals.clear();
  x->link_groups.clear();
  x->current_file = nullptr;
  x->current_xattr = nullptr;

  a->format_code = FMT_XAR;
  a->format_description = "xar";
  return STATUS_OK;
}

// Decodes one extended attribute whole and adds it to the entry. Its
// value may span any number of read-ahead blocks and decoder steps.
int read_xattr(archive_read* a, xar_reader_state* x, archive_entry* entry,
               const xar_xattr* xa) {
  int r = move_reading_point(a, x, xa->offset);
  if (r != STATUS_OK) return r;
  r = rd_contents_init(a, x, xa->encoding, xa->archived_sum.algorithm,
                       xa->extracted_sum.algorithm);
  if (r != STATUS_OK) return r;
  archive_string value;
  uint64_t left = xa->length;
  while (left > 0) {
    const unsigned char* out = nullptr;
    size_t produced = 0;
    size_t used = 0;
    r = rd_contents(a, x, nullptr, 0, &out, &produced, &used, left);
    if (r != STATUS_OK) return r;
    if (produced > xa->size - value.used) {
      archive_set_error(a, ERR_GENERIC, "Decompressed size error");
      return STATUS_FATAL;
    }
    __archive_string_append(&value, reinterpret_cast<const char*>(out),
                            produced);
    consume(a, x, used);
    left -= used;
    if (used == 0 && produced == 0) {
      archive_set_error(a, ERR_GENERIC, "File decompression failed");
      return STATUS_FATAL;
    }
  }
  if (value.used != xa->size) {
    archive_set_error(a, ERR_GENERIC, "Decompressed size error");
    return STATUS_FATAL;
  }
  r = checksum_final(a, x, xa->archived_sum.bytes, xa->archived_sum.length,
                     xa->extracted_sum.bytes, xa->extracted_sum.length);
  if (r != STATUS_OK) return r;
  // An attribute without a name cannot be restored under any name.
  if (!xa->name.empty())
    archive_entry_xattr_add_entry(entry, xa->name.c_str(), value.bytes,
                                  value.used);
  return STATUS_OK;
}

void fill_entry(const xar_file* f, archive_entry* entry) {
  archive_entry_set_atime(entry, f->atime, 0);
  archive_entry_set_ctime(entry, f->ctime, 0);
  archive_entry_set_mtime(entry, f->mtime, 0);
  archive_entry_set_gid(entry, static_cast<gid_t>(f->gid));
  if (!f->gname.empty())
    archive_entry_update_gname_utf8(entry, f->gname.c_str());
  archive_entry_set_uid(entry, static_cast<uid_t>(f->uid));
  if (!f->uname.empty())
    archive_entry_update_uname_utf8(entry, f->uname.c_str());
  archive_entry_set_mode(entry, f->mode);
  archive_entry_update_pathname_utf8(entry, f->pathname.c_str());
  if (!f->symlink.empty())
    archive_entry_update_symlink_utf8(entry, f->symlink.c_str());
  archive_entry_set_nlink(
      entry, is_directory(f->mode) ? 2 + static_cast<unsigned>(f->subdir_count)
                                   : f->link_count);
  archive_entry_set_size(entry, static_cast<int64_t>(f->data_size));
  if (!f->hardlink.empty())
    archive_entry_update_hardlink_utf8(entry, f->hardlink.c_str());
  archive_entry_set_ino64(entry, f->ino);
  if (f->present & has_dev)
    archive_entry_set_dev(entry, static_cast<dev_t>(f->dev));
  // The major and minor numbers of a device node are the device it stands
  // for; the file system's own device is "deviceno".
  if (f->present & has_devmajor)
    archive_entry_set_rdevmajor(entry, static_cast<unsigned long>(f->devmajor));
  if (f->present & has_devminor)
    archive_entry_set_rdevminor(entry, static_cast<unsigned long>(f->devminor));
  if (!f->fflags_text.empty())
    archive_entry_copy_fflags_text(entry, f->fflags_text.c_str());
}

// ---- The registration record's callbacks.

int xar_bid(archive_read* a) {
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(a, xar_header_size, &avail);
  if (p == nullptr) return -1;
  const auto* h = static_cast<const unsigned char*>(p);
  if (archive_be32dec(h) != xar_magic) return 0;
  if (archive_be16dec(h + 4) != xar_header_size) return 0;
  if (archive_be16dec(h + 6) != xar_version) return 0;
  if (archive_be32dec(h + 24) > 2) return 0;
  return 96;
}

int xar_read_header(archive_read* a, archive_entry* entry) {
  xar_reader_state* x = state_of(a);
  if (!x->toc_read) {
    x->toc_read = true;
    // Without the whole TOC no record can be trusted: the archive ends here.
    if (read_toc(a, x) != STATUS_OK) {
      x->at_end = true;
      return STATUS_FATAL;
    }
  }
  std::unique_ptr<xar_file> f;
  for (;;) {
    if (x->files.empty()) {
      x->at_end = true;
      return STATUS_EOF;
    }
    f = x->files.pop();
    // A directory known only by name and type is implied by its contents.
    if (!(is_directory(f->mode) && f->present == (has_name | has_type))) break;
  }
  if (f->data_size >
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    archive_set_error(a, ERR_BAD_FORMAT, "Invalid file size");
    return STATUS_FATAL;
  }
  fill_entry(f.get(), entry);

  x->entry_fresh = true;
  x->entry_produced = 0;
  x->entry_left = f->data_length;
  x->entry_size = f->data_size;
  x->entry_encoding = f->encoding;
  x->entry_archived_sum = f->archived_sum;
  x->entry_extracted_sum = f->extracted_sum;

  // The sizes are the table's claims: attributes beyond the limits are
  // never decoded, so a small archive cannot fill the memory with them.
  size_t attr_count = 0, attr_bytes = 0;
  bool attrs_dropped = false;
  for (const xar_xattr* xa = f->xattrs.get(); xa != nullptr;
       xa = xa->next.get()) {
    const uint64_t room = xattr_bytes_limit - attr_bytes;
    if (attr_count >= xattr_count_limit || xa->size > room ||
        xa->name.used > room - xa->size) {
      attrs_dropped = true;
      continue;
    }
    const int r = read_xattr(a, x, entry, xa);
    if (r != STATUS_OK) {
      x->entry_left = 0;
      return r;
    }
    ++attr_count;
    attr_bytes += static_cast<size_t>(xa->size) + xa->name.used;
  }
  if (x->entry_left > 0) {
    const int r = move_reading_point(a, x, f->data_offset);
    if (r != STATUS_OK) {
      x->entry_left = 0;
      return r;
    }
  }
  if (attrs_dropped) {
    archive_set_error(a, ERR_GENERIC,
                      "Too many extended attributes; the rest are ignored");
    return STATUS_WARN;
  }
  return STATUS_OK;
}

int xar_read_data(archive_read* a, const void** buff, size_t* size,
                  int64_t* offset) {
  xar_reader_state* x = state_of(a);
  *buff = nullptr;
  *size = 0;
  *offset = x->data_total;
  if (x->at_end || x->entry_left == 0) return STATUS_EOF;
  if (x->entry_fresh) {
    const int r = rd_contents_init(a, x, x->entry_encoding,
                                   x->entry_archived_sum.algorithm,
                                   x->entry_extracted_sum.algorithm);
    if (r != STATUS_OK) {
      x->entry_left = 0;
      return r;
    }
    x->entry_fresh = false;
  }
  const unsigned char* out = nullptr;
  size_t produced = 0;
  // Steps that only take input (headers, tables) hand out nothing; go on
  // until there is something to give or the entry's bytes are used up.
  do {
    size_t used = 0;
    const int r =
        rd_contents(a, x, nullptr, 0, &out, &produced, &used, x->entry_left);
    if (r != STATUS_OK) return r;
    consume(a, x, used);
    x->entry_left -= used;
    if (used == 0 && produced == 0) {
      archive_set_error(a, ERR_GENERIC, "File decompression failed");
      return STATUS_FATAL;
    }
    if (produced > x->entry_size - std::min(x->entry_size, x->entry_produced)) {
      archive_set_error(a, ERR_GENERIC, "Decompressed size error");
      return STATUS_FATAL;
    }
  } while (produced == 0 && x->entry_left > 0);

  const uint64_t piece_offset = x->entry_produced;
  x->entry_produced += produced;
  if (x->entry_left == 0) {
    if (x->entry_produced != x->entry_size) {
      archive_set_error(a, ERR_GENERIC, "Decompressed size error");
      return STATUS_FATAL;
    }
    const int r = checksum_final(
        a, x, x->entry_archived_sum.bytes, x->entry_archived_sum.length,
        x->entry_extracted_sum.bytes, x->entry_extracted_sum.length);
    if (r != STATUS_OK) return r;
  }
  x->data_total += static_cast<int64_t>(produced);
  *buff = out;
  *size = produced;
  *offset = static_cast<int64_t>(piece_offset);
  return STATUS_OK;
}

int xar_read_data_skip(archive_read* a) {
  xar_reader_state* x = state_of(a);
  if (x->at_end) return STATUS_EOF;
  if (x->entry_left == 0) return STATUS_OK;
  const uint64_t left = x->entry_left;
  x->entry_left = 0;
  if (left > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    archive_set_error(a, ERR_GENERIC, "Truncated archive file");
    return STATUS_FATAL;
  }
  const int64_t skipped = __archive_read_skip(a, static_cast<int64_t>(left));
  if (skipped < 0) return STATUS_FATAL;
  x->archive_pos += static_cast<uint64_t>(skipped);
  return STATUS_OK;
}

int xar_cleanup(archive_read* a) {
  return decompression_cleanup(a, state_of(a));
}

constexpr read_format_ops xar_ops = {
    .name = "xar",
    .bid = xar_bid,
    .read_header = xar_read_header,
    .read_data = xar_read_data,
    .skip_data = xar_read_data_skip,
    .cleanup = xar_cleanup,
};

}  // namespace

int archive_read_support_format_xar(struct archive* handle) {
  auto state = try_make_unique<xar_reader_state>();
  if (state) state->decode_buffer = try_make_buffer(decode_buffer_size);
  if (!state || !state->decode_buffer) {
    archive_set_error(handle, ENOMEM, "Can't allocate xar data");
    return STATUS_FATAL;
  }
  return __archive_read_register_format(handle, &xar_ops, std::move(state));
}
