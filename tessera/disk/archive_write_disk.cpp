// The disk-writing handle: restores entries to the file system with the
// path checks, existing-object rules and metadata the option bits ask for.
// Directory modes and times wait in a fix-up list until close, because the
// creation of their contents would disturb them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_disk_acl.h"
#include "archive_platform_io.h"
#include "archive_private.h"
#include "archive_string.h"
#include "archive_write_disk_pool.h"
#include "unique_fd.h"

using namespace tessera;
using tessera_common::unique_fd;

namespace {

// Work bits: what is still to be done for the current entry (pending), what
// waits for close (deferred), and what a fix-up record carries.
constexpr int WORK_OWNER = 0x1;
constexpr int WORK_TIMES = 0x4;
constexpr int WORK_ACLS = 0x20;
constexpr int WORK_FFLAGS = 0x40;
constexpr int WORK_XATTRS = 0x80;
constexpr int WORK_SGID_CHECK = 0x02000000;
constexpr int WORK_SGID = 0x04000000;
constexpr int WORK_SUID_CHECK = 0x08000000;
constexpr int WORK_SUID = 0x10000000;
constexpr int WORK_MODE_BASE = 0x20000000;
constexpr int WORK_MODE_FORCE = 0x40000000;
constexpr int WORK_MODE = WORK_MODE_BASE | WORK_SUID | WORK_SGID;

// Directories walked through by descriptor: nothing is read from them, so
// no read permission is needed where the system can do without, and the
// last element is never followed.
#ifdef O_PATH
constexpr int walk_dir_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int walk_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Written as the last byte of a file the file system would not extend.
constexpr unsigned char zero_byte = 0;

// Paths longer than this are restored by changing into leading directories
// of at most deep_path_step bytes, so no single call sees a name the
// system would reject as too long.
constexpr size_t deep_path_limit = 1024;
constexpr size_t deep_path_step = 1016;

// The text fix-up names point into: one copy of an entry's cleaned path,
// shared by the fix-ups of every directory made for that entry. A name of n
// elements creates up to n parents; a copy each would cost the square of
// its length.
struct name_block {
  std::unique_ptr<name_block> next;
  std::unique_ptr<unsigned char[]> bytes;  // size + 1, for a terminating NUL
  size_t size = 0;
};
using name_block_ptr = std::unique_ptr<name_block>;

struct fixup_entry {
  std::unique_ptr<fixup_entry> next;
  mode_t mode = 0;
  int64_t atime = 0, birthtime = 0, mtime = 0;
  long atime_nsec = 0, birthtime_nsec = 0, mtime_nsec = 0;
  unsigned long fflags_set = 0;
  int flags = 0;
  // The path: the first name_length bytes of a name block.
  name_block* names = nullptr;
  size_t name_length = 0;
  // With WORK_ACLS, a directory's ACL values: the access ACL set again
  // after the mode (setting the mode rewrites the ACL's mask), and the
  // default ACL, set only now that the directory's contents are in place.
  std::string acl_access;
  std::string acl_default;
  bool has_acl_access = false;
  bool has_acl_default = false;
  // The object the record was made for. A later entry may replace it (an
  // empty directory by a symbolic link to somewhere else); close then
  // leaves the new object alone.
  bool has_identity = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
using fixup_ptr = std::unique_ptr<fixup_entry>;

// Frees a list iteratively: a recursive chain of destructors would run out
// of stack on a tree with very many directories.
void free_fixups(fixup_ptr list) {
  while (list) list = std::move(list->next);
}

void free_name_blocks(name_block_ptr list) {
  while (list) list = std::move(list->next);
}

std::string_view fixup_name(const fixup_entry& fe) {
  return {reinterpret_cast<const char*>(fe.names->bytes.get()), fe.name_length};
}

// Close applies a fix-up by its name as the system resolves it, unless the
// name is too long for one call: such a record is reached from a descriptor
// of the directory holding it, walked to element by element without
// following links (and so is the object a record is made for). Records come
// deepest first and all of a directory's contents come together, so moving from
// one record's directory to the next costs the elements between the two, and
// the pass stays linear in the tree.
class long_name_walker {
 public:
  // The directory holding the last element of `name`, or -1 when it cannot
  // be reached that way (a link or ".." on the way); `*leaf` gets the
  // element. Names that start at the same place (the fix-ups of one entry
  // share its name) are known to share their leading parts.
  int parent_of(std::string_view name, std::string* leaf) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    const size_t slash = name.rfind('/');
    const std::string_view last =
        slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return -1;
    leaf->assign(last);
    const size_t parent_length =
        slash == std::string_view::npos ? 0 : slash + 1;
    if (!reach(name.substr(0, parent_length))) {
      fd_.reset();
      return -1;
    }
    return fd_.get();
  }

 private:
  // Makes fd_ the directory `parent` names: up through ".." to the part it
  // shares with where fd_ is (exact, since no link was followed on the way
  // down), then down the rest.
  bool reach(std::string_view parent) {
    const bool absolute = !parent.empty() && parent.front() == '/';
    size_t kept = 0;  // elements of the current place that stay
    size_t at = 0;    // where the rest of `parent` starts
    if (fd_ && absolute == absolute_ && parent.data() == base_) {
      // Two leading parts of one path (the parents made for one entry
      // share its name): they have all of the shorter in common.
      kept = static_cast<size_t>(
          std::upper_bound(ends_.begin(), ends_.end(), parent.size()) -
          ends_.begin());
    } else if (fd_ && absolute == absolute_) {
      for (; kept < ends_.size(); ++kept) {
        size_t next = at;
        const std::string_view e = next_element(parent, &next);
        const std::string_view here(base_ + starts_[kept],
                                    ends_[kept] - starts_[kept]);
        if (e.empty() || e != here) break;
        starts_[kept] = static_cast<size_t>(e.data() - parent.data());
        ends_[kept] = starts_[kept] + e.size();
        at = next;
      }
    } else {
      fd_.reset(open(absolute ? "/" : ".", walk_dir_flags));
      if (!fd_) return false;
      absolute_ = absolute;
      starts_.clear();
      ends_.clear();
    }
    base_ = parent.data();
    while (ends_.size() > kept) {
      if (!step("..")) return false;
      starts_.pop_back();
      ends_.pop_back();
    }
    if (kept > 0) at = ends_[kept - 1] + 1;
    for (;;) {
      const std::string_view e = next_element(parent, &at);
      if (e.empty()) return true;
      if (e == ".." || !step(std::string(e).c_str())) return false;
      starts_.push_back(static_cast<size_t>(e.data() - parent.data()));
      ends_.push_back(starts_.back() + e.size());
    }
  }

  // The next element of `path` from `*at` on, "" at the end; empty
  // elements and "." are passed over.
  static std::string_view next_element(std::string_view path, size_t* at) {
    while (*at < path.size()) {
      size_t end = path.find('/', *at);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view e = path.substr(*at, end - *at);
      *at = end + 1;
      if (!e.empty() && e != ".") return e;
    }
    return {};
  }

  bool step(const char* element) {
    unique_fd next(openat(fd_.get(), element, walk_dir_flags));
    if (!next) return false;
    fd_ = std::move(next);
    return true;
  }

  unique_fd fd_;
  bool absolute_ = false;
  // The elements walked down to fd_: where each starts and ends in the name
  // text at base_ (the name block of the record last reached).
  const char* base_ = nullptr;
  std::vector<size_t> starts_;
  std::vector<size_t> ends_;
};

// Lends a fix-up's path to a system call: the NUL after it is written in
// place and taken away again afterwards, for the next, longer name that
// shares the block.
class terminated_name {
 public:
  explicit terminated_name(const fixup_entry& fe)
      : start_(fe.names->bytes.get()),
        at_(start_ + fe.name_length),
        saved_(*at_) {
    *at_ = 0;
  }
  ~terminated_name() { *at_ = saved_; }
  terminated_name(const terminated_name&) = delete;
  terminated_name& operator=(const terminated_name&) = delete;
  const char* c_str() const { return reinterpret_cast<const char*>(start_); }

 private:
  unsigned char* start_;
  unsigned char* at_;
  unsigned char saved_;
};

gid_t identity_gid(void*, const char*, gid_t gid) { return gid; }
uid_t identity_uid(void*, const char*, uid_t uid) { return uid; }

// Hashes names as views, so that a name, or one of its leading parts, is
// looked up without a copy of it: the pool's tables are consulted for every
// entry.
struct name_hash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};
using name_set = std::unordered_set<std::string, name_hash, std::equal_to<>>;
template <typename Value>
using name_map =
    std::unordered_map<std::string, Value, name_hash, std::equal_to<>>;

struct archive_write_disk : archive {
  // Read once, at the first header: asking for it means setting it, so
  // reading it per entry would cost two system calls each time.
  mode_t user_umask = 0;
  bool umask_known = false;
  fixup_ptr fixup_list;
  fixup_entry* current_fixup = nullptr;
  // Every name block the fix-ups use, and the current entry's (none until
  // one of its fix-ups needs it).
  name_block_ptr name_blocks;
  name_block* current_names = nullptr;
  uid_t user_uid = 0;
  gid_t user_gid = 0;
  dev_t skip_dev = 0;
  int64_t skip_ino = 0;
  time_t start_time = 0;
  gid_t (*lookup_gid)(void*, const char*, gid_t) = identity_gid;
  void (*cleanup_gid)(void*) = nullptr;
  void* lookup_gid_data = nullptr;
  uid_t (*lookup_uid)(void*, const char*, uid_t) = identity_uid;
  void (*cleanup_uid)(void*) = nullptr;
  void* lookup_uid_data = nullptr;
  archive_string safe_path;
  struct stat st {};
  struct stat* pst = nullptr;
  archive_entry_ptr entry;
  char* name = nullptr;
  archive_string name_data;
  // The cleaned hard-link target of the current entry (empty when none).
  archive_string link_data;
  int pending = 0;
  int deferred = 0;
  // The guard left the last element of `name` to the creation: the object
  // is made with O_EXCL, which refuses whatever stands there, a symbolic
  // link included, and restore_entry applies the guard's rule then.
  bool guard_last_at_create = false;
  int options = 0;
  unique_fd fd;  // the regular file being written, while it is open
  int64_t offset = 0;
  int64_t last_offset = 0;
  int64_t file_size = 0;
  // The caller's data stopped before the entry's end (a cut-off archive):
  // the file keeps what arrived and nothing of the entry is applied to it.
  bool is_incomplete = false;
  unique_fd restore_dir_fd;  // the start, while a deep path is restored
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;

