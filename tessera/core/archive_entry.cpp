// The entry record: lifecycle, numeric fields, device numbers and the
// multi-form texts.
#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_entry_private.h"
#include "archive_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

// The file-type bits of a mode word, the same value as S_IFMT. The type and permission accessors
// split mode_bits with it: 0100644 is type 0100000 with permissions 0644.
constexpr uint32_t type_mask = 0170000;

// A malloc'd copy of len wide characters plus a terminator; ends the process
// with `message` when memory is exhausted.
wide_buffer duplicate_wide(const wchar_t* text, size_t len,
                           const char* message) {
  // With len below this bound, (len + 1) * sizeof(wchar_t) cannot wrap. A wrapped product would
  // make malloc return a block smaller than the copy below needs.
  if (len >= SIZE_MAX / sizeof(wchar_t)) __archive_errx(1, message);
  wide_buffer w(
      static_cast<wchar_t*>(std::malloc((len + 1) * sizeof(wchar_t))));
  if (!w) __archive_errx(1, message);
  // wmemcpy copies exactly len characters and no terminator, so the text need not be terminated at
  // len and the terminator is stored separately.
  if (len > 0) std::wmemcpy(w.get(), text, len);
  w[len] = L'\0';
  return w;
}

// The entry caches a stat record derived from its numeric fields. A setter that changes such a
// field without calling this would leave the cached record marked valid with the old value. The
// name and file-flag setters do not call it.
void stat_changed(archive_entry* e) { e->stat_cache_valid = 0; }

// Link-target setters mark the target present exactly when given a text.
void mark_link(archive_entry* e, int bit, bool has_text) {
  if (has_text)
    e->present |= bit;
  else
    e->present &= ~bit;
}

// The present bit decides, not the text: a target whose bit is clear reads as null whatever t
// holds, and no conversion is tried for it.
const char* link_mbs(archive_entry* e, entry_text& t, int bit) {
  return (e->present & bit) ? t.get_mbs() : nullptr;
}

const wchar_t* link_wcs(archive_entry* e, entry_text& t, int bit) {
  return (e->present & bit) ? t.get_wcs() : nullptr;
}

// The target that the link operations following the entry's kind write to.
entry_text& current_link(archive_entry* e) {
  // The symlink wins when both bits are set, and the hardlink target is the default when neither
  // is.
  return (e->present & PRESENT_SYMLINK) ? e->symlink_target
                                        : e->hardlink_target;
}

}  // namespace

// ---- entry_text

const char* entry_text::get_mbs() {
  // Forms are built on demand and kept. A valid native form answers at once; otherwise it is made
  // from the wide form and recorded in forms_valid, so the next call converts nothing. The pointer
  // belongs to this object and must not be used after the text is replaced or released.
  if (forms_valid & FORM_NATIVE) return native_form.c_str();
  if ((forms_valid & FORM_WIDE) && wide_form) {
    // The converter appends, and the buffer can still hold bytes of an older text, because a null
    // copy resets forms_valid without emptying the buffers.
    native_form.clear();
    if (__archive_strappend_w_mbs(&native_form, wide_form.get()) != nullptr) {
      forms_valid |= FORM_NATIVE;
      return native_form.c_str();
    }
    // Whatever a failed conversion left behind is dropped; FORM_NATIVE stays clear, so a later
    // call tries again, perhaps under another locale.
    native_form.clear();
  }
  // A locale that cannot represent the name still gets the UTF-8 bytes.
  return get_utf8();
}

// Converts from the wide form only. A text held in native form alone gives null here, but get_mbs
// returns before reaching this call in that case.
const char* entry_text::get_utf8() {
  if (forms_valid & FORM_UTF8) return utf8_form.c_str();
  if ((forms_valid & FORM_WIDE) && wide_form) {
    utf8_form.clear();
    if (__archive_strappend_w_utf8(&utf8_form, wide_form.get()) != nullptr) {
      forms_valid |= FORM_UTF8;
      return utf8_form.c_str();
    }
    utf8_form.clear();
  }
  return nullptr;
}

