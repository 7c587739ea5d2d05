// List (-t) and extract (-x) modes: one loop over the archive's entries,
// filtered by the date floors and the name patterns, each entry then listed
// or restored.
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
#include <vector>

#include "err.h"
#include "io.h"
#include "matching.h"
#include "stowel.h"

namespace {

// Half of a 365-day year: entries dated closer than this to now show the
// time of day, older or future ones the year, as ls does.
constexpr std::time_t half_year_seconds = 365 * 86400 / 2;
static_assert(half_year_seconds == 15768000);

// Owner and size column widths the long listing starts with.
constexpr int initial_owner_width = 6;
constexpr int initial_size_width = 13;
// The widest either column grows. A longer value is printed whole but
// widens nothing: one huge owner name in an archive would otherwise pad
// every later line to its length.
constexpr int max_column_width = 32;

// What the extraction progress callback needs; lives on read_archive's
// stack for the whole run.
struct progress_context {
  stowel* st = nullptr;
  archive* handle = nullptr;
  archive_entry* entry = nullptr;
  // -x: the disk writer, whose pool finishes regular files on other
  // threads and reports their results later, in entry order.
  archive* disk = nullptr;
  // A "x NAME" line is being written: results reported meanwhile wait in
  // `held` until it is ended.
  bool line_open = false;
  std::vector<std::string> held;
};

// The long listing's "now", read once so that every line of a run is judged
// against the same moment.
std::time_t list_reference_time = 0;

void progress_func(void* cookie) {
  auto* ctx = static_cast<progress_context*>(cookie);
  report_checkpoints(ctx->st, ctx->handle, false, ctx->st->verbosity > 0);
  if (need_report() == 0) return;
  report_read_progress(ctx->st, ctx->handle, ctx->entry);
}

bool passes_date_floors(const stowel* st, const archive_entry* entry) {
  if (st->ctime_floor_sec > 0 &&
      !is_later(archive_entry_ctime(entry), archive_entry_ctime_nsec(entry),
                st->ctime_floor_sec, st->ctime_floor_nsec))
    return false;
  if (st->mtime_floor_sec > 0 &&
      !is_later(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry),
                st->mtime_floor_sec, st->mtime_floor_nsec))
    return false;
  return true;
}

// True when safe_fprintf would print `text` unchanged: plain printable ASCII
// without a backslash, which is what owner names nearly always are.
bool is_plain_text(const char* text) {
  for (; *text != '\0'; ++text) {
    const auto byte = static_cast<unsigned char>(*text);
    if (byte < 0x20 || byte >= 0x7f || byte == '\\') return false;
  }
  return true;
}