  // DISK_PARALLEL: the file pool, started at the first file it may take.
  std::unique_ptr<disk_pool> pool;
  bool pool_tried = false;
  int pool_threads = 0;  // 0: the processors available, at most 8
  // The current entry's file while its data is gathered for the pool.
  std::unique_ptr<pooled_file> job;
  // A file the pool creates: the name is free in the directory held here,
  // which the guards verified (create_later).
  bool create_later = false;
  shared_dir_fd create_dir_fd;
  const char* create_base = nullptr;  // inside name_data
  mode_t create_mode = 0;
  // The parent directory of the last file the pool created, kept open for
  // the files after it; dropped by anything that removes or links.
  shared_dir_fd parent_fd;
  archive_string parent_name;
  dev_t parent_cwd_dev = 0;  // the working directory it was opened from
  ino_t parent_cwd_ino = 0;
  // The directory the last directory entry made (so it was empty then) and
  // the names given to the pool in it since. As long as nothing else makes
  // or removes a name anywhere, a name not among them is free there, and
  // looking it up (the costliest part of a new name on the decoding
  // thread) can be left to the pool's exclusive creation.
  archive_string fresh_dir;
  bool has_fresh_dir = false;
  dev_t fresh_cwd_dev = 0;  // the working directory it was made from
  ino_t fresh_cwd_ino = 0;
  name_set fresh_names;
  // Names of files handed over whose results are not reported yet.
  name_set pooled_names;
  // Every directory above those names, with the number of such files.
  name_map<int> pooled_dirs;
  archive_write_disk_result_callback* result_callback = nullptr;
  void* result_data = nullptr;
  // Without a callback: the worst pooled result, and the first failure's
  // message, for close to return.
  int pool_status = STATUS_OK;
  int pool_errno = 0;
  std::string pool_message;

  ~archive_write_disk() {
    free_fixups(std::move(fixup_list));
    free_name_blocks(std::move(name_blocks));
  }
};

archive_write_disk* as_disk(archive* a) {
  return static_cast<archive_write_disk*>(a);
}

// Anything removed or any link made may turn a verified leading directory
// into a way out; forget what the symbolic-link guard has verified.
void forget_fresh_dir(archive_write_disk* a) {
  if (!a->has_fresh_dir) return;
  a->has_fresh_dir = false;
  a->fresh_dir.clear();
  a->fresh_names.clear();
}

void forget_safe_path(archive_write_disk* a) {
  a->safe_path.clear();
  a->parent_fd.reset();
  a->parent_name.clear();
  forget_fresh_dir(a);
}

// A directory entry was just made by mkdir: empty, so the names given to
// the pool in it need no look-up until something else changes names.
void note_fresh_dir(archive_write_disk* a) {
  forget_fresh_dir(a);
  if (!(a->options & DISK_PARALLEL)) return;
  struct stat here {};
  if (a->name[0] != '/' && stat(".", &here) != 0) return;
  archive_strcpy(&a->fresh_dir, a->name);
  a->fresh_cwd_dev = here.st_dev;
  a->fresh_cwd_ino = here.st_ino;
  a->has_fresh_dir = true;
}

int remove_file(archive_write_disk* a, const char* path) {
  const int r = unlink(path);
  if (r == 0) forget_safe_path(a);
  return r;
}

// `name` below the directory `dirfd` (AT_FDCWD: the current one).
int remove_file_at(archive_write_disk* a, int dirfd, const char* name) {
  const int r = unlinkat(dirfd, name, 0);
  if (r == 0) forget_safe_path(a);
  return r;
}

int remove_dir(archive_write_disk* a, const char* path) {
  const int r = rmdir(path);
  if (r == 0) forget_safe_path(a);
  return r;
}

// The current entry's name block, copied from name_data on first use. The
// copy may be made while parts of name_data are cut off for system calls
// (a NUL in place of a "/"); a cleaned name holds no NUL of its own.
name_block* current_names(archive_write_disk* a) {
  if (a->current_names != nullptr) return a->current_names;
  auto block = try_make_unique<name_block>();
  const size_t size = a->name_data.used;
  if (block) block->bytes = try_make_buffer(size + 1);
  if (!block || !block->bytes) {
    archive_set_error(a, ENOMEM, "Can't allocate memory for a fixup");
    return nullptr;
  }
  unsigned char* out = block->bytes.get();
  std::memcpy(out, a->name_data.bytes, size);
  std::replace(out, out + size, static_cast<unsigned char>(0),
               static_cast<unsigned char>('/'));
  out[size] = 0;
  block->size = size;
  block->next = std::move(a->name_blocks);
  a->name_blocks = std::move(block);
  a->current_names = a->name_blocks.get();
  return a->current_names;
}

// A fix-up for the first `length` bytes of the entry's whole path; `st`,
// when given, is the object it is made for.
fixup_entry* new_fixup(archive_write_disk* a, size_t length,
                       const struct stat* st) {
  name_block* names = current_names(a);
  if (names == nullptr) return nullptr;
  auto fe = try_make_unique<fixup_entry>();
  if (!fe) {
    archive_set_error(a, ENOMEM, "Can't allocate memory for a fixup");
    return nullptr;
  }
  fe->names = names;
  fe->name_length = std::min(length, names->size);
  if (st != nullptr) {
    fe->has_identity = true;
    fe->dev = st->st_dev;
    fe->ino = st->st_ino;
  }
  fe->next = std::move(a->fixup_list);
  a->fixup_list = std::move(fe);
  return a->fixup_list.get();
}

fixup_entry* current_fixup(archive_write_disk* a) {
  if (a->current_fixup == nullptr) {
    struct stat st;
    bool known = stat(a->name, &st) == 0;
    if (!known && errno == ENAMETOOLONG) {
      long_name_walker walker;
      std::string leaf;
      const int dirfd = walker.parent_of(a->name, &leaf);
      known = dirfd >= 0 && fstatat(dirfd, leaf.c_str(), &st, 0) == 0;
    }
    a->current_fixup = new_fixup(a, a->name_data.used, known ? &st : nullptr);
  }
  return a->current_fixup;
}

// Byte order of the paths. Two names from one block are both leading parts
// of the same path, so the longer one is the greater: a deep name's many
// parents compare without reading their bytes.
bool name_not_less(const fixup_entry& x, const fixup_entry& y) {
  if (x.names == y.names) return x.name_length >= y.name_length;
  return fixup_name(x) >= fixup_name(y);
}

// Descending byte order puts children before their parents.
fixup_ptr merge_fixups(fixup_ptr x, fixup_ptr y) {
  fixup_ptr head;
  fixup_ptr* tail = &head;
  while (x && y) {
    fixup_ptr& pick = name_not_less(*x, *y) ? x : y;
    fixup_ptr rest = std::move(pick->next);
    *tail = std::move(pick);
    pick = std::move(rest);
    tail = &(*tail)->next;
  }
  *tail = x ? std::move(x) : std::move(y);
  return head;
}

fixup_ptr sort_fixups(fixup_ptr list) {
  if (!list || !list->next) return list;
  fixup_entry* slow = list.get();
  fixup_entry* fast = list->next.get();
  while (fast && fast->next) {
    slow = slow->next.get();
    fast = fast->next->next.get();
  }
  fixup_ptr second = std::move(slow->next);
  return merge_fixups(sort_fixups(std::move(list)),
                      sort_fixups(std::move(second)));
}

int lazy_stat(archive_write_disk* a) {
  if (a->pst != nullptr) return STATUS_OK;
  const int r = a->fd ? fstat(a->fd.get(), &a->st) : lstat(a->name, &a->st);
  if (r == 0) {
    a->pst = &a->st;
    return STATUS_OK;
  }
  archive_set_error(a, errno, "Couldn't stat file");
  return STATUS_WARN;
}

// Cleans the path in `s` in place: collapses "/" runs, drops "." elements, and
// refuses ".." and absolute paths when asked (`absolute_message` says which
// name was absolute). A leading "/" otherwise stays: stripping it is the
// front end's decision.
int cleanup_path(archive_write_disk* a, archive_string* s,
                 const char* absolute_message) {
  char* p = s->bytes;
  if (p == nullptr || s->used == 0 || p[0] == '\0') {
    archive_set_error(a, ERR_GENERIC, "Invalid empty pathname");
    return STATUS_FAILED;
  }
  if (p[0] == '/' && (a->options & DISK_GUARD_ABSOLUTE)) {
    archive_set_error(a, ERR_GENERIC, "%s", absolute_message);
    return STATUS_FAILED;
  }
  const size_t len = s->used;
  size_t w = 0;
  size_t i = 0;
  const bool absolute = p[0] == '/';
  if (absolute) w = 1;
  while (i < len) {
    while (i < len && p[i] == '/') ++i;
    if (i >= len) break;
    size_t j = i;
    while (j < len && p[j] != '/') ++j;
    const std::string_view element(p + i, j - i);
    if (element == ".") {
      i = j;
      continue;
    }
    if (element == ".." && (a->options & DISK_GUARD_DOTDOT)) {
      archive_set_error(a, ERR_GENERIC, "Path contains '..'");
      return STATUS_FAILED;
    }
    if (w > 0 && p[w - 1] != '/') p[w++] = '/';
    std::memmove(p + w, p + i, j - i);
    w += j - i;
    i = j;
  }
  if (w == 0) p[w++] = '.';
  p[w] = '\0';
  s->used = w;
  return STATUS_OK;
}

bool is_older(const struct stat* st, archive_entry* entry);

// What the path handed to the guard is.
enum class guard_kind {
  path,     // the entry's name: a link as its last element is replaced
  target,   // an existing object the entry links to: a link in the middle
            // is not ours to remove, and link() does not follow the last
  leading,  // leading directories only: every element must be a directory
};

