// Entry extended attributes and file-flag texts.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string_view>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_entry_private.h"
#include "archive_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

// One file flag, named in its negative form ("nodump"); the positive form
// drops the leading "no".
struct fflag_name {
  // None marks the end row. Any other name must begin with the two characters "no", because the
  // positive word is found by skipping them.
  const char* name;
  const wchar_t* wide_name;
  // The positive word puts these bits in the set mask and clear_bit in the clear mask; the
  // negative word swaps the two.
  unsigned long set_bit;
  unsigned long clear_bit;
};

// This platform has no file flags, so only the end row is present: flag
// texts pass through unchanged and leave both masks 0.
constexpr fflag_name fflag_table[] = {{nullptr, nullptr, 0, 0}};

template <typename Char>
bool is_fflag_separator(Char c) {
  return c == ' ' || c == '\t' || c == ',';
}

// The unnamed second argument only picks the overload, so that the template below gets the name in
// the character type of its text.
const char* row_name(const fflag_name& row, char) { return row.name; }
const wchar_t* row_name(const fflag_name& row, wchar_t) {
  return row.wide_name;
}

// Folds the known names of a flag text into the masks; returns the first
// token that names no flag, or none.
template <typename Char>
const Char* parse_fflags(const Char* text, unsigned long& set,
                         unsigned long& clear) {
  set = 0;
  clear = 0;
  const Char* failed = nullptr;
  const Char* start = text;
  while (is_fflag_separator(*start)) ++start;
  while (*start != 0) {
    const Char* end = start;
    while (*end != 0 && !is_fflag_separator(*end)) ++end;
    // A view, because the token ends at a separator and has no terminator of its own.
    const std::basic_string_view<Char> token(start,
                                             static_cast<size_t>(end - start));
    bool known = false;
    for (const fflag_name* row = fflag_table; row->name != nullptr; ++row) {
      const std::basic_string_view<Char> name(row_name(*row, Char()));
      if (token == name) {
        set |= row->clear_bit;
        clear |= row->set_bit;
        known = true;
        break;
      }
      // The length test keeps substr(2) within the name and stops a bare "no" from standing for an
      // empty positive word.
      if (name.size() > 2 && token == name.substr(2)) {
        set |= row->set_bit;
        clear |= row->clear_bit;
        known = true;
        break;
      }
    }
    // Only the first unknown token is kept, and the scan goes on so that known flags after it
    // still reach the masks. With just the end row, "nodump,uchg" returns a pointer to its own
    // start and leaves both masks 0.
    if (!known && failed == nullptr) failed = start;
    start = end;
    while (is_fflag_separator(*start)) ++start;
  }
  return failed;
}

}  // namespace

// ---- Extended attributes

void archive_entry_xattr_clear(archive_entry* e) {
  __archive_entry_free_list(e->xattr_list);
  // The cursor and the tail point into the list without owning anything. A tail left behind would
  // make the next add write into a freed item.
  e->xattr_cursor = nullptr;
  e->xattr_tail = nullptr;
}

// Appends copies of the name and value without looking for an equal name, so duplicates stay as
// separate items. If the item or its name cannot be allocated, the list is left as it was; if only
// the value cannot, the item is still added, with no value and size 0.
void archive_entry_xattr_add_entry(archive_entry* e, const char* name,
                                   const void* value, size_t size) {
  auto item = try_make_unique<xattr_item>();
  if (!item) return;
  const char* n = name != nullptr ? name : "";
  item->xattr_name.reset(strdup(n));
  if (!item->xattr_name) return;
  if (value != nullptr && size > 0) {
    item->xattr_value.reset(static_cast<unsigned char*>(std::malloc(size)));
    if (item->xattr_value) {
      std::memcpy(item->xattr_value.get(), value, size);
      item->xattr_size = size;
    }
  }
  // Taken before the move below empties `item`; the tail needs the address afterwards.
  xattr_item* raw = item.get();
  if (e->xattr_tail != nullptr)
    e->xattr_tail->next = std::move(item);
  else
    e->xattr_list = std::move(item);
  e->xattr_tail = raw;
}

int archive_entry_xattr_count(archive_entry* e) {
  int count = 0;
  for (const xattr_item* xp = e->xattr_list.get(); xp != nullptr;
       xp = xp->next.get())
    ++count;
  return count;
}

// Starts an iteration and must come before the first archive_entry_xattr_next. The count is found
// by walking the whole list.
int archive_entry_xattr_reset(archive_entry* e) {
  e->xattr_cursor = e->xattr_list.get();
  return archive_entry_xattr_count(e);
}

// Hands out pointers into the list item, not copies, so they last only until the list is cleared
// or the entry is destroyed.
int archive_entry_xattr_next(archive_entry* e, const char** name,
                             const void** value, size_t* size) {
  const xattr_item* xp = e->xattr_cursor;
  if (xp == nullptr) {
    *name = nullptr;
    *value = nullptr;
    *size = 0;
    // The end of the list is reported as STATUS_WARN with all three outputs emptied, and further
    // calls repeat that until a reset.
    return STATUS_WARN;
  }
  *name = xp->xattr_name.get();
  *value = xp->xattr_value.get();
  *size = xp->xattr_size;
  e->xattr_cursor = xp->next.get();
  return STATUS_OK;
}

// ---- File-flag texts

const char* archive_entry_fflags_text(archive_entry* e) {
  // A stored text wins over the masks, so words that name no known flag come back as they were
  // given.
  const char* text = e->fflags_text.get_mbs();
  if (text != nullptr) return text;
  if (e->fflags_set == 0 && e->fflags_clear == 0) return nullptr;

  archive_string built;
  for (const fflag_name* row = fflag_table; row->name != nullptr; ++row) {
    const char* word = nullptr;
    if ((e->fflags_set & row->set_bit) || (e->fflags_clear & row->clear_bit))
      word = row->name + 2;
    else if ((e->fflags_set & row->clear_bit) ||
             (e->fflags_clear & row->set_bit))
      word = row->name;
    if (word == nullptr) continue;
    if (!built.empty()) archive_strcat(&built, ",");
    archive_strcat(&built, word);
  }
  if (built.empty()) return nullptr;
  // Kept in the entry, so that the returned pointer outlives `built` and the next call finds the
  // text at once.
  e->fflags_text.copy_mbs_len(built.bytes, built.used);
  return e->fflags_text.get_mbs();
}

// Stores the text whole and derives the masks from it anew; none clears all three. The result
// points into the caller's text, not into the entry's copy, and runs on past the unknown token to
// the end of that text.
const char* archive_entry_copy_fflags_text(archive_entry* e, const char* text) {
  e->fflags_text.copy_mbs(text);
  e->fflags_set = 0;
  e->fflags_clear = 0;
  if (text == nullptr) return nullptr;
  return parse_fflags(text, e->fflags_set, e->fflags_clear);
}

const wchar_t* archive_entry_copy_fflags_text_w(archive_entry* e,
                                                const wchar_t* text) {
  e->fflags_text.copy_wcs(text);
  e->fflags_set = 0;
  e->fflags_clear = 0;
  if (text == nullptr) return nullptr;
  return parse_fflags(text, e->fflags_set, e->fflags_clear);
}
