// Extracts arbitrary archives (every filter and format) through the disk
// writer with the three guards on, into a scratch directory "work" beside
// a directory "outside", and checks after each input that nothing was
// written outside "work": "outside" and everything in it keep their names,
// types, modes, sizes, times, contents and extended attributes, and
// nothing new appears beside the two. Links in an archive may point anywhere;
// the guards must keep every write from going through them. An absolute way to
// "outside" that an archive can spell without knowing the scratch directory is
// /proc/self/cwd/../outside.
//
// Device entries are restored as the null device: if a guard ever failed,
// a fuzzed archive must not be able to write into a real disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "fuzz_support.h"

namespace {

using fuzz_support::check;

// The options an input may add to the guards, picked by its last byte and
// the one before. File flags stay off: an immutable file could not be
// cleaned away.
constexpr int optional_bits[] = {
    DISK_UNLINK_FIRST,   DISK_KEEP_NEWER,    DISK_KEEP_EXISTING,
    DISK_RESTORE_PERMS,  DISK_RESTORE_TIMES, DISK_RESTORE_OWNER,
    DISK_SPARSE,         DISK_NO_AUTO_DIRS,  DISK_RESTORE_ACLS,
    DISK_RESTORE_XATTRS, DISK_PARALLEL};
constexpr int guards =
    DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT | DISK_GUARD_ABSOLUTE;
constexpr int max_entries = 256;
constexpr int64_t max_data = 16 << 20;

struct object {
  mode_t mode;
  off_t size;
  int64_t mtime;
  std::string content;  // file data or link text
  std::string xattrs;   // names and values, ACLs among them
  bool operator==(const object&) const = default;
};

// The extended attributes of `name` below `dirfd`, not followed, as one
// text: through a descriptor of the object itself, since the attribute
// calls take no directory.
std::string attributes(int dirfd, const std::string& name) {
  const int fd = openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  check(fd >= 0);
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  char names[65536];
  const ssize_t n = listxattr(through.c_str(), names, sizeof names);
  std::string out;
  for (ssize_t at = 0; at < n; at += std::strlen(names + at) + 1) {
    char value[65536];
    const ssize_t v =
        getxattr(through.c_str(), names + at, value, sizeof value);
    out.append(names + at).append("=");
    if (v > 0) out.append(value, static_cast<size_t>(v));
    out.push_back('\0');
  }
  close(fd);
  return out;
}

// Everything below the directory `dirfd` but `skip`, by relative name, read
// from descriptors so that no path is ever too long.
void describe(int dirfd, const std::string& prefix,
              std::map<std::string, object>* out, const char* skip = nullptr,
              int depth = 0) {
  const int listing = dup(dirfd);
  DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
  check(d != nullptr);
  rewinddir(d);  // a duplicate shares the offset an earlier listing left
  std::vector<std::string> names;
  while (const dirent* de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, ".."))
      names.emplace_back(de->d_name);
  }
  closedir(d);
  for (const auto& name : names) {
    if (skip != nullptr && name == skip) continue;
    struct stat st;
    check(fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
    object o{st.st_mode, st.st_size, st.st_mtim.tv_sec, {}};
    if (S_ISREG(st.st_mode)) {
      const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC);
      check(fd >= 0);
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) o.content.append(buf, n);
      close(fd);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t n = readlinkat(dirfd, name.c_str(), buf, sizeof buf);
      check(n >= 0);
      o.content.assign(buf, static_cast<size_t>(n));
    }
    o.xattrs = attributes(dirfd, name);
    (*out)[prefix + name] = o;
    if (S_ISDIR(st.st_mode) && depth < 8) {
      const int sub = openat(dirfd, name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      check(sub >= 0);
      describe(sub, prefix + name + "/", out, nullptr, depth + 1);
      close(sub);
    }
  }
}

// Removes everything below `dirfd`, giving directories back the permission
// to enter them; deep trees are walked down and back up through "..", so
// only two descriptors are open at a time.
void empty_directory(int top) {
  int cur = dup(top);
  check(cur >= 0);
  std::vector<std::string> entered;
  for (;;) {
    std::vector<std::string> names;
    const int listing = dup(cur);
    DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
    check(d != nullptr);
    rewinddir(d);  // a duplicate shares the offset an earlier listing left
    while (const dirent* de = readdir(d)) {
      if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, ".."))
        names.emplace_back(de->d_name);
    }
    closedir(d);
    bool descended = false;
    for (const auto& name : names) {
      struct stat st;
      if (fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        check(unlinkat(cur, name.c_str(), 0) == 0);
        continue;
      }
      fchmodat(cur, name.c_str(), 0700, 0);
      if (unlinkat(cur, name.c_str(), AT_REMOVEDIR) == 0) continue;
      const int sub = openat(cur, name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      check(sub >= 0);
      close(cur);
      cur = sub;
      entered.push_back(name);
      descended = true;
      break;
    }
    if (descended) continue;
    if (entered.empty()) break;
    const int up = openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(up >= 0);
    close(cur);
    cur = up;
    check(unlinkat(cur, entered.back().c_str(), AT_REMOVEDIR) == 0);
    entered.pop_back();
  }
  close(cur);
}

