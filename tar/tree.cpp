// The directory tree walker: an explicit stack of pending directories and a
// current directory that follows the walk, so depth costs neither stack
// frames nor descriptors.
#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unique_fd.h"

using tessera_common::unique_fd;

namespace {

constexpr unsigned CACHED_STAT = 0x10;
constexpr unsigned CACHED_LSTAT = 0x20;

constexpr unsigned ENTRY_PHYSICAL_DIR = 0x1;
constexpr unsigned ENTRY_LINKED_DIR = 0x2;
constexpr unsigned ENTRY_NEEDS_VISIT = 0x4;
constexpr unsigned ENTRY_NEEDS_ENTER = 0x8;
constexpr unsigned ENTRY_NEEDS_OPEN = 0x10;
constexpr unsigned ENTRY_NEEDS_LEAVE = 0x20;

constexpr size_t initial_path_capacity = 1024;

struct dir_close {
  void operator()(DIR* d) const {
    if (d != nullptr) closedir(d);
  }
};

}  // namespace

// A name from a directory listing, with the type the listing gave for it.
struct listed_name {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

struct tree_node {
  int depth = 0;
  std::unique_ptr<tree_node> next;
  tree_node* parent = nullptr;
  std::string name;
  size_t dir_length = 0;
  unsigned flags = 0;
  // The part of this directory's listing not yet reported, read ahead when
  // the walk entered one of its subdirectories before the listing ended.
  std::vector<listed_name> rest;
  size_t rest_next = 0;
  unique_fd saved_fd;  // the directory to return to, when it is left by one
  // Identity of the directory this node enters, to notice a symbolic link
  // that leads back into a directory the walk is already inside.
  bool has_id = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct tree_state {
  std::unique_ptr<tree_node> stack;
  tree_node* current = nullptr;
  std::unique_ptr<DIR, dir_close> dir_stream;
  struct dirent* dir_entry = nullptr;
  unsigned char current_type = DT_UNKNOWN;  // the listing's type of the item
  unsigned cache_flags = 0;
  int last_result = TREE_DONE;
  int saved_errno = 0;
  std::string path_buffer;
  size_t access_name = 0;  // offset into path_buffer
  size_t dir_length = 0;
  size_t path_length = 0;
  int depth = 0;
  int open_count = 0;
  int max_open_count = 0;
  tree_order order = TREE_ORDER_NONE;
  struct stat lstat_buf {};
  struct stat stat_buf {};
};

namespace {

void push(tree_state* t, std::string_view name, unsigned flags) {
  auto node = std::make_unique<tree_node>();
  node->parent = t->current;
  node->depth = t->current != nullptr ? t->current->depth + 1 : 0;
  node->name.assign(name);
  node->dir_length = t->dir_length;
  node->flags = flags;
  node->next = std::move(t->stack);
  t->stack = std::move(node);
}

// Removes the top node; its name leaves the path again.
void pop(tree_state* t) {
  if (!t->stack) return;
  t->path_buffer.resize(t->dir_length);
  t->path_length = t->dir_length;
  if (t->stack.get() == t->current) t->current = t->current->parent;
  std::unique_ptr<tree_node> top = std::move(t->stack);
  // Unlinking first keeps destruction flat however deep the stack is.
  t->stack = std::move(top->next);
  t->dir_length = top->dir_length;
  t->access_name = t->dir_length;
  while (t->access_name < t->path_length &&
         t->path_buffer[t->access_name] == '/')
    ++t->access_name;
  // A node dropped before it was left still holds its return descriptor.
  if (top->saved_fd) {
    top->saved_fd.reset();
    --t->open_count;
  }
}

void append_name(tree_state* t, std::string_view name) {
  t->path_buffer.resize(t->dir_length);
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const size_t need = t->dir_length + 1 + name.size() + 1;
  if (t->path_buffer.capacity() < need) {
    size_t capacity = initial_path_capacity;
    while (capacity < need) capacity *= 2;
    t->path_buffer.reserve(capacity);
  }
  if (t->dir_length > 0 && t->path_buffer.back() != '/') t->path_buffer += '/';
  t->access_name = t->path_buffer.size();
  t->path_buffer.append(name);
  t->path_length = t->path_buffer.size();
}

// Returns from the directory of the top node: 0, or TREE_FATAL.
int leave_dir(tree_state* t) {
  tree_node* top = t->stack.get();
  --t->depth;
  if (top->flags & ENTRY_LINKED_DIR) {
    if (fchdir(top->saved_fd.get()) != 0) {
      t->saved_errno = errno;
      return TREE_FATAL;
    }
    top->saved_fd.reset();
    --t->open_count;
  } else if (chdir("..") != 0) {
    t->saved_errno = errno;
    return TREE_FATAL;
  }
  return 0;
}

// The directory just entered cannot be listed (errno says why): it is left
// again and reported, or the walk fails when the way back is lost.
int refuse_listing(tree_state* t) {
  const int e = errno;
  const int r = leave_dir(t);
  pop(t);
  if (r != 0) return r;
  t->saved_errno = e;
  return TREE_DIR_ERROR;
}

// TREE_ITEM for the next record of the current directory, 0 when the listing
// has ended, or a failure result.
int next_dir_entry(tree_state* t) {
  if (!t->dir_stream) {
    t->dir_stream.reset(opendir("."));
    if (!t->dir_stream) return refuse_listing(t);
  }
  for (;;) {
    t->dir_entry = readdir(t->dir_stream.get());
    if (t->dir_entry == nullptr) {
      t->dir_stream.reset();
      return 0;
    }
    const std::string_view name = t->dir_entry->d_name;
    if (name == "." || name == "..") continue;
    t->cache_flags = 0;
    t->current_type = t->dir_entry->d_type;
    append_name(t, name);
    return TREE_ITEM;
  }
}

// Reads the whole listing of the directory just entered into its node, in
// the walk's order, for next_result to report from there. 0, or the result
// that ends the directory.
int read_sorted_listing(tree_state* t) {
  tree_node* top = t->stack.get();
  std::unique_ptr<DIR, dir_close> stream(opendir("."));
  if (!stream) return refuse_listing(t);
  struct listed {
    listed_name name;
    ino_t ino;
  };
  std::vector<listed> names;
  while (const dirent* d = readdir(stream.get())) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    names.push_back({{std::string(name), d->d_type}, d->d_ino});
  }
  if (t->order == TREE_ORDER_INODE) {
    std::sort(names.begin(), names.end(), [](const listed& a, const listed& b) {
      return a.ino != b.ino ? a.ino < b.ino : a.name.name < b.name.name;
    });
  } else {
    // std::string compares bytes as unsigned characters: no locale in it.
    std::sort(names.begin(), names.end(),
              [](const listed& a, const listed& b) {
                return a.name.name < b.name.name;
              });
  }
  top->rest.clear();
  top->rest.reserve(names.size());
  for (listed& l : names) top->rest.push_back(std::move(l.name));
  top->rest_next = 0;
  return 0;
}

// True when the directory `node` would enter is already one of its parents.
bool is_loop(const tree_node* node) {
  if (!node->has_id) return false;
  for (const tree_node* p = node->parent; p != nullptr; p = p->parent)
    if (p->has_id && p->dev == node->dev && p->ino == node->ino) return true;
  return false;
}

int enter_dir(tree_state* t) {
  tree_node* top = t->stack.get();
  t->current = top;
  append_name(t, top->name);
  top->flags &= ~ENTRY_NEEDS_ENTER;
  // Names inside go after the new path; a refusal below still reports it.
  t->dir_length = t->path_length;
  if (top->flags & ENTRY_LINKED_DIR) {
    // Following such a link again would walk the same directories forever.
    if (is_loop(top)) {
      pop(t);
      t->saved_errno = ELOOP;
      return TREE_DIR_ERROR;
    }
    // Without a way back there is no point in going in: refuse now instead
    // of failing to return later.
    top->saved_fd.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top->saved_fd) {
      t->saved_errno = errno;
      pop(t);
      return TREE_DIR_ERROR;
    }
    ++t->open_count;
    if (t->open_count > t->max_open_count) t->max_open_count = t->open_count;
  }
  if (chdir(top->name.c_str()) != 0) {
    t->saved_errno = errno;
    pop(t);
    return TREE_DIR_ERROR;
  }
  ++t->depth;
  return TREE_ENTERED;
}

int next_result(tree_state* t) {
  while (t->stack) {
    if (t->dir_stream) {
      const int r = next_dir_entry(t);
      if (r != 0) return r;
      continue;
    }
    tree_node* top = t->stack.get();
    if (top->flags & ENTRY_NEEDS_VISIT) {
      t->current = top;
      append_name(t, top->name);
      top->flags &= ~ENTRY_NEEDS_VISIT;
      t->cache_flags = 0;
      t->current_type = DT_UNKNOWN;
      return TREE_ITEM;
    }
    if (top->flags & ENTRY_NEEDS_ENTER) return enter_dir(t);
    if (top->flags & ENTRY_NEEDS_OPEN) {
      top->flags &= ~ENTRY_NEEDS_OPEN;
      const int r = t->order == TREE_ORDER_NONE ? next_dir_entry(t)
                                                : read_sorted_listing(t);
      if (r != 0) return r;
      continue;
    }
    if (top->rest_next < top->rest.size()) {
      const listed_name& next = top->rest[top->rest_next++];
      t->current_type = next.type;
      append_name(t, next.name);
      if (top->rest_next == top->rest.size()) {
        std::vector<listed_name>().swap(top->rest);
        top->rest_next = 0;
      }
      t->cache_flags = 0;
      return TREE_ITEM;
    }
    if (top->flags & ENTRY_NEEDS_LEAVE) {
      const int r = leave_dir(t);
      pop(t);
      return r != 0 ? r : TREE_LEFT;
    }
    pop(t);
    t->cache_flags = 0;
  }
  return TREE_DONE;
}

}  // namespace

