// stowel's directory tree walker.
//
// A walk visits one hierarchy, one object at a time, without recursion and
// without holding a descriptor per level: the process's current directory is
// moved into the directory being listed, so every object is reached by a
// short name relative to it (the access path) however deep the tree is, while
// the walker keeps the full path for archive names.
//
// Typical use:
//
//   tree_state* t = tree_open(path);
//   if (t == nullptr) { /* warn "Cannot open" with errno */ }
//   for (int r; (r = tree_next(t)) != TREE_DONE;) {
//     if (r == TREE_FATAL) { /* stop: tree_errno(t); do not call again */ }
//     if (r == TREE_DIR_ERROR) { /* warn for tree_current_path(t) */ }
//     if (r != TREE_ITEM) continue;
//     const struct stat* st = tree_current_lstat(t);  // or tree_current_stat
//     ...archive tree_current_path(t), open tree_current_access_path(t)...
//     if (tree_current_is_physical_dir(t)) tree_descend(t);
//   }
//   tree_close(t);
//
// Results of tree_next:
// - TREE_ITEM: an object to process. The first item is the start path itself.
// - TREE_ENTERED: a directory asked for with tree_descend was entered; its
//   contents follow. Nothing to process.
// - TREE_LEFT: a directory (or the start point) was left. Every entered
//   directory yields exactly one TREE_ENTERED, then one TREE_LEFT, or
//   TREE_DIR_ERROR when it could not be listed (it is left all the same), or
//   TREE_FATAL.
// - TREE_DIR_ERROR: a directory could not be entered (no TREE_ENTERED came
//   for it) or listed (tree_errno says why; ELOOP when a symbolic link leads
//   back into a directory the walk is already inside). tree_current_path
//   names that directory. Its subtree is skipped; the walk goes on.
// - TREE_FATAL: the walker could not return to a parent directory, so the
//   current directory is unknown. The caller must stop; calling tree_next
//   again aborts the process.
// - TREE_DONE: the walk is over and the process is back in the directory that
//   was current at tree_open.
//
// Contents of a directory are reported in the order the system lists them
// (or as tree_set_order chose), without "." and "..". The walk is depth-first
// in pre-order: a directory asked for with tree_descend is entered at once, and
// its whole subtree is reported before the next object of its parent. (What is
// left of the parent's listing is read into memory first, so no directory
// stream stays open while the walk is below it.)
//
// While a walk runs it owns the process's current directory: nothing else
// may rely on it (relative paths given to other calls resolve inside the
// tree). Single-threaded.
#ifndef STOWEL_TREE_H_INCLUDED
#define STOWEL_TREE_H_INCLUDED

#include <sys/stat.h>

#include <cstddef>
#include <memory>

enum {
  TREE_DONE = 0,
  TREE_ITEM = 1,
  TREE_ENTERED = 2,
  TREE_LEFT = 3,
  TREE_DIR_ERROR = -1,
  TREE_FATAL = -2
};

struct tree_state;

// Starts a walk of `path` (a file or a directory, relative to the current
// directory or absolute). Returns nullptr with errno set when the current
// directory cannot be opened to return to later. Free with tree_close.
tree_state* tree_open(const char* path);

// How a directory's contents are ordered: as the system lists them, by
// name in byte order (the same on every machine and in every locale), or
// by inode number (which some file systems read fastest).
enum tree_order { TREE_ORDER_NONE = 0, TREE_ORDER_NAME, TREE_ORDER_INODE };
// Applies to the directories listed after the call; set it before the
// first tree_next. A sorted directory is read whole when it is entered.
void tree_set_order(tree_state* t, tree_order order);

// Advances the walk; see the results above.
int tree_next(tree_state* t);

// After TREE_ITEM: enter the current object later if it is a directory, or a
// symbolic link to one (such a link is left again through a saved
// descriptor). Ignored after any other result and for non-directories.
// Whether to follow links is the caller's choice: call it only when
// tree_current_is_physical_dir says so to stay physical.
void tree_descend(tree_state* t);

// The system error number of the last failure (TREE_DIR_ERROR, TREE_FATAL).
int tree_errno(const tree_state* t);

// The current object's full path as the walk reached it: the start path with
// trailing "/" dropped, then "/" and the names below it. Valid until the next
// tree_next. A start of "/" gives "/etc", not "//etc".
const char* tree_current_path(const tree_state* t);
size_t tree_current_pathlen(const tree_state* t);
// The current object's name relative to the current directory, for stat,
// open and the disk reader. Valid until the next tree_next.
const char* tree_current_access_path(const tree_state* t);
// Directories entered below the start.
int tree_current_depth(const tree_state* t);
// The type the directory listing gave for the current object: a DT_ value
// of <dirent.h>, DT_UNKNOWN for the start path and where the file system
// gives none. Only a hint: the object may have changed since it was listed.
int tree_current_listed_type(const tree_state* t);

// Status of the current object without (lstat) or with (stat) following a
// symbolic link; nullptr with errno set when it cannot be obtained. Each is
// looked up once per object; the record stays valid until the next tree_next.
const struct stat* tree_current_lstat(tree_state* t);
const struct stat* tree_current_stat(tree_state* t);
// 1 for a directory or a symbolic link to one, else 0.
int tree_current_is_dir(tree_state* t);
// 1 only for a real directory (not a link to one), else 0.
int tree_current_is_physical_dir(tree_state* t);
// 1 for a symbolic link, else 0.
int tree_current_is_physical_link(tree_state* t);

// Ends the walk and frees everything; accepts nullptr. It does not change the
// current directory, so closing before TREE_DONE leaves the process wherever
// the walk had reached.
void tree_close(tree_state* t);

// Owner for callers that prefer RAII.
struct tree_close_delete {
  void operator()(tree_state* t) const { tree_close(t); }
};
using tree_ptr = std::unique_ptr<tree_state, tree_close_delete>;

#endif  // STOWEL_TREE_H_INCLUDED