// Checks every element of `path` beyond `start` without following links.
// `*removed_last` tells that the final element was a link, removed or kept,
// so the whole path must not be remembered as verified.
//
// The first element is examined by its path from the current directory;
// once it proves a directory with more to examine below it, the walk goes
// on from a descriptor of it, one element at a time. Examining every
// leading path by name would cost the square of the depth. An element that
// cannot be examined (missing, not a directory, not searchable) ends the
// check: nothing below it can be reached, by this walk or by the creation.
int check_symlinks_in(archive_write_disk* a, char* path, char* start,
                      guard_kind kind, bool* removed_last) {
  const bool is_target = kind == guard_kind::target;
  *removed_last = false;
  unique_fd held;  // the directory `base` is named from, if not "."
  int dirfd = AT_FDCWD;
  const char* base = path;  // what is examined: from here to the cut
  bool restarted = false;
  char* pn = start;
  while (pn[0] != '\0' && (pn[0] != '/' || pn[1] != '\0')) {
    while (*pn != '\0' && *pn != '/') ++pn;
    if (pn == path) {
      // The leading "/" of an absolute name is no element: examining the
      // empty name before it would end the check at once.
      ++pn;
      continue;
    }
    const char c = *pn;
    *pn = '\0';
    struct stat st;
    if (fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      *pn = c;
      if (err == ENAMETOOLONG && !restarted && dirfd == AT_FDCWD) {
        // The part verified before is too long to name in one call: walk
        // from the first element instead.
        restarted = true;
        char* first = path;
        if (path[0] == '/') {
          held.reset(open("/", walk_dir_flags));
          if (!held) break;
          dirfd = held.get();
          first = path + 1;
        }
        base = first;
        pn = first;
        continue;
      }
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (c == '\0' && kind != guard_kind::leading) {
        if (is_target) {
          *pn = c;
          break;
        }
        // The link is an existing object to keep; creating the entry then
        // fails with "Already exists" or "File on disk is not older". A
        // directory entry would follow it, so that one always removes it.
        if ((a->options & DISK_KEEP_EXISTING) ||
            ((a->options & DISK_KEEP_NEWER) && !S_ISDIR(a->mode) &&
             !is_older(&st, a->entry.get()))) {
          *pn = c;
          *removed_last = true;
          return STATUS_OK;
        }
        // The entry replaces the link itself, never what it points to.
        if (remove_file_at(a, dirfd, base) != 0) {
          archive_set_error(a, errno, "Could not remove symlink %s", path);
          *pn = c;
          return STATUS_FAILED;
        }
        a->pst = nullptr;
        if (archive_entry_symlink(a->entry.get()) == nullptr)
          archive_set_error(a, 0, "Removing symlink %s", path);
        *pn = c;
        *removed_last = true;
        return STATUS_OK;
      }
      if ((a->options & DISK_UNLINK_FIRST) && !is_target) {
        if (remove_file_at(a, dirfd, base) != 0) {
          archive_set_error(a, 0, "Cannot remove intervening symlink %s", path);
          *pn = c;
          return STATUS_FAILED;
        }
        a->pst = nullptr;
        // Nothing is below the removed link; the creation makes the rest.
        *pn = c;
        break;
      }
      archive_set_error(a, 0, "Cannot extract through symlink %s", path);
      *pn = c;
      return STATUS_FAILED;
    }
    *pn = c;
    if (!S_ISDIR(st.st_mode) || c == '\0') break;
    ++pn;
    if (pn[0] == '\0') break;
    // More to examine below this directory: go on from it.
    pn[-1] = '\0';
    unique_fd next(openat(dirfd, base, walk_dir_flags));
    pn[-1] = '/';
    if (!next) break;
    held = std::move(next);
    dirfd = held.get();
    base = pn;
  }
  return STATUS_OK;
}

// The symbolic-link guard for `name`. The part shared with the path verified
// last is skipped, but only up to an element boundary in both: "ab" being
// safe says nothing about "a". With `leading_only` the last element is not
// examined, and only the leading directories count as verified.
int check_symlinks(archive_write_disk* a, bool leading_only) {
  char* name = a->name;
  const std::string_view safe = a->safe_path.view();
  size_t n = 0;
  while (name[n] != '\0' && n < safe.size() && name[n] == safe[n]) ++n;
  const bool name_boundary = name[n] == '\0' || name[n] == '/';
  const bool safe_boundary = n == safe.size() || safe[n] == '/';
  if (!(name_boundary && safe_boundary)) {
    while (n > 0 && name[n - 1] != '/') --n;
  }
  bool removed_last = false;
  if (leading_only) {
    char* slash = std::strrchr(name, '/');
    if (slash == nullptr) {
      a->safe_path.clear();
      return STATUS_OK;
    }
    // Every element up to the slash is a directory to pass through.
    *slash = '\0';
    const int r = check_symlinks_in(a, name, std::min(name + n, slash),
                                    guard_kind::leading, &removed_last);
    *slash = '/';
    // With its "/": the name "a" alone is no entry below the directory "a".
    if (r == STATUS_OK) {
      const size_t kept = static_cast<size_t>(slash - name) + 1;
      archive_strcpy(&a->safe_path, std::string_view(name, kept));
    }
    return r;
  }
  const int r =
      check_symlinks_in(a, name, name + n, guard_kind::path, &removed_last);
  if (r == STATUS_OK && !removed_last)
    archive_strcpy(&a->safe_path, a->name_data.view());
  return r;
}

bool is_skip_file(const archive_write_disk* a, const struct stat* st);

// Objects are made with exactly mode `m`. The process umask stays as the
// caller set it; only when it would cut bits of `m` is the object made
// under umask 0.
template <typename Make>
int make_with_mode(const archive_write_disk* a, mode_t m, Make make) {
  if ((m & a->user_umask) == 0) return make();
  umask(0);
  const int r = make();
  const int err = errno;
  umask(a->user_umask);
  errno = err;
  return r;
}

// The archive being read is never removed to make room for an entry.
bool refuse_removing_skip_file(archive_write_disk* a, const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !is_skip_file(a, &st)) return false;
  archive_set_error(a, 0, "Refusing to overwrite archive");
  return true;
}