tree_state* tree_open(const char* path) {
  auto t = std::make_unique<tree_state>();
  t->path_buffer.reserve(initial_path_capacity);
  unique_fd fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    t.reset();
    errno = e;
    return nullptr;
  }
  push(t.get(), path, ENTRY_NEEDS_LEAVE | ENTRY_NEEDS_VISIT | ENTRY_LINKED_DIR);
  t->stack->saved_fd = std::move(fd);
  t->open_count = t->max_open_count = 1;
  return t.release();
}

void tree_set_order(tree_state* t, tree_order order) { t->order = order; }

int tree_next(tree_state* t) {
  if (t->last_result == TREE_FATAL) {
    // The current directory is unknown; going on could touch the wrong files.
    constexpr std::string_view message =
        "Unable to continue traversing directory heirarchy after a fatal "
        "error.";
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    std::abort();
  }
  t->last_result = next_result(t);
  return t->last_result;
}

namespace {

// Reads what is left of the listing in progress into the node being listed
// and closes the stream, so that a subdirectory can be walked before its
// siblings without a stream held open for every level.
void set_listing_aside(tree_state* t) {
  if (!t->dir_stream) return;
  tree_node* listed = t->current;
  while (const dirent* d = readdir(t->dir_stream.get())) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    listed->rest.push_back({std::string(name), d->d_type});
  }
  t->dir_stream.reset();
  t->dir_entry = nullptr;
}

}  // namespace