// Null means that the text has no valid form or that none could be converted; an empty text gives
// an empty wide string instead. The native form is decoded with the current locale, the UTF-8 form
// without regard to which form the setter was given.
const wchar_t* entry_text::get_wcs() {
  if ((forms_valid & FORM_WIDE) && wide_form) return wide_form.get();
  if (forms_valid & FORM_NATIVE) {
    const size_t n = native_form.used;
    // Keeps (n + 1) * sizeof(wchar_t) below from wrapping.
    if (n >= SIZE_MAX / sizeof(wchar_t) - 1)
      __archive_errx(1, "No memory for aes_get_wcs()");
    wide_buffer w(
        static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t))));
    if (!w) __archive_errx(1, "No memory for aes_get_wcs()");
    // Every wide character takes at least one byte, so n bytes give at most n characters and n + 1
    // leaves room for the terminator. In a UTF-8 locale "café" has n = 5 and r = 4. Bytes that are
    // invalid in the locale give (size_t)-1, and the UTF-8 form is tried next.
    const size_t r = std::mbstowcs(w.get(), native_form.c_str(), n + 1);
    // An empty text converts to an empty wide text: treating it as
    // unconvertible would make writers warn about names such as an empty
    // user name.
    if (r != static_cast<size_t>(-1) && r <= n) {
      w[r] = L'\0';
      wide_form = std::move(w);
      forms_valid |= FORM_WIDE;
      return wide_form.get();
    }
  }
  if (forms_valid & FORM_UTF8) {
    wchar_t* w = __archive_string_utf8_w(&utf8_form);
    if (w != nullptr) {
      // The converter's buffer passes into the ownership of wide_form, which frees it later.
      wide_form.reset(w);
      forms_valid |= FORM_WIDE;
      return wide_form.get();
    }
  }
  return nullptr;
}

// Null and empty differ: after copy_mbs("") the getters return an empty text, after
// copy_mbs(nullptr) they return null. Null only clears forms_valid and leaves the buffers
// allocated, so a form may be read only when its flag is set.
void entry_text::copy_mbs(const char* text) {
  if (text == nullptr) {
    forms_valid = 0;
    return;
  }
  copy_mbs_len(text, std::strlen(text));
}

void entry_text::copy_mbs_len(const char* text, size_t len) {
  if (text == nullptr) {
    forms_valid = 0;
    return;
  }
  // The old native form is emptied before text is read, so text must not point into it.
  native_form.clear();
  __archive_string_append(&native_form, text, len);
  utf8_form.clear();
  wide_form.reset();
  // Assigned rather than or-ed, which retires the flags of the other forms; they are built again
  // from the new text when asked for.
  forms_valid = FORM_NATIVE;
}

void entry_text::copy_wcs(const wchar_t* text) {
  if (text == nullptr) {
    forms_valid = 0;
    return;
  }
  copy_wcs_len(text, std::wcslen(text));
}

void entry_text::copy_wcs_len(const wchar_t* text, size_t len) {
  if (text == nullptr) {
    forms_valid = 0;
    return;
  }
  // The copy is complete before the old wide buffer is freed, so text may point into this object's
  // own wide form.
  wide_form = duplicate_wide(text, len, "No memory for aes_copy_wcs()");
  native_form.clear();
  utf8_form.clear();
  forms_valid = FORM_WIDE;
}

// Unlike the copy functions, this makes all three forms at once. It returns 1 when they all exist
// or text is null, and 0 when the wide or the native conversion fails. The text is still stored on
// 0: forms_valid lists the forms made so far, and get_mbs can fall back to the UTF-8 bytes.
int entry_text::update_utf8(const char* text) {
  if (text == nullptr) {
    forms_valid = 0;
    return 1;
  }
  archive_strcpy(&utf8_form, text);
  native_form.clear();
  wide_form.reset();
  forms_valid = FORM_UTF8;
  wchar_t* w = __archive_string_utf8_w(&utf8_form);
  if (w == nullptr) return 0;
  wide_form.reset(w);
  forms_valid |= FORM_WIDE;
  // w is still usable here, since wide_form now owns the same buffer.
  if (__archive_strappend_w_mbs(&native_form, w) == nullptr) {
    native_form.clear();
    return 0;
  }
  forms_valid |= FORM_NATIVE;
  return 1;
}

