// The shar writers: a Bourne-shell script that recreates the entries when
// run. Plain shar carries contents as "X"-prefixed text lines for sed; shar
// dump carries them uuencoded and restores modes, owners and file flags.
// The script is built in a work buffer and handed on in pieces of about
// 64 KiB.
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

constexpr size_t work_size = 65536;
// Plain content flushes a little early, so that an "X" after a newline
// always fits.
constexpr size_t sed_flush_at = 65533;
constexpr size_t uu_line_bytes = 45;
// One length character, 15 groups of four, the newline, and spare.
constexpr size_t uu_line_reserve = 62;

struct shar_state {
  bool dump = false;
  bool line_start = false;  // plain: an "X" is owed before the next byte
  archive_entry_ptr entry;  // the current entry, for its finishing lines
  bool data_open = false;   // a here-document is open
  archive_string last_dir;  // the last directory made with mkdir -p
  bool have_last_dir = false;
  unsigned char held[uu_line_bytes];  // dump: bytes short of a full line
  size_t held_count = 0;
  bool started = false;  // the first lines are written
  archive_string work;   // script text not yet handed on
  archive_string quoted_name;
};

shar_state* state_of(archive_write* a) {
  return __archive_write_format_state<shar_state>(a);
}

[[noreturn]] void out_of_memory() { __archive_errx(1, "Out of memory"); }

void append(archive_string* s, std::string_view text) {
  if (archive_strcat(s, text) == nullptr) out_of_memory();
}

constexpr bool is_special(unsigned char c) {
  constexpr std::string_view specials = "\n \t'`\";&<>()|*?{}[]\\$!#^~";
  return specials.find(static_cast<char>(c)) != std::string_view::npos;
}

// Quotes `text` for the shell with backslashes. A newline cannot be
// escaped that way: inside the script it becomes a quoted newline, in the
// uuencode begin line (`in_shell` false) the two characters "\n".
void shar_quote(archive_string* buf, std::string_view text, bool in_shell) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!is_special(c)) continue;
    append(buf, text.substr(run, i - run));
    run = i + 1;
    if (c == '\n')
      append(buf, in_shell ? "\"\n\"" : "\\n");
    else {
      const char pair[2] = {'\\', static_cast<char>(c)};
      append(buf, std::string_view(pair, 2));
    }
  }
  append(buf, text.substr(run));
}

std::string_view text_of(const char* p) {
  return p != nullptr ? std::string_view(p) : std::string_view();
}

int flush_work(archive_write* a, shar_state* shar) {
  if (shar->work.empty()) return STATUS_OK;
  const int r = __archive_write_output(a, shar->work.bytes, shar->work.used);
  shar->work.clear();
  return r == STATUS_OK ? STATUS_OK : STATUS_FATAL;
}

char uu_char(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 32); }

void uuencode_group(const unsigned char in[3], char out[4]) {
  const unsigned t = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
  out[0] = uu_char((t >> 18) & 0x3f);
  out[1] = uu_char((t >> 12) & 0x3f);
  out[2] = uu_char((t >> 6) & 0x3f);
  out[3] = uu_char(t & 0x3f);
}

// One uuencoded line of 1 to 45 bytes.
void uuencode_line(shar_state* shar, std::span<const unsigned char> bytes) {
  archive_string* w = &shar->work;
  if (__archive_string_ensure(w, w->used + uu_line_reserve + 1) == nullptr)
    out_of_memory();
  const size_t expected = 2 + (bytes.size() + 2) / 3 * 4;
  if (expected > uu_line_reserve) __archive_errx(1, "Buffer overflow");
  char line[uu_line_reserve];
  size_t n = 0;
  line[n++] = uu_char(static_cast<unsigned>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned char group[3] = {0, 0, 0};
    std::memcpy(group, bytes.data() + i, std::min<size_t>(3, bytes.size() - i));
    uuencode_group(group, line + n);
    n += 4;
  }
  line[n++] = '\n';
  __archive_string_append(w, line, n);
}