// One long-listing line without its newline. Column widths grow with the
// widest owner and group+size seen so far, up to max_column_width, and never
// shrink, so earlier lines are not realigned.
void list_item_verbose(stowel* st, std::FILE* out, archive_entry* entry) {
  if (st->owner_column_width == 0) {
    st->owner_column_width = initial_owner_width;
    st->size_column_width = initial_size_width;
  }
  if (list_reference_time == 0) list_reference_time = std::time(nullptr);

  std::fprintf(out, "%s %d ", archive_entry_strmode(entry),
               static_cast<int>(archive_entry_nlink(entry)));

  // Names come from the archive: escaped like path names, so that an owner
  // or group cannot send control sequences to the terminal.
  char owner_buf[32];
  owned_text owner_text;
  const char* owner = archive_entry_uname(entry);
  if (owner == nullptr || *owner == '\0') {
    // The trailing space is part of the text, as in the peers' listings.
    std::snprintf(owner_buf, sizeof owner_buf, "%lu ",
                  static_cast<unsigned long>(archive_entry_uid(entry)));
    owner = owner_buf;
  } else if (!is_plain_text(owner)) {
    owner_text = escaped(owner);
    owner = owner_text.get();
  }
  const int owner_len = static_cast<int>(std::strlen(owner));
  if (owner_len > st->owner_column_width && owner_len <= max_column_width)
    st->owner_column_width = owner_len;
  std::fprintf(out, "%-*s ", st->owner_column_width, owner);

  char group_buf[32];
  owned_text group_text;
  const char* group = archive_entry_gname(entry);
  if (group == nullptr || *group == '\0') {
    std::snprintf(group_buf, sizeof group_buf, "%lu",
                  static_cast<unsigned long>(archive_entry_gid(entry)));
    group = group_buf;
  } else if (!is_plain_text(group)) {
    group_text = escaped(group);
    group = group_text.get();
  }
  std::fprintf(out, "%s", group);
  const int group_len = static_cast<int>(std::strlen(group));

  // tar_i64toa's buffer is shared; keep a copy of our own.
  char size_buf[64];
  const mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFCHR || type == AE_IFBLK) {
    std::snprintf(size_buf, sizeof size_buf, "%lu,%lu",
                  archive_entry_rdevmajor(entry),
                  archive_entry_rdevminor(entry));
  } else {
    std::snprintf(size_buf, sizeof size_buf, "%s",
                  tar_i64toa(archive_entry_size(entry)));
  }
  const int size_len = static_cast<int>(std::strlen(size_buf));
  if (group_len + size_len >= st->size_column_width &&
      group_len + size_len < max_column_width)
    st->size_column_width = group_len + size_len + 1;
  // One blank between group and size even when they overflow the column.
  const int size_field =
      std::max(st->size_column_width - group_len, size_len + 1);
  std::fprintf(out, "%*s", size_field, size_buf);

  const std::time_t mtime = archive_entry_mtime(entry);
  char date_buf[100];
  date_buf[0] = '\0';
  std::tm broken{};
  const bool converted = st->utc_times
                             ? gmtime_r(&mtime, &broken) != nullptr
                             : localtime_r(&mtime, &broken) != nullptr;
  if (converted && (st->full_time || st->utc_times)) {
    // --full-time and --utc: the whole date and time, with the fraction of
    // a second when there is one, as GNU tar shows them.
    std::size_t n =
        std::strftime(date_buf, sizeof date_buf, "%Y-%m-%d %H:%M:%S", &broken);
    const long nsec = archive_entry_mtime_nsec(entry);
    if (n > 0 && st->full_time && nsec > 0 && nsec < 1000000000) {
      char fraction[24];
      std::snprintf(fraction, sizeof fraction, ".%09ld", nsec);
      std::size_t digits = std::strlen(fraction);
      while (fraction[digits - 1] == '0') --digits;
      fraction[digits] = '\0';
      std::snprintf(date_buf + n, sizeof date_buf - n, "%s", fraction);
    }
  } else if (converted) {
    const bool is_recent = mtime >= list_reference_time - half_year_seconds &&
                           mtime <= list_reference_time + half_year_seconds;
    const std::size_t n =
        is_recent
            ? std::strftime(date_buf, sizeof date_buf, "%b %e %H:%M", &broken)
            : std::strftime(date_buf, sizeof date_buf, "%b %e  %Y", &broken);
    if (n == 0) date_buf[0] = '\0';
  }
  std::fprintf(out, " %s ", date_buf);

  safe_fprintf(out, "%s", archive_entry_pathname(entry));
  if (const char* target = archive_entry_hardlink(entry); target != nullptr)
    safe_fprintf(out, " link to %s", target);
  else if (const char* link = archive_entry_symlink(entry); link != nullptr)
    safe_fprintf(out, " -> %s", link);
}

// The handle's error text as a warning line, with the system's reason.
void warn_error_text(archive* a) {
  orle_warnc(system_errno(a), "%s", escaped(archive_error_string(a)).get());
}

bool confirm_extract(const char* name) {
  return yes("extract '%s'", escaped(name).get()) != 0;
}