// Makes the directory `name` below `dirfd` for create_dir, whose whole
// path `path` is cut after it (for messages); `full_end` is where the
// element ends in name_data, for its fix-up.
int make_one_dir(archive_write_disk* a, int dirfd, const char* name,
                 const char* path, const char* full_end) {
  struct stat st;
  if (fstatat(dirfd, name, &st, 0) == 0) {
    // Links followed: a link to a directory counts as the directory.
    if (S_ISDIR(st.st_mode)) return STATUS_OK;
    if (a->options & DISK_KEEP_EXISTING) {
      archive_set_error(a, EEXIST, "Can't create directory '%s'", path);
      return STATUS_FAILED;
    }
    struct stat own;
    if (fstatat(dirfd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
        is_skip_file(a, &own)) {
      archive_set_error(a, 0, "Refusing to overwrite archive");
      return STATUS_FAILED;
    }
    if (remove_file_at(a, dirfd, name) != 0) {
      archive_set_error(a, errno,
                        "Can't create directory '%s': Conflicting file cannot "
                        "be removed",
                        path);
      return STATUS_FAILED;
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    archive_set_error(a, errno, "Can't test directory '%s'", path);
    return STATUS_FAILED;
  }
  const mode_t mode_final = 0777 & ~a->user_umask;
  const mode_t mode = (mode_final | 0700) & 0775;
  if (make_with_mode(a, mode, [&] { return mkdirat(dirfd, name, mode); }) ==
      0) {
    forget_fresh_dir(a);
    if (mode != mode_final) {
      const bool known = fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      fixup_entry* fe =
          new_fixup(a, static_cast<size_t>(full_end - a->name_data.bytes),
                    known ? &st : nullptr);
      if (fe == nullptr) return STATUS_FATAL;
      fe->flags |= WORK_MODE_BASE;
      fe->mode = mode_final;
    }
    return STATUS_OK;
  }
  const int err = errno;
  if (fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode))
    return STATUS_OK;
  archive_set_error(a, err, "Failed to create dir '%s'", path);
  return STATUS_FAILED;
}

// Creates `path` (which lies inside name_data) and its missing parents.
// An existing directory costs one examination; otherwise the path is made
// element by element from a descriptor of the directory above, so the cost
// stays linear in the depth and no name is ever too long for one call.
int create_dir(archive_write_disk* a, char* path) {
  char* slash = std::strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  if (last[0] == '\0' || std::strcmp(last, ".") == 0 ||
      std::strcmp(last, "..") == 0) {
    if (slash == nullptr) return STATUS_OK;
    *slash = '\0';
    const int r = create_dir(a, path);
    *slash = '/';
    return r;
  }
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return STATUS_OK;

  unique_fd held;
  int dirfd = AT_FDCWD;
  char* element = path;
  if (path[0] == '/') {
    held.reset(open("/", walk_dir_flags));
    if (!held) {
      archive_set_error(a, errno, "Can't test directory '/'");
      return STATUS_FAILED;
    }
    dirfd = held.get();
    element = path + 1;
  }
  for (;;) {
    while (*element == '/') ++element;
    if (*element == '\0') return STATUS_OK;
    char* end = element;
    while (*end != '\0' && *end != '/') ++end;
    const char c = *end;
    *end = '\0';
    int r = make_one_dir(a, dirfd, element, path, end);
    if (r == STATUS_OK && c != '\0') {
      // Links followed, as by the examination above.
      unique_fd next(openat(dirfd, element, (walk_dir_flags & ~O_NOFOLLOW)));
      if (next) {
        held = std::move(next);
        dirfd = held.get();
      } else {
        archive_set_error(a, errno, "Can't test directory '%s'", path);
        r = STATUS_FAILED;
      }
    }
    *end = c;
    if (r != STATUS_OK || c == '\0') return r;
    element = end + 1;
  }
}

int create_parent_dir(archive_write_disk* a, char* path) {
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return STATUS_OK;
  *slash = '\0';
  const int r = create_dir(a, path);
  *slash = '/';
  return r;
}

// Not a system error number: the object is the file never to overwrite.
constexpr int refused_skip_file = -2;

bool is_skip_file(const archive_write_disk* a, const struct stat* st) {
  return a->skip_dev != 0 && a->skip_ino != 0 && st->st_dev == a->skip_dev &&
         static_cast<int64_t>(st->st_ino) == a->skip_ino;
}

// After deep-path handling a relative hard-link target still means the
// starting directory.
int link_target_dir(const archive_write_disk* a) {
  return (a->restore_dir_fd && a->link_data.c_str()[0] != '/')
             ? a->restore_dir_fd.get()
             : AT_FDCWD;
}

// Whether the hard link the entry asks for is there already: its name is
// the target itself (GNU tar stores a file named twice that way) or another
// link of it. Removing the name to make the link would lose the file.
bool hardlink_exists(const archive_write_disk* a) {
  if (a->link_data.empty()) return false;
  struct stat target, here;
  return fstatat(link_target_dir(a), a->link_data.c_str(), &target,
                 AT_SYMLINK_NOFOLLOW) == 0 &&
         lstat(a->name, &here) == 0 && target.st_dev == here.st_dev &&
         target.st_ino == here.st_ino;
}

bool defer_creation(archive_write_disk* a, mode_t m);

// Returns 0, a system error number or refused_skip_file.
int create_filesystem_object(archive_write_disk* a) {
  archive_entry* entry = a->entry.get();
  if (archive_entry_hardlink(entry) != nullptr) {
    const char* target = a->link_data.c_str();
    // Data goes only into a regular file. The target is examined before the
    // link is made and opened: opening a device has effects of its own (a
    // tape rewinds, a terminal becomes the controlling one), a FIFO would
    // block, and link() makes a link to a symbolic link itself.
    struct stat target_st {};
    if (a->file_size > 0) {
      if (fstatat(link_target_dir(a), target, &target_st,
                  AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
      if (!S_ISREG(target_st.st_mode)) return EINVAL;
    }
    const int r = hardlink_exists(a) ? 0
                                     : linkat(link_target_dir(a), target,
                                              AT_FDCWD, a->name, 0);
    if (r != 0) return errno;
    forget_safe_path(a);
    if (a->file_size <= 0) {
      // The link shares the target's metadata.
      a->pending = 0;
      a->deferred = 0;
    } else {
      a->fd.reset(open(
          a->name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!a->fd) return errno;
      struct stat st {};
      int err = 0;
      if (fstat(a->fd.get(), &st) != 0) {
        err = errno;
      } else if (!S_ISREG(st.st_mode) || st.st_dev != target_st.st_dev ||
                 st.st_ino != target_st.st_ino) {
        // Not the file examined: something replaced it meanwhile.
        err = EINVAL;
      } else if (is_skip_file(a, &st)) {
        err = refused_skip_file;
        (void)remove_file(a, a->name);
      } else if (ftruncate(a->fd.get(), 0) != 0) {
        err = errno;
      }
      if (err != 0) {
        a->fd.reset();
        return err;
      }
    }
    return 0;
  }
  if (const char* text = archive_entry_symlink(entry); text != nullptr) {
    if (symlink(text, a->name) != 0) return errno;
    forget_safe_path(a);
    return 0;
  }
  const mode_t final_mode = a->mode & 07777;
  mode_t m = final_mode & 0777;
  int r = 0;
  switch (a->mode & S_IFMT) {
  case S_IFIFO:
    // Every name made here other than a file left to the pool or a new
    // directory ends what is known of the last directory made.
    forget_fresh_dir(a);
    r = make_with_mode(a, m, [&] { return mkfifo(a->name, m); });
    break;
  case S_IFCHR:
  case S_IFBLK:
    forget_fresh_dir(a);
    r = make_with_mode(a, m, [&] {
      return mknod(a->name, m | (a->mode & S_IFMT), archive_entry_rdev(entry));
    });
    break;
  case S_IFDIR:
    // Owner rwx so the contents can be made; no world write meanwhile.
    m = (m | 0700) & 0775;
    r = make_with_mode(a, m, [&] { return mkdir(a->name, m); });
    if (r == 0) {
      note_fresh_dir(a);
      a->deferred |= a->pending & WORK_TIMES;
      a->pending &= ~WORK_TIMES;
      if (m != final_mode || (a->options & DISK_RESTORE_PERMS))
        a->deferred |= a->pending & WORK_MODE;
      // The mode itself waits for close. The set-ID requests stay pending:
      // finishing the entry checks them as for a file and takes out of the
      // deferred mode what the owner does not allow.
      a->pending &= ~WORK_MODE_BASE;
    }
    break;
  default:
    if (defer_creation(a, m)) break;
    forget_fresh_dir(a);
    a->fd.reset(make_with_mode(a, m, [&] {
      return open(a->name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                  m);
    }));
    r = a->fd ? 0 : -1;
    break;
  }
  if (r != 0) return errno;
  // Made with the exact mode: nothing left to set.
  if (m == final_mode) a->pending &= ~WORK_MODE;
  return 0;
}

// "older": the object's modification time is earlier than the entry's.
bool is_older(const struct stat* st, archive_entry* entry) {
  const int64_t esec = archive_entry_mtime(entry);
  if (st->st_mtim.tv_sec != esec) return st->st_mtim.tv_sec < esec;
  return st->st_mtim.tv_nsec < archive_entry_mtime_nsec(entry);
}

int restore_entry(archive_write_disk* a) {
  const bool is_dir = S_ISDIR(a->mode);
  if ((a->options & DISK_UNLINK_FIRST) && !is_dir && !hardlink_exists(a)) {
    if (refuse_removing_skip_file(a, a->name)) return STATUS_FAILED;
    if (remove_file(a, a->name) != 0) {
      // ENOTDIR: a parent is no directory, so nothing is there to remove;
      // the parent is dealt with when the object is created.
      if (errno != ENOENT && errno != ENOTDIR && remove_dir(a, a->name) != 0) {
        archive_set_error(a, errno, "Could not unlink");
        return STATUS_FAILED;
      }
    }
    a->pst = nullptr;
  }
  int en = create_filesystem_object(a);
  if ((en == ENOTDIR || en == ENOENT) && !(a->options & DISK_NO_AUTO_DIRS)) {
    const int r = create_parent_dir(a, a->name);
    if (r != STATUS_OK) return r;
    en = create_filesystem_object(a);
  }
  if ((en == EEXIST || en == EISDIR) && (a->options & DISK_KEEP_EXISTING)) {
    archive_set_error(a, en, "Already exists");
    return STATUS_FAILED;
  }
  if (en == EISDIR) {
    if (remove_dir(a, a->name) != 0) {
      archive_set_error(a, errno, "Can't remove already-existing dir");
      return STATUS_FAILED;
    }
    a->pst = nullptr;
    en = create_filesystem_object(a);
  } else if (en == EEXIST) {
    int r;
    if (is_dir) {
      // A link to a directory counts as the directory.
      r = stat(a->name, &a->st);
      if (r != 0) r = lstat(a->name, &a->st);
    } else {
      r = lstat(a->name, &a->st);
    }
    if (r != 0) {
      archive_set_error(a, errno, "Can't stat existing object");
      return STATUS_FAILED;
    }
    if ((a->options & DISK_KEEP_NEWER) && !S_ISDIR(a->st.st_mode) &&
        !is_older(&a->st, a->entry.get())) {
      archive_set_error(a, 0, "File on disk is not older; skipping.");
      return STATUS_FAILED;
    }
    // The link the symbolic-link guard left to the creation: replaced as
    // the guard replaces a link at the entry's own name.
    const bool guarded_link = a->guard_last_at_create && S_ISLNK(a->st.st_mode);
    if (!guarded_link && is_skip_file(a, &a->st)) {
      archive_set_error(a, 0, "Refusing to overwrite archive");
      return STATUS_FAILED;
    }
    if (guarded_link) {
      if (remove_file(a, a->name) != 0) {
        archive_set_error(a, errno, "Could not remove symlink %s", a->name);
        return STATUS_FAILED;
      }
      archive_set_error(a, 0, "Removing symlink %s", a->name);
      a->pst = nullptr;
      en = create_filesystem_object(a);
    } else if (!S_ISDIR(a->st.st_mode)) {
      if (remove_file(a, a->name) != 0) {
        archive_set_error(a, errno, "Can't unlink already-existing object");
        return STATUS_FAILED;
      }
      a->pst = nullptr;
      en = create_filesystem_object(a);
    } else if (!is_dir) {
      if (remove_dir(a, a->name) != 0) {
        archive_set_error(a, errno, "Can't remove already-existing dir");
        return STATUS_FAILED;
      }
      a->pst = nullptr;
      en = create_filesystem_object(a);
    } else {
      // Keep the directory and its contents; the mode waits for close, and
      // so do the times, which the contents still to come would change.
      if (a->st.st_mode != a->mode && (a->pending & WORK_MODE_FORCE))
        a->deferred |= a->pending & WORK_MODE;
      a->deferred |= a->pending & WORK_TIMES;
      a->pending &= ~WORK_TIMES;
      en = 0;
    }
  }
  if (en == refused_skip_file) {
    // A hard link with data would otherwise rewrite the archive in place.
    archive_set_error(a, 0, "Refusing to overwrite archive");
    return STATUS_FAILED;
  }
  if (en != 0) {
    archive_set_error(a, en, "Can't create '%s'", a->name);
    return STATUS_FAILED;
  }
  a->pst = nullptr;
  return STATUS_OK;
}

// Changes into leading directories of a long name, so that every system
// call sees at most deep_path_limit bytes. Beyond PATH_MAX the guard could
// not examine the whole name, so each piece is checked again here, relative
// to the directory it is entered from; otherwise a link made by an earlier
// entry deep down would lead out of the tree.
int handle_deep_path(archive_write_disk* a) {
  a->restore_dir_fd.reset();
  size_t left = std::strlen(a->name);
  if (left <= deep_path_limit) return STATUS_OK;
  const bool recheck = (a->options & DISK_GUARD_SYMLINKS) &&
                       left >= static_cast<size_t>(PATH_MAX);
  // Needs no read permission on the starting directory, only the way back.
  a->restore_dir_fd.reset(open(".", walk_dir_flags));
  if (!a->restore_dir_fd) return STATUS_OK;
  bool removed = false;
  while (left > deep_path_limit) {
    char* tail = a->name + deep_path_step;
    while (tail > a->name && *tail != '/') --tail;
    if (tail <= a->name) break;
    *tail = '\0';
    int r = STATUS_OK;
    if (recheck)
      r = check_symlinks_in(a, a->name, a->name, guard_kind::leading, &removed);
    if (r == STATUS_OK) {
      r = create_dir(a, a->name);
      if (r == STATUS_OK && chdir(a->name) != 0) r = STATUS_FAILED;
    }
    *tail = '/';
    if (recheck && r != STATUS_OK) return r;
    if (r != STATUS_OK) break;
    left -= static_cast<size_t>(tail + 1 - a->name);
    a->name = tail + 1;
  }
  if (recheck)
    return check_symlinks_in(a, a->name, a->name, guard_kind::path, &removed);
  return STATUS_OK;
}

void learn_umask(archive_write_disk* a) {
  if (a->umask_known) return;
  a->user_umask = umask(0);
  umask(a->user_umask);
  a->umask_known = true;
}

int _archive_write_finish_entry(archive* handle);

// ---- The file pool (DISK_PARALLEL)

// Bounds of the data waiting in memory for the pool: a file larger than
// pool_file_limit is written by the decoding thread as without the pool.
constexpr size_t pool_budget = size_t{64} << 20;
constexpr int64_t pool_file_limit = int64_t{1} << 20;
constexpr int pool_default_threads_max = 8;

// Applies `step` to each directory above `name`, nearest the top first.
template <typename Step>
void for_each_parent(std::string_view name, Step step) {
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] == '/') step(name.substr(0, i));
  }
}

void report_pooled(archive_write_disk* a, pooled_file& job) {
  a->pooled_names.erase(job.name);
  for_each_parent(job.name, [&](std::string_view dir) {
    const auto it = a->pooled_dirs.find(dir);
    if (it != a->pooled_dirs.end() && --it->second == 0)
      a->pooled_dirs.erase(it);
  });
  if (a->result_callback != nullptr) {
    a->result_callback(a->result_data, job.entry.get(), job.status,
                       job.status == STATUS_OK ? 0 : job.error_number,
                       job.status == STATUS_OK ? nullptr : job.message.c_str());
    return;
  }
  if (job.status == STATUS_OK) return;
  if (a->pool_status == STATUS_OK) {
    a->pool_errno = job.error_number;
    a->pool_message = job.message;
  }
  a->pool_status = std::min(a->pool_status, job.status);
}

// Reports the files whose work is done, oldest first; with `wait` every
// file handed over. The worst of the results reported.
int collect_pooled(archive_write_disk* a, bool wait) {
  int worst = STATUS_OK;
  if (!a->pool) return worst;
  while (std::unique_ptr<pooled_file> job = a->pool->take_finished(wait)) {
    worst = std::min(worst, job->status);
    report_pooled(a, *job);
  }
  return worst;
}

// An entry that changes the name space where a handed-over file lives
// waits for that file: the same name, one below it or a directory above
// it (which the entry could remove while the file is not made yet), and
// every link or special file (a hard link's target may be spelled another
// way).
void wait_for_pooled_names(archive_write_disk* a) {
  if (a->pooled_names.empty()) return;
  archive_entry* e = a->entry.get();
  const mode_t type = a->mode & S_IFMT;
  bool touches = archive_entry_hardlink(e) != nullptr ||
                 archive_entry_symlink(e) != nullptr ||
                 (type != S_IFREG && type != S_IFDIR && type != 0);
  const std::string_view name = a->name_data.view();
  if (!touches) touches = a->pooled_dirs.find(name) != a->pooled_dirs.end();
  for (size_t i = 1; !touches && i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/')
      touches = a->pooled_names.find(name.substr(0, i)) !=
                a->pooled_names.end();
  }
  if (touches) (void)collect_pooled(a, true);
}

bool made_exclusively(const archive_write_disk* a);

// Whether the current entry's file, just created, goes to the pool.
bool pool_takes(archive_write_disk* a) {
  if (!(a->options & DISK_PARALLEL) || (a->options & DISK_KEEP_NEWER) ||
      !made_exclusively(a) || a->file_size < 0 ||
      a->file_size > pool_file_limit)
    return false;
  archive_entry* e = a->entry.get();
  // Attributes and ACLs are restored by the decoding thread.
  if ((a->pending & (WORK_ACLS | WORK_XATTRS)) &&
      (archive_entry_xattr_count(e) != 0 ||
       archive_entry_acl_count(e, ACL_TYPE_ACCESS | ACL_TYPE_DEFAULT) != 0))
    return false;
  if (!a->pool_tried) {
    a->pool_tried = true;
    const int threads = a->pool_threads > 0
                            ? a->pool_threads
                            : std::min(tessera_common::processors_available(),
                                       pool_default_threads_max);
    // One thread is the decoding thread alone: no pool.
    if (threads > 1) a->pool = disk_pool::start(threads, pool_budget);
  }
  return a->pool != nullptr;
}

bool may_pool(archive_write_disk* a) {
  return (a->fd || a->create_later) && pool_takes(a);
}

// Creating the file is most of its cost, so the pool may create it too,
// when the guards make a name mean one place: the leading directories are
// verified, the file's directory is held open (not following a link), and
// the name is free in it. Every later entry that could make the name mean
// something else waits for the file (wait_for_pooled_names), and so does
// close. Names beyond the deep-path limit are created here.
bool defer_creation(archive_write_disk* a, mode_t m) {
  constexpr int guards = DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT;
  if ((a->options & guards) != guards || a->restore_dir_fd ||
      std::strlen(a->name) > deep_path_limit || !pool_takes(a))
    return false;
  char* slash = std::strrchr(a->name, '/');
  const char* base = slash != nullptr ? slash + 1 : a->name;
  if (*base == '\0') return false;
  std::string_view parent = ".";
  if (slash == a->name)
    parent = "/";
  else if (slash != nullptr)
    parent = {a->name, static_cast<size_t>(slash - a->name)};
  // A relative name means the working directory of this call, which the
  // caller may have changed since the directory was opened.
  struct stat here {};
  if (parent[0] != '/' && stat(".", &here) != 0) return false;
  if (!a->parent_fd || parent != a->parent_name.view() ||
      here.st_dev != a->parent_cwd_dev || here.st_ino != a->parent_cwd_ino) {
    archive_strcpy(&a->parent_name, parent);
    unique_fd opened(open(a->parent_name.c_str(), walk_dir_flags));
    if (!opened) {
      a->parent_fd.reset();
      a->parent_name.clear();
      return false;
    }
    a->parent_fd = std::make_shared<const unique_fd>(std::move(opened));
    a->parent_cwd_dev = here.st_dev;
    a->parent_cwd_ino = here.st_ino;
  }
  const bool in_fresh_dir =
      a->has_fresh_dir && parent == a->fresh_dir.view() &&
      (parent[0] == '/' || (here.st_dev == a->fresh_cwd_dev &&
                            here.st_ino == a->fresh_cwd_ino));
  // A second file of one name there is looked up as anywhere else.
  if (!in_fresh_dir || !a->fresh_names.emplace(base).second) {
    struct stat st;
    if (fstatat(a->parent_fd->get(), base, &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        errno != ENOENT)
      return false;
  }
  a->create_dir_fd = a->parent_fd;
  a->create_later = true;
  a->create_base = base;
  a->create_mode = m;
  return true;
}

// Creates here a file left to the pool, when the pool will not take it
// after all.
int create_now(archive_write_disk* a) {
  a->create_later = false;
  const shared_dir_fd dir = std::move(a->create_dir_fd);
  a->fd.reset(make_with_mode(a, a->create_mode, [&] {
    return openat(
        dir->get(), a->create_base,
        O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
        a->create_mode);
  }));
  if (a->fd) return STATUS_OK;
  archive_set_error(a, errno, "Can't create '%s'", a->name);
  return STATUS_FAILED;
}

// Gathers the data of the file being handed over, with the bounds
// write_data_block applies.
ssize_t buffer_data_block(archive_write_disk* a, const char* buf, size_t size) {
  if (a->offset < a->file_size) {
    const size_t room = static_cast<size_t>(a->file_size - a->offset);
    const size_t n = std::min(size, room);
    std::memcpy(a->job->data.get() + a->offset, buf, n);
    a->job->segments.push_back({a->offset, n});
    a->offset += static_cast<int64_t>(n);
    a->data_offset = a->raw_offset = a->offset;
    return static_cast<ssize_t>(n);
  }
  return 0;
}

ssize_t write_data_block(archive_write_disk* a, const char* buf, size_t size);

// Takes the current file back from the pool's hands: the data gathered is
// written here, as it would have been.
void unpool(archive_write_disk* a) {
  std::unique_ptr<pooled_file> job = std::move(a->job);
  if (a->create_later && create_now(a) != STATUS_OK) return;
  const int64_t end = a->offset;
  for (const auto& seg : job->segments) {
    a->offset = seg.offset;
    if (write_data_block(
            a, reinterpret_cast<const char*>(job->data.get()) + seg.offset,
            seg.size) < 0)
      break;
  }
  a->offset = end;
}

// Hands the current file to the pool with what finishing it means.
int hand_over(archive_write_disk* a) {
  archive_clear_error(a);
  std::unique_ptr<pooled_file> job = std::move(a->job);
  archive_entry* e = a->entry.get();
  const int pending = a->pending;
  if (pending & (WORK_OWNER | WORK_SUID | WORK_SGID)) {
    a->uid = a->lookup_uid(a->lookup_uid_data, archive_entry_uname(e),
                           archive_entry_uid(e));
    a->gid = a->lookup_gid(a->lookup_gid_data, archive_entry_gname(e),
                           archive_entry_gid(e));
  }
  job->set_owner = (pending & WORK_OWNER) != 0;
  job->owner_refused = a->user_uid != 0 && a->user_uid != a->uid;
  job->set_mode = (pending & WORK_MODE) != 0;
  job->sgid_check = (pending & WORK_SGID_CHECK) != 0;
  job->suid_check = (pending & WORK_SUID_CHECK) != 0;
  job->suid_asked = (pending & WORK_SUID) != 0;
  job->restore_owner = (a->options & DISK_RESTORE_OWNER) != 0;
  job->mode = a->mode;
  job->uid = a->uid;
  job->gid = a->gid;
  job->user_uid = a->user_uid;
  job->set_times = (pending & WORK_TIMES) && (archive_entry_atime_is_set(e) ||
                                              archive_entry_mtime_is_set(e));
  if (job->set_times) {
    job->times[0] =
        archive_entry_atime_is_set(e)
            ? timespec{archive_entry_atime(e), archive_entry_atime_nsec(e)}
            : timespec{a->start_time, 0};
    job->times[1] =
        archive_entry_mtime_is_set(e)
            ? timespec{archive_entry_mtime(e), archive_entry_mtime_nsec(e)}
            : timespec{a->start_time, 0};
  }
  job->file_size = a->file_size;
  job->sparse = (a->options & DISK_SPARSE) != 0;
  if (a->create_later) {
    a->create_later = false;
    job->create = true;
    job->dir_fd = std::move(a->create_dir_fd);
    job->base.assign(a->create_base);
    job->create_mode = a->create_mode;
    job->fix_create_mode = (a->create_mode & a->user_umask) != 0;
  }
  job->fd = std::move(a->fd);
  job->entry = std::move(a->entry);
  job->name.assign(a->name_data.view());
  a->pooled_names.insert(job->name);
  for_each_parent(job->name, [&](std::string_view dir) {
    const auto it = a->pooled_dirs.find(dir);
    if (it != a->pooled_dirs.end())
      ++it->second;
    else
      a->pooled_dirs.emplace(dir, 1);
  });
  a->handle_state = STATE_HEADER;
  a->pool->submit(std::move(job));
  (void)collect_pooled(a, false);
  return STATUS_OK;
}

// Whether create_filesystem_object makes the entry with open(O_EXCL).
bool made_exclusively(const archive_write_disk* a) {
  archive_entry* e = a->entry.get();
  if (archive_entry_hardlink(e) != nullptr ||
      archive_entry_symlink(e) != nullptr)
    return false;
  switch (a->mode & S_IFMT) {
  case S_IFIFO:
  case S_IFCHR:
  case S_IFBLK:
  case S_IFDIR: return false;
  default: return true;
  }
}

int write_header_inline(archive* handle, archive_entry* entry) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_HEADER | STATE_DATA,
                        "archive_write_disk_header");
  auto* a = as_disk(handle);
  archive_clear_error(a);
  if (a->handle_state & STATE_DATA) {
    const int r = _archive_write_finish_entry(a);
    if (r == STATUS_FATAL) return r;
  }

  a->pst = nullptr;
  a->current_fixup = nullptr;
  a->current_names = nullptr;
  a->deferred = 0;
  a->entry.reset(archive_entry_clone(entry));
  if (!a->entry) {
    archive_set_error(a, ENOMEM, "Can't allocate memory for the entry");
    return STATUS_FATAL;
  }
  a->fd.reset();
  a->create_later = false;
  a->create_dir_fd.reset();
  a->is_incomplete = false;
  a->offset = 0;
  a->last_offset = 0;
  a->uid = a->user_uid;
  a->gid = a->user_gid;
  a->mode = archive_entry_mode(a->entry.get());
  a->file_size = archive_entry_size_is_set(a->entry.get())
                     ? archive_entry_size(a->entry.get())
                     : -1;
  const char* path = archive_entry_pathname(a->entry.get());
  archive_strcpy(&a->name_data, path ? path : "");
  int ret = cleanup_path(a, &a->name_data, "Path is absolute");
  if (ret != STATUS_OK) return ret;
  a->name = a->name_data.bytes;
  a->link_data.clear();
  if (const char* target = archive_entry_hardlink(a->entry.get())) {
    // A link target reaches the disk like a path name, so it passes the
    // same guards: otherwise data for the link lands outside the target.
    archive_strcpy(&a->link_data, target);
    ret = cleanup_path(a, &a->link_data, "Hard-link target is absolute");
    if (ret != STATUS_OK) return ret;
  }
  wait_for_pooled_names(a);

  learn_umask(a);

  a->pending = WORK_MODE_BASE;
  if (a->options & DISK_RESTORE_PERMS) {
    a->pending |= WORK_MODE_FORCE;
    if (a->mode & S_ISGID) a->pending |= WORK_SGID | WORK_SGID_CHECK;
    if (a->mode & S_ISUID) a->pending |= WORK_SUID | WORK_SUID_CHECK;
  } else {
    a->mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
    a->mode &= ~a->user_umask;
  }
  if (a->options & DISK_RESTORE_OWNER) a->pending |= WORK_OWNER;
  if (a->options & DISK_RESTORE_TIMES) a->pending |= WORK_TIMES;
  if (a->options & DISK_RESTORE_ACLS) a->pending |= WORK_ACLS;
  if (a->options & DISK_RESTORE_XATTRS) a->pending |= WORK_XATTRS;
  if (a->options & DISK_RESTORE_FFLAGS) a->pending |= WORK_FFLAGS;

  a->guard_last_at_create = (a->options & DISK_GUARD_SYMLINKS) &&
                            made_exclusively(a) &&
                            !(a->options & DISK_UNLINK_FIRST) &&
                            std::strlen(a->name) <= deep_path_limit;
  if (a->options & DISK_GUARD_SYMLINKS) {
    ret = check_symlinks(a, a->guard_last_at_create);
    if (ret != STATUS_OK) return ret;
    if (!a->link_data.empty()) {
      bool unused = false;
      ret = check_symlinks_in(a, a->link_data.bytes, a->link_data.bytes,
                              guard_kind::target, &unused);
      if (ret != STATUS_OK) return ret;
    }
  }

  ret = handle_deep_path(a);
  if (ret == STATUS_OK) ret = restore_entry(a);

  if (a->restore_dir_fd) {
    if (fchdir(a->restore_dir_fd.get()) != 0) {
      archive_set_error(a, errno, "chdir() failure");
      ret = STATUS_FATAL;
    }
    a->restore_dir_fd.reset();
  }
  // Back in the starting directory: later calls by name use the whole path.
  a->name = a->name_data.bytes;

  if (a->deferred & WORK_MODE) {
    fixup_entry* fe = current_fixup(a);
    if (fe == nullptr) return STATUS_FATAL;
    fe->flags |= WORK_MODE_BASE;
    // Set-ID bits still to be checked come back when finishing the entry
    // allows them (set_mode); an entry never finished keeps none.
    fe->mode = a->mode;
    if (a->pending & WORK_SUID_CHECK) fe->mode &= ~static_cast<mode_t>(S_ISUID);
    if (a->pending & WORK_SGID_CHECK) fe->mode &= ~static_cast<mode_t>(S_ISGID);
  }
  archive_entry* e = a->entry.get();
  if ((a->deferred & WORK_TIMES) &&
      (archive_entry_mtime_is_set(e) || archive_entry_atime_is_set(e))) {
    fixup_entry* fe = current_fixup(a);
    if (fe == nullptr) return STATUS_FATAL;
    fe->flags |= WORK_TIMES;
    if (archive_entry_atime_is_set(e)) {
      fe->atime = archive_entry_atime(e);
      fe->atime_nsec = archive_entry_atime_nsec(e);
    } else {
      fe->atime = a->start_time;
      fe->atime_nsec = 0;
    }
    if (archive_entry_mtime_is_set(e)) {
      fe->mtime = archive_entry_mtime(e);
      fe->mtime_nsec = archive_entry_mtime_nsec(e);
    } else {
      fe->mtime = a->start_time;
      fe->mtime_nsec = 0;
    }
    if (archive_entry_birthtime_is_set(e)) {
      fe->birthtime = archive_entry_birthtime(e);
      fe->birthtime_nsec = archive_entry_birthtime_nsec(e);
    } else {
      fe->birthtime = fe->mtime;
      fe->birthtime_nsec = fe->mtime_nsec;
    }
  }
  if (a->deferred & WORK_FFLAGS) {
    fixup_entry* fe = current_fixup(a);
    if (fe == nullptr) return STATUS_FATAL;
    fe->flags |= WORK_FFLAGS;
    unsigned long set = 0, clear = 0;
    archive_entry_fflags(e, &set, &clear);
    fe->fflags_set = set;
  }

  if (ret >= STATUS_WARN) {
    a->handle_state = STATE_DATA;
  } else if (a->fd || a->create_later) {
    // The entry failed after its file was opened; no data will come.
    a->fd.reset();
    a->create_later = false;
    a->create_dir_fd.reset();
  }
  if (!a->fd && !a->create_later) {
    // Nothing to write into: tell the caller to send no data.
    archive_entry_set_size(entry, 0);
    a->file_size = 0;
  }
  return ret;
}

