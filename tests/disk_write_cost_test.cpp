// How the disk writer's work grows with the depth of the names it restores,
// counted rather than timed: the bytes of path names handed to the system
// (each one the kernel resolves element by element) and the heap in use. A
// name of n elements may cost a multiple of n, never n squared.
//
// The path calls are counted by definitions in this program that stand in
// for the C library's and forward to it, so only this executable sees them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator, which replaces malloc's own accounting.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Path bytes handed to the system since the last reset.
uint64_t path_bytes = 0;

void count(const char* path) {
  if (path != nullptr) path_bytes += std::strlen(path);
}

template <typename F>
F next_definition(F, const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int lstat(const char* path, struct stat* st) noexcept {
  static auto real = next_definition(&lstat, "lstat");
  count(path);
  return real(path, st);
}

int stat(const char* path, struct stat* st) noexcept {
  static auto real = next_definition(&stat, "stat");
  count(path);
  return real(path, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
  static auto real = next_definition(&fstatat, "fstatat");
  count(path);
  return real(dirfd, path, st, flags);
}

int mkdir(const char* path, mode_t mode) noexcept {
  static auto real = next_definition(&mkdir, "mkdir");
  count(path);
  return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  static auto real = next_definition(&mkdirat, "mkdirat");
  count(path);
  return real(dirfd, path, mode);
}

int chdir(const char* path) noexcept {
  static auto real = next_definition(&chdir, "chdir");
  count(path);
  return real(path);
}

int open(const char* path, int flags, ...) {
  static auto real = reinterpret_cast<int (*)(const char*, int, ...)>(
      dlsym(RTLD_NEXT, "open"));
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
  va_end(ap);
  count(path);
  return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  static auto real = reinterpret_cast<int (*)(int, const char*, int, ...)>(
      dlsym(RTLD_NEXT, "openat"));
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
  va_end(ap);
  count(path);
  return real(dirfd, path, flags, mode);
}

}  // extern "C"

namespace {

using test_support::entry_ptr;
using disk_ptr = test_support::write_handle_ptr;

// Bytes the program has allocated and not freed.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

std::string chain(const std::string& element, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += element + "/";
  return out;
}

entry_ptr file_entry(const std::string& name) {
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), name.c_str());
  archive_entry_set_mode(e.get(), S_IFREG | 0644);
  archive_entry_set_size(e.get(), 1);
  return e;
}

int write_file_entry(archive* d, const std::string& name) {
  entry_ptr e = file_entry(name);
  int r = archive_write_header(d, e.get());
  if (r >= STATUS_WARN && archive_write_data(d, "x", 1) != 1) r = STATUS_FATAL;
  return std::min(r, archive_write_finish_entry(d));
}

class DiskWriteCost : public test_support::scratch_dir_test {};

// Entries that alternate between two trees, so that what the symbolic-link
// guard verified for one entry never covers the next: each entry is
// examined from the top. Four times the depth may cost about four times the
// path bytes; examining every leading path by name costs about sixteen.
// The names stay below PATH_MAX, where each byte handed over is resolved.
TEST_F(DiskWriteCost, GuardWorkGrowsLinearlyWithDepth) {
  const std::string element(64, 'd');
  auto bytes_at_depth = [&](int depth) {
    const std::string tree = std::to_string(depth);
    disk_ptr d(archive_write_disk_new());
    archive_write_disk_set_options(d.get(),
                                   DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT);
    // The trees are made first; only the entries after that are counted.
    for (const char* top : {"p", "q"}) {
      EXPECT_EQ(write_file_entry(
                    d.get(), tree + top + "/" + chain(element, depth) + "made"),
                STATUS_OK);
    }
    path_bytes = 0;
    for (int i = 0; i < 20; ++i) {
      const std::string top = i % 2 ? "q" : "p";
      EXPECT_EQ(
          write_file_entry(d.get(), tree + top + "/" + chain(element, depth) +
                                        "f" + std::to_string(i)),
          STATUS_OK);
    }
    const uint64_t counted = path_bytes;
    EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
    return counted;
  };
  const uint64_t shallow = bytes_at_depth(12);
  const uint64_t deep = bytes_at_depth(48);
  ASSERT_GT(shallow, 0u) << "the path calls were not counted";
  EXPECT_LT(deep, 8 * shallow)
      << "at depth 12: " << shallow << " path bytes, at depth 48: " << deep;
}

// One name of hundreds of elements, all of them new, under umask 000:
// every parent made then waits for its final mode (0777) until close. What
// waits may grow with the number of parents, but not with the square of
// the name (here 8.5 KB long, past PATH_MAX).
TEST_F(DiskWriteCost, DeferredParentsCostLinearMemory) {
  constexpr int depth = 500;
  const std::string element(16, 'a');
  umask(0);
  disk_ptr d(archive_write_disk_new());
  archive_write_disk_set_options(d.get(), DISK_GUARD_SYMLINKS);
  const size_t before = heap_in_use();
  ASSERT_EQ(write_file_entry(d.get(), chain(element, depth) + "f"), STATUS_OK);
  const size_t held = heap_in_use() - before;
  EXPECT_LT(held, size_t{depth} * 1024)
      << held << " bytes for " << depth << " parents";
  EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
  umask(022);
  // The parents within reach of one system call got their final mode.
  struct stat st;
  ASSERT_EQ(::stat(chain(element, 100).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// Past PATH_MAX close reaches each parent's fix-up from a descriptor of the
// directory above it, moving from one to the next; walking down from the
// top for each would cost the square of the depth.
TEST_F(DiskWriteCost, FixupsPastPathMaxCostLinearWork) {
  const std::string element(16, 'a');
  auto bytes_at_close = [&](int depth) {
    const std::string top = std::to_string(depth);
    umask(0);
    disk_ptr d(archive_write_disk_new());
    archive_write_disk_set_options(d.get(), DISK_GUARD_SYMLINKS);
    EXPECT_EQ(
        write_file_entry(d.get(), top + "/" + chain(element, depth) + "f"),
        STATUS_OK);
    path_bytes = 0;
    EXPECT_EQ(archive_write_close(d.get()), STATUS_OK);
    const uint64_t counted = path_bytes;
    umask(022);
    // The deepest parent got its final mode too.
    int dir = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i + 1 < depth && dir >= 0; ++i) {
      const int next = openat(dir, element.c_str(), O_PATH | O_DIRECTORY);
      close(dir);
      dir = next;
    }
    struct stat st;
    EXPECT_TRUE(dir >= 0 && fstatat(dir, element.c_str(), &st, 0) == 0 &&
                (st.st_mode & 07777) == 0777)
        << "the parent at depth " << depth;
    if (dir >= 0) close(dir);
    return counted;
  };
  const uint64_t shallow = bytes_at_close(300);  // 5100 bytes
  const uint64_t deep = bytes_at_close(1200);
  EXPECT_LT(deep, 8 * shallow)
      << "at depth 300: " << shallow << " path bytes, at 1200: " << deep;
}

}  // namespace
