// Create (-c), append (-r) and update (-u) modes. Every operand ends up in
// write_archive: files and directories through the tree walker, "@archive"
// operands by copying another archive's entries, "-C dir" operands by moving
// the pending directory. Each object becomes an entry through the disk
// reader, passes the hard-link resolver and is written with its data.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "err.h"
#include "io.h"
#include "line_reader.h"
#include "matching.h"
#include "read_ahead.h"
#include "stowel.h"
#include "tree.h"

// Names and modification times of the entries already in the archive, in
// archive order (-u only). Each name appears once, with the time of its last
// copy.
struct update_item {
  std::string name;
  std::time_t mtime = 0;
  long mtime_nsec = 0;
};
struct update_list {
  std::vector<update_item> items;
};

int pathcmp(const char* a, const char* b) {
  // "./x" and "x" name the same file; a bare "./" is kept as it is.
  if (a[0] == '.' && a[1] == '/' && a[2] != '\0') a += 2;
  if (b[0] == '.' && b[1] == '/' && b[2] != '\0') b += 2;
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  if (*a == *b) return 0;
  // A directory is stored as "dir/" but named "dir" on the command line.
  if (*a == '\0' && b[0] == '/' && b[1] == '\0') return 0;
  if (*b == '\0' && a[0] == '/' && a[1] == '\0') return 0;
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

bool is_ar_index(archive* a, archive_entry* entry) {
  if ((archive_format(a) & FMT_FAMILY_MASK) != FMT_AR) return false;
  const char* p = archive_entry_pathname(entry);
  const std::string_view name = p != nullptr ? p : "";
  return name == "/" || name == "//" || name == "/SYM64/" ||
         name == "__.SYMDEF" || name == "__.SYMDEF SORTED";
}

namespace {

// Bytes read from a file or a source archive per data write.
constexpr std::size_t copy_buffer_size = 65536;
// Blocking of the archives this module reads to find their end or to copy.
constexpr int default_block_bytes = stowel_default_block_bytes;

// 1 when the object passes the date floors and, with -u, is newer than its
// last copy in the archive; 0 to leave it out.
int new_enough(const stowel* st, const char* path, const struct stat* s) {
  if (st->ctime_floor_sec > 0 &&
      !is_later(s->st_ctim.tv_sec, s->st_ctim.tv_nsec, st->ctime_floor_sec,
                st->ctime_floor_nsec))
    return 0;
  if (st->mtime_floor_sec > 0 &&
      !is_later(s->st_mtim.tv_sec, s->st_mtim.tv_nsec, st->mtime_floor_sec,
                st->mtime_floor_nsec))
    return 0;
  if (st->update_list != nullptr) {
    for (const update_item& item : st->update_list->items) {
      if (pathcmp(path, item.name.c_str()) != 0) continue;
      // Most members store whole seconds only; judged against those, every
      // unchanged file would look newer by its fraction of a second.
      const long file_nsec = item.mtime_nsec == 0 ? 0 : s->st_mtim.tv_nsec;
      return is_later(s->st_mtim.tv_sec, file_nsec, item.mtime, item.mtime_nsec)
                 ? 1
                 : 0;
    }
  }
  return 1;
}

// Records an archive member for -u; a later copy of a name replaces the
// time of the earlier one.
void add_dir_list(stowel* st, const char* path, std::time_t mtime,
                  long mtime_nsec) {
  for (update_item& item : st->update_list->items) {
    if (item.name == path) {
      item.mtime = mtime;
      item.mtime_nsec = mtime_nsec;
      return;
    }
  }
  st->update_list->items.push_back(update_item{path, mtime, mtime_nsec});
}

// How a compression option is named in messages.
std::string compression_option_text(char code) {
  if (code == stowel_lzma_code) return "--lzma";
  if (code == stowel_zstd_code) return "--zstd";
  return std::string("-") + code;
}

void set_compression(stowel* st, archive* a) {
  int r = STATUS_OK;
  if (st->compress_command != nullptr) {
    if (archive_write_set_compression_program(a, st->compress_command) !=
        STATUS_OK)
      orle_errc(1, 0, "Unsupported compression option %s",
                "--use-compress-program");
    return;
  }
  switch (st->compression_code) {
  case 0: r = archive_write_set_compression_none(a); break;
  case 'z': r = archive_write_set_compression_gzip(a); break;
  case 'j':
  case 'y': r = archive_write_set_compression_bzip2(a); break;
  case 'J': r = archive_write_set_compression_xz(a); break;
  case stowel_lzma_code: r = archive_write_set_compression_lzma(a); break;
  case 'Z': r = archive_write_set_compression_compress(a); break;
  case stowel_zstd_code: r = archive_write_set_compression_zstd(a); break;
  default:
    orle_errc(1, 0, "Unrecognized compression option %s",
              compression_option_text(st->compression_code).c_str());
  }
  if (r != STATUS_OK)
    orle_errc(1, 0, "Unsupported compression option %s",
              compression_option_text(st->compression_code).c_str());
}

// -b sets both the blocking and the final block; without it the last block
// is left to the sink.
void set_block_size(const stowel* st, archive* a) {
  if (st->block_bytes != 0) {
    archive_write_set_bytes_per_block(a, st->block_bytes);
    archive_write_set_bytes_in_last_block(a, st->block_bytes);
  } else {
    archive_write_set_bytes_per_block(a, default_block_bytes);
  }
}

// -a: the compression GNU tar gives each archive name suffix; 0 when the
// name has none of them.
char compression_for_suffix(const char* name) {
  struct suffix_code {
    const char* suffix;
    char code;
  };
  constexpr suffix_code suffixes[] = {
      {".gz", 'z'},
      {".tgz", 'z'},
      {".taz", 'z'},
      {".bz2", 'j'},
      {".tbz", 'j'},
      {".tbz2", 'j'},
      {".tz2", 'j'},
      {".xz", 'J'},
      {".txz", 'J'},
      {".lzma", stowel_lzma_code},
      {".tlz", stowel_lzma_code},
      {".Z", 'Z'},
      {".taZ", 'Z'},
      {".zst", stowel_zstd_code},
      {".tzst", stowel_zstd_code},
  };
  if (name == nullptr) return 0;
  const std::size_t n = std::strlen(name);
  for (const suffix_code& s : suffixes) {
    const std::size_t k = std::strlen(s.suffix);
    if (n > k && std::strcmp(name + n - k, s.suffix) == 0) return s.code;
  }
  return 0;
}

// With --mtime the archive must not depend on when or where it is made:
// the gzip header takes the forced time instead of the clock, and full
// pax leaves out the device, inode and link count of each file. Set
// before the user's --options, which may still change them.
void set_reproducible_options(const stowel* st, archive* a) {
  if (!st->has_forced_mtime) return;
  if (archive_compression(a) == COMP_GZIP) {
    const std::string option =
        "gzip:timestamp=" +
        std::to_string(static_cast<long long>(st->forced_mtime_sec));
    archive_write_set_compressor_options(a, option.c_str());
  }
  archive_write_set_format_options(a, "pax:!devino");
}

// --threads reaches the compressors that have threads; the others (and an
// external program) ignore it.
void set_thread_option(const stowel* st, archive* a) {
  if (st->compression_threads == 0 || st->compress_command != nullptr) return;
  const int code = archive_compression(a);
  if (code != COMP_GZIP && code != COMP_BZIP2 && code != COMP_XZ &&
      code != COMP_ZSTD)
    return;
  const std::string option =
      "threads=" + std::to_string(st->compression_threads);
  archive_write_set_compressor_options(a, option.c_str());
}

void set_write_options(const stowel* st, archive* a) {
  if (st->format_options == nullptr) return;
  if (archive_write_set_options(a, st->format_options) != STATUS_OK)
    orle_errc(1, 0, "%s", archive_error_string(a));
}

// Reports a non-OK header result: on the pending "a name" line with -v,
// else as a warning of its own. A fatal result ends the run; a refused
// entry sets the exit status.
void report_header_result(stowel* st, archive* a, archive_entry* entry, int r) {
  if (r == STATUS_OK) return;
  if (st->verbosity > 0)
    safe_fprintf(stderr, ": %s", archive_error_string(a));
  else
    orle_warnc(0, "%s: %s", escaped(archive_entry_pathname(entry)).get(),
               escaped(archive_error_string(a)).get());
  if (r == STATUS_FATAL) std::exit(1);
  // An entry the format refused (a name too long for ustar, say) is missing
  // from the archive, so the run must not look successful. Two refusals are
  // left out on purpose and stay warnings: a socket, which no tar format
  // holds, and the archive itself (reported with error number 0).
  if (r == STATUS_FAILED && archive_entry_filetype(entry) != AE_IFSOCK &&
      archive_errno(a) != 0)
    st->exit_status = 1;
}

// --mtime, --owner, --group and --numeric-owner: what an entry says of its
// time and owner as it goes into the archive. Under --mtime it keeps no
// access, change or birth time either: those differ on every machine.
void apply_entry_overrides(const stowel* st, archive_entry* entry) {
  if (st->has_forced_mtime) {
    if (!st->clamp_mtime ||
        is_later(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry),
                 st->forced_mtime_sec, st->forced_mtime_nsec))
      archive_entry_set_mtime(entry, st->forced_mtime_sec,
                              st->forced_mtime_nsec);
    archive_entry_unset_atime(entry);
    archive_entry_unset_ctime(entry);
    archive_entry_unset_birthtime(entry);
  }
  const id_override& owner = st->owner_override;
  if (owner.has_id) archive_entry_set_uid(entry, static_cast<uid_t>(owner.id));
  if (owner.has_name)
    archive_entry_copy_uname(entry,
                             owner.name.empty() ? nullptr : owner.name.c_str());
  const id_override& group = st->group_override;
  if (group.has_id) archive_entry_set_gid(entry, static_cast<gid_t>(group.id));
  if (group.has_name)
    archive_entry_copy_gname(entry,
                             group.name.empty() ? nullptr : group.name.c_str());
  if (st->ids_only != 0) {
    archive_entry_set_uname(entry, nullptr);
    archive_entry_set_gname(entry, nullptr);
  }
}

// Copies a file's contents into the current entry. `next` hands out the
// next piece of the file: its length (0 at the end, -1 with errno set on a
// read error) and where it lies. -1 when the archive refused the data (the
// run must stop), 0 otherwise.
template <typename Next>
int write_entry_data(stowel* st, archive* a, archive_entry* entry,
                     Next&& next) {
  std::int64_t progress = 0;
  for (;;) {
    const unsigned char* piece = nullptr;
    const ssize_t n = next(&piece);
    if (n < 0) {
      // The writer fills the rest of the entry with zeros; the run must not
      // look successful.
      const int error = errno;
      orle_warnc(error, "%s: Read error",
                 escaped(archive_entry_pathname(entry)).get());
      st->exit_status = 1;
      return 0;
    }
    if (n == 0) {
      // The writer pads the entry to the size in its header; what the
      // archive holds there is not the file.
      const std::int64_t missing = archive_entry_size(entry) - progress;
      if (missing > 0) {
        orle_warnc(0, "%s: File shrank by %s bytes; padding with zeros",
                   escaped(archive_entry_pathname(entry)).get(),
                   tar_i64toa(missing));
        st->exit_status = 1;
      }
      return 0;
    }
    if (need_report()) report_write(st, a, entry, progress);
    const ssize_t w = archive_write_data(a, piece, static_cast<std::size_t>(n));
    if (w < 0) {
      orle_warnc(0, "%s", escaped(archive_error_string(a)).get());
      return -1;
    }
    if (w < n) {
      orle_warnc(0,
                 "%s: Truncated write; file may have grown while being "
                 "archived.",
                 escaped(archive_entry_pathname(entry)).get());
      return 0;
    }
    progress += w;
    report_checkpoints(st, a, true, st->verbosity > 0);
  }
}

// The data of a file opened here.
int write_file_data(stowel* st, archive* a, archive_entry* entry, int fd) {
  unsigned char* buffer = st->copy_buffer.get();
  return write_entry_data(st, a, entry, [&](const unsigned char** piece) {
    *piece = buffer;
    return orle_read(fd, buffer, copy_buffer_size);
  });
}

// The data a worker read ahead, in the pieces reads of the file would have
// given, so that progress reports and checkpoints come as they would.
int write_read_ahead_data(stowel* st, archive* a, archive_entry* entry,
                          const read_ahead_job& job) {
  std::size_t offset = 0;
  return write_entry_data(st, a, entry, [&](const unsigned char** piece) {
    const std::size_t n = std::min(job.length - offset, copy_buffer_size);
    if (n == 0 && job.read_error != 0) {
      errno = job.read_error;
      return static_cast<ssize_t>(-1);
    }
    *piece = job.data.get() + offset;
    offset += n;
    return static_cast<ssize_t>(n);
  });
}

// True when the open descriptor is the regular file the entry describes;
// its size goes to *size. Between the walk's stat and the open the name may
// have been replaced: a symbolic link would hand us another file's
// contents, a FIFO would never deliver any.
bool is_described_file(int fd, archive_entry* entry, std::int64_t* size) {
  struct stat s;
  if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) return false;
  *size = s.st_size;
  if (archive_entry_ino64(entry) == 0) return true;  // nothing to compare
  return s.st_dev == archive_entry_dev(entry) &&
         static_cast<std::uint64_t>(s.st_ino) == archive_entry_ino64(entry);
}

