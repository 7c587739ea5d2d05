// pellam's entry point and its four modes: copy-out (-o) writes the files
// named on standard input into an archive, copy-in (-i) restores an
// archive, list (-it) prints one, and pass-through (-p) copies the named
// files into a directory through the disk writer.
#include "cpio.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "err.h"
#include "io.h"
#include "line_reader.h"
#include "matching.h"
#include "unique_fd.h"

namespace {

unsigned char static_copy_buffer[pellam_copy_buffer_size];

constexpr const char* help_text =
    "First option must be a mode specifier:\n"
    "  -i Input  -o Output  -p Pass\n"
    "Common Options:\n"
    "  -v    Verbose\n"
    "Create: %p -o [options]  < [list of files] > [archive]\n"
    "  -J,-y,-z,--lzma  Compress archive with xz/bzip2/gzip/lzma\n"
    "  --format {odc|newc|ustar}  Select archive format\n"
    "List: %p -it < [archive]\n"
    "Extract: %p -i [options] < [archive]\n"
    "Extensions:\n"
    "  --zstd  Compress archive with zstd\n"
    "  --threads=N  Compress with N threads (default: the processors, at "
    "most 8)\n";

// An archive's absolute names would be restored where they point, outside
// the current directory: refused, as ".." is, unless --insecure (or -p,
// whose names are the user's).
constexpr int default_disk_options = DISK_NO_AUTO_DIRS | DISK_KEEP_NEWER |
                                     DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT |
                                     DISK_RESTORE_PERMS | DISK_RESTORE_FFLAGS |
                                     DISK_RESTORE_ACLS | DISK_GUARD_ABSOLUTE;

// Bytes asked for per read of an archive, at least.
constexpr size_t pellam_read_size = 65536;

// Dates further than this from now show the year instead of the time.
constexpr std::time_t half_year = 15724800;

using tessera_common::unique_fd;

// Non-blocking, so that a FIFO put in the file's place cannot stall the
// run; no controlling terminal from a device name.
int open_for_reading(const char* path) {
  return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// ---- Messages.

// The handle's error number when it is the system's: the library's own
// codes for damaged archives would add a system text that misleads.
int system_error(archive* a) {
  const int e = archive_errno(a);
  return e > 0 && e != ERR_BAD_FORMAT && e != ERR_MISUSE ? e : 0;
}

const char* error_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "";
}

// "N blocks" on standard error: the uncompressed bytes in 512-byte units,
// rounded up.
void block_count_line(const pellam* p, archive* a) {
  if (p->quiet) return;
  const int64_t position = archive_position_uncompressed(a);
  const unsigned long blocks =
      static_cast<unsigned long>((std::max<int64_t>(position, 0) + 511) / 512);
  std::fprintf(stderr, "%lu %s\n", blocks, blocks == 1 ? "block" : "blocks");
}

// Whether a refused entry was left out on purpose: a file on disk that is
// not older than the entry, or the archive itself among the files to
// archive. Every other refusal leaves something missing, so the run must
// not look successful.
bool is_deliberate_skip(archive* a) {
  if (archive_errno(a) != 0) return false;
  const std::string_view text = error_text(a);
  return text == "File on disk is not older; skipping." ||
         text == "Can't add archive to itself";
}

// The result of a header or finish-entry call on the writer: printed when
// not OK, fatal when fatal.
void report_write_result(pellam* p, const char* name, int r) {
  if (r == STATUS_OK) return;
  orle_warnc(system_error(p->writer.get()), "%s: %s", printable(name).c_str(),
             printable(error_text(p->writer.get())).c_str());
  if (r == STATUS_FATAL) std::exit(1);
  if (r < STATUS_WARN && !is_deliberate_skip(p->writer.get()))
    p->exit_status = 1;
}

// ---- Compression and the disk reader.

// The compressor a compression option asks for.
int set_compression(archive* a, char code) {
  switch (code) {
  case pellam_lzma_code: return archive_write_set_compression_lzma(a);
  case pellam_zstd_code: return archive_write_set_compression_zstd(a);
  case 'J': return archive_write_set_compression_xz(a);
  case 'Z': return archive_write_set_compression_compress(a);
  case 'j':
  case 'y': return archive_write_set_compression_bzip2(a);
  case 'z': return archive_write_set_compression_gzip(a);
  default: return archive_write_set_compression_none(a);
  }
}

// --threads reaches the compressors that have threads; the others ignore
// it.
void set_thread_option(archive* a, int threads) {
  const int code = archive_compression(a);
  if (threads == 0 || (code != COMP_GZIP && code != COMP_BZIP2 &&
                       code != COMP_XZ && code != COMP_ZSTD))
    return;
  const std::string option = "threads=" + std::to_string(threads);
  archive_write_set_compressor_options(a, option.c_str());
}

read_handle_ptr make_disk_reader(const pellam* p) {
  read_handle_ptr r(archive_read_disk_new());
  if (!r) orle_errc(1, 0, "Failed to allocate archive object");
  if (p->follow_links)
    archive_read_disk_set_symlink_logical(r.get());
  else
    archive_read_disk_set_symlink_physical(r.get());
  archive_read_disk_set_standard_lookup(r.get());
  return r;
}

link_resolver_ptr make_link_resolver() {
  link_resolver_ptr r(archive_entry_linkresolver_new());
  if (!r) orle_errc(1, ENOMEM, "No memory");
  return r;
}

// ---- Copy-out and pass-through.

// Resets the access time (and keeps the modification time) of a file just
// read, through its descriptor when there is one, then closes it.
void restore_time(pellam* p, archive_entry* entry, const char* path,
                  unique_fd& fd) {
  if (!p->reset_atime) return;
  const struct timespec times[2] = {
      {archive_entry_atime(entry), archive_entry_atime_nsec(entry)},
      {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
  int r = 0;
  if (fd) {
    r = futimens(fd.get(), times);
  } else if (archive_entry_filetype(entry) != AE_IFLNK) {
    r = utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
  }
  if (r != 0)
    orle_warnc(errno, "Can't update time for %s", printable(path).c_str());
  fd.reset();
}

// Copies the file's data into the current entry. A read error or a file
// that shrank leaves zeros in the copy, so the run must not look
// successful.
void copy_file_data(pellam* p, archive_entry* entry, const char* source,
                    int fd) {
  int64_t copied = 0;
  for (;;) {
    const ssize_t n = orle_read(fd, p->copy_buffer, p->copy_buffer_size);
    if (n == 0) break;
    if (n < 0) {
      orle_warnc(errno, "%s: Read error", printable(source).c_str());
      p->exit_status = 1;
      return;
    }
    const ssize_t w = archive_write_data(p->writer.get(), p->copy_buffer,
                                         static_cast<size_t>(n));
    if (w < 0)
      orle_errc(1, 0, "%s", printable(error_text(p->writer.get())).c_str());
    if (w < n) {
      // Nothing more fits: the header holds the size the file had.
      orle_warnc(0,
                 "Truncated write; file may have grown while being archived.");
      return;
    }
    copied += w;
  }
  const int64_t missing = archive_entry_size(entry) - copied;
  if (missing > 0) {
    orle_warnc(0, "%s: File shrank by %jd bytes; padding with zeros",
               printable(source).c_str(), static_cast<intmax_t>(missing));
    p->exit_status = 1;
  }
}

void end_verbose_line(const pellam* p) {
  if (p->verbosity > 0) std::fprintf(stderr, "\n");
}

// Writes one entry (its destination name is the path name, its source the
// source path) with its data to the archive or the target tree.
int entry_to_archive(pellam* p, archive_entry* entry) {
  const char* dest = archive_entry_pathname(entry);
  const char* source = archive_entry_sourcepath(entry);
  if (source == nullptr) source = dest;
  if (p->verbosity > 0) std::fprintf(stderr, "%s", printable(dest).c_str());

  if (p->mode_letter == 'p' && p->link_files &&
      archive_entry_filetype(entry) == AE_IFREG) {
    entry_ptr link(archive_entry_clone(entry));
    if (!link) orle_errc(1, ENOMEM, "Can't create link");
    archive_entry_copy_hardlink(link.get(), source);
    archive_entry_set_size(link.get(), 0);
    const int r = archive_write_header(p->writer.get(), link.get());
    if (r != STATUS_OK) {
      orle_warnc(system_error(p->writer.get()), "%s",
                 printable(error_text(p->writer.get())).c_str());
      if (r == STATUS_FATAL) std::exit(1);
    }
    if (r != STATUS_OK && archive_errno(p->writer.get()) == EXDEV) {
      orle_warnc(0, "Copying file instead");
    } else {
      // A link that could not be made leaves the file out of the tree.
      if (r < STATUS_WARN) p->exit_status = 1;
      end_verbose_line(p);
      return 0;
    }
  }

  unique_fd fd;
  if (archive_entry_filetype(entry) == AE_IFREG &&
      archive_entry_size(entry) > 0) {
    fd.reset(open_for_reading(source));
    if (!fd) {
      orle_warnc(errno, "%s: could not open file", printable(source).c_str());
      // The file was asked for and is not in the archive.
      p->exit_status = 1;
      end_verbose_line(p);
      return 0;
    }
  } else if (archive_entry_filetype(entry) != AE_IFREG) {
    archive_entry_set_size(entry, 0);
  }

  const int r = archive_write_header(p->writer.get(), entry);
  report_write_result(p, source, r);
  if (r >= STATUS_WARN && fd) copy_file_data(p, entry, source, fd.get());
  if (r >= STATUS_WARN)
    report_write_result(p, source, archive_write_finish_entry(p->writer.get()));
  restore_time(p, entry, source, fd);
  end_verbose_line(p);
  return 0;
}

// Asks on the terminal for a new name: the name to use, or null to skip
// the entry. Without a terminal the name stays.
const char* cpio_rename(const char* name) {
  static char answer[1024];
  std::FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return name;
  std::fprintf(tty, "%s (Enter/./(new name))? ", printable(name).c_str());
  std::fflush(tty);
  const char* line = std::fgets(answer, sizeof answer, tty);
  std::fclose(tty);
  if (line == nullptr) return nullptr;
  char* s = answer;
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == '\n' || *s == '\0') return nullptr;
  if (s[0] == '.' && s[1] == '\n') return name;
  s[std::strcspn(s, "\n")] = '\0';
  return s;
}

// Describes one named file and writes it, after the link resolver has had
// its say. Returns 0, or the disk reader's result when nothing was written.
int file_to_archive(pellam* p, const char* source) {
  entry_ptr entry(archive_entry_new());
  if (!entry) orle_errc(1, 0, "Couldn't allocate entry");
  archive_entry_copy_sourcepath(entry.get(), source);
  const int r = archive_read_disk_entry_from_file(p->disk_reader.get(),
                                                  entry.get(), -1, nullptr);
  if (r < STATUS_FAILED)
    orle_errc(1, system_error(p->disk_reader.get()), "%s",
              printable(error_text(p->disk_reader.get())).c_str());
  if (r < STATUS_OK)
    orle_warnc(system_error(p->disk_reader.get()), "%s",
               printable(error_text(p->disk_reader.get())).c_str());
  if (r <= STATUS_FAILED) {
    p->exit_status = 1;
    return r;
  }
  if (p->uid_override >= 0)
    archive_entry_set_uid(entry.get(), static_cast<uid_t>(p->uid_override));
  if (p->gid_override >= 0)
    archive_entry_set_gid(entry.get(), static_cast<gid_t>(p->gid_override));

  const char* dest = source;
  if (p->mode_letter == 'p') {
    const char* rest = source;
    while (*rest == '/') ++rest;
    p->dest_path = p->dest_dir;
    p->dest_path += rest;
    dest = p->dest_path.c_str();
  }
  std::string renamed;
  if (p->rename_each) {
    const char* answer = cpio_rename(dest);
    if (answer == nullptr) return 0;
    renamed = answer;
    dest = renamed.c_str();
  }
  archive_entry_copy_pathname(entry.get(), dest);

  archive_entry* now = entry.release();
  archive_entry* spare = nullptr;
  if (p->link_resolver && archive_entry_filetype(now) != AE_IFDIR)
    archive_entry_linkify(p->link_resolver.get(), &now, &spare);
  entry_ptr first(now);
  entry_ptr second(spare);
  int result = 0;
  if (first) result = entry_to_archive(p, first.get());
  if (result == 0 && second) result = entry_to_archive(p, second.get());
  return result;
}

// Feeds every name of standard input to file_to_archive.
void archive_name_list(pellam* p) {
  line_reader_ptr names(orle_line_reader("-", p->null_names));
  while (const char* name = orle_line_reader_next(names.get()))
    file_to_archive(p, name);
}

// ---- Copy-in and list.

read_handle_ptr open_archive_reader(const pellam* p) {
  read_handle_ptr owner(archive_read_new());
  archive* a = owner.get();
  if (a == nullptr) orle_errc(1, 0, "Couldn't allocate archive object");
  archive_read_support_compression_all(a);
  archive_read_support_format_all(a);
  // Reading in larger pieces than the archive's blocks changes nothing but
  // the number of calls: a regular file, a pipe and a tape in either mode
  // all hand over what is there, up to the size asked for. With 512 bytes,
  // a body of a few kilobytes came in as many reads and as many writes.
  const size_t read_size =
      std::max(static_cast<size_t>(p->block_bytes), pellam_read_size);
  if (archive_read_open_file(a, p->archive_name, read_size) != STATUS_OK)
    orle_errc(1, system_error(a), "%s", printable(error_text(a)).c_str());
  return owner;
}

// The next entry, or null at the end. A warning (bytes skipped before a
// damaged header) is printed and the reading goes on, but what was there is
// lost: the run must not look successful.
archive_entry* next_entry(pellam* p, archive* a) {
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a, &entry);
  if (r == STATUS_EOF) return nullptr;
  if (r == STATUS_WARN) {
    std::fflush(stdout);  // the warning belongs after the names before it
    orle_warnc(0, "%s", printable(error_text(a)).c_str());
    p->exit_status = 1;
  } else if (r != STATUS_OK) {
    orle_errc(1, system_error(a), "%s", printable(error_text(a)).c_str());
  }
  return entry;
}

// Copies the entry's data blocks to the disk writer. A read failure ends
// the run; a write failure is returned.
int extract_data(archive* a, archive* disk) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == STATUS_EOF) return STATUS_OK;
    if (r != STATUS_OK) {
      orle_warnc(system_error(a), "%s", printable(error_text(a)).c_str());
      std::exit(1);
    }
    const ssize_t w = archive_write_data_block(disk, block, size, offset);
    if (w < 0) {
      orle_warnc(system_error(disk), "%s", printable(error_text(disk)).c_str());
      return static_cast<int>(w);
    }
  }
}

