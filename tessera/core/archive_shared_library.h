// Internal: loading a shared library at the moment a module first needs
// it, for a dependency that only one rarely used reader calls (libxml2 for
// xar tables of contents). Linked in the ordinary way, such a library and
// everything it pulls in would be loaded and relocated at the start of
// every run of the programs.
#ifndef TESSERA_ARCHIVE_SHARED_LIBRARY_H_INCLUDED
#define TESSERA_ARCHIVE_SHARED_LIBRARY_H_INCLUDED

#include "archive_string.h"

namespace tessera {

// Opens the library named `soname` (looked up as the dynamic linker looks
// up a program's libraries) and returns its handle; the library stays
// loaded for the rest of the process. Null with the system's reason in
// `error` when it cannot be opened.
void* __archive_open_shared_library(const char* soname, archive_string* error);

// The address of `name` in an opened library, or null with the reason in
// `error`. The caller converts it to the function type it declares.
void* __archive_shared_library_symbol(void* library, const char* name,
                                      archive_string* error);

}  // namespace tessera

#endif  // TESSERA_ARCHIVE_SHARED_LIBRARY_H_INCLUDED
