// Entry ACLs: items with the owner, group and other permissions folded into
// the mode, iteration, the text form written into pax archives and its
// parser (pax and Solaris tar).
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string_view>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_entry_private.h"
#include "archive_private.h"

using namespace tessera;

namespace {

// Access items for the owner, group and others live in the mode bits.
bool fold_into_mode(archive_entry* e, int perms, int tag) {
  int shift = 0;
  switch (tag) {
  case ACL_TAG_USER_OBJ: shift = 6; break;
  case ACL_TAG_GROUP_OBJ: shift = 3; break;
  case ACL_TAG_OTHER: shift = 0; break;
  default: return false;
  }
  // For the group, shift is 3 and bits is 070, so perms 5 turns mode 0100640 into 0100650. Masking
  // perms with 07 keeps other permission bits out of the neighbouring fields.
  const uint32_t bits = 07u << shift;
  e->mode_bits =
      (e->mode_bits & ~bits) | ((static_cast<uint32_t>(perms) & 07u) << shift);
  // The mode changes here without going through archive_entry_set_mode, so the cached stat record
  // has to be invalidated here too.
  e->stat_cache_valid = 0;
  return true;
}

bool has_key(const acl_item* ap, int type, int tag, int id) {
  return ap->acl_type == type && ap->acl_tag == tag && ap->acl_id == id;
}

size_t key_hash(int type, int tag, int id) {
  // The id takes the upper half, with tag and type mixed in below. Casting through uint32_t keeps
  // a negative id or tag from spreading sign bits over the other parts. Different keys may still
  // collide, which is why lookups compare the full key.
  uint64_t h = static_cast<uint32_t>(id);
  h = (h << 32) ^ (static_cast<uint64_t>(static_cast<uint32_t>(tag)) << 12) ^
      static_cast<uint32_t>(type);
  // A 64-bit finaliser, so that consecutive ids spread over the slots.
  h ^= h >> 33;
  h *= UINT64_C(0xff51afd7ed558ccd);
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

// Lists this short are simply searched.
constexpr size_t index_threshold = 8;

void index_put(acl_item** slots, size_t count, acl_item* ap) {
  // Linear probing: start at the hashed slot and step on, wrapping at the end, to the first free
  // one. The mask needs count to be a power of two, and the loop ends only if a slot is free;
  // callers keep the table at most half full.
  size_t i = key_hash(ap->acl_type, ap->acl_tag, ap->acl_id) & (count - 1);
  while (slots[i] != nullptr) i = (i + 1) & (count - 1);
  slots[i] = ap;
}

// Rebuilds the index with at least twice as many slots as items; on
// failure the index is dropped and lookups search the list.
void index_rebuild(archive_entry* e) {
  // The old index goes first, so both early returns leave acl_index_slots at 0, which find_item
  // takes as the signal to search the list.
  e->acl_index.reset();
  e->acl_index_slots = 0;
  // Starting from 16 and doubling keeps the count a power of two. Eight items need 18 slots and
  // get 32, which lasts until the seventeenth item forces a rebuild to 64.
  size_t count = 16;
  while (count < 2 * e->acl_item_count + 2) {
    if (count > SIZE_MAX / 4 / sizeof(acl_item*)) return;
    count *= 2;
  }
  // calloc leaves every slot null, and null marks a free slot.
  std::unique_ptr<acl_item*[], free_delete> slots(
      static_cast<acl_item**>(std::calloc(count, sizeof(acl_item*))));
  if (!slots) return;
  for (acl_item* ap = e->acl_list.get(); ap != nullptr; ap = ap->next.get())
    index_put(slots.get(), count, ap);
  e->acl_index = std::move(slots);
  e->acl_index_slots = count;
}

acl_item* find_item(archive_entry* e, int type, int tag, int id) {
  if (e->acl_index_slots == 0) {
    for (acl_item* ap = e->acl_list.get(); ap != nullptr; ap = ap->next.get())
      if (has_key(ap, type, tag, id)) return ap;
    return nullptr;
  }
  // A free slot ends the search, because insertion would have used it. This holds as long as items
  // are not removed from the index one by one; archive_entry_acl_clear drops the index as a whole.
  const size_t mask = e->acl_index_slots - 1;
  for (size_t i = key_hash(type, tag, id) & mask; e->acl_index[i] != nullptr;
       i = (i + 1) & mask)
    if (has_key(e->acl_index[i], type, tag, id)) return e->acl_index[i];
  return nullptr;
}

// Appends at the end of the list, keeping the index current.
acl_item* append_item(archive_entry* e, std::unique_ptr<acl_item> item) {
  // Taken before the move, which leaves item empty; the tail, the index and the caller need the
  // plain pointer. The list keeps ownership.
  acl_item* raw = item.get();
  if (e->acl_tail != nullptr)
    e->acl_tail->next = std::move(item);
  else
    e->acl_list = std::move(item);
  e->acl_tail = raw;
  ++e->acl_item_count;
  // With room left the item is simply added to the index. Otherwise the index is built or enlarged
  // once the list has eight items, and the rebuild finds the new item in the list. After a failed
  // rebuild the next append tries again.
  if (e->acl_index_slots != 0 && 2 * e->acl_item_count <= e->acl_index_slots)
    index_put(e->acl_index.get(), e->acl_index_slots, raw);
  else if (e->acl_item_count >= index_threshold)
    index_rebuild(e);
  return raw;
}

// The list item for (type, tag, id) with its permissions set, appended when
// new; none when the item folds into the mode, is of no known type or
// cannot be allocated.
acl_item* acl_new_entry(archive_entry* e, int type, int perms, int tag,
                        int id) {
  // Only access items fold. A default item for the owner, group or others has no place in the mode
  // and is kept in the list.
  if (type == ACL_TYPE_ACCESS && fold_into_mode(e, perms, tag)) return nullptr;
  // Compared for equality, so a combination of both type bits is rejected as well.
  if (type != ACL_TYPE_ACCESS && type != ACL_TYPE_DEFAULT) return nullptr;
  // Frees the text last returned by archive_entry_acl_text_w; callers must not hold on to that
  // pointer across an add.
  e->acl_text_cache.reset();

  acl_item* ap = find_item(e, type, tag, id);
  if (ap != nullptr) {
    ap->acl_perms = perms;
    return ap;
  }
  auto item = try_make_unique<acl_item>();
  if (!item) return nullptr;
  item->acl_type = type;
  item->acl_tag = tag;
  item->acl_id = id;
  item->acl_perms = perms;
  return append_item(e, std::move(item));
}

// ---- Text form

const wchar_t* tag_word(int tag) {
  // Owner and named user share a word, as do the two group tags. The qualifier tells them apart:
  // "user::rw-" is the owner, "user:alice:rw-" a named user.
  switch (tag) {
  case ACL_TAG_USER:
  case ACL_TAG_USER_OBJ: return L"user";
  case ACL_TAG_GROUP:
  case ACL_TAG_GROUP_OBJ: return L"group";
  case ACL_TAG_MASK: return L"mask";
  case ACL_TAG_OTHER: return L"other";
  default: return nullptr;
  }
}

// Room for: "default:", the longest tag word, three ":", "rwx", a
// qualifier, an id of up to 11 characters and the ",".
constexpr size_t item_overhead = 8 + 5 + 3 + 3 + 11 + 1;
// Added to item_overhead for an item without a name, where the id stands in the qualifier's place.
constexpr size_t id_digits = 11;

// Appends into a buffer sized in advance from the items.
class text_writer {
 public:
  // The writer does no bounds checks, so out must hold everything that will be put plus the
  // terminator.
  explicit text_writer(wchar_t* out) : p_(out) {}
  void put(std::wstring_view s) {
    std::wmemcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void put_id(int id) {
    wchar_t digits[id_digits + 1];
    size_t n = 0;
    // A negative id is written as 0. Digits come out lowest first and are then copied in reverse:
    // 205 is collected as 5, 0, 2. The do loop makes sure that 0 still yields one digit.
    unsigned int v = id < 0 ? 0u : static_cast<unsigned int>(id);
    do {
      digits[n++] = static_cast<wchar_t>(L'0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) *p_++ = digits[--n];
  }
  void put_perms(int perms) {
    *p_++ = (perms & ACL_PERM_READ) ? L'r' : L'-';
    *p_++ = (perms & ACL_PERM_WRITE) ? L'w' : L'-';
    *p_++ = (perms & ACL_PERM_EXECUTE) ? L'x' : L'-';
  }
  void finish() { *p_ = L'\0'; }

 private:
  wchar_t* p_;
};

void write_item(text_writer& w, bool& first, int flags, const wchar_t* prefix,
                int tag, const wchar_t* name, int perms, int id) {
  const wchar_t* word = tag_word(tag);
  if (word == nullptr) return;  // an item of no known tag has no text form
  // The comma goes before every item but the first, so the text has no trailing one. An item
  // skipped above leaves first unchanged and adds no stray comma.
  if (!first) w.put(L",");
  first = false;
  if (prefix != nullptr) w.put(prefix);
  w.put(word);
  w.put(L":");
  bool id_written = false;
  // Other tags leave the qualifier empty and get two colons in a row, as in "mask::r-x".
  if (tag == ACL_TAG_USER || tag == ACL_TAG_GROUP) {
    if (name != nullptr) {
      w.put(name);
    } else {
      w.put_id(id);
      id_written = true;
    }
  }
  w.put(L":");
  w.put_perms(perms);
  // Adds the numeric id behind the permissions, as in "user:alice:rw-:1000". An item without a
  // name already shows its id as the qualifier, and -1 means that no id is known.
  if ((flags & ACL_STYLE_EXTRA_ID) && name != nullptr && id != -1 &&
      !id_written) {
    w.put(L":");
    w.put_id(id);
  }
}

// ---- Parser

bool is_acl_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n'; }

// A range inside the text being parsed. Nothing is copied, so it is valid only as long as that
// text; a default one is empty with null pointers.
struct text_field {
  const wchar_t* start = nullptr;
  const wchar_t* end = nullptr;
  size_t size() const { return static_cast<size_t>(end - start); }
  bool empty() const { return start == end; }
};

// Reads one field starting at *p, trimmed of blanks, and moves *p past its
// separator. Returns the separator, or 0 at the end of the text.
wchar_t next_field(const wchar_t*& p, text_field& f) {
  while (is_acl_blank(*p)) ++p;
  f.start = p;
  while (*p != L'\0' && *p != L':' && *p != L',' && *p != L'\n') ++p;
  const wchar_t sep = *p;
  // Only the field's end moves back over trailing blanks, while p stays at the separator. From "
  // r-x ,user" the field is "r-x", the result is the comma and p ends up at the "u".
  f.end = p;
  while (f.end > f.start && is_acl_blank(f.end[-1])) --f.end;
  if (*p != L'\0') ++p;
  return sep;
}

// All decimal digits (and at least one); large values saturate.
bool field_is_int(const text_field& f, int& value) {
  if (f.empty()) return false;
  long long v = 0;
  for (const wchar_t* p = f.start; p < f.end; ++p) {
    if (*p < L'0' || *p > L'9') return false;
    // Growth stops once v reaches INT_MAX, so v cannot overflow, while the remaining characters
    // are still checked for being digits. "99999999999" ends as 2147483647.
    if (v < INT_MAX) v = v * 10 + (*p - L'0');
  }
  value = v > INT_MAX ? INT_MAX : static_cast<int>(v);
  return true;
}

bool field_is_perms(const text_field& f, int& perms) {
  if (f.empty()) return false;
  // Letters may come in any order and dashes add nothing, so "r-x" and "xr" mean the same. A field
  // of dashes alone is valid and grants nothing. On failure perms may hold a partial value.
  perms = 0;
  for (const wchar_t* p = f.start; p < f.end; ++p) {
    switch (*p) {
    case L'r':
    case L'R': perms |= ACL_PERM_READ; break;
    case L'w':
    case L'W': perms |= ACL_PERM_WRITE; break;
    case L'x':
    case L'X': perms |= ACL_PERM_EXECUTE; break;
    case L'-': break;
    default: return false;
    }
  }
  return true;
}

// A non-empty prefix of the tag word ("u" is enough for "user").
bool field_abbreviates(const text_field& f, std::wstring_view word) {
  // Without the first test an empty field would match every word; the length test keeps the
  // comparison inside word.
  return !f.empty() && f.size() <= word.size() &&
         std::wmemcmp(f.start, word.data(), f.size()) == 0;
}

}  // namespace

void archive_entry_acl_clear(archive_entry* e) {
  // The tail, the index and the cursor point into the list without owning its items, so they have
  // to be reset along with it. The mode bits, and with them the owner, group and other
  // permissions, stay as they are.
  __archive_entry_free_list(e->acl_list);
  e->acl_tail = nullptr;
  e->acl_item_count = 0;
  e->acl_index.reset();
  e->acl_index_slots = 0;
  e->acl_text_cache.reset();
  e->acl_cursor = nullptr;
  e->acl_cursor_state = 0;
}

void archive_entry_acl_add_entry(archive_entry* e, int type, int perms, int tag,
                                 int id, const char* name) {
  acl_item* ap = acl_new_entry(e, type, perms, tag, id);
  // Null also covers an item folded into the mode, which has no place for a name.
  if (ap == nullptr) return;
  ap->acl_name.copy_mbs(name != nullptr && *name != '\0' ? name : nullptr);
}

void archive_entry_acl_add_entry_w(archive_entry* e, int type, int perms,
                                   int tag, int id, const wchar_t* name) {
  archive_entry_acl_add_entry_w_len(e, type, perms, tag, id, name,
                                    name != nullptr ? std::wcslen(name) : 0);
}

void archive_entry_acl_add_entry_w_len(archive_entry* e, int type, int perms,
                                       int tag, int id, const wchar_t* name,
                                       size_t name_len) {
  acl_item* ap = acl_new_entry(e, type, perms, tag, id);
  if (ap == nullptr) return;
  // An empty name is stored as no name, so that the text form falls back to the id. Setting it
  // explicitly also clears the name of an item that was already in the list.
  if (name != nullptr && *name != L'\0' && name_len > 0)
    ap->acl_name.copy_wcs_len(name, name_len);
  else
    ap->acl_name.copy_wcs(nullptr);
}

void tessera::__archive_entry_acl_copy(archive_entry* dest,
                                       const archive_entry* src) {
  // An item that cannot be allocated is dropped, as a failed add drops it.
  for (const acl_item* ap = src->acl_list.get(); ap != nullptr;
       ap = ap->next.get()) {
    // Appends without looking for an equal item, so dest should start with an empty list, as it
    // does in archive_entry_clone.
    auto item = try_make_unique<acl_item>();
    if (!item) continue;
    item->acl_type = ap->acl_type;
    item->acl_tag = ap->acl_tag;
    item->acl_perms = ap->acl_perms;
    item->acl_id = ap->acl_id;
    item->acl_name.copy_from(ap->acl_name);
    append_item(dest, std::move(item));
  }
}

int archive_entry_acl_count(archive_entry* e, int type_mask) {
  // One access item for a named user gives 4 for ACL_TYPE_ACCESS: itself and the three from the
  // mode. With no matching list item the result is 0, since the mode alone then says everything.
  int count = 0;
  for (const acl_item* ap = e->acl_list.get(); ap != nullptr;
       ap = ap->next.get())
    if (ap->acl_type & type_mask) ++count;
  // The owner, group and other items come from the mode.
  if (count > 0 && (type_mask & ACL_TYPE_ACCESS)) count += 3;
  return count;
}

int archive_entry_acl_reset(archive_entry* e, int type_mask) {
  const int count = archive_entry_acl_count(e, type_mask);
  // A count that includes the three mode items must exceed 3 to be worth iterating. State 0 stands
  // for nothing to read; for a default-only mask the starting state merely means active, as
  // archive_entry_acl_next then skips the mode items.
  const int cutoff = (type_mask & ACL_TYPE_ACCESS) ? 3 : 0;
  e->acl_cursor_state = count > cutoff ? ACL_TAG_USER_OBJ : 0;
  e->acl_cursor = e->acl_list.get();
  return count;
}

int archive_entry_acl_next(archive_entry* e, int type_mask, int* type,
                           int* perms, int* tag, int* id, const char** name) {
  *name = nullptr;
  *id = -1;
  // Reached without a successful reset, or after STATUS_EOF has been returned once. type, perms
  // and tag are not written in this case.
  if (e->acl_cursor_state == 0) return STATUS_WARN;

  // The three mode items come first, one per call, with acl_cursor_state naming the next one. Pass
  // the same type_mask as to archive_entry_acl_reset, since it decides whether this stage runs at
  // all.
  if (type_mask & ACL_TYPE_ACCESS) {
    const uint32_t mode = e->mode_bits;
    switch (e->acl_cursor_state) {
    case ACL_TAG_USER_OBJ:
      *type = ACL_TYPE_ACCESS;
      *perms = static_cast<int>((mode >> 6) & 7);
      *tag = ACL_TAG_USER_OBJ;
      e->acl_cursor_state = ACL_TAG_GROUP_OBJ;
      return STATUS_OK;
    case ACL_TAG_GROUP_OBJ:
      *type = ACL_TYPE_ACCESS;
      *perms = static_cast<int>((mode >> 3) & 7);
      *tag = ACL_TAG_GROUP_OBJ;
      e->acl_cursor_state = ACL_TAG_OTHER;
      return STATUS_OK;
    case ACL_TAG_OTHER:
      *type = ACL_TYPE_ACCESS;
      *perms = static_cast<int>(mode & 7);
      *tag = ACL_TAG_OTHER;
      // -1 matches no case above, so the following calls go straight to the list.
      e->acl_cursor_state = -1;
      e->acl_cursor = e->acl_list.get();
      return STATUS_OK;
    default: break;
    }
  }

  while (e->acl_cursor != nullptr && (e->acl_cursor->acl_type & type_mask) == 0)
    e->acl_cursor = e->acl_cursor->next.get();
  if (e->acl_cursor == nullptr) {
    e->acl_cursor_state = 0;
    *type = 0;
    *perms = 0;
    *tag = 0;
    return STATUS_EOF;
  }
  // The name belongs to the item and is null when it has none. The cursor moves on only after the
  // item has been read.
  acl_item* ap = e->acl_cursor;
  *type = ap->acl_type;
  *perms = ap->acl_perms;
  *tag = ap->acl_tag;
  *id = ap->acl_id;
  *name = ap->acl_name.get_mbs();
  e->acl_cursor = ap->next.get();
  return STATUS_OK;
}

const wchar_t* archive_entry_acl_text_w(archive_entry* e, int flags) {
  e->acl_text_cache.reset();

  // Size the buffer from the items; the names' wide forms are made (and
  // kept) here, so the writing pass sees the same lengths.
  size_t length = 0;
  int count = 0;
  for (acl_item* ap = e->acl_list.get(); ap != nullptr; ap = ap->next.get()) {
    // flags carries type bits and style bits together; items whose type was not asked for add
    // nothing to the size.
    if ((ap->acl_type & flags) == 0) continue;
    ++count;
    const wchar_t* name = ap->acl_name.get_wcs();
    length += item_overhead + (name != nullptr ? std::wcslen(name) : id_digits);
  }
  // Without list items there is no text, even for ACL_TYPE_ACCESS: the mode already holds the
  // whole ACL.
  if (count == 0) return nullptr;
  // The three mode items are not in the list and have to be sized separately. Each item is counted
  // at its longest form, so "default:user:alice:rwx:1000," takes 28 characters out of 36 reserved.
  if (flags & ACL_TYPE_ACCESS) length += 3 * item_overhead;

  if (length >= SIZE_MAX / sizeof(wchar_t))
    __archive_errx(1, "No memory to generate the text version of the ACL");
  wide_buffer text(
      static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t))));
  if (!text)
    __archive_errx(1, "No memory to generate the text version of the ACL");

  text_writer w(text.get());
  bool first = true;
  if (flags & ACL_TYPE_ACCESS) {
    // The mode's bits go to put_perms unchanged, which relies on the ACL_PERM values having the
    // same order as the rwx bits. Mode 0644 starts the text with
    // "user::rw-,group::r--,other::r--".
    const int mode = static_cast<int>(e->mode_bits);
    write_item(w, first, flags, nullptr, ACL_TAG_USER_OBJ, nullptr,
               (mode >> 6) & 7, -1);
    write_item(w, first, flags, nullptr, ACL_TAG_GROUP_OBJ, nullptr,
               (mode >> 3) & 7, -1);
    write_item(w, first, flags, nullptr, ACL_TAG_OTHER, nullptr, mode & 7, -1);
    for (acl_item* ap = e->acl_list.get(); ap != nullptr; ap = ap->next.get())
      if (ap->acl_type & ACL_TYPE_ACCESS)
        write_item(w, first, flags, nullptr, ap->acl_tag,
                   ap->acl_name.get_wcs(), ap->acl_perms, ap->acl_id);
  }
  // first carries over from the access part, so a comma joins the two parts when both are
  // requested.
  if (flags & ACL_TYPE_DEFAULT) {
    const wchar_t* prefix =
        (flags & ACL_STYLE_MARK_DEFAULT) ? L"default:" : nullptr;
    for (acl_item* ap = e->acl_list.get(); ap != nullptr; ap = ap->next.get())
      if (ap->acl_type & ACL_TYPE_DEFAULT)
        write_item(w, first, flags, prefix, ap->acl_tag, ap->acl_name.get_wcs(),
                   ap->acl_perms, ap->acl_id);
  }
  w.finish();
  // The entry owns the text; the caller must not free it, and the next call replaces it.
  e->acl_text_cache = std::move(text);
  return e->acl_text_cache.get();
}

int tessera::__archive_entry_acl_parse_w(archive_entry* e, const wchar_t* text,
                                         int default_type) {
  if (text == nullptr) return STATUS_OK;
  constexpr int kept_fields = 4;
  // One pass per entry. An entry ends at a comma, a newline or the end of the text, and next_field
  // moves text forward.
  while (*text != L'\0') {
    text_field fields[kept_fields];
    int field_count = 0;  // saturates: only 2, 3 and "more than 3" matter
    wchar_t sep;
    do {
      // Every field is read, even those beyond the fourth, so that text lands at the start of the
      // next entry.
      text_field f;
      sep = next_field(text, f);
      if (field_count < kept_fields) fields[field_count] = f;
      if (field_count <= kept_fields) ++field_count;
    } while (sep == L':');
    // Missing fields become empty ones, so the checks below can look at any index: "user:alice"
    // fails because its permissions field is empty.
    for (int i = field_count; i < kept_fields; ++i)
      fields[i].start = fields[i].end = text;

    // The id is looked for in the qualifier and then in the fourth field: "user:1000:rw-" and
    // "user:alice:rw-:1000" both give 1000. -1 stands for none.
    int id = -1;
    if (!field_is_int(fields[1], id) &&
        !(field_count > 3 && field_is_int(fields[3], id)))
      id = -1;

    // Solaris runs the word default into the tag word: "defaultuser:...".
    int type = default_type;
    // A match moves the start past the seven letters, so "defaultuser" is treated as "user" below.
    // The type is reset for each entry, so the prefix affects only its own.
    if (fields[0].size() > 7 &&
        std::wmemcmp(fields[0].start, L"default", 7) == 0) {
      type = ACL_TYPE_DEFAULT;
      fields[0].start += 7;
    }

    int perms = 0;
    int tag = 0;
    text_field name;
    if (field_abbreviates(fields[0], L"user") ||
        field_abbreviates(fields[0], L"group")) {
      const bool is_user = field_abbreviates(fields[0], L"user");
      // A malformed entry ends the parse, but the entries before it have already been added and
      // stay.
      if (!field_is_perms(fields[2], perms)) return STATUS_WARN;
      // A qualifier or an id makes it a named user or group; with neither, the entry is for the
      // owner or the owning group. A numeric qualifier is also kept as the name.
      if (id != -1 || !fields[1].empty()) {
        tag = is_user ? ACL_TAG_USER : ACL_TAG_GROUP;
        name = fields[1];
      } else {
        tag = is_user ? ACL_TAG_USER_OBJ : ACL_TAG_GROUP_OBJ;
      }
    } else if (field_abbreviates(fields[0], L"other") ||
               field_abbreviates(fields[0], L"mask")) {
      // Two spellings are accepted, "mask:r-x" and "mask::r-x"; a qualifier or a fourth field is
      // an error.
      const bool well_formed =
          (field_count == 2 && field_is_perms(fields[1], perms)) ||
          (field_count == 3 && fields[1].empty() &&
           field_is_perms(fields[2], perms));
      if (!well_formed) return STATUS_WARN;
      tag =
          field_abbreviates(fields[0], L"other") ? ACL_TAG_OTHER : ACL_TAG_MASK;
    } else {
      return STATUS_WARN;
    }
    // The name is not terminated inside the text, so its length is passed along. Access entries
    // for the owner, the owning group and others end up in the mode through this call instead of
    // the list.
    archive_entry_acl_add_entry_w_len(e, type, perms, tag, id, name.start,
                                      name.size());
  }
  return STATUS_OK;
}