// Flushes the listing; output lost to a full disk or a closed pipe fails
// the run.
int finish_stdout(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    orle_warnc(errno, "Write error on standard output");
    return 1;
  }
  return status;
}

const char* lookup_name(std::unique_ptr<name_cache>& cache, unsigned long id,
                        bool is_user) {
  if (!cache) {
    cache = orle_try_make_unique<name_cache>();
    if (!cache) orle_errc(1, ENOMEM, "No more memory");
  }
  ++cache->probes;
  name_cache::slot& slot = cache->slots[id % name_cache::slot_count];
  if (slot.is_used && slot.id == id) {
    ++cache->hits;
    return slot.name.c_str();
  }
  errno = 0;
  const char* found = nullptr;
  if (is_user) {
    const passwd* pw = getpwuid(static_cast<uid_t>(id));
    if (pw != nullptr) found = pw->pw_name;
  } else {
    const struct group* gr = getgrgid(static_cast<gid_t>(id));
    if (gr != nullptr) found = gr->gr_name;
  }
  // No name, or an error looking: the number stands for the name.
  if (found == nullptr && errno != 0 && errno != ENOENT)
    orle_warnc(errno, is_user ? "getpwuid(%lu) failed" : "getgrgid(%lu) failed",
               id);
  slot.is_used = true;
  slot.id = id;
  slot.name = found != nullptr ? found : std::to_string(id);
  return slot.name.c_str();
}