// Returns false when the loop must stop (a fatal skip). Without `has_data`
// the entry is only listed: its header failed, so the handle has no data to
// skip.
bool list_entry(stowel* st, archive* a, archive_entry* entry, bool has_data,
                bool flush_each) {
  std::FILE* out = st->data_to_stdout ? stderr : stdout;
  const char* name = archive_entry_pathname(entry);
  if (st->verbosity < 2)
    safe_fprintf(out, "%s", name != nullptr ? name : "");
  else
    list_item_verbose(st, out, entry);
  if (flush_each) std::fflush(out);
  const int r = has_data ? archive_read_data_skip(a) : STATUS_OK;
  if (r == STATUS_WARN || r == STATUS_RETRY) {
    std::fprintf(out, "\n");
    warn_error_text(a);
  } else if (r == STATUS_FATAL) {
    std::fprintf(out, "\n");
    warn_error_text(a);
    st->exit_status = 1;
    return false;
  }
  std::fprintf(out, "\n");
  return true;
}

bool write_zeros(int fd, std::int64_t count) {
  static constexpr char zeros[16384] = {};
  while (count > 0) {
    const std::size_t n = count < static_cast<std::int64_t>(sizeof zeros)
                              ? static_cast<std::size_t>(count)
                              : sizeof zeros;
    if (!orle_write_all(fd, zeros, n)) return false;
    count -= static_cast<std::int64_t>(n);
  }
  return true;
}

// -O: the entry's data on standard output, holes written as zero bytes up
// to the entry's full size. Seeking over holes would lose them on a pipe or
// an appending descriptor, and a trailing hole would be dropped, so entries
// concatenated after a sparse one would land at the wrong place.
int copy_to_stdout(archive* a, archive_entry* entry) {
  std::int64_t position = 0;
  bool is_written = true;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == STATUS_EOF) break;
    if (r != STATUS_OK) return r;
    if (offset > position) {
      is_written = write_zeros(STDOUT_FILENO, offset - position);
      if (!is_written) break;
      position = offset;
    }
    // Blocks never go backwards; skip whatever part was already written.
    const std::int64_t overlap = position - offset;
    if (overlap < static_cast<std::int64_t>(size)) {
      const std::size_t rest = size - static_cast<std::size_t>(overlap);
      is_written = orle_write_all(
          STDOUT_FILENO, static_cast<const char*>(block) + overlap, rest);
      if (!is_written) break;
      position += static_cast<std::int64_t>(rest);
    }
  }
  if (is_written && archive_entry_size_is_set(entry) &&
      archive_entry_size(entry) > position)
    is_written =
        write_zeros(STDOUT_FILENO, archive_entry_size(entry) - position);
  if (!is_written) {
    archive_set_error(a, errno, "Write error");
    return STATUS_FATAL;
  }
  return STATUS_OK;
}

// Escaped as every name and message is; the newline is ours.
void print_line(const std::string& line) {
  safe_fprintf(stderr, "%s", line.c_str());
  std::fprintf(stderr, "\n");
}

// The result of a file the disk writer's pool finished: the line extraction
// prints for a failed entry, on a line of its own.
void pooled_result(void* data, archive_entry* entry, int status,
                   int error_number, const char* message) {
  if (status == STATUS_OK) return;
  auto* ctx = static_cast<progress_context*>(data);
  ctx->st->exit_status = 1;
  std::string line = archive_entry_pathname(entry);
  line += ": ";
  line += message != nullptr ? message : "";
  if (error_number > 0 && error_number != ERR_BAD_FORMAT &&
      error_number != ERR_MISUSE) {
    line += ": ";
    line += std::strerror(error_number);
  }
  if (ctx->line_open) {
    ctx->held.push_back(std::move(line));
    return;
  }
  print_line(line);
}

// Ends an open "x NAME" line when results wait behind it, and prints them;
// true when it did.
bool print_held(progress_context* ctx) {
  ctx->line_open = false;
  if (ctx->held.empty()) return false;
  std::fprintf(stderr, "\n");
  for (const std::string& line : ctx->held) print_line(line);
  ctx->held.clear();
  return true;
}

// Every file still in the pool is finished and reported, so that what
// comes next is said after it.
void finish_pooled(progress_context* ctx) {
  if (ctx->disk != nullptr) (void)archive_write_disk_wait(ctx->disk);
}