ssize_t write_data_block(archive_write_disk* a, const char* buf, size_t size) {
  if (size == 0) return 0;
  if (a->file_size == 0 || (!a->fd && !a->job)) {
    archive_set_error(a, 0, "Attempt to write to an empty file");
    return STATUS_WARN;
  }
  if (a->job) return buffer_data_block(a, buf, size);
  int64_t granularity = 0;
  if (a->options & DISK_SPARSE) {
    const int r = lazy_stat(a);
    if (r != STATUS_OK) return r;
    granularity = a->pst->st_blksize;
  }
  const size_t start_size = size;
  if (a->file_size >= 0) {
    if (a->offset >= a->file_size) {
      size = 0;
    } else if (static_cast<uint64_t>(a->file_size - a->offset) < size) {
      size = static_cast<size_t>(a->file_size - a->offset);
    }
  }
  const size_t cut = start_size - size;
  while (size > 0) {
    size_t to_write = size;
    if (granularity > 0) {
      const char* p = buf;
      const char* end = buf + size;
      while (p < end && *p == '\0') ++p;
      a->offset += p - buf;
      size -= static_cast<size_t>(p - buf);
      buf = p;
      if (size == 0) break;
      const int64_t block_end = (a->offset / granularity + 1) * granularity;
      to_write =
          std::min<size_t>(size, static_cast<size_t>(block_end - a->offset));
    }
    if (a->offset != a->last_offset) {
      if (lseek(a->fd.get(), a->offset, SEEK_SET) < 0) {
        archive_set_error(a, errno, "Seek failed");
        return STATUS_FATAL;
      }
      a->last_offset = a->offset;
      a->data_offset = a->raw_offset = a->offset;
    }
    const ssize_t w = __archive_write_fd_once(
        a->fd.get(), {reinterpret_cast<const unsigned char*>(buf), to_write});
    if (w < 0) {
      archive_set_error(a, errno, "Write failed");
      return STATUS_WARN;
    }
    buf += w;
    size -= static_cast<size_t>(w);
    a->offset += w;
    a->last_offset += w;
    a->data_offset += w;
    a->raw_offset += w;
  }
  return static_cast<ssize_t>(start_size - cut);
}

