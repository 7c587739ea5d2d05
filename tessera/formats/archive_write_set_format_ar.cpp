// The ar writers, BSD and GNU/SVR4. Neither builds a symbol table or a
// long-name table of its own: the caller passes those through as the pseudo
// members "/", "//" and "__.SYMDEF", and GNU long names are looked up in the
// "//" member written earlier.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

constexpr std::string_view ar_magic = "!<arch>\n";
constexpr size_t ar_header_size = 60;

struct field {
  size_t offset;
  size_t width;
};
constexpr field h_name{0, 16};
constexpr field h_date{16, 12};
constexpr field h_uid{28, 6};
constexpr field h_gid{34, 6};
constexpr field h_mode{40, 8};
constexpr field h_size{48, 10};
constexpr size_t h_fmag = 58;

enum class ar_variant { bsd, svr4 };

struct ar_write_state {
  ar_variant variant = ar_variant::bsd;
  uint64_t data_left = 0;    // bytes the current member may still take
  uint64_t pad_left = 0;     // 0 or 1: the newline after odd-sized data
  bool in_strtab = false;    // the current member is the "//" table
  bool have_strtab = false;  // a table has been written
  archive_string strtab;     // copy of the table, for GNU long names
  archive_string bsd_name;   // a BSD long name owed after the header
};

ar_write_state* state_of(archive_write* a) {
  return __archive_write_format_state<ar_write_state>(a);
}

using header = std::span<unsigned char, ar_header_size>;

// Digits left-justified, blanks after them. A negative value fills the field
// with "0" and a value with too many digits with the largest digit; both
// fail.
bool format_number(int64_t value, header h, field f, unsigned base) {
  unsigned char* out = h.data() + f.offset;
  if (value < 0) {
    std::memset(out, '0', f.width);
    return false;
  }
  char digits[24];
  size_t n = 0;
  uint64_t v = static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % base);
    v /= base;
  } while (v != 0);
  if (n > f.width) {
    std::memset(out, base == 8 ? '7' : '9', f.width);
    return false;
  }
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<unsigned char>(digits[n - 1 - i]);
  return true;
}
bool format_decimal(int64_t value, header h, field f) {
  return format_number(value, h, f, 10);
}
bool format_octal(int64_t value, header h, field f) {
  return format_number(value, h, f, 8);
}

void put_text(header h, size_t offset, std::string_view text) {
  std::memcpy(h.data() + offset, text.data(), text.size());
}