void append_mkdir(shar_state* shar, std::string_view dir) {
  append(&shar->work, "mkdir -p ");
  shar_quote(&shar->work, dir, true);
  append(&shar->work, " > /dev/null 2>&1\n");
}

int archive_write_shar_header(archive_write* a, archive_entry* entry) {
  shar_state* shar = state_of(a);
  shar->data_open = false;
  if (!shar->started) {
    append(&shar->work, "#!/bin/sh\n# This is a shell archive\n");
    shar->started = true;
  }
  shar->entry.reset(archive_entry_clone(entry));
  if (!shar->entry) {
    archive_set_error(a, ENOMEM, "Can't allocate shar data");
    return STATUS_FATAL;
  }
  archive_entry* e = shar->entry.get();
  const std::string_view path = text_of(archive_entry_pathname(e));
  const char* hardlink = archive_entry_hardlink(e);
  const char* symlink = archive_entry_symlink(e);
  const mode_t type = archive_entry_filetype(e);
  switch (type) {
  case AE_IFREG: break;
  case AE_IFDIR:
    archive_entry_set_size(e, 0);
    if (path == "." || path == "./") return STATUS_OK;
    break;
  case AE_IFIFO:
  case AE_IFCHR:
  case AE_IFBLK: archive_entry_set_size(e, 0); break;
  default:
    archive_entry_set_size(e, 0);
    if (hardlink == nullptr && symlink == nullptr) {
      archive_set_error(a, ERR_GENERIC, "shar format cannot archive this");
      return STATUS_WARN;
    }
    break;
  }

  archive_string* w = &shar->work;
  shar->quoted_name.clear();
  shar_quote(&shar->quoted_name, path, true);
  const std::string_view quoted = shar->quoted_name.view();
  append(w, "echo x ");
  append(w, quoted);
  append(w, "\n");

  if (type != AE_IFDIR) {
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) {
      const std::string_view dir = path.substr(0, slash);
      const std::string_view last = shar->last_dir.view();
      // A directory made already, or one whose descendant was, needs no
      // second mkdir.
      const bool made =
          shar->have_last_dir &&
          (dir == last || (dir.size() < last.size() && last.starts_with(dir)));
      if (dir != "." && !made) {
        append_mkdir(shar, dir);
        archive_strcpy(&shar->last_dir, dir);
        shar->have_last_dir = true;
      }
    }
  }

  if (hardlink != nullptr || symlink != nullptr) {
    append(w, hardlink != nullptr ? "ln -f " : "ln -fs ");
    shar_quote(w, text_of(hardlink != nullptr ? hardlink : symlink), true);
    append(w, " ");
    append(w, quoted);
    append(w, "\n");
    return STATUS_OK;
  }
  switch (type) {
  case AE_IFDIR: {
    append_mkdir(shar, path);
    std::string_view dir = path;
    if (dir.ends_with("/")) dir.remove_suffix(1);
    archive_strcpy(&shar->last_dir, dir);
    shar->have_last_dir = true;
    break;
  }
  case AE_IFIFO:
    append(w, "mkfifo ");
    append(w, quoted);
    append(w, "\n");
    break;
  case AE_IFCHR:
  case AE_IFBLK:
    append(w, "mknod ");
    append(w, quoted);
    __archive_string_sprintf(w, " %c %d %d\n", type == AE_IFCHR ? 'c' : 'b',
                             static_cast<int>(archive_entry_rdevmajor(e)),
                             static_cast<int>(archive_entry_rdevminor(e)));
    break;
  default:
    if (archive_entry_size(e) <= 0) {
      // The name is quoted for the shell already; surrounding it with
      // double quotes as well would keep its backslashes in the name.
      append(w, "test -e ");
      append(w, quoted);
      append(w, " || :> ");
      append(w, quoted);
      append(w, "\n");
      break;
    }
    if (shar->dump) {
      // Debian's uudecode has no -p; every uudecode knows -o, and the
      // shell-quoted name there is the one that counts.
      append(w, "uudecode -o ");
      append(w, quoted);
      append(w, " << 'SHAR_END'\n");
      __archive_string_sprintf(
          w, "begin %o ", static_cast<unsigned>(archive_entry_mode(e) & 0777));
      shar_quote(w, path, false);
      append(w, "\n");
    } else {
      append(w, "sed 's/^X//' > ");
      append(w, quoted);
      append(w, " << 'SHAR_END'\n");
    }
    shar->data_open = true;
    shar->line_start = true;
    shar->held_count = 0;
    break;
  }
  return STATUS_OK;
}