void entry_text::copy_from(const entry_text& src) {
  // Flags and buffers are copied together, so conversions already made in src are not repeated.
  // The wide form gets its own allocation, because each object frees its own buffer.
  forms_valid = src.forms_valid;
  __archive_string_copy(&native_form, &src.native_form);
  __archive_string_copy(&utf8_form, &src.utf8_form);
  if (src.wide_form)
    wide_form =
        duplicate_wide(src.wide_form.get(), std::wcslen(src.wide_form.get()),
                       "No memory for aes_copy()");
  else
    wide_form.reset();
}

// Goes further than a null copy, which keeps the buffers allocated for reuse.
void entry_text::release() {
  __archive_string_free(&native_form);
  __archive_string_free(&utf8_form);
  wide_form.reset();
  forms_valid = 0;
}

// ---- Lifecycle

archive_entry* archive_entry_new(void) {
  // The caller owns the entry and hands it back through archive_entry_free. The result is null
  // when the allocation fails.
  return try_make_unique<archive_entry>().release();
}

archive_entry* archive_entry_clear(archive_entry* e) {
  if (e == nullptr) return nullptr;
  // Rebuilding the record in place frees every text, list and the stat
  // record, and returns each field to its initial zero.
  std::destroy_at(e);
  // The entry keeps its address, so the caller's handle stays good, but text pointers obtained
  // from it earlier are dead.
  std::construct_at(e);
  return e;
}

void archive_entry_free(archive_entry* e) {
  // The entry is deleted when owned goes out of scope; a null e is allowed and does nothing.
  std::unique_ptr<archive_entry> owned(e);
}

// Copies field by field, so a field added to the record needs its own line here. The stat cache,
// the ACL text and the ACL cursor are not carried over and start out as in a new entry. e must not
// be null.
archive_entry* archive_entry_clone(archive_entry* e) {
  auto c = try_make_unique<archive_entry>();
  if (!c) return nullptr;
  c->atime_sec = e->atime_sec;
  c->atime_nsec = e->atime_nsec;
  c->ctime_sec = e->ctime_sec;
  c->ctime_nsec = e->ctime_nsec;
  c->mtime_sec = e->mtime_sec;
  c->mtime_nsec = e->mtime_nsec;
  c->birthtime_sec = e->birthtime_sec;
  c->birthtime_nsec = e->birthtime_nsec;
  c->group_id = e->group_id;
  c->inode = e->inode;
  c->mode_bits = e->mode_bits;
  c->link_count = e->link_count;
  c->data_size = e->data_size;
  c->user_id = e->user_id;
  c->dev_split = e->dev_split;
  c->dev_number = e->dev_number;
  c->dev_major = e->dev_major;
  c->dev_minor = e->dev_minor;
  c->rdev_split = e->rdev_split;
  c->rdev_number = e->rdev_number;
  c->rdev_major = e->rdev_major;
  c->rdev_minor = e->rdev_minor;
  // The bits are copied whole and the fields assigned directly, because setters such as
  // archive_entry_set_atime would mark values present that are unset in e.
  c->present = e->present;
  c->fflags_set = e->fflags_set;
  c->fflags_clear = e->fflags_clear;
  c->fflags_text.copy_from(e->fflags_text);
  c->group_name.copy_from(e->group_name);
  c->hardlink_target.copy_from(e->hardlink_target);
  c->path_name.copy_from(e->path_name);
  c->symlink_target.copy_from(e->symlink_target);
  c->user_name.copy_from(e->user_name);
  c->source_path.copy_from(e->source_path);

  // Only list items are copied by this call; the permissions of owner, group and others arrived
  // with mode_bits.
  __archive_entry_acl_copy(c.get(), e);
  for (const xattr_item* xp = e->xattr_list.get(); xp != nullptr;
       xp = xp->next.get())
    archive_entry_xattr_add_entry(c.get(), xp->xattr_name.get(),
                                  xp->xattr_value.get(), xp->xattr_size);
  return c.release();
}