void tree_descend(tree_state* t) {
  if (t->last_result != TREE_ITEM) return;
  unsigned kind;
  const struct stat* st;
  if (tree_current_is_physical_dir(t)) {
    kind = ENTRY_PHYSICAL_DIR;
    st = tree_current_lstat(t);
  } else if (tree_current_is_dir(t)) {
    kind = ENTRY_LINKED_DIR;
    st = tree_current_stat(t);
  } else {
    return;
  }
  // Depth first in pre-order, as archivers write: GNU tar sets a
  // directory's times when the run of entries below it ends, so the
  // directory's contents must follow it at once.
  set_listing_aside(t);
  push(t, tree_current_access_path(t),
       ENTRY_NEEDS_ENTER | ENTRY_NEEDS_OPEN | ENTRY_NEEDS_LEAVE | kind);
  if (st != nullptr) {
    t->stack->has_id = true;
    t->stack->dev = st->st_dev;
    t->stack->ino = st->st_ino;
  }
}

int tree_errno(const tree_state* t) { return t->saved_errno; }

const char* tree_current_path(const tree_state* t) {
  return t->path_buffer.c_str();
}
size_t tree_current_pathlen(const tree_state* t) { return t->path_length; }
const char* tree_current_access_path(const tree_state* t) {
  return t->path_buffer.c_str() + t->access_name;
}
int tree_current_depth(const tree_state* t) { return t->depth; }
int tree_current_listed_type(const tree_state* t) { return t->current_type; }

const struct stat* tree_current_lstat(tree_state* t) {
  if (!(t->cache_flags & CACHED_LSTAT)) {
    if (lstat(tree_current_access_path(t), &t->lstat_buf) != 0) return nullptr;
    t->cache_flags |= CACHED_LSTAT;
  }
  return &t->lstat_buf;
}

const struct stat* tree_current_stat(tree_state* t) {
  if (!(t->cache_flags & CACHED_STAT)) {
    if (stat(tree_current_access_path(t), &t->stat_buf) != 0) return nullptr;
    t->cache_flags |= CACHED_STAT;
  }
  return &t->stat_buf;
}

int tree_current_is_dir(tree_state* t) {
  if (t->cache_flags & CACHED_LSTAT) {
    if (S_ISDIR(t->lstat_buf.st_mode)) return 1;
    if (!S_ISLNK(t->lstat_buf.st_mode)) return 0;
  }
  const struct stat* st = tree_current_stat(t);
  return st != nullptr && S_ISDIR(st->st_mode);
}

int tree_current_is_physical_dir(tree_state* t) {
  if ((t->cache_flags & CACHED_STAT) && !S_ISDIR(t->stat_buf.st_mode)) return 0;
  const struct stat* st = tree_current_lstat(t);
  return st != nullptr && S_ISDIR(st->st_mode);
}

int tree_current_is_physical_link(tree_state* t) {
  const struct stat* st = tree_current_lstat(t);
  return st != nullptr && S_ISLNK(st->st_mode);
}

void tree_close(tree_state* t) {
  if (t == nullptr) return;
  t->dir_stream.reset();
  while (t->stack) pop(t);
  std::unique_ptr<tree_state> owner(t);
}