ssize_t _archive_write_data_block(archive* handle, const void* buf, size_t size,
                                  int64_t offset) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_DATA,
                        "archive_write_disk_block");
  auto* a = as_disk(handle);
  a->offset = offset;
  const ssize_t r = write_data_block(a, static_cast<const char*>(buf), size);
  if (r < 0) {
    (void)collect_pooled(a, true);
    return r;
  }
  if (static_cast<size_t>(r) < size) {
    archive_set_error(a, 0, "Write request too large");
    (void)collect_pooled(a, true);
    return STATUS_WARN;
  }
  return STATUS_OK;
}

ssize_t _archive_write_data(archive* handle, const void* buf, size_t size) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_DATA,
                        "archive_write_data");
  auto* a = as_disk(handle);
  const ssize_t r = write_data_block(a, static_cast<const char*>(buf), size);
  if (r < 0) (void)collect_pooled(a, true);
  return r;
}

int set_ownership(archive_write_disk* a) {
  if (a->user_uid != 0 && a->user_uid != a->uid) {
    // No call was made: the reason is that only the super-user may give a
    // file away, not whatever errno an earlier call left behind.
    archive_set_error(a, EPERM, "Can't set UID=%d", static_cast<int>(a->uid));
    return STATUS_WARN;
  }
  const int r = a->fd ? fchown(a->fd.get(), a->uid, a->gid)
                      : lchown(a->name, a->uid, a->gid);
  if (r == 0) {
    a->pending &= ~(WORK_SUID_CHECK | WORK_SGID_CHECK | WORK_OWNER);
    return STATUS_OK;
  }
  archive_set_error(a, errno, "Can't set user=%d/group=%d for %s",
                    static_cast<int>(a->uid), static_cast<int>(a->gid),
                    a->name);
  return STATUS_WARN;
}

int set_mode(archive_write_disk* a, mode_t mode) {
  int ret = STATUS_OK;
  mode &= 07777;
  // A directory's mode waits in its fix-up until close; the checks below
  // decide its set-ID bits exactly as for a file, so a directory whose
  // owner was not restored keeps no SUID.
  fixup_entry* deferred_dir = S_ISDIR(a->mode) && a->current_fixup != nullptr &&
                                      (a->current_fixup->flags & WORK_MODE_BASE)
                                  ? a->current_fixup
                                  : nullptr;
  if (a->pending & WORK_SGID_CHECK) {
    const int r = lazy_stat(a);
    if (r != STATUS_OK) return r;
    if (a->pst->st_gid != a->gid) {
      mode &= ~static_cast<mode_t>(S_ISGID);
      if (a->options & DISK_RESTORE_OWNER) {
        archive_set_error(a, ERR_GENERIC, "Can't restore SGID bit");
        ret = STATUS_WARN;
      }
    }
    if (a->pst->st_uid != a->uid && (a->pending & WORK_SUID)) {
      mode &= ~static_cast<mode_t>(S_ISUID);
      if (a->options & DISK_RESTORE_OWNER) {
        archive_set_error(a, ERR_GENERIC, "Can't restore SUID bit");
        ret = STATUS_WARN;
      }
    }
    a->pending &= ~(WORK_SGID_CHECK | WORK_SUID_CHECK);
  } else if (a->pending & WORK_SUID_CHECK) {
    if (a->user_uid != a->uid) {
      mode &= ~static_cast<mode_t>(S_ISUID);
      if (a->options & DISK_RESTORE_OWNER) {
        archive_set_error(a, ERR_GENERIC, "Can't make file SUID");
        ret = STATUS_WARN;
      }
    }
    a->pending &= ~WORK_SUID_CHECK;
  }
  if (deferred_dir != nullptr) {
    deferred_dir->mode =
        (deferred_dir->mode & ~static_cast<mode_t>(07777)) | mode;
    return ret;
  }
  // An entry with a link text was made a symbolic link whatever its mode
  // says; chmod would change what the link points at.
  if (S_ISLNK(a->mode) || S_ISDIR(a->mode) ||
      archive_entry_symlink(a->entry.get()) != nullptr)
    return ret;
  const int r = a->fd ? fchmod(a->fd.get(), mode) : chmod(a->name, mode);
  if (r != 0) {
    archive_set_error(a, errno, "Can't set permissions to 0%o",
                      static_cast<unsigned>(mode));
    ret = STATUS_WARN;
  }
  return ret;
}