// ---- Times

time_t archive_entry_atime(const archive_entry* e) {
  return static_cast<time_t>(e->atime_sec);
}
long archive_entry_atime_nsec(const archive_entry* e) { return e->atime_nsec; }
// Returns the masked bit itself, so test the result against zero, not against 1. The other _is_set
// functions do the same.
int archive_entry_atime_is_set(const archive_entry* e) {
  return e->present & PRESENT_ATIME;
}
// No carry is made from nsec into sec, so nsec is expected within 0 to 999999999, which fits the
// 32-bit field.
void archive_entry_set_atime(archive_entry* e, time_t sec, long nsec) {
  stat_changed(e);
  e->atime_sec = sec;
  e->atime_nsec = static_cast<int32_t>(nsec);
  e->present |= PRESENT_ATIME;
}
// The setter zeroes the time and drops the stat cache but also sets the present bit, so the bit
// has to be cleared after the call. The other unset functions depend on the same order.
void archive_entry_unset_atime(archive_entry* e) {
  archive_entry_set_atime(e, 0, 0);
  e->present &= ~PRESENT_ATIME;
}

time_t archive_entry_ctime(const archive_entry* e) {
  return static_cast<time_t>(e->ctime_sec);
}
long archive_entry_ctime_nsec(const archive_entry* e) { return e->ctime_nsec; }
int archive_entry_ctime_is_set(const archive_entry* e) {
  return e->present & PRESENT_CTIME;
}
void archive_entry_set_ctime(archive_entry* e, time_t sec, long nsec) {
  stat_changed(e);
  e->ctime_sec = sec;
  e->ctime_nsec = static_cast<int32_t>(nsec);
  e->present |= PRESENT_CTIME;
}
void archive_entry_unset_ctime(archive_entry* e) {
  archive_entry_set_ctime(e, 0, 0);
  e->present &= ~PRESENT_CTIME;
}

time_t archive_entry_mtime(const archive_entry* e) {
  return static_cast<time_t>(e->mtime_sec);
}
long archive_entry_mtime_nsec(const archive_entry* e) { return e->mtime_nsec; }
int archive_entry_mtime_is_set(const archive_entry* e) {
  return e->present & PRESENT_MTIME;
}
void archive_entry_set_mtime(archive_entry* e, time_t sec, long nsec) {
  stat_changed(e);
  e->mtime_sec = sec;
  e->mtime_nsec = static_cast<int32_t>(nsec);
  e->present |= PRESENT_MTIME;
}
void archive_entry_unset_mtime(archive_entry* e) {
  archive_entry_set_mtime(e, 0, 0);
  e->present &= ~PRESENT_MTIME;
}

time_t archive_entry_birthtime(const archive_entry* e) {
  return static_cast<time_t>(e->birthtime_sec);
}
long archive_entry_birthtime_nsec(const archive_entry* e) {
  return e->birthtime_nsec;
}
int archive_entry_birthtime_is_set(const archive_entry* e) {
  return e->present & PRESENT_BIRTHTIME;
}
void archive_entry_set_birthtime(archive_entry* e, time_t sec, long nsec) {
  stat_changed(e);
  e->birthtime_sec = sec;
  e->birthtime_nsec = static_cast<int32_t>(nsec);
  e->present |= PRESENT_BIRTHTIME;
}
void archive_entry_unset_birthtime(archive_entry* e) {
  archive_entry_set_birthtime(e, 0, 0);
  e->present &= ~PRESENT_BIRTHTIME;
}