void list_item_verbose(pellam* p, archive_entry* entry) {
  static std::time_t now = 0;
  if (now == 0) now = std::time(nullptr);

  std::string owner;
  std::string group;
  if (p->numeric_ids) {
    owner = std::to_string(archive_entry_uid(entry));
    group = std::to_string(archive_entry_gid(entry));
  } else {
    const char* u = archive_entry_uname(entry);
    owner = u != nullptr
                ? u
                : lookup_name(p->uname_cache, archive_entry_uid(entry), true);
    const char* g = archive_entry_gname(entry);
    group = g != nullptr
                ? g
                : lookup_name(p->gname_cache, archive_entry_gid(entry), false);
  }

  char size[64];
  const mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFCHR || type == AE_IFBLK)
    std::snprintf(size, sizeof size, "%lu,%lu", archive_entry_rdevmajor(entry),
                  archive_entry_rdevminor(entry));
  else
    std::snprintf(size, sizeof size, "%jd",
                  static_cast<intmax_t>(archive_entry_size(entry)));

  const std::time_t mtime = archive_entry_mtime(entry);
  const bool is_far = mtime - now > half_year || now - mtime > half_year;
  char date[64] = "";
  struct tm tm_buf;
  if (localtime_r(&mtime, &tm_buf) != nullptr)
    std::strftime(date, sizeof date, is_far ? "%b %e  %Y" : "%b %e %H:%M",
                  &tm_buf);

  std::printf("%s%3d %-8s %-8s %8s %12s %s", archive_entry_strmode(entry),
              static_cast<int>(archive_entry_nlink(entry)),
              printable(owner.c_str()).c_str(),
              printable(group.c_str()).c_str(), size, date,
              printable(archive_entry_pathname(entry)).c_str());
  if (const char* h = archive_entry_hardlink(entry))
    std::printf(" link to %s", printable(h).c_str());
  else if (const char* s = archive_entry_symlink(entry))
    std::printf(" -> %s", printable(s).c_str());
  std::printf("\n");
}

}  // namespace