int set_times(archive_write_disk* a) {
  archive_entry* e = a->entry.get();
  if (!archive_entry_atime_is_set(e) && !archive_entry_mtime_is_set(e))
    return STATUS_OK;
  struct timespec ts[2];
  if (archive_entry_atime_is_set(e)) {
    ts[0].tv_sec = archive_entry_atime(e);
    ts[0].tv_nsec = archive_entry_atime_nsec(e);
  } else {
    ts[0].tv_sec = a->start_time;
    ts[0].tv_nsec = 0;
  }
  if (archive_entry_mtime_is_set(e)) {
    ts[1].tv_sec = archive_entry_mtime(e);
    ts[1].tv_nsec = archive_entry_mtime_nsec(e);
  } else {
    ts[1].tv_sec = a->start_time;
    ts[1].tv_nsec = 0;
  }
  const int r = a->fd ? futimens(a->fd.get(), ts)
                      : utimensat(AT_FDCWD, a->name, ts, AT_SYMLINK_NOFOLLOW);
  if (r != 0) {
    archive_set_error(a, errno, "Can't update time for %s", a->name);
    return STATUS_WARN;
  }
  return STATUS_OK;
}

// This platform keeps no file flags the entry could carry.
int set_fflags_platform(const char*, mode_t, unsigned long, unsigned long) {
  return STATUS_OK;
}

// One attribute as the entry hands it out.
struct xattr_value {
  const char* name = nullptr;
  const void* value = nullptr;
  size_t size = 0;
};

bool xattr_warning_given = false;  // once per process, not per entry

// For a system whose calls exist but do nothing (ENOSYS): said once.
int no_xattr_support(archive_write_disk* a) {
  if (xattr_warning_given) return STATUS_OK;
  xattr_warning_given = true;
  archive_set_error(a, ERR_BAD_FORMAT,
                    "Cannot restore extended attributes on this system");
  return STATUS_WARN;
}

// Sets one attribute on the object itself: through the open file, else by
// name without following a symbolic link, so that a link in the archive
// never carries attributes to whatever it points at. 0 or an errno.
int set_attr(archive_write_disk* a, const char* name, const void* value,
             size_t size) {
  const int r = a->fd ? fsetxattr(a->fd.get(), name, value, size, 0)
                      : lsetxattr(a->name, name, value, size, 0);
  return r == 0 ? 0 : errno;
}

// The value of the entry's attribute `name`, or null.
const xattr_value* find_xattr(archive_entry* e, std::string_view name,
                              xattr_value* out) {
  archive_entry_xattr_reset(e);
  while (archive_entry_xattr_next(e, &out->name, &out->value, &out->size) ==
         STATUS_OK) {
    if (out->name != nullptr && name == out->name) return out;
  }
  return nullptr;
}

int64_t acl_id(void* data, int tag, const char* name, int id) {
  auto* a = static_cast<archive_write_disk*>(data);
  // A name the system does not know leaves the recorded id; an item with
  // neither cannot be restored.
  const bool has_name = name != nullptr && *name != '\0';
  if (!has_name && id < 0) return -1;
  if (tag == ACL_TAG_USER) {
    const uid_t u = a->lookup_uid(a->lookup_uid_data, has_name ? name : nullptr,
                                  static_cast<uid_t>(id));
    return u == static_cast<uid_t>(-1) ? -1 : static_cast<int64_t>(u);
  }
  const gid_t g = a->lookup_gid(a->lookup_gid_data, has_name ? name : nullptr,
                                static_cast<gid_t>(id));
  return g == static_cast<gid_t>(-1) ? -1 : static_cast<int64_t>(g);
}

// Restores the access ACL and a directory's default ACL from the entry's
// items; an ACL the entry carries only as the raw attribute (archives made
// with every attribute included) is set from that value. The access ACL
// goes after the mode, whose group bits it turns into the ACL's mask.
int set_acls(archive_write_disk* a) {
  archive_entry* e = a->entry.get();
  if (S_ISLNK(a->mode) || archive_entry_symlink(e) != nullptr)
    return STATUS_OK;  // links have no ACLs
  int ret = STATUS_OK;
  for (const int type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(a->mode)) continue;
    const char* attr = __archive_posix_acl_xattr_name(type);
    const char* kind = type == ACL_TYPE_ACCESS ? "access" : "default";
    archive_string value, which;
    const acl_encode_result built =
        __archive_posix_acl_encode(e, type, a->mode, acl_id, a, &value, &which);
    if (built == acl_encode_result::no_memory) {
      archive_set_error(a, ENOMEM, "Cannot restore %s ACL", kind);
      ret = STATUS_WARN;
      continue;
    }
    if (built == acl_encode_result::unresolved) {
      archive_set_error(a, ERR_GENERIC,
                        "Cannot restore %s ACL: unknown user or group '%s'",
                        kind, which.c_str());
      ret = STATUS_WARN;
      continue;
    }
    if (built == acl_encode_result::empty) {
      xattr_value raw;
      if (find_xattr(e, attr, &raw) == nullptr) continue;
      archive_strcpy(&value, {static_cast<const char*>(raw.value),
                              raw.value != nullptr ? raw.size : 0});
    }
    // A directory's default ACL waits for close: set now, every file the
    // archive puts below would inherit it, and files that had no ACL would
    // come out with one.
    if (type == ACL_TYPE_DEFAULT) {
      fixup_entry* fe = current_fixup(a);
      if (fe == nullptr) return STATUS_FATAL;
      fe->flags |= WORK_ACLS;
      fe->acl_default.assign(value.view());
      fe->has_acl_default = true;
      continue;
    }
    const int error = set_attr(a, attr, value.bytes, value.used);
    if (error == ENOSYS) return std::min(ret, no_xattr_support(a));
    if (error != 0) {
      archive_set_error(a, error, "Cannot restore %s ACL", kind);
      ret = STATUS_WARN;
      continue;
    }
    if (a->deferred & WORK_MODE) {
      fixup_entry* fe = current_fixup(a);
      if (fe == nullptr) return STATUS_FATAL;
      fe->flags |= WORK_ACLS;
      fe->acl_access.assign(value.view());
      fe->has_acl_access = true;
    }
  }
  return ret;
}

// An attribute name the kernel can place: a namespace, a dot and more.
bool has_namespace(std::string_view name) {
  const size_t dot = name.find('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
}

// Every attribute but the ACLs' own, which set_acls restores or, without
// DISK_RESTORE_ACLS, nobody. One warning for the entry, naming the first
// attribute that failed; the others are still tried.
int set_xattrs(archive_write_disk* a) {
  archive_entry* e = a->entry.get();
  const char* failed = nullptr;
  int failed_errno = 0;
  int failures = 0;
  archive_string failed_name;
  xattr_value x;
  archive_entry_xattr_reset(e);
  while (archive_entry_xattr_next(e, &x.name, &x.value, &x.size) == STATUS_OK) {
    if (x.name == nullptr) continue;
    const std::string_view name(x.name);
    if (name == posix_acl_access_xattr || name == posix_acl_default_xattr)
      continue;
    int error = EINVAL;
    const char* reason = "no namespace";
    if (has_namespace(name)) {
      error = set_attr(a, x.name, x.value, x.value != nullptr ? x.size : 0);
      reason = nullptr;
      if (error == 0) continue;
      if (error == ENOSYS) return no_xattr_support(a);
    }
    if (failures++ == 0) {
      archive_strcpy(&failed_name, name);
      failed = reason;
      failed_errno = error;
    }
  }
  if (failures == 0) return STATUS_OK;
  if (failed != nullptr)
    archive_set_error(a, 0, "Cannot restore extended attribute %s: %s",
                      failed_name.c_str(), failed);
  else
    archive_set_error(a, failed_errno, "Cannot restore extended attribute %s",
                      failed_name.c_str());
  return STATUS_WARN;
}

// Ends an entry whose data stopped early. Extending the file to its
// declared size and dating it would make a partial file look whole to make,
// rsync and a person alike; it keeps exactly the bytes that arrived (zeros
// skipped at their end included), the mode a new file gets, and no owner,
// times or attributes of the entry.
int finish_incomplete_file(archive_write_disk* a) {
  int ret = STATUS_OK;
  if (a->offset != a->last_offset && ftruncate(a->fd.get(), a->offset) != 0) {
    archive_set_error(a, errno, "File size could not be restored");
    ret = STATUS_WARN;
  }
  // A hard link's file is the earlier entry's, whose mode stays; a file
  // this entry made was created with the entry's permissions.
  if (archive_entry_hardlink(a->entry.get()) == nullptr &&
      fchmod(a->fd.get(), 0666 & ~a->user_umask) != 0) {
    archive_set_error(a, errno, "Can't set permissions to 0%o",
                      static_cast<unsigned>(0666 & ~a->user_umask));
    ret = STATUS_WARN;
  }
  a->fd.reset();
  a->entry.reset();
  a->handle_state = STATE_HEADER;
  return ret;
}

int finish_entry_inline(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_HEADER | STATE_DATA,
                        "archive_write_finish_entry");
  auto* a = as_disk(handle);
  if (a->handle_state & STATE_HEADER) return STATUS_OK;
  archive_clear_error(a);
  if (a->is_incomplete && a->fd) return finish_incomplete_file(a);
  int ret = STATUS_OK;

  if (a->fd && a->file_size >= 0 && a->last_offset != a->file_size) {
    if (ftruncate(a->fd.get(), a->file_size) != 0 && a->file_size == 0) {
      archive_set_error(a, errno, "File size could not be restored");
      ret = STATUS_FAILED;
    }
    a->pst = nullptr;
    if (ret == STATUS_OK && lazy_stat(a) == STATUS_OK &&
        a->pst->st_size < a->file_size) {
      // The file system would not extend the file: write its last byte.
      if (lseek(a->fd.get(), a->file_size - 1, SEEK_SET) < 0) {
        archive_set_error(a, errno, "Seek failed");
        ret = STATUS_FATAL;
      } else if (!__archive_write_fd_all(a->fd.get(), {&zero_byte, 1})) {
        archive_set_error(a, errno, "Write to restore size failed");
        ret = STATUS_FATAL;
      }
    }
    a->pst = nullptr;
  }

  archive_entry* e = a->entry.get();
  if (ret == STATUS_OK) {
    if (a->pending & (WORK_OWNER | WORK_SUID | WORK_SGID)) {
      a->uid = a->lookup_uid(a->lookup_uid_data, archive_entry_uname(e),
                             archive_entry_uid(e));
      a->gid = a->lookup_gid(a->lookup_gid_data, archive_entry_gname(e),
                             archive_entry_gid(e));
    }
    if (a->pending & WORK_OWNER) ret = std::min(ret, set_ownership(a));
    if (a->pending & WORK_MODE) ret = std::min(ret, set_mode(a, a->mode));
    if (a->pending & WORK_ACLS) ret = std::min(ret, set_acls(a));
    if (a->pending & WORK_XATTRS) ret = std::min(ret, set_xattrs(a));
    if (a->pending & WORK_FFLAGS) {
      unsigned long set = 0, clear = 0;
      archive_entry_fflags(e, &set, &clear);
      ret = std::min(ret, set_fflags_platform(a->name, a->mode, set, clear));
    }
    if (a->pending & WORK_TIMES) ret = std::min(ret, set_times(a));
  }

  a->fd.reset();
  a->entry.reset();
  a->handle_state = STATE_HEADER;
  return ret;
}