// Returns false when the loop must stop (a fatal read or restore result).
bool extract_entry(stowel* st, archive* a, archive_entry* entry,
                   progress_context* ctx) {
  if (is_ar_index(a, entry)) return true;
  if (edit_pathname(st, entry) != 0) return true;
  // --skip-old-files: whatever already has the name stays, without a word.
  struct stat existing;
  if (st->skip_old_files && !st->data_to_stdout &&
      lstat(archive_entry_pathname(entry), &existing) == 0)
    return true;
  if (st->confirm_each && !confirm_extract(archive_entry_pathname(entry)))
    return true;
  if (st->verbosity > 0) {
    safe_fprintf(stderr, "x %s", archive_entry_pathname(entry));
    std::fflush(stderr);
    ctx->line_open = true;
  }
  int r;
  if (st->data_to_stdout)
    r = copy_to_stdout(a, entry);
  else
    r = archive_read_extract2(a, entry, ctx->disk);
  // Results of earlier files that came in meanwhile go first.
  const bool own_line = st->verbosity == 0 || print_held(ctx);
  if (r != STATUS_OK) {
    if (own_line) safe_fprintf(stderr, "%s", archive_entry_pathname(entry));
    safe_fprintf(stderr, ": %s", archive_error_string(a));
    if (const int e = system_errno(a); e != 0)
      std::fprintf(stderr, ": %s", std::strerror(e));
    if (own_line) std::fprintf(stderr, "\n");
    st->exit_status = 1;
  }
  if (!own_line) std::fprintf(stderr, "\n");
  return r != STATUS_FATAL;
}

// The disk writer of -x. Regular files go to its pool of worker threads
// (--threads, by default one for each processor, at most 8); --threads=1
// writes every file on this thread.
write_handle_ptr make_disk_writer(stowel* st, progress_context* ctx) {
  write_handle_ptr disk(archive_write_disk_new());
  if (!disk) orle_errc(1, ENOMEM, "Cannot allocate archive object");
  // Without the cached lookups owners are restored by number only.
  (void)archive_write_disk_set_standard_lookup(disk.get());
  const int threads = st->compression_threads;
  // --skip-old-files looks at the disk before the writer does, where a file
  // still in the pool may not exist yet.
  const bool pooled = threads != 1 && !st->skip_old_files;
  archive_write_disk_set_options(
      disk.get(), st->disk_options | (pooled ? DISK_PARALLEL : 0));
  archive_write_disk_set_threads(disk.get(), threads);
  archive_write_disk_set_result_callback(disk.get(), ctx, pooled_result);
  return disk;
}

// Opens the archive named in the settings, fatal on any failure.
read_handle_ptr open_reader(stowel* st) {
  read_handle_ptr handle(archive_read_new());
  archive* a = handle.get();
  if (a == nullptr) orle_errc(1, ENOMEM, "Cannot allocate archive object");
  // An outside program replaces the built-in decompressors.
  if (st->compress_command != nullptr)
    archive_read_support_compression_program(a, st->compress_command);
  else
    archive_read_support_compression_all(a);
  archive_read_support_format_all(a);
  if (st->format_options != nullptr &&
      archive_read_set_options(a, st->format_options) != STATUS_OK)
    orle_errc(1, 0, "%s", archive_error_string(a));
  const int block =
      st->block_bytes != 0 ? st->block_bytes : stowel_default_block_bytes;
  if (archive_read_open_file(a, st->archive_name, static_cast<size_t>(block)) !=
      STATUS_OK)
    orle_errc(1, system_errno(a), "Error opening archive: %s",
              archive_error_string(a));
  return handle;
}

