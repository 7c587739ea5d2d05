// Drives the mtree reader alone over arbitrary bytes: the line syntax, the
// keywords and the disk look-ups. It runs in a scratch directory of its own
// holding a few files the seeds name, so that relative names find a file,
// a directory, a symbolic link and a FIFO (which must never block).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessera.h"

#include "fuzz_support.h"

namespace {

std::string scratch;

void remove_scratch() {
  for (const char* name : {"d/b", "a", "l", "p"})
    std::remove((scratch + "/" + name).c_str());
  rmdir((scratch + "/d").c_str());
  rmdir(scratch.c_str());
}

void enter_scratch() {
  char templ[] = "/tmp/mtree-fuzz-XXXXXX";
  if (mkdtemp(templ) == nullptr || chdir(templ) != 0) std::abort();
  scratch = templ;
  std::atexit(remove_scratch);
  if (std::FILE* f = std::fopen("a", "w")) {
    std::fputs("contents of a\n", f);
    std::fclose(f);
  }
  mkdir("d", 0755);
  if (std::FILE* f = std::fopen("d/b", "w")) std::fclose(f);
  if (symlink("a", "l") != 0 || mkfifo("p", 0644) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::check;
  static const bool entered = (enter_scratch(), true);
  (void)entered;
  // Entries come from parsed lines, not from fresh input: bound the walk.
  fuzz_support::read_all(
      data, size, 10000,
      [](archive* a) { archive_read_support_format_mtree(a); },
      [](archive* a) {
        fuzz_support::read_data_blocks(a);
        check(archive_format(a) == FMT_MTREE);
        return true;
      });
  return 0;
}