// A hard-linked file whose first name is not in the archive (it could not
// be read, or the format refused its header). The link resolver makes the
// later names links to that first one, which would leave them pointing at
// nothing; the first later name that can be written carries the data.
struct left_out_file {
  dev_t dev;
  std::uint64_t ino;
  std::string stored_as;  // the name holding the data; empty until then
};

// The files left out in this run of write_archive.
std::vector<left_out_file>& left_out_files() {
  static std::vector<left_out_file> files;
  return files;
}

left_out_file* find_left_out(archive_entry* entry) {
  for (left_out_file& f : left_out_files())
    if (f.dev == archive_entry_dev(entry) &&
        f.ino == archive_entry_ino64(entry))
      return &f;
  return nullptr;
}

// Called when an entry is not written.
void remember_left_out(archive_entry* entry) {
  if (archive_entry_nlink(entry) < 2 ||
      archive_entry_hardlink(entry) != nullptr)
    return;
  if (find_left_out(entry) == nullptr)
    left_out_files().push_back(
        {archive_entry_dev(entry), archive_entry_ino64(entry), {}});
}

// Where the data of entries the link resolver holds back is read from when
// they come out, by then from another directory or after the walk: the
// directory the walk started from and the path the walk reached them by.
std::unordered_map<const archive_entry*, file_source>& held_sources() {
  static std::unordered_map<const archive_entry*, file_source> sources;
  return sources;
}