// ---- Size, owner, link count, inode, mode

int64_t archive_entry_size(const archive_entry* e) { return e->data_size; }
// Tells an unknown size from an empty file, since archive_entry_size returns 0 for both.
int archive_entry_size_is_set(const archive_entry* e) {
  return e->present & PRESENT_SIZE;
}
void archive_entry_set_size(archive_entry* e, int64_t size) {
  stat_changed(e);
  e->data_size = size;
  e->present |= PRESENT_SIZE;
}
void archive_entry_unset_size(archive_entry* e) {
  archive_entry_set_size(e, 0);
  e->present &= ~PRESENT_SIZE;
}

uid_t archive_entry_uid(const archive_entry* e) { return e->user_id; }
gid_t archive_entry_gid(const archive_entry* e) { return e->group_id; }
unsigned int archive_entry_nlink(const archive_entry* e) {
  return e->link_count;
}
// Owner, link count, inode and mode setters touch no present bit, so a stored 0 looks the same as
// a value that was never set.
void archive_entry_set_uid(archive_entry* e, uid_t uid) {
  stat_changed(e);
  e->user_id = uid;
}
void archive_entry_set_gid(archive_entry* e, gid_t gid) {
  stat_changed(e);
  e->group_id = gid;
}
void archive_entry_set_nlink(archive_entry* e, unsigned int nlink) {
  stat_changed(e);
  e->link_count = nlink;
}

uint64_t archive_entry_ino(const archive_entry* e) { return e->inode; }
uint64_t archive_entry_ino64(const archive_entry* e) { return e->inode; }
// unsigned long has 32 bits on some platforms; larger inode numbers need archive_entry_set_ino64.
void archive_entry_set_ino(archive_entry* e, unsigned long ino) {
  stat_changed(e);
  e->inode = ino;
}
void archive_entry_set_ino64(archive_entry* e, uint64_t ino) {
  stat_changed(e);
  e->inode = ino;
}

mode_t archive_entry_mode(const archive_entry* e) { return e->mode_bits; }
void archive_entry_set_mode(archive_entry* e, mode_t mode) {
  stat_changed(e);
  e->mode_bits = mode;
}
mode_t archive_entry_filetype(const archive_entry* e) {
  return e->mode_bits & type_mask;
}
// Replaces the type and keeps the permissions: type 0040000 on mode 0100644 gives 0040644. Bits of
// type outside the mask are ignored.
void archive_entry_set_filetype(archive_entry* e, unsigned int type) {
  stat_changed(e);
  e->mode_bits = (e->mode_bits & ~type_mask) | (type & type_mask);
}
// The mirror image of archive_entry_set_filetype: perm 0755 on mode 0100644 gives 0100755. Setuid,
// setgid and sticky lie outside type_mask, so they are replaced as well.
void archive_entry_set_perm(archive_entry* e, mode_t perm) {
  stat_changed(e);
  e->mode_bits = (e->mode_bits & type_mask) | (perm & ~type_mask);
}

// ---- Device numbers (the host's composition: they meet the file system)

dev_t archive_entry_dev(const archive_entry* e) {
  // A device number is held either whole or as a major and minor pair, and dev_split says which
  // one is current. The getters compose or split it as needed, so callers need not know how it was
  // set.
  return e->dev_split ? makedev(e->dev_major, e->dev_minor) : e->dev_number;
}
unsigned long archive_entry_devmajor(const archive_entry* e) {
  return e->dev_split ? e->dev_major : major(e->dev_number);
}
unsigned long archive_entry_devminor(const archive_entry* e) {
  return e->dev_split ? e->dev_minor : minor(e->dev_number);
}
void archive_entry_set_dev(archive_entry* e, dev_t dev) {
  stat_changed(e);
  e->dev_split = 0;
  e->dev_number = dev;
}
// Switches to the pair without splitting dev_number, so the other half keeps whatever the pair
// last held. Set both major and minor when changing from a whole number.
void archive_entry_set_devmajor(archive_entry* e, unsigned long value) {
  stat_changed(e);
  e->dev_split = 1;
  e->dev_major = value;
}
void archive_entry_set_devminor(archive_entry* e, unsigned long value) {
  stat_changed(e);
  e->dev_split = 1;
  e->dev_minor = value;
}