std::string printable(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* c = text; *c != '\0'; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (u >= 0x20 && u != 0x7f && u != '\\') {
      out += *c;
      continue;
    }
    out += '\\';
    switch (*c) {
    case '\\': out += '\\'; break;
    case '\n': out += 'n'; break;
    case '\t': out += 't'; break;
    case '\r': out += 'r'; break;
    default:
      out += static_cast<char>('0' + ((u >> 6) & 7));
      out += static_cast<char>('0' + ((u >> 3) & 7));
      out += static_cast<char>('0' + (u & 7));
      break;
    }
  }
  return out;
}

void usage() {
  const char* p = orle_progname;
  std::fprintf(stderr, "Brief Usage:\n");
  std::fprintf(stderr, "  List:    %s -it < archive\n", p);
  std::fprintf(stderr, "  Extract: %s -i < archive\n", p);
  std::fprintf(stderr, "  Create:  %s -o < filenames > archive\n", p);
  std::fprintf(stderr, "  Help:    %s --help\n", p);
  std::exit(1);
}

void version() {
  std::printf("pellam %s -- %s\n", pellam_version_text, archive_version());
  std::exit(0);
}

void long_help() {
  const char* prog = orle_progname;
  std::fflush(stderr);
  std::printf("%s%s: manipulate archive files\n", prog,
              std::strcmp(prog, "pellam") != 0 ? "(pellam)" : "");
  for (const char* c = help_text; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == 'p') {
      std::fputs(prog, stdout);
      ++c;
    } else {
      std::putchar(*c);
    }
  }
  version();
}