// Where to read an entry's data: its own source when it is the one the
// walk found, else what was noted when it was held back.
file_source source_of(archive_entry* entry, archive_entry* submitted,
                      const file_source* own) {
  if (entry == submitted && own != nullptr) return *own;
  auto& held = held_sources();
  const auto it = held.find(entry);
  if (it != held.end()) {
    file_source source = std::move(it->second);
    held.erase(it);
    return source;
  }
  const char* path = archive_entry_sourcepath(entry);
  return {nullptr, path != nullptr ? path : archive_entry_pathname(entry)};
}

// Reports a file that could not be archived as it was found.
void report_unread(stowel* st, archive_entry* entry, const file_source& source,
                   bool replaced, int error) {
  remember_left_out(entry);
  if (replaced) {
    if (st->verbosity > 0)
      std::fprintf(stderr, ": File was replaced before it could be read");
    else
      orle_warnc(0, "%s: File was replaced before it could be read",
                 escaped(source.name.c_str()).get());
  } else if (st->verbosity > 0) {
    std::fprintf(stderr, ": %s", std::strerror(error));
  } else {
    orle_warnc(error, "%s: could not open file",
               escaped(source.name.c_str()).get());
  }
  // The object was asked for and is not in the archive.
  st->exit_status = 1;
}

// Writes one entry from the disk, with its data when it has any: the data a
// worker read ahead (`job`, when there is one and it read the file), else
// read here from `source`.
void write_entry_backend(stowel* st, archive* a, archive_entry* entry,
                         const file_source& source,
                         const read_ahead_job* job) {
  // A link to a name the archive lacks becomes the file itself, or a link to
  // the name that took over the data.
  left_out_file* orphan = nullptr;
  if (archive_entry_hardlink(entry) != nullptr) {
    orphan = find_left_out(entry);
    if (orphan != nullptr && !orphan->stored_as.empty()) {
      archive_entry_copy_hardlink(entry, orphan->stored_as.c_str());
      orphan = nullptr;
    } else if (orphan != nullptr) {
      archive_entry_copy_hardlink(entry, nullptr);
    }
  }
  // A file the worker left, or could not open for want of descriptors (the
  // workers and the directories held for them use some), is opened here
  // as without the workers.
  if (job != nullptr && (job->left_to_writer || job->open_error == EMFILE ||
                         job->open_error == ENFILE))
    job = nullptr;
  unique_fd fd;
  if (archive_entry_size(entry) > 0 || orphan != nullptr) {
    std::int64_t size = 0;
    if (job != nullptr) {
      if (job->open_error != 0 || job->replaced) {
        report_unread(st, entry, source, job->replaced, job->open_error);
        return;
      }
      size = job->size;
    } else {
      fd.reset(open_source(source));
      if (!fd || !is_described_file(fd.get(), entry, &size)) {
        report_unread(st, entry, source, static_cast<bool>(fd), errno);
        return;
      }
    }
    if (orphan != nullptr) archive_entry_set_size(entry, size);
  } else {
    job = nullptr;  // nothing of the file goes in
  }
  apply_entry_overrides(st, entry);
  const int r = archive_write_header(a, entry);
  report_header_result(st, a, entry, r);
  report_checkpoints(st, a, true, st->verbosity > 0);
  if (r < STATUS_WARN)
    remember_left_out(entry);
  else if (orphan != nullptr)
    orphan->stored_as = archive_entry_pathname(entry);
  if (r >= STATUS_WARN && archive_entry_size(entry) > 0) {
    const int w = job != nullptr ? write_read_ahead_data(st, a, entry, *job)
                  : fd           ? write_file_data(st, a, entry, fd.get())
                                 : 0;
    if (w != 0) std::exit(1);
  }
}