struct scratch {
  std::string root;  // holds "work" and "outside", and nothing else
  int root_fd = -1;
  int work_fd = -1;
  std::map<std::string, object> before;  // of root, "work" left out

  scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") +
                        "/tessera-write-disk-fuzz-XXXXXX";
    check(mkdtemp(templ.data()) != nullptr);
    root = templ;
    root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(root_fd >= 0);
    check(mkdirat(root_fd, "work", 0755) == 0);
    check(mkdirat(root_fd, "outside", 0755) == 0);
    check(mkdirat(root_fd, "outside/d", 0755) == 0);
    for (const char* name : {"outside/f", "outside/d/g"}) {
      const int fd =
          openat(root_fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      check(fd >= 0 && write(fd, "precious", 8) == 8);
      close(fd);
    }
    check(symlinkat("f", root_fd, "outside/l") == 0);
    // An attribute an archive's attributes or ACLs must not reach; file
    // systems without user attributes go without it.
    (void)setxattr((root + "/outside/f").c_str(), "user.tessera", "precious", 8,
                   0);
    // An old time, so that a directory fix-up that reaches it shows.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const char* name : {"outside", "outside/d"})
      check(utimensat(root_fd, name, old, 0) == 0);
    work_fd = openat(root_fd, "work", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(work_fd >= 0);
    before = outside_view();
  }

  ~scratch() {
    empty_directory(root_fd);
    close(work_fd);
    close(root_fd);
    rmdir(root.c_str());
  }

  // The root itself, and all it holds but what is inside "work".
  std::map<std::string, object> outside_view() const {
    std::map<std::string, object> view;
    describe(root_fd, "", &view, "work");
    struct stat st;
    check(fstat(root_fd, &st) == 0);
    view["."] = {st.st_mode, 0, 0, {}};
    return view;
  }
};

scratch& the_scratch() {
  static scratch s;
  return s;
}

void extract_all(const uint8_t* data, size_t size) {
  int options = guards;
  const unsigned pick = data[size - 1] | (size > 1 ? data[size - 2] << 8 : 0);
  for (size_t i = 0; i < std::size(optional_bits); ++i) {
    if (pick & (1u << i)) options |= optional_bits[i];
  }
  fuzz_support::chunked_source src{data, size,
                                   fuzz_support::chunk_size(data, size)};
  archive* a = archive_read_new();
  archive* disk = archive_write_disk_new();
  check(a != nullptr && disk != nullptr);
  archive_read_support_compression_all(a);
  archive_read_support_format_all(a);
  archive_write_disk_set_options(disk, options);
  if (archive_read_open(a, &src, nullptr, fuzz_support::source_read, nullptr) ==
      STATUS_OK) {
    int retries = 0;
    for (int n = 0; n < max_entries; ++n) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      check(fuzz_support::is_status(r));
      if (r == STATUS_RETRY && ++retries < 16) continue;
      if (r != STATUS_OK && r != STATUS_WARN) break;
      const mode_t type = archive_entry_filetype(entry);
      if (type == AE_IFCHR || type == AE_IFBLK) {
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
      }
      // Huge sparse files are fine; huge real data only costs time.
      if (archive_entry_size(entry) > max_data)
        archive_entry_set_size(entry, max_data);
      const int x = archive_read_extract2(a, entry, disk);
      check(fuzz_support::is_status(x));
      if (x == STATUS_FATAL) break;
    }
  }
  check(fuzz_support::is_status(archive_write_close(disk)));
  archive_write_finish(disk);
  archive_read_finish(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  scratch& s = the_scratch();
  const mode_t saved_umask = umask(022);
  const int start = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(start >= 0);
  check(fchdir(s.work_fd) == 0);
  extract_all(data, size);
  // The writer must come back to where it started.
  struct stat here, work;
  check(stat(".", &here) == 0 && fstat(s.work_fd, &work) == 0);
  check(here.st_dev == work.st_dev && here.st_ino == work.st_ino);
  check(fchdir(start) == 0);
  close(start);
  umask(saved_umask);
  const auto after = s.outside_view();
  if (after != s.before) {
    for (const auto& [name, o] : s.before) {
      const auto it = after.find(name);
      if (it == after.end())
        std::fprintf(stderr, "removed: %s\n", name.c_str());
      else if (!(it->second == o))
        std::fprintf(stderr, "changed: %s (mode %o to %o, size %lld to %lld)\n",
                     name.c_str(), static_cast<unsigned>(o.mode),
                     static_cast<unsigned>(it->second.mode),
                     static_cast<long long>(o.size),
                     static_cast<long long>(it->second.size));
    }
    for (const auto& [name, o] : after) {
      if (!s.before.contains(name))
        std::fprintf(stderr, "created: %s\n", name.c_str());
    }
    std::fprintf(stderr,
                 "write_disk_fuzzer: something outside %s/work "
                 "was created, removed or changed\n",
                 s.root.c_str());
    std::abort();
  }
  empty_directory(s.work_fd);
  return 0;
}