dev_t archive_entry_rdev(const archive_entry* e) {
  // The rdev fields have a split flag of their own; setting dev leaves them alone and the reverse.
  return e->rdev_split ? makedev(e->rdev_major, e->rdev_minor) : e->rdev_number;
}
unsigned long archive_entry_rdevmajor(const archive_entry* e) {
  return e->rdev_split ? e->rdev_major : major(e->rdev_number);
}
unsigned long archive_entry_rdevminor(const archive_entry* e) {
  return e->rdev_split ? e->rdev_minor : minor(e->rdev_number);
}
void archive_entry_set_rdev(archive_entry* e, dev_t rdev) {
  stat_changed(e);
  e->rdev_split = 0;
  e->rdev_number = rdev;
}
// On Linux, major 8 and minor 1 set through the two half setters make archive_entry_rdev return
// 0x801.
void archive_entry_set_rdevmajor(archive_entry* e, unsigned long value) {
  stat_changed(e);
  e->rdev_split = 1;
  e->rdev_major = value;
}
void archive_entry_set_rdevminor(archive_entry* e, unsigned long value) {
  stat_changed(e);
  e->rdev_split = 1;
  e->rdev_minor = value;
}

// ---- File-flag masks (the texts live with the extended attributes)

void archive_entry_fflags(const archive_entry* e, unsigned long* set,
                          unsigned long* clear) {
  // Either pointer may be null when the caller wants only one mask.
  if (set != nullptr) *set = e->fflags_set;
  if (clear != nullptr) *clear = e->fflags_clear;
}
void archive_entry_set_fflags(archive_entry* e, unsigned long set,
                              unsigned long clear) {
  // The text is dropped so that it cannot contradict the new masks.
  e->fflags_text.release();
  e->fflags_set = set;
  e->fflags_clear = clear;
}

// ---- Names

const char* archive_entry_pathname(archive_entry* e) {
  // The entry is not const in the name getters because a first request may convert the text and
  // store the new form.
  return e->path_name.get_mbs();
}
const wchar_t* archive_entry_pathname_w(archive_entry* e) {
  return e->path_name.get_wcs();
}
// The set and copy variants both take a copy, so the caller keeps ownership of name and may free
// it afterwards.
void archive_entry_set_pathname(archive_entry* e, const char* name) {
  e->path_name.copy_mbs(name);
}
void archive_entry_copy_pathname(archive_entry* e, const char* name) {
  e->path_name.copy_mbs(name);
}
void archive_entry_copy_pathname_w(archive_entry* e, const wchar_t* name) {
  e->path_name.copy_wcs(name);
}
// A result of 0 means that a conversion failed, not that the name was refused: the path then holds
// the UTF-8 form.
int archive_entry_update_pathname_utf8(archive_entry* e, const char* name) {
  return e->path_name.update_utf8(name);
}

const char* archive_entry_uname(archive_entry* e) {
  return e->user_name.get_mbs();
}
const wchar_t* archive_entry_uname_w(archive_entry* e) {
  return e->user_name.get_wcs();
}
void archive_entry_set_uname(archive_entry* e, const char* name) {
  e->user_name.copy_mbs(name);
}
void archive_entry_copy_uname(archive_entry* e, const char* name) {
  e->user_name.copy_mbs(name);
}
void archive_entry_copy_uname_w(archive_entry* e, const wchar_t* name) {
  e->user_name.copy_wcs(name);
}
int archive_entry_update_uname_utf8(archive_entry* e, const char* name) {
  return e->user_name.update_utf8(name);
}