// An object the walk has found, waiting for its turn to be written.
struct pending_entry {
  entry_ptr entry;  // null until the job has looked the name up
  file_source source;
  std::unique_ptr<read_ahead_job> job;  // null: read when written
  // The directory the walk started in and the path it reached the object
  // by: for a file with several links, which the resolver may hold back, and
  // for an object whose status the job looks up.
  file_source walked;
};

// Hands an entry to the link resolver and writes what it gives back.
void write_linkified(stowel* st, archive* a, pending_entry& item) {
  archive_entry* submitted = item.entry.release();
  archive_entry* first = submitted;
  archive_entry* spare = nullptr;
  archive_entry_linkify(st->link_resolver.get(), &first, &spare);
  entry_ptr now(first);
  entry_ptr later(spare);
  if (now.get() != submitted && later.get() != submitted &&
      !item.walked.name.empty())
    held_sources()[submitted] = std::move(item.walked);
  const auto write = [&](archive_entry* e) {
    const bool own = e == submitted;
    write_entry_backend(st, a, e, source_of(e, submitted, &item.source),
                        own ? item.job.get() : nullptr);
  };
  if (now) write(now.get());
  if (later) write(later.get());
}

// Bounds of the read-ahead: a worker reads a file whole when it is no
// larger than this (a larger one costs more in fresh memory, page by page,
// than the writer spends reading it into its one buffer), and the jobs
// waiting to be written hold this much at most.
constexpr std::int64_t read_ahead_file_limit = 64 << 10;
constexpr std::size_t read_ahead_budget = std::size_t{64} << 20;
// Objects waiting at most, and the directories they may hold open.
constexpr std::size_t read_ahead_max_entries = 4096;
constexpr int read_ahead_max_dirs = 64;
// Below this many descriptors allowed, no read-ahead.
constexpr rlim_t read_ahead_min_descriptors = 256;

// Workers for the read-ahead: --threads, by default one for each processor,
// at most 8 (more only wait on the same disk); 1 reads every file on the
// writing thread, as a run without the pool does.
int read_ahead_threads(const stowel* st) {
  const int asked = st->compression_threads;
  if (asked == 1) return 0;
  // The workers and the directories held for them take up to about 80
  // descriptors; under a tighter limit the walk and the writer need
  // them more.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < read_ahead_min_descriptors)
    return 0;
  return std::min(
      asked > 0 ? asked : tessera_common::processors_available(), 8);
}

// The read-ahead workers of this run of write_archive; null when every
// file is read by the writer.
read_ahead_pool*& active_pool() {
  static read_ahead_pool* pool = nullptr;
  return pool;
}

// The objects one walk has found and not yet written, oldest first.
class write_queue {
 public:
  write_queue(stowel* st, archive* a) : st_(st), a_(a) {}
  write_queue(const write_queue&) = delete;
  write_queue& operator=(const write_queue&) = delete;
  ~write_queue() { drain(); }

  void push(pending_entry item) {
    read_ahead_pool* pool = active_pool();
    if (item.job != nullptr) pool->submit(item.job.get());
    items_.push_back(std::move(item));
    // Whatever is ready goes out now, so that the writer keeps pace with
    // the walk and the workers.
    while (!items_.empty() &&
           (pool == nullptr || items_.size() > read_ahead_max_entries ||
            items_.front().job == nullptr ||
            pool->is_done(*items_.front().job)))
      write_front();
  }

  // Makes room for another open directory.
  void limit_dirs() {
    while (!items_.empty() && walk_dir::live_count() >= read_ahead_max_dirs)
      write_front();
  }

  // Writes everything waiting: before a message of the walk, so that
  // messages and entries keep their order, and at the end.
  void drain() {
    while (!items_.empty()) write_front();
  }

 private:
  void write_front();

  stowel* st_;
  archive* a_;
  std::deque<pending_entry> items_;
};

// A regular file as the listing showed it, whose status the job looked up:
// the entry the walk would have made for it, or null (with the message
// given) when there is none to write.
entry_ptr entry_from_status(stowel* st, const pending_entry& item) {
  const read_ahead_job& job = *item.job;
  const char* name = item.walked.name.c_str();
  if (job.status_error != 0) {
    orle_warnc(job.status_error, "%s: Cannot stat", escaped(name).get());
    st->exit_status = 1;
    return nullptr;
  }
  if (!new_enough(st, name, &job.status)) return nullptr;
  entry_ptr entry(archive_entry_new());
  if (!entry) orle_errc(1, ENOMEM, "cannot allocate memory");
  archive_entry_copy_pathname(entry.get(), name);
  archive_entry_copy_sourcepath(entry.get(), item.source.name.c_str());
  archive* disk = st->disk_reader.get();
  archive_read_disk_set_symlink_physical(disk);
  int rd;
  if (S_ISREG(job.status.st_mode)) {
    rd = archive_read_disk_entry_from_file(disk, entry.get(), -1, &job.status);
  } else {
    // Replaced by another kind of object since it was listed: what is
    // read of it by name (a link's target) is read from where it was
    // found, and the walk's directory is current again afterwards. (A
    // directory that came in its place is archived without its contents.)
    const unique_fd back(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!back || fchdir(item.source.dir->fd()) != 0) {
      orle_warnc(errno, "%s: Cannot stat", escaped(name).get());
      st->exit_status = 1;
      return nullptr;
    }
    rd = archive_read_disk_entry_from_file(disk, entry.get(), -1, &job.status);
    if (fchdir(back.get()) != 0)
      orle_errc(1, errno, "%s: Unable to continue traversing directory tree",
                escaped(name).get());
  }
  if (rd != STATUS_OK)
    orle_warnc(archive_errno(disk), "%s",
               escaped(archive_error_string(disk)).get());
  if (rd < STATUS_WARN) return nullptr;
  return entry;
}