int mode_out(pellam* p) {
  if (p->append_mode) orle_errc(1, 0, "Append mode not yet supported.");
  p->disk_reader = make_disk_reader(p);
  p->writer.reset(archive_write_new());
  archive* a = p->writer.get();
  if (a == nullptr) orle_errc(1, 0, "Failed to allocate archive object");
  if (set_compression(a, p->compression_code) < STATUS_WARN)
    orle_errc(1, 0, "Requested compression not available");
  set_thread_option(a, p->compression_threads);
  if (archive_write_set_format_by_name(a, p->format_name) != STATUS_OK)
    orle_errc(1, 0, "%s", error_text(a));
  archive_write_set_bytes_per_block(a, p->block_bytes);
  p->link_resolver = make_link_resolver();
  archive_entry_linkresolver_set_strategy(p->link_resolver.get(),
                                          archive_format(a));
  if (archive_write_open_file(a, p->archive_name) != STATUS_OK)
    orle_errc(1, 0, "%s", printable(error_text(a)).c_str());

  archive_name_list(p);
  // Links the resolver still holds: files whose other links were not named.
  for (;;) {
    archive_entry* left = nullptr;
    archive_entry* spare = nullptr;
    archive_entry_linkify(p->link_resolver.get(), &left, &spare);
    entry_ptr held(left);
    entry_ptr also(spare);
    if (!held) break;
    entry_to_archive(p, held.get());
  }

  if (archive_write_close(a) != STATUS_OK)
    orle_errc(1, 0, "%s", printable(error_text(a)).c_str());
  block_count_line(p, a);
  p->writer.reset();
  p->link_resolver.reset();
  p->disk_reader.reset();
  return p->exit_status;
}

