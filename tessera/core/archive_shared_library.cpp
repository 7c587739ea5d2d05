// Opening shared libraries and finding their functions at run time.
#include "archive_shared_library.h"

#include <dlfcn.h>

using namespace tessera;

namespace {

void set_reason(archive_string* error, const char* fallback) {
  const char* reason = dlerror();
  archive_strcpy(error, reason != nullptr ? reason : fallback);
}

}  // namespace

void* tessera::__archive_open_shared_library(const char* soname,
                                             archive_string* error) {
  // Local binding: the library's symbols must not replace a program's own
  // (a program that links another copy of it, say).
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) set_reason(error, "cannot be opened");
  return library;
}

void* tessera::__archive_shared_library_symbol(void* library, const char* name,
                                               archive_string* error) {
  dlerror();  // a null symbol is told from a failure only by dlerror
  void* address = dlsym(library, name);
  if (address == nullptr) set_reason(error, "symbol not found");
  return address;
}