void write_queue::write_front() {
  pending_entry item = std::move(items_.front());
  items_.pop_front();
  read_ahead_pool* pool = active_pool();
  if (item.job != nullptr) pool->wait(*item.job);
  if (!item.entry) {
    item.entry = entry_from_status(st_, item);
    if (!item.entry) {
      pool->release(*item.job);
      return;
    }
  }
  archive_entry* entry = item.entry.get();
  if (edit_pathname(st_, entry) != 0) {
    if (item.job != nullptr) pool->release(*item.job);
    return;
  }
  if (st_->verbosity > 0)
    safe_fprintf(stderr, "a %s", archive_entry_pathname(entry));
  if (archive_entry_filetype(entry) != AE_IFREG)
    archive_entry_set_size(entry, 0);
  write_linkified(st_, a_, item);
  if (st_->verbosity > 0) std::fprintf(stderr, "\n");
  if (item.job != nullptr) pool->release(*item.job);
}

// Walks one operand and writes every object in it.
void write_hierarchy(stowel* st, archive* a, const char* path) {
  char follow = st->follow_mode;
  tree_ptr tree(tree_open(path));
  if (!tree) {
    const int error = errno;
    orle_warnc(error, "%s: Cannot open", escaped(path).get());
    st->exit_status = 1;
    return;
  }
  tree_set_order(tree.get(), static_cast<tree_order>(st->sort_order));
  tree_state* t = tree.get();
  read_ahead_pool* pool = active_pool();
  // Names held back by the link resolver are opened from here, by their
  // whole path, once the walk has moved on.
  const std::shared_ptr<walk_dir> start = walk_dir::open_current();
  // The current directory of the walk, opened when a name in it is first
  // queued; it changes with every result other than an item.
  std::shared_ptr<walk_dir> here;
  write_queue queue(st, a);
  const bool defer_status =
      pool != nullptr && st->xattrs_choice <= 0 && st->acls_choice <= 0;
  bool is_first = true;
  dev_t first_dev = 0;
  for (int r; (r = tree_next(t)) != TREE_DONE;) {
    const char* name = tree_current_path(t);
    if (r != TREE_ITEM) here.reset();
    if (r == TREE_FATAL) {
      queue.drain();
      orle_errc(1, tree_errno(t),
                "%s: Unable to continue traversing directory tree",
                escaped(name).get());
    }
    if (r == TREE_DIR_ERROR) {
      queue.drain();
      orle_warnc(tree_errno(t), "%s: Couldn't visit directory",
                 escaped(name).get());
      st->exit_status = 1;
    }
    if (r != TREE_ITEM) continue;

    if (orle_excluded(st->patterns, name)) continue;

    // A regular file by its listing: the job looks up its status too (the
    // rest of the walk needs nothing of it), unless something is read of
    // it by name here (extended attributes, ACLs) or links are followed.
    if (defer_status && !is_first && follow != 'L' &&
        tree_current_listed_type(t) == DT_REG) {
      if (!here) {
        queue.limit_dirs();
        here = walk_dir::open_current();
      }
      if (here) {
        pending_entry item;
        item.source = {here, tree_current_access_path(t)};
        item.walked = {start, name};
        auto job = std::make_unique<read_ahead_job>();
        job->source = item.source;
        job->status_first = true;
        item.job = std::move(job);
        queue.push(std::move(item));
        continue;
      }
    }

    const struct stat* lst = tree_current_lstat(t);
    if (lst == nullptr) {
      const int error = errno;
      queue.drain();
      orle_warnc(error, "%s: Cannot stat", escaped(name).get());
      st->exit_status = 1;
      continue;
    }

    // -H follows only the operand itself; -L follows everything.
    char mode = follow;
    if (follow == 'H') {
      follow = 'P';
      mode = 'L';
    }
    const struct stat* used = nullptr;
    bool descend = false;
    if (mode == 'L') {
      used = tree_current_stat(t);
      if (used != nullptr) {
        descend = tree_current_is_dir(t) != 0;
        archive_read_disk_set_symlink_logical(st->disk_reader.get());
      }
    }
    if (used == nullptr) {  // physical, or a link whose target is gone
      used = lst;
      descend = tree_current_is_physical_dir(t) != 0;
      archive_read_disk_set_symlink_physical(st->disk_reader.get());
    }

    if (st->same_device_only) {
      if (is_first)
        first_dev = used->st_dev;
      else if (descend && used->st_dev != first_dev)
        descend = false;  // archived itself, but not entered
    }
    is_first = false;

    if (!new_enough(st, name, used)) {
      // An unchanged directory can still hold changed files.
      if (descend && !st->no_descend) tree_descend(t);
      continue;
    }

    entry_ptr entry(archive_entry_new());
    if (!entry) orle_errc(1, ENOMEM, "cannot allocate memory");
    archive_entry_copy_pathname(entry.get(), name);
    archive_entry_copy_sourcepath(entry.get(), tree_current_access_path(t));
    archive* disk = st->disk_reader.get();
    const int rd =
        archive_read_disk_entry_from_file(disk, entry.get(), -1, used);
    if (rd != STATUS_OK) {
      queue.drain();
      orle_warnc(archive_errno(disk), "%s",
                 escaped(archive_error_string(disk)).get());
    }
    if (rd < STATUS_WARN) continue;

    if (st->confirm_each) {
      queue.drain();
      if (!yes("add '%s'", escaped(name).get())) continue;
    }

    // Descend before the name edit (made when the entry is written), so a
    // directory whose own name is edited away still has its contents
    // archived.
    if (descend && !st->no_descend) tree_descend(t);

    pending_entry item;
    item.entry = std::move(entry);
    const bool is_file = S_ISREG(used->st_mode);
    if (is_file && used->st_nlink > 1)
      item.walked = {start, name};
    if (pool == nullptr) {
      // Written before the walk moves on: the name is good where we are.
      item.source.name = tree_current_access_path(t);
      queue.push(std::move(item));
      continue;
    }
    if (!here) {
      queue.limit_dirs();
      here = walk_dir::open_current();
    }
    item.source = {here, tree_current_access_path(t)};
    if (!here) {
      // Without a hold on the directory the name is good only until the
      // walk moves on.
      queue.push(std::move(item));
      queue.drain();
      continue;
    }
    if (is_file && used->st_nlink == 1 && used->st_size > 0 &&
        used->st_size <= read_ahead_file_limit) {
      auto job = std::make_unique<read_ahead_job>();
      job->source = item.source;
      job->dev = archive_entry_dev(item.entry.get());
      job->ino = archive_entry_ino64(item.entry.get());
      job->limit = static_cast<std::size_t>(used->st_size) + 1;
      item.job = std::move(job);
    }
    queue.push(std::move(item));
  }
  queue.drain();
}