ssize_t archive_write_shar_data_sed(archive_write* a, const void* buffer,
                                    size_t n) {
  shar_state* shar = state_of(a);
  if (!shar->data_open || n == 0) return 0;
  archive_string* w = &shar->work;
  if (__archive_string_ensure(w, work_size) == nullptr) out_of_memory();
  if (w->used >= sed_flush_at && flush_work(a, shar) != STATUS_OK)
    return STATUS_FATAL;
  if (shar->line_start) {
    w->bytes[w->used++] = 'X';
    shar->line_start = false;
  }
  const auto* src = static_cast<const char*>(buffer);
  for (size_t i = 0; i < n;) {
    if (w->used >= sed_flush_at) {
      w->bytes[w->used] = '\0';
      if (flush_work(a, shar) != STATUS_OK) return STATUS_FATAL;
    }
    // Up to the next newline, or as much as fits before the next flush.
    const size_t span = std::min(n - i, sed_flush_at - w->used);
    const void* nl = std::memchr(src + i, '\n', span);
    const size_t take =
        nl != nullptr
            ? static_cast<size_t>(static_cast<const char*>(nl) - (src + i)) + 1
            : span;
    std::memcpy(w->bytes + w->used, src + i, take);
    w->used += take;
    i += take;
    if (nl != nullptr) {
      if (i == n)
        shar->line_start = true;
      else
        w->bytes[w->used++] = 'X';
    }
  }
  w->bytes[w->used] = '\0';
  return static_cast<ssize_t>(n);
}

ssize_t archive_write_shar_data_uuencode(archive_write* a, const void* buffer,
                                         size_t n) {
  shar_state* shar = state_of(a);
  if (!shar->data_open) return 0;
  std::span<const unsigned char> in(static_cast<const unsigned char*>(buffer),
                                    n);
  if (shar->held_count > 0) {
    const size_t take = std::min(uu_line_bytes - shar->held_count, in.size());
    std::memcpy(shar->held + shar->held_count, in.data(), take);
    shar->held_count += take;
    in = in.subspan(take);
    if (shar->held_count < uu_line_bytes) return static_cast<ssize_t>(n);
    uuencode_line(shar, shar->held);
    shar->held_count = 0;
  }
  while (in.size() >= uu_line_bytes) {
    uuencode_line(shar, in.first(uu_line_bytes));
    in = in.subspan(uu_line_bytes);
    if (shar->work.used >= work_size && flush_work(a, shar) != STATUS_OK)
      return STATUS_FATAL;
  }
  std::memcpy(shar->held, in.data(), in.size());
  shar->held_count = in.size();
  return static_cast<ssize_t>(n);
}