// The last path element; empty when the path ends in "/".
std::string_view ar_basename(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A refused member writes nothing. STATUS_FAILED says so: a warning would
// tell the caller the member is there and its data is wanted.
int refuse(archive_write* a, int number, const char* message) {
  archive_set_error(a, number, "%s", message);
  return STATUS_FAILED;
}

// Finds `name` as a whole entry of the GNU table: at its start or right
// after a newline, followed by "/" and a newline. A match inside a longer
// name would give the member that longer name.
int64_t find_long_name(const archive_string& table, std::string_view name) {
  const std::string_view t = table.view();
  for (size_t at = 0; at < t.size();) {
    const size_t end = t.find('\n', at);
    const std::string_view line =
        t.substr(at, end == std::string_view::npos ? t.size() - at : end - at);
    if (end != std::string_view::npos && line.size() == name.size() + 1 &&
        line.starts_with(name) && line.back() == '/')
      return static_cast<int64_t>(at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return -1;
}

int archive_write_ar_header(archive_write* a, archive_entry* entry) {
  ar_write_state* ar = state_of(a);
  ar->in_strtab = false;
  ar->data_left = 0;
  ar->pad_left = 0;
  ar->bsd_name.clear();
  const char* path_text = archive_entry_pathname(entry);
  const std::string_view path = path_text ? path_text : "";
  if (path.empty()) return refuse(a, EINVAL, "Invalid filename");

  if (a->data_offset == 0)
    __archive_write_output(a, ar_magic.data(), ar_magic.size());

  unsigned char bytes[ar_header_size];
  header h(bytes);
  std::memset(bytes, ' ', ar_header_size);
  bytes[h_fmag] = '`';
  bytes[h_fmag + 1] = '\n';

  int64_t size = archive_entry_size(entry);
  bool is_pseudo = true;
  if (path == "/" || path == "__.SYMDEF") {
    put_text(h, h_name.offset, path);
  } else if (path == "//") {
    ar->in_strtab = true;
    put_text(h, h_name.offset, path);
  } else {
    is_pseudo = false;
    const std::string_view name = ar_basename(path);
    if (name.empty()) return refuse(a, EINVAL, "Invalid filename");
    if (ar->variant == ar_variant::svr4) {
      if (name.size() <= 15) {
        put_text(h, h_name.offset, name);
        bytes[h_name.offset + name.size()] = '/';
      } else {
        if (!ar->have_strtab)
          return refuse(a, EINVAL, "Can't find string table");
        const int64_t offset = find_long_name(ar->strtab, name);
        if (offset < 0) return refuse(a, EINVAL, "Invalid string table");
        bytes[h_name.offset] = '/';
        if (!format_decimal(offset, h, {h_name.offset + 1, 15}))
          return refuse(a, ERANGE, "string table offset too large");
      }
    } else {
      // binutils misreads a BSD name that fills all 16 bytes, so only
      // shorter ones are stored in place; "#1/" holds any name for every
      // BSD reader.
      if (name.size() < 16 && name.find(' ') == std::string_view::npos) {
        put_text(h, h_name.offset, name);
      } else {
        put_text(h, h_name.offset, "#1/");
        if (!format_decimal(static_cast<int64_t>(name.size()), h,
                            {h_name.offset + 3, 13}))
          return refuse(a, ERANGE, "File name too long");
        archive_strcpy(&ar->bsd_name, name);
        size += static_cast<int64_t>(name.size());
      }
    }
  }

  if (!ar->in_strtab) {
    if (!format_decimal(archive_entry_mtime(entry), h, h_date))
      return refuse(a, ERANGE, "File modification time too large");
    if (!format_decimal(archive_entry_uid(entry), h, h_uid))
      return refuse(a, ERANGE, "Numeric user ID too large");
    if (!format_decimal(archive_entry_gid(entry), h, h_gid))
      return refuse(a, ERANGE, "Numeric group ID too large");
    if (!format_octal(archive_entry_mode(entry), h, h_mode))
      return refuse(a, ERANGE, "Numeric mode too large");
    if (!is_pseudo && archive_entry_filetype(entry) != AE_IFREG)
      return refuse(a, EINVAL, "Regular file required for non-pseudo member");
  }
  if (!format_decimal(size, h, h_size))
    return refuse(a, ERANGE, "File size out of range");

  const int r = __archive_write_output(a, bytes, ar_header_size);
  if (r != STATUS_OK) return r;
  ar->data_left = static_cast<uint64_t>(size);
  ar->pad_left = static_cast<uint64_t>(size) % 2;
  if (!ar->bsd_name.empty()) {
    const int w =
        __archive_write_output(a, ar->bsd_name.bytes, ar->bsd_name.used);
    if (w != STATUS_OK) return w;
    ar->data_left -= ar->bsd_name.used;
  }
  return STATUS_OK;
}

ssize_t archive_write_ar_data(archive_write* a, const void* buffer,
                              size_t length) {
  ar_write_state* ar = state_of(a);
  length = static_cast<size_t>(std::min<uint64_t>(length, ar->data_left));
  if (ar->in_strtab) {
    if (ar->have_strtab) {
      archive_set_error(a, EINVAL, "More than one string tables exist");
      return STATUS_WARN;
    }
    ar->strtab.clear();
    if (__archive_string_ensure(&ar->strtab, length + 1) == nullptr) {
      archive_set_error(a, ENOMEM, "Can't allocate strtab buffer");
      return STATUS_FATAL;
    }
    __archive_string_append(&ar->strtab, static_cast<const char*>(buffer),
                            length);
    ar->have_strtab = true;
  }
  if (length == 0) return 0;
  const int r = __archive_write_output(a, buffer, length);
  if (r != STATUS_OK) return r;
  ar->data_left -= length;
  return static_cast<ssize_t>(length);
}

// A member whose data fell short of its header's size is filled with zero
// bytes: the size field has been written, and a short member would make
// every later header unreadable. The caller still hears of it.
int archive_write_ar_finish_entry(archive_write* a) {
  ar_write_state* ar = state_of(a);
  int ret = STATUS_OK;
  if (ar->data_left != 0) {
    archive_set_error(a, ERR_GENERIC, "Entry remaining bytes larger than 0");
    const int r = __archive_write_nulls(a, static_cast<size_t>(ar->data_left));
    ar->data_left = 0;
    if (r != STATUS_OK) return r;
    ret = STATUS_WARN;
  }
  if (ar->pad_left == 1) {
    ar->pad_left = 0;
    const int r = __archive_write_output(a, "\n", 1);
    if (r != STATUS_OK) return r;
  }
  return ret;
}

int archive_write_ar_finish(archive_write* a) {
  if (a->data_offset != 0) return STATUS_OK;
  // An archive without members is still an archive.
  return __archive_write_output(a, ar_magic.data(), ar_magic.size());
}

constexpr write_format_ops ar_ops = {
    .name = "ar",
    .header = archive_write_ar_header,
    .data = archive_write_ar_data,
    .end_entry = archive_write_ar_finish_entry,
    .close = archive_write_ar_finish,
};

int set_format_ar(archive* handle, ar_variant variant, const char* function) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_ANY, function);
  archive_write* a = static_cast<archive_write*>(handle);
  __archive_write_reset_format(a);
  auto state = try_make_unique<ar_write_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate ar data");
    return STATUS_FATAL;
  }
  state->variant = variant;
  __archive_write_install_format(a, &ar_ops, std::move(state));
  if (variant == ar_variant::bsd) {
    a->format_code = FMT_AR_BSD;
    a->format_description = "ar (BSD)";
  } else {
    a->format_code = FMT_AR_GNU;
    a->format_description = "ar (GNU/SVR4)";
  }
  return STATUS_OK;
}

}  // namespace

int archive_write_set_format_ar_bsd(archive* a) {
  return set_format_ar(a, ar_variant::bsd, "archive_write_set_format_ar_bsd");
}

int archive_write_set_format_ar_svr4(archive* a) {
  return set_format_ar(a, ar_variant::svr4, "archive_write_set_format_ar_svr4");
}