// Copies the data of the source archive's current entry. -1 when the
// archive being written refused it, 1 when the source could not be read,
// 0 otherwise.
int copy_file_data(stowel* st, archive* a, archive* in, archive_entry* entry) {
  std::int64_t progress = 0;
  for (;;) {
    const ssize_t n =
        archive_read_data(in, st->copy_buffer.get(), copy_buffer_size);
    if (n < 0) return 1;
    if (n == 0) return 0;
    if (need_report()) report_write(st, a, entry, progress);
    const ssize_t w = archive_write_data(a, st->copy_buffer.get(),
                                         static_cast<std::size_t>(n));
    if (w < n) {
      orle_warnc(0, "%s", escaped(archive_error_string(a)).get());
      return -1;
    }
    progress += w;
    report_checkpoints(st, a, true, st->verbosity > 0);
  }
}

// Copies every entry of an open source archive. 0 when it was read to its
// end, -1 after a read error (its message is on `in`).
int append_archive(stowel* st, archive* a, archive* in) {
  archive_entry* entry = nullptr;
  int r;
  bool read_failed = false;
  while ((r = archive_read_next_header(in, &entry)) == STATUS_OK ||
         r == STATUS_WARN) {
    if (r == STATUS_WARN) {
      // The entry is usable; say what the reader found odd.
      orle_warnc(0, "%s", escaped(archive_error_string(in)).get());
      st->exit_status = 1;
    }
    if (is_ar_index(in, entry)) continue;
    if (!new_enough(st, archive_entry_pathname(entry),
                    archive_entry_stat(entry)))
      continue;
    if (orle_excluded(st->patterns, archive_entry_pathname(entry))) continue;
    if (st->confirm_each &&
        !yes("copy '%s'", escaped(archive_entry_pathname(entry)).get()))
      continue;
    if (st->verbosity > 0)
      safe_fprintf(stderr, "a %s", archive_entry_pathname(entry));
    if (need_report()) report_write(st, a, entry, 0);

    apply_entry_overrides(st, entry);
    const int e = archive_write_header(a, entry);
    report_header_result(st, a, entry, e);
    report_checkpoints(st, a, true, st->verbosity > 0);
    if (e >= STATUS_WARN) {
      if (archive_entry_size(entry) == 0) {
        archive_read_data_skip(in);
      } else {
        const int c = copy_file_data(st, a, in, entry);
        if (c < 0) std::exit(1);
        if (c > 0) read_failed = true;
      }
    }
    if (st->verbosity > 0) std::fprintf(stderr, "\n");
    if (read_failed) break;
  }
  return (read_failed || r != STATUS_EOF) ? -1 : 0;
}