// Sets an ACL of a fix-up's object: by name, or through a descriptor of
// the object when the name is too long (the attribute calls take no
// directory descriptor). The object itself is never followed. 0, or -1
// with errno set.
int set_fixup_acl(int dirfd, const char* leaf, const char* xattr,
                  const std::string& value) {
  if (dirfd == AT_FDCWD)
    return lsetxattr(leaf, xattr, value.data(), value.size(), 0);
  const unique_fd object(openat(dirfd, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!object) return -1;
  char through[32];
  std::snprintf(through, sizeof through, "/proc/self/fd/%d", object.get());
  return setxattr(through, xattr, value.data(), value.size(), 0);
}

// A directory's default ACL, kept for close (set_acls). Unlike the other
// fix-ups a refusal is reported: nothing else would tell of it. The first
// problem of the run keeps the handle's message.
int restore_default_acl(archive_write_disk* a, const fixup_entry& fe, int dirfd,
                        const char* at_name, const char* name,
                        int status_so_far) {
  if (set_fixup_acl(dirfd, at_name, posix_acl_default_xattr.data(),
                    fe.acl_default) == 0)
    return STATUS_OK;
  if (errno == ENOSYS) return no_xattr_support(a);
  if (status_so_far != STATUS_OK) return STATUS_WARN;
  archive_set_error(a, errno, "Cannot restore default ACL of %s", name);
  return STATUS_WARN;
}

// With the pool, a failure reported here comes after those of every file
// handed over before: results reach the caller in entry order.
int _archive_write_header(archive* handle, archive_entry* entry) {
  int r = write_header_inline(handle, entry);
  auto* a = as_disk(handle);
  if (r == STATUS_OK && may_pool(a)) {
    auto job = try_make_unique<pooled_file>();
    if (job)
      job->data = try_make_buffer(
          static_cast<size_t>(std::max<int64_t>(a->file_size, 1)));
    // Without the memory the file is written here.
    if (job && job->data) a->job = std::move(job);
  }
  if (a->create_later && !a->job) {
    // The pool will not take the file after all: it is made here.
    const int made = create_now(a);
    if (made != STATUS_OK) {
      a->handle_state = STATE_HEADER;
      archive_entry_set_size(entry, 0);
      a->file_size = 0;
      r = made;
    }
  }
  if (r != STATUS_OK) (void)collect_pooled(a, true);
  return r;
}

int _archive_write_finish_entry(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_HEADER | STATE_DATA,
                        "archive_write_finish_entry");
  auto* a = as_disk(handle);
  if (a->job) {
    if (!a->is_incomplete) return hand_over(a);
    unpool(a);
  }
  const int r = finish_entry_inline(handle);
  if (r != STATUS_OK) (void)collect_pooled(a, true);
  return r;
}

int _archive_write_close(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_HEADER | STATE_DATA,
                        "archive_write_disk_close");
  auto* a = as_disk(handle);
  int ret = _archive_write_finish_entry(a);
  // Every file is finished before the directories are fixed up.
  (void)collect_pooled(a, true);
  a->pool.reset();
  if (a->pool_status < STATUS_OK) {
    if (ret == STATUS_OK)
      archive_set_error(a, a->pool_errno, "%s", a->pool_message.c_str());
    ret = std::min(ret, a->pool_status);
    a->pool_status = STATUS_OK;
  }

  fixup_ptr p = sort_fixups(std::move(a->fixup_list));
  a->current_fixup = nullptr;
  a->current_names = nullptr;
  long_name_walker walker;
  std::string leaf;
  while (p) {
    a->pst = nullptr;
    const terminated_name lent(*p);
    const char* name = lent.c_str();
    int dirfd = AT_FDCWD;
    const char* at_name = name;
    if (p->name_length >= static_cast<size_t>(PATH_MAX)) {
      dirfd = walker.parent_of(fixup_name(*p), &leaf);
      at_name = leaf.c_str();
    }
    // Errors are ignored: a fix-up is best effort once the entry is out.
    // Links are followed as a name would be; the identity check keeps an
    // object that replaced the directory unchanged.
    struct stat st;
    // Fix-ups are made for directories only: a file that replaced one may
    // have been given its inode number again.
    const bool same_object = dirfd != -1 && p->has_identity &&
                             fstatat(dirfd, at_name, &st, 0) == 0 &&
                             S_ISDIR(st.st_mode) && st.st_dev == p->dev &&
                             st.st_ino == p->ino;
    if (!same_object) p->flags = 0;
    if (p->flags & WORK_TIMES) {
      // Microseconds, as utimes() would set them.
      const timespec ts[2] = {{p->atime, p->atime_nsec / 1000 * 1000},
                              {p->mtime, p->mtime_nsec / 1000 * 1000}};
      (void)utimensat(dirfd, at_name, ts, 0);
    }
    if (p->flags & WORK_MODE_BASE)
      (void)fchmodat(dirfd, at_name, p->mode & 07777, 0);
    if ((p->flags & WORK_ACLS) && p->has_acl_access)
      (void)set_fixup_acl(dirfd, at_name, posix_acl_access_xattr.data(),
                          p->acl_access);
    if ((p->flags & WORK_ACLS) && p->has_acl_default)
      ret =
          std::min(ret, restore_default_acl(a, *p, dirfd, at_name, name, ret));
    if (p->flags & WORK_FFLAGS)
      (void)set_fflags_platform(name, p->mode, p->fflags_set, 0);
    fixup_ptr next = std::move(p->next);
    p = std::move(next);
  }
  free_name_blocks(std::move(a->name_blocks));
  a->handle_state = STATE_CLOSED;
  return ret;
}

int _archive_write_finish(archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_ANY,
                        "archive_write_finish");
  std::unique_ptr<archive_write_disk> a(as_disk(handle));
  int ret = STATUS_OK;
  if (a->handle_state != STATE_CLOSED) ret = _archive_write_close(a.get());
  a->pool.reset();
  if (a->cleanup_gid != nullptr && a->lookup_gid_data != nullptr)
    a->cleanup_gid(a->lookup_gid_data);
  if (a->cleanup_uid != nullptr && a->lookup_uid_data != nullptr)
    a->cleanup_uid(a->lookup_uid_data);
  a->handle_magic = 0;
  return ret;
}

const archive_vtable* archive_write_disk_vtable() {
  static const archive_vtable table = {
      _archive_write_close,  _archive_write_finish,
      _archive_write_header, _archive_write_finish_entry,
      _archive_write_data,   _archive_write_data_block,
  };
  return &table;
}

}  // namespace

struct archive* archive_write_disk_new(void) {
  auto a = try_make_unique<archive_write_disk>();
  if (!a) return nullptr;
  a->handle_magic = MAGIC_WRITE_DISK;
  // Entries may be written at once; there is nothing to open.
  a->handle_state = STATE_HEADER;
  a->ops = archive_write_disk_vtable();
  a->start_time = time(nullptr);
  a->user_uid = geteuid();
  a->user_gid = getegid();
  if (__archive_string_ensure(&a->safe_path, 512) == nullptr) return nullptr;
  a->safe_path.clear();
  return a.release();
}

int archive_write_disk_set_options(struct archive* a, int flags) {
  __archive_check_magic(a, MAGIC_WRITE_DISK, STATE_ANY,
                        "archive_write_disk_set_options");
  as_disk(a)->options = flags;
  return STATUS_OK;
}

int archive_write_disk_finish_incomplete_entry(struct archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_HEADER | STATE_DATA,
                        "archive_write_disk_finish_incomplete_entry");
  auto* a = as_disk(handle);
  if (a->handle_state & STATE_DATA) a->is_incomplete = true;
  return _archive_write_finish_entry(a);
}

int archive_write_disk_set_skip_file(struct archive* a, dev_t dev,
                                     int64_t ino) {
  __archive_check_magic(a, MAGIC_WRITE_DISK, STATE_ANY,
                        "archive_write_disk_set_skip_file");
  as_disk(a)->skip_dev = dev;
  as_disk(a)->skip_ino = ino;
  return STATUS_OK;
}

int archive_write_disk_set_group_lookup(struct archive* handle, void* data,
                                        gid_t (*lookup)(void*, const char*,
                                                        gid_t),
                                        void (*cleanup)(void*)) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_ANY,
                        "archive_write_disk_set_group_lookup");
  auto* a = as_disk(handle);
  a->lookup_gid = lookup ? lookup : identity_gid;
  a->cleanup_gid = cleanup;
  a->lookup_gid_data = data;
  return STATUS_OK;
}

int archive_write_disk_set_user_lookup(struct archive* handle, void* data,
                                       uid_t (*lookup)(void*, const char*,
                                                       uid_t),
                                       void (*cleanup)(void*)) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_ANY,
                        "archive_write_disk_set_user_lookup");
  auto* a = as_disk(handle);
  a->lookup_uid = lookup ? lookup : identity_uid;
  a->cleanup_uid = cleanup;
  a->lookup_uid_data = data;
  return STATUS_OK;
}

int archive_write_disk_set_threads(struct archive* handle, int threads) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_ANY,
                        "archive_write_disk_set_threads");
  auto* a = as_disk(handle);
  if (threads < 0) {
    archive_set_error(a, ERR_MISUSE, "Invalid number of threads: %d", threads);
    return STATUS_FAILED;
  }
  // A pool of another size starts at the next file.
  if (a->pool && !a->job) {
    (void)collect_pooled(a, true);
    a->pool.reset();
  }
  if (!a->job) a->pool_tried = false;
  a->pool_threads = threads;
  return STATUS_OK;
}

int archive_write_disk_set_result_callback(
    struct archive* handle, void* data,
    archive_write_disk_result_callback* callback) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_ANY,
                        "archive_write_disk_set_result_callback");
  auto* a = as_disk(handle);
  a->result_callback = callback;
  a->result_data = data;
  return STATUS_OK;
}

int archive_write_disk_wait(struct archive* handle) {
  __archive_check_magic(handle, MAGIC_WRITE_DISK, STATE_ANY,
                        "archive_write_disk_wait");
  return collect_pooled(as_disk(handle), true);
}