int archive_write_shar_finish_entry(archive_write* a) {
  shar_state* shar = state_of(a);
  if (!shar->entry) return STATUS_OK;
  archive_string* w = &shar->work;
  archive_entry* e = shar->entry.get();
  if (shar->dump) {
    if (shar->data_open) {
      if (shar->held_count > 0)
        uuencode_line(shar, std::span(shar->held, shar->held_count));
      shar->held_count = 0;
      append(w, "`\nend\nSHAR_END\n");
    }
    // "." and "./" leave the quoted name of the previous entry behind.
    shar->quoted_name.clear();
    shar_quote(&shar->quoted_name, text_of(archive_entry_pathname(e)), true);
    const std::string_view quoted = shar->quoted_name.view();
    // chmod and chown follow a symbolic link: they would change its target,
    // which may lie anywhere. A link's own mode means nothing; its owner is
    // set with -h.
    const bool is_symlink = archive_entry_filetype(e) == AE_IFLNK ||
                            archive_entry_symlink(e) != nullptr;
    if (!is_symlink) {
      __archive_string_sprintf(
          w, "chmod %o ", static_cast<unsigned>(archive_entry_mode(e) & 07777));
      append(w, quoted);
      append(w, "\n");
    }
    const char* uname = archive_entry_uname(e);
    const char* gname = archive_entry_gname(e);
    if (uname != nullptr || gname != nullptr) {
      append(w, is_symlink ? "chown -h " : "chown ");
      if (uname != nullptr) shar_quote(w, uname, true);
      if (gname != nullptr) {
        append(w, ":");
        shar_quote(w, gname, true);
      }
      append(w, " ");
      append(w, quoted);
      append(w, "\n");
    }
    if (const char* flags = archive_entry_fflags_text(e)) {
      append(w, is_symlink ? "chflags -h " : "chflags ");
      shar_quote(w, flags, true);
      append(w, " ");
      append(w, quoted);
      append(w, "\n");
    }
  } else if (shar->data_open) {
    if (!shar->line_start) append(w, "\n");
    append(w, "SHAR_END\n");
  }
  shar->data_open = false;
  shar->entry.reset();
  if (w->used >= work_size && flush_work(a, shar) != STATUS_OK)
    return STATUS_FATAL;
  return STATUS_OK;
}

int archive_write_shar_finish(archive_write* a) {
  shar_state* shar = state_of(a);
  if (!shar->started) return STATUS_OK;
  append(&shar->work, "exit\n");
  if (flush_work(a, shar) != STATUS_OK) return STATUS_FATAL;
  archive_write_set_bytes_in_last_block(a, 1);
  return STATUS_OK;
}

constexpr write_format_ops shar_ops = {
    .name = "shar",
    .header = archive_write_shar_header,
    .data = archive_write_shar_data_sed,
    .end_entry = archive_write_shar_finish_entry,
    .close = archive_write_shar_finish,
};

constexpr write_format_ops shar_dump_ops = {
    .name = "shar",
    .header = archive_write_shar_header,
    .data = archive_write_shar_data_uuencode,
    .end_entry = archive_write_shar_finish_entry,
    .close = archive_write_shar_finish,
};

int set_format_shar(archive* handle, bool dump, const char* function) {
  __archive_check_magic(handle, MAGIC_WRITE, STATE_ANY, function);
  archive_write* a = static_cast<archive_write*>(handle);
  __archive_write_reset_format(a);
  auto state = try_make_unique<shar_state>();
  if (!state) {
    archive_set_error(a, ENOMEM, "Can't allocate shar data");
    return STATUS_FATAL;
  }
  state->dump = dump;
  __archive_write_install_format(a, dump ? &shar_dump_ops : &shar_ops,
                                 std::move(state));
  a->pad_uncompressed = 0;
  if (dump) {
    a->format_code = FMT_SHAR_DUMP;
    a->format_description = "shar dump";
  } else {
    a->format_code = FMT_SHAR_BASE;
    a->format_description = "shar";
  }
  return STATUS_OK;
}

}  // namespace

int archive_write_set_format_shar(archive* a) {
  return set_format_shar(a, false, "archive_write_set_format_shar");
}

int archive_write_set_format_shar_dump(archive* a) {
  return set_format_shar(a, true, "archive_write_set_format_shar_dump");
}