int mode_in(pellam* p) {
  write_handle_ptr disk_owner(archive_write_disk_new());
  archive* disk = disk_owner.get();
  if (disk == nullptr) orle_errc(1, 0, "Couldn't allocate restore object");
  if (archive_write_disk_set_options(disk, p->disk_options) != STATUS_OK)
    orle_errc(1, 0, "%s", error_text(disk));
  read_handle_ptr reader = open_archive_reader(p);
  archive* a = reader.get();

  while (archive_entry* entry = next_entry(p, a)) {
    if (orle_excluded(p->patterns, archive_entry_pathname(entry))) continue;
    if (p->rename_each) {
      const char* name = archive_entry_pathname(entry);
      const char* answer = cpio_rename(name);
      if (answer == nullptr) continue;
      if (answer != name) archive_entry_copy_pathname(entry, answer);
    }
    const char* name = archive_entry_pathname(entry);
    if (p->verbosity > 0) std::printf("%s\n", printable(name).c_str());
    if (p->uid_override >= 0)
      archive_entry_set_uid(entry, static_cast<uid_t>(p->uid_override));
    if (p->gid_override >= 0)
      archive_entry_set_gid(entry, static_cast<gid_t>(p->gid_override));

    // Printed without the program name, as the entry's own line.
    auto report = [p, disk, name](int r) {
      if (r == STATUS_OK) return;
      std::fflush(stdout);
      std::fprintf(stderr, "%s: %s\n", printable(name).c_str(),
                   printable(error_text(disk)).c_str());
      if (r < STATUS_WARN && !is_deliberate_skip(disk)) p->exit_status = 1;
    };
    const int r = archive_write_header(disk, entry);
    report(r);
    if (r < STATUS_WARN) continue;
    // A warning still leaves a file to fill: the disk writer sets the size
    // to 0 when it wants no data.
    if (archive_entry_size(entry) > 0 && extract_data(a, disk) != STATUS_OK)
      p->exit_status = 1;
    report(archive_write_finish_entry(disk));
  }

  if (archive_read_close(a) != STATUS_OK)
    orle_errc(1, 0, "%s", printable(error_text(a)).c_str());
  if (archive_write_close(disk) != STATUS_OK)
    orle_errc(1, 0, "%s", printable(error_text(disk)).c_str());
  block_count_line(p, a);
  return finish_stdout(p->exit_status);
}