const char* archive_entry_gname(archive_entry* e) {
  return e->group_name.get_mbs();
}
const wchar_t* archive_entry_gname_w(archive_entry* e) {
  return e->group_name.get_wcs();
}
void archive_entry_set_gname(archive_entry* e, const char* name) {
  e->group_name.copy_mbs(name);
}
void archive_entry_copy_gname(archive_entry* e, const char* name) {
  e->group_name.copy_mbs(name);
}
void archive_entry_copy_gname_w(archive_entry* e, const wchar_t* name) {
  e->group_name.copy_wcs(name);
}
int archive_entry_update_gname_utf8(archive_entry* e, const char* name) {
  return e->group_name.update_utf8(name);
}

const char* archive_entry_hardlink(archive_entry* e) {
  return link_mbs(e, e->hardlink_target, PRESENT_HARDLINK);
}
const wchar_t* archive_entry_hardlink_w(archive_entry* e) {
  return link_wcs(e, e->hardlink_target, PRESENT_HARDLINK);
}
void archive_entry_set_hardlink(archive_entry* e, const char* target) {
  archive_entry_copy_hardlink(e, target);
}
// A null target clears both the text and the bit. The symlink bit is left alone, so an entry can
// carry both; the link operations then pick the symlink.
void archive_entry_copy_hardlink(archive_entry* e, const char* target) {
  e->hardlink_target.copy_mbs(target);
  mark_link(e, PRESENT_HARDLINK, target != nullptr);
}
void archive_entry_copy_hardlink_w(archive_entry* e, const wchar_t* target) {
  e->hardlink_target.copy_wcs(target);
  mark_link(e, PRESENT_HARDLINK, target != nullptr);
}
// The bit follows target and not the conversion result, since update_utf8 keeps the UTF-8 form
// even when it returns 0.
int archive_entry_update_hardlink_utf8(archive_entry* e, const char* target) {
  mark_link(e, PRESENT_HARDLINK, target != nullptr);
  return e->hardlink_target.update_utf8(target);
}

const char* archive_entry_symlink(archive_entry* e) {
  return link_mbs(e, e->symlink_target, PRESENT_SYMLINK);
}
const wchar_t* archive_entry_symlink_w(archive_entry* e) {
  return link_wcs(e, e->symlink_target, PRESENT_SYMLINK);
}
void archive_entry_set_symlink(archive_entry* e, const char* target) {
  archive_entry_copy_symlink(e, target);
}
void archive_entry_copy_symlink(archive_entry* e, const char* target) {
  e->symlink_target.copy_mbs(target);
  mark_link(e, PRESENT_SYMLINK, target != nullptr);
}
void archive_entry_copy_symlink_w(archive_entry* e, const wchar_t* target) {
  e->symlink_target.copy_wcs(target);
  mark_link(e, PRESENT_SYMLINK, target != nullptr);
}
int archive_entry_update_symlink_utf8(archive_entry* e, const char* target) {
  mark_link(e, PRESENT_SYMLINK, target != nullptr);
  return e->symlink_target.update_utf8(target);
}

// Writes the text but changes no present bit, so the kind has to be chosen through the hardlink or
// symlink setters for the target to be readable through their getters.
void archive_entry_set_link(archive_entry* e, const char* target) {
  current_link(e).copy_mbs(target);
}
void archive_entry_copy_link(archive_entry* e, const char* target) {
  current_link(e).copy_mbs(target);
}
void archive_entry_copy_link_w(archive_entry* e, const wchar_t* target) {
  current_link(e).copy_wcs(target);
}
int archive_entry_update_link_utf8(archive_entry* e, const char* target) {
  return current_link(e).update_utf8(target);
}

const char* archive_entry_sourcepath(archive_entry* e) {
  return e->source_path.get_mbs();
}
// No present bit is kept for this path; a null path makes the getter return null again.
void archive_entry_copy_sourcepath(archive_entry* e, const char* path) {
  e->source_path.copy_mbs(path);
}