// The regular file an archive is being written into, if it is one.
struct file_identity {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

file_identity identity_of(int stat_result, const struct stat& s) {
  file_identity id;
  if (stat_result == 0 && S_ISREG(s.st_mode)) {
    id.known = true;
    id.dev = s.st_dev;
    id.ino = s.st_ino;
  }
  return id;
}

// Taken before any -C moves the working directory away from the name.
file_identity output_identity(const stowel* st) {
  struct stat s;
  if (st->archive_fd) return identity_of(fstat(st->archive_fd.get(), &s), s);
  if (st->archive_name == nullptr) return identity_of(fstat(1, &s), s);
  return identity_of(stat(st->archive_name, &s), s);
}

// Copies the entries of the named archive ("-" is standard input). Always 0:
// a bad source archive is reported and the next operand follows.
int append_archive_filename(stowel* st, archive* a, const char* name,
                            const file_identity& output) {
  // An empty name reads standard input too.
  const bool is_stdin = name[0] == '\0' || std::strcmp(name, "-") == 0;
  struct stat s;
  const file_identity source =
      identity_of(is_stdin ? fstat(0, &s) : stat(name, &s), s);
  if (output.known && source.known && source.dev == output.dev &&
      source.ino == output.ino) {
    // The copy would read back what it has just written, without end.
    orle_warnc(0, "%s: Can't add archive to itself", escaped(name).get());
    st->exit_status = 1;
    return 0;
  }
  read_handle_ptr in(archive_read_new());
  if (!in) orle_errc(1, ENOMEM, "cannot allocate memory");
  archive_read_support_compression_all(in.get());
  archive_read_support_format_all(in.get());
  const char* open_name = std::strcmp(name, "-") == 0 ? nullptr : name;
  if (archive_read_open_file(in.get(), open_name, default_block_bytes) !=
      STATUS_OK) {
    orle_warnc(0, "%s", escaped(archive_error_string(in.get())).get());
    st->exit_status = 1;
    return 0;
  }
  if (append_archive(st, a, in.get()) != 0) {
    orle_warnc(0, "Error reading archive %s: %s", escaped(name).get(),
               escaped(archive_error_string(in.get())).get());
    st->exit_status = 1;
  }
  return 0;
}

// Writes every name of the -T file; a line "-C" makes the next line a
// directory to change into (not with --null, where "-C" is a plain name).
void archive_names_from_file(stowel* st, archive* a) {
  st->next_line_is_dir = false;
  line_reader_ptr reader(orle_line_reader(st->names_file, st->null_names));
  while (const char* line = orle_line_reader_next(reader.get())) {
    if (st->next_line_is_dir) {
      set_chdir(st, line);
      st->next_line_is_dir = false;
    } else if (st->null_names == 0 && std::strcmp(line, "-C") == 0) {
      st->next_line_is_dir = true;
    } else {
      if (line[0] != '/') do_chdir(st);
      // Names from a file are never "@archive" operands.
      write_hierarchy(st, a, line);
    }
  }
  if (st->next_line_is_dir)
    orle_errc(1, errno,
              "Unexpected end of filename list; directory expected after -C");
}

// Writes the names file and the operands into the open handle, then closes
// it; the caller's owner frees it.
void write_archive(archive* a, stowel* st) {
  st->copy_buffer.reset(
      static_cast<unsigned char*>(std::malloc(copy_buffer_size)));
  if (!st->copy_buffer) orle_errc(1, ENOMEM, "cannot allocate memory");
  st->link_resolver.reset(archive_entry_linkresolver_new());
  if (!st->link_resolver) orle_errc(1, ENOMEM, "cannot create link resolver");
  // ar has no hard links: every name of a file is a member with its own
  // data, which is how the old cpio formats store links.
  const int link_format = (archive_format(a) & FMT_FAMILY_MASK) == FMT_AR
                              ? FMT_CPIO_ODC
                              : archive_format(a);
  archive_entry_linkresolver_set_strategy(st->link_resolver.get(), link_format);
  st->disk_reader.reset(archive_read_disk_new());
  if (!st->disk_reader) orle_errc(1, ENOMEM, "Cannot create read_disk object");
  archive_read_disk_set_standard_lookup(st->disk_reader.get());
  archive_read_disk_set_options(st->disk_reader.get(),
                                (st->xattrs_choice > 0 ? READ_DISK_XATTRS : 0) |
                                    (st->acls_choice > 0 ? READ_DISK_ACLS : 0));
  const file_identity output = output_identity(st);
  left_out_files().clear();
  held_sources().clear();
  // -w asks before each object, so nothing can be read ahead of it.
  const std::unique_ptr<read_ahead_pool> pool =
      st->confirm_each
          ? nullptr
          : read_ahead_pool::start(read_ahead_threads(st), read_ahead_budget,
                                   read_ahead_file_limit);
  active_pool() = pool.get();

  if (st->names_file != nullptr) archive_names_from_file(st, a);

  bool missing_dir = false;
  for (int i = 0; i < st->arg_count; ++i) {
    const char* arg = st->arg_list[i];
    if (std::strncmp(arg, "-C", 2) == 0) {
      const char* dir = arg + 2;
      if (*dir == '\0') {
        if (i + 1 >= st->arg_count) {
          orle_warnc(0, "%s", "Missing argument for -C");
          st->exit_status = 1;
          missing_dir = true;
          break;
        }
        dir = st->arg_list[++i];
      }
      set_chdir(st, dir);
      continue;
    }
    // Absolute names do not use up a pending -C.
    if (arg[0] != '/' && !(arg[0] == '@' && arg[1] == '/')) do_chdir(st);
    if (arg[0] == '@') {
      if (append_archive_filename(st, a, arg + 1, output) != 0) break;
    } else {
      write_hierarchy(st, a, arg);
    }
  }

  if (!missing_dir) {
    // Formats that hold links back get them now.
    for (;;) {
      archive_entry* held = nullptr;
      archive_entry* spare = nullptr;
      archive_entry_linkify(st->link_resolver.get(), &held, &spare);
      entry_ptr now(held);
      entry_ptr later(spare);
      if (!now && !later) break;
      if (now)
        write_entry_backend(st, a, now.get(),
                            source_of(now.get(), nullptr, nullptr), nullptr);
      if (later)
        write_entry_backend(st, a, later.get(),
                            source_of(later.get(), nullptr, nullptr), nullptr);
    }
    if (archive_write_close(a) != STATUS_OK) {
      orle_warnc(0, "%s", archive_error_string(a));
      st->exit_status = 1;
    }
    report_checkpoints(st, a, true, false);
  }

  active_pool() = nullptr;
  st->copy_buffer.reset();
  st->link_resolver.reset();
  st->disk_reader.reset();
  left_out_files().clear();
  held_sources().clear();

  if (st->show_totals != 0)
    std::fprintf(stderr, "Total bytes written: %s\n",
                 tar_i64toa(archive_position_compressed(a)));
}

// The checks -r and -u make before opening anything.
void test_for_append(const stowel* st) {
  if (st->arg_count == 0 && st->names_file == nullptr)
    orle_errc(1, 0, "no files or directories specified");
  if (st->archive_name == nullptr) orle_errc(1, 0, "Cannot append to stdout.");
  struct stat s;
  if (stat(st->archive_name, &s) == 0 && !S_ISREG(s.st_mode) &&
      !S_ISBLK(s.st_mode))
    orle_errc(1, 0, "Cannot append to %s: not a regular file.",
              st->archive_name);
}

// Where the existing archive's end marker starts, and its format. With -u
// also collects the names and times of its members.
struct archive_end {
  std::int64_t offset = 0;
  int format = FMT_TAR_PAX_RESTRICTED;  // what an archive without entries gets
};

archive_end find_archive_end(stowel* st, bool is_update) {
  archive_end end;
  struct stat s;
  // A new or empty file has nothing to read; the readers would call it
  // unrecognizable.
  if (fstat(st->archive_fd.get(), &s) == 0 && S_ISREG(s.st_mode) &&
      s.st_size == 0)
    return end;

  read_handle_ptr in(archive_read_new());
  if (!in) orle_errc(1, ENOMEM, "cannot allocate memory");
  archive_read_support_compression_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  const int block =
      is_update && st->block_bytes != 0 ? st->block_bytes : default_block_bytes;
  if (archive_read_open_fd(in.get(), st->archive_fd.get(),
                           static_cast<std::size_t>(block)) != STATUS_OK) {
    if (is_update)
      orle_errc(1, 0, "Can't open %s: %s", st->archive_name,
                archive_error_string(in.get()));
    orle_errc(1, archive_errno(in.get()), "Can't read archive %s: %s",
              st->archive_name, archive_error_string(in.get()));
  }
  archive_entry* entry = nullptr;
  int r;
  for (;;) {
    r = archive_read_next_header(in.get(), &entry);
    // The new entries would land inside the compressed stream.
    if (archive_compression(in.get()) != COMP_NONE) {
      in.reset();
      st->archive_fd.reset();
      orle_errc(1, 0, "Cannot append to compressed archive.");
    }
    if (r != STATUS_OK && r != STATUS_WARN) break;
    end.format = archive_format(in.get());
    if (is_update)
      add_dir_list(st, archive_entry_pathname(entry),
                   archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
  }
  if (r != STATUS_EOF) {
    // Writing from here would overwrite whatever could not be read.
    orle_errc(1, 0, "Can't read archive %s: %s", st->archive_name,
              archive_error_string(in.get()));
  }
  end.offset = archive_read_header_position(in.get());
  return end;
}

// Opens the writing handle at the old end of the archive and writes.
void append_to_archive(stowel* st, archive* a, const archive_end& end) {
  if (lseek(st->archive_fd.get(), end.offset, SEEK_SET) < 0)
    orle_errc(1, errno, "Could not seek to archive end");
  set_reproducible_options(st, a);
  set_write_options(st, a);
  if (archive_write_open_fd(a, st->archive_fd.get()) != STATUS_OK)
    orle_errc(1, 0, "%s", archive_error_string(a));
  write_archive(a, st);
  st->archive_fd.reset();
}

// The archive's own format for new entries. There is no GNU writer: GNU
// archives get restricted pax, which GNU tar reads and which, unlike plain
// ustar, holds the long names such archives carry. An empty archive gets
// the default. With --xattrs or --acls a ustar archive gets restricted pax
// too: one stowel made without extended headers reads as ustar, and
// restricted pax writes the same ustar headers for entries that carry
// nothing more.
int format_for_append(const stowel* st, int archive_format_code) {
  if (archive_format_code == FMT_TAR_GNU) return FMT_TAR_PAX_RESTRICTED;
  if (archive_format_code == FMT_EMPTY) return FMT_TAR_PAX_RESTRICTED;
  if (archive_format_code == FMT_TAR_USTAR &&
      (st->xattrs_choice > 0 || st->acls_choice > 0))
    return FMT_TAR_PAX_RESTRICTED;
  return archive_format_code;
}

write_handle_ptr new_write_handle() {
  write_handle_ptr a(archive_write_new());
  if (!a) orle_errc(1, ENOMEM, "cannot allocate memory");
  return a;
}

}  // namespace

void tar_mode_c(stowel* st) {
  if (st->arg_count == 0 && st->names_file == nullptr)
    orle_errc(1, 0, "no files or directories specified");
  const write_handle_ptr handle = new_write_handle();
  archive* a = handle.get();
  int r;
  if (st->format_name != nullptr) {
    r = archive_write_set_format_by_name(a, st->format_name);
  } else {
    r = archive_write_set_format_pax_restricted(a);
    st->format_name = "pax restricted";
  }
  if (r != STATUS_OK) {
    // Behind the program name like every other message; the usage text
    // follows because the name came from the command line.
    orle_warnc(0, "Can't use format %s: %s", st->format_name,
               archive_error_string(a));
    usage();
  }
  set_block_size(st, a);
  // -a: a known suffix decides, as in GNU tar, even over -z and the like.
  if (st->auto_compress && st->compress_command == nullptr) {
    const char code = compression_for_suffix(st->archive_name);
    if (code != 0) st->compression_code = code;
  }
  set_compression(st, a);
  set_reproducible_options(st, a);
  set_thread_option(st, a);
  set_write_options(st, a);
  if (archive_write_open_file(a, st->archive_name) != STATUS_OK)
    orle_errc(1, 0, "%s", archive_error_string(a));
  write_archive(a, st);
}

void tar_mode_r(stowel* st) {
  test_for_append(st);
  st->archive_fd.reset(
      open(st->archive_name, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!st->archive_fd) orle_errc(1, errno, "Cannot open %s", st->archive_name);
  const archive_end end = find_archive_end(st, false);

  const write_handle_ptr handle = new_write_handle();
  archive* a = handle.get();
  archive_write_set_compression_none(a);
  if (st->format_name != nullptr) {
    // A failed selection leaves no format, whose family matches nothing.
    archive_write_set_format_by_name(a, st->format_name);
    if ((end.format & FMT_FAMILY_MASK) !=
            (archive_format(a) & FMT_FAMILY_MASK) &&
        (end.format & FMT_FAMILY_MASK) != FMT_EMPTY)
      orle_errc(1, 0, "Format %s is incompatible with the archive %s.",
                st->format_name, st->archive_name);
  } else {
    archive_write_set_format(a, format_for_append(st, end.format));
  }
  append_to_archive(st, a, end);
}

void tar_mode_u(stowel* st) {
  update_list list;
  st->update_list = &list;
  test_for_append(st);
  st->archive_fd.reset(open(st->archive_name, O_RDWR | O_CLOEXEC));
  if (!st->archive_fd) orle_errc(1, errno, "Cannot open %s", st->archive_name);
  const archive_end end = find_archive_end(st, true);

  const write_handle_ptr handle = new_write_handle();
  archive* a = handle.get();
  archive_write_set_compression_none(a);
  archive_write_set_format(a, format_for_append(st, end.format));
  set_block_size(st, a);
  append_to_archive(st, a, end);
  st->update_list = nullptr;
}