void read_archive(stowel* st, char mode) {
  for (int i = 0; i < st->arg_count; i++)
    orle_include(&st->patterns, st->arg_list[i]);
  if (st->names_file != nullptr)
    orle_include_from_file(&st->patterns, st->names_file, st->null_names);

  const read_handle_ptr handle = open_reader(st);
  archive* a = handle.get();
  // After opening, so that a relative archive name means what the user typed.
  do_chdir(st);

  progress_context ctx;
  ctx.st = st;
  ctx.handle = a;
  const write_handle_ptr disk(mode == 'x' && !st->data_to_stdout
                                  ? make_disk_writer(st, &ctx)
                                  : nullptr);
  ctx.disk = disk.get();
  if (mode == 'x') {
    archive_read_extract_set_progress_callback(a, progress_func, &ctx);
    if (st->chroot_first && chroot(".") != 0)
      orle_errc(1, errno, "Can't chroot to \".\"");
  }

  // On a terminal each name shows while a long member is skipped; into a
  // pipe or a file the listing stays buffered (a write per entry doubled
  // the cost of listing many small members), and diagnostics flush it
  // before they are printed.
  const bool flush_listing =
      mode == 't' && isatty(fileno(st->data_to_stdout ? stderr : stdout)) != 0;
  for (;;) {
    if (st->stop_when_found && orle_unmatched_inclusions(st->patterns) == 0)
      break;
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    ctx.entry = r == STATUS_EOF ? nullptr : entry;
    if (r == STATUS_EOF) break;
    if (r < STATUS_OK) {
      finish_pooled(&ctx);
      warn_error_text(a);
    }
    // A retry means the reader skipped damaged data to find the next
    // header; what was there is lost, so the run must not report success.
    if (r <= STATUS_WARN || r == STATUS_RETRY) st->exit_status = 1;
    if (r == STATUS_RETRY) {
      orle_warnc(0, "Retrying...");
      continue;
    }
    if (r == STATUS_FATAL) break;
    if (entry == nullptr) break;  // no entry to work on; nothing to go on with
    report_checkpoints(st, a, false, false);

    if (st->ids_only) {
      archive_entry_set_uname(entry, nullptr);
      archive_entry_set_gname(entry, nullptr);
    }
    if (!passes_date_floors(st, entry)) continue;
    const char* name = archive_entry_pathname(entry);
    if (orle_excluded(st->patterns, name != nullptr ? name : "")) continue;

    // A failed header (contents the reader cannot reach, say) leaves the
    // handle waiting for the next header: the entry is listed, but its data
    // can be neither skipped nor extracted. The error is reported above.
    const bool has_data = r != STATUS_FAILED;
    if (mode != 't' && !has_data) continue;
    const bool go_on = mode == 't'
                           ? list_entry(st, a, entry, has_data, flush_listing)
                           : extract_entry(st, a, entry, &ctx);
    if (!go_on) break;
  }

  finish_pooled(&ctx);
  report_checkpoints(st, a, false, false);
  if (ctx.disk != nullptr) {
    // Directory modes and times are fixed up here.
    if (archive_write_close(ctx.disk) != STATUS_OK) {
      warn_error_text(ctx.disk);
      st->exit_status = 1;
    }
  }
  const int r = archive_read_close(a);
  if (r != STATUS_OK) warn_error_text(a);
  if (r <= STATUS_WARN) st->exit_status = 1;
  if (st->verbosity > 2) {
    // With -O standard output carries entry data; keep the summary out of it.
    std::FILE* out = st->data_to_stdout ? stderr : stdout;
    // No format is known when reading stopped before the first header
    // (unrecognised data, or -q with nothing to look for).
    const char* format = archive_format_name(a);
    const char* compression = archive_compression_name(a);
    std::fprintf(out, "Archive Format: %s,  Compression: %s\n",
                 format != nullptr ? format : "none",
                 compression != nullptr ? compression : "none");
  }
}

void finish_mode(stowel* st) {
  if (orle_unmatched_inclusions_warn(st->patterns, "Not found in archive") != 0)
    st->exit_status = 1;
}

}  // namespace

void tar_mode_t(stowel* st) {
  read_archive(st, 't');
  finish_mode(st);
}

void tar_mode_x(stowel* st) {
  read_archive(st, 'x');
  finish_mode(st);
}