int mode_list(pellam* p) {
  read_handle_ptr reader = open_archive_reader(p);
  archive* a = reader.get();
  while (archive_entry* entry = next_entry(p, a)) {
    if (orle_excluded(p->patterns, archive_entry_pathname(entry))) continue;
    if (p->verbosity > 0)
      list_item_verbose(p, entry);
    else
      std::printf("%s\n", printable(archive_entry_pathname(entry)).c_str());
  }
  if (archive_read_close(a) != STATUS_OK)
    orle_errc(1, 0, "%s", printable(error_text(a)).c_str());
  block_count_line(p, a);
  return finish_stdout(p->exit_status);
}

int mode_pass(pellam* p, const char* target) {
  p->dest_dir = target;
  if (p->dest_dir.back() != '/') p->dest_dir += '/';
  p->writer.reset(archive_write_disk_new());
  archive* disk = p->writer.get();
  if (disk == nullptr) orle_errc(1, 0, "Failed to allocate archive object");
  if (archive_write_disk_set_options(disk, p->disk_options) != STATUS_OK)
    orle_errc(1, 0, "%s", error_text(disk));
  p->link_resolver = make_link_resolver();
  archive_write_disk_set_standard_lookup(disk);
  p->disk_reader = make_disk_reader(p);

  archive_name_list(p);

  // The tar strategy holds nothing back: whatever is left is not written.
  p->link_resolver.reset();
  if (archive_write_close(disk) != STATUS_OK)
    orle_errc(1, 0, "%s", printable(error_text(disk)).c_str());
  block_count_line(p, disk);
  p->writer.reset();
  p->disk_reader.reset();
  return p->exit_status;
}

int pellam_main(int argc, char** argv) {
  pellam settings{};
  pellam* p = &settings;
  p->copy_buffer = static_copy_buffer;
  p->copy_buffer_size = sizeof static_copy_buffer;

  orle_progname = "pellam";
  if (argc > 0 && argv[0] != nullptr) {
    const char* slash = std::strrchr(argv[0], '/');
    const char* base = slash != nullptr ? slash + 1 : argv[0];
    // An empty name would leave every message starting with ": ".
    if (*base != '\0') orle_progname = base;
  }
  p->uid_override = -1;
  p->gid_override = -1;
  p->disk_options = default_disk_options;
  if (geteuid() == 0) p->disk_options |= DISK_RESTORE_OWNER;
  p->block_bytes = pellam_default_block_bytes;

  p->arg_count = argc;
  p->arg_list = argv;
  pellam_parse_command_line(p);

  int status = 0;
  switch (p->mode_letter) {
  case 'i':
    for (int i = 0; i < p->arg_count; ++i)
      orle_include(&p->patterns, p->arg_list[i]);
    status = p->list_only ? mode_list(p) : mode_in(p);
    break;
  case 'o':
    if (p->format_name == nullptr) p->format_name = "odc";
    status = mode_out(p);
    break;
  case 'p':
    if (p->arg_count < 1 || p->arg_list[0][0] == '\0')
      orle_errc(1, 0, "-p mode requires a target directory");
    status = mode_pass(p, p->arg_list[0]);
    break;
  default: orle_errc(1, 0, "Must specify at least one of -i, -o, or -p");
  }

  p->uname_cache.reset();
  p->gname_cache.reset();
  orle_cleanup_exclusions(&p->patterns);
  return status;
}
