// Owners for what the programs allocate or get from the library: each frees
// its object with the one function that may free it, so no path out of a
// mode has to remember a release by hand.
#ifndef TESSERA_FE_OWNERS_H_INCLUDED
#define TESSERA_FE_OWNERS_H_INCLUDED

#include <cstdlib>
#include <memory>
#include <new>

#include "tessera.h"
#include "tessera_entry.h"

#include "line_reader.h"

// A new T, or null when memory is exhausted, so that the caller can say so
// in its own words (the programs build without exceptions, where a failed
// plain new would end the process without a message).
template <typename T>
std::unique_ptr<T> orle_try_make_unique() {
  return std::unique_ptr<T>(new (std::nothrow) T());
}

// Memory from malloc, calloc, strdup or open_memstream.
struct free_delete {
  void operator()(void* p) const { std::free(p); }
};
// A NUL-terminated text in malloc'ed memory.
using owned_text = std::unique_ptr<char, free_delete>;
// A malloc'ed byte buffer.
using owned_bytes = std::unique_ptr<unsigned char[], free_delete>;

struct entry_delete {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_delete>;

// Reading and disk-reading handles: finishing closes them first if needed.
struct read_handle_finish {
  void operator()(archive* a) const { archive_read_finish(a); }
};
using read_handle_ptr = std::unique_ptr<archive, read_handle_finish>;

// Writing and disk-writing handles. Finishing closes an open handle, but a
// close whose result matters (the last blocks, the directory fix-ups) is
// called explicitly first.
struct write_handle_finish {
  void operator()(archive* a) const { archive_write_finish(a); }
};
using write_handle_ptr = std::unique_ptr<archive, write_handle_finish>;

struct link_resolver_delete {
  void operator()(link_resolver* r) const {
    archive_entry_linkresolver_free(r);
  }
};
using link_resolver_ptr = std::unique_ptr<link_resolver, link_resolver_delete>;

struct line_reader_delete {
  void operator()(line_reader_state* r) const { orle_line_reader_free(r); }
};
using line_reader_ptr = std::unique_ptr<line_reader_state, line_reader_delete>;

#endif  // TESSERA_FE_OWNERS_H_INCLUDED
