/*
 * The entry record: one member of an archive (a file, directory, link,
 * device, ...) with its names, owner, mode, times, sizes, ACLs and extended
 * attributes. An entry owns all its texts and lists; pointers returned by its
 * getters stay valid until the next call that changes the same field, or
 * until the entry is cleared or freed.
 *
 * Conventions of this interface:
 * - "none" is a null pointer. Every operation accepts an entry made by
 *   archive_entry_new or archive_entry_clone; a null entry is allowed only
 *   where a comment says so.
 * - Texts are kept in up to three forms: the locale's multibyte encoding,
 *   UTF-8 and wide. A getter converts from whatever form is stored and keeps
 *   the result, so even reading an entry may change it. An entry belongs to
 *   one thread at a time.
 * - Numeric setters mark the cached stat record (archive_entry_stat) stale;
 *   archive_entry_set_fflags does not.
 */
#ifndef TESSERA_ENTRY_H_INCLUDED
#define TESSERA_ENTRY_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* These declarations are the shared library's whole interface: the library
 * is built with every other symbol hidden. */
#if defined(__GNUC__) || defined(__clang__)
#  pragma GCC visibility push(default)
#endif

struct archive;
struct archive_entry;
struct stat;

/* ---- File types (the bits of AE_IFMT in the mode) */
enum {
  AE_IFMT = 0170000,
  AE_IFIFO = 0010000,
  AE_IFCHR = 0020000,
  AE_IFDIR = 0040000,
  AE_IFBLK = 0060000,
  AE_IFREG = 0100000,
  AE_IFLNK = 0120000,
  AE_IFSOCK = 0140000
};

/* ---- ACL constants */
enum {
  ACL_TYPE_ACCESS = 0x100,       /* access ACL item */
  ACL_TYPE_DEFAULT = 0x200,      /* default ACL item (directories) */
  ACL_STYLE_EXTRA_ID = 0x400,    /* text: append ":id" to named items */
  ACL_STYLE_MARK_DEFAULT = 0x800 /* text: prefix default items "default:" */
};
enum {
  ACL_TAG_USER = 10001,      /* named user */
  ACL_TAG_USER_OBJ = 10002,  /* owning user */
  ACL_TAG_GROUP = 10003,     /* named group */
  ACL_TAG_GROUP_OBJ = 10004, /* owning group */
  ACL_TAG_MASK = 10005,
  ACL_TAG_OTHER = 10006
};
enum { ACL_PERM_EXECUTE = 1, ACL_PERM_WRITE = 2, ACL_PERM_READ = 4 };

/* ---- Lifecycle */

/* A new entry: every text absent, every number 0, nothing marked present.
 * None when memory is exhausted. Free it with archive_entry_free. */
struct archive_entry* archive_entry_new(void);
/* Releases every text, the ACL and extended-attribute lists and the stat
 * record, then zeroes every field. Returns e (none for a none argument). */
struct archive_entry* archive_entry_clear(struct archive_entry* e);
/* Clears and frees; a none argument is allowed and does nothing. */
void archive_entry_free(struct archive_entry* e);
/* A new entry with the same numbers, presence bits, file flags, texts (with
 * the forms that are valid), ACL items and extended attributes, in list
 * order. The clone has no stat record, no iteration in progress and no ACL
 * text cache. None when the record cannot be allocated. */
struct archive_entry* archive_entry_clone(struct archive_entry* e);

/* ---- Times: seconds and nanoseconds; "_is_set" is nonzero when present.
 * A setter stores and marks the time present; unset stores 0, 0 and clears
 * the mark. */
time_t archive_entry_atime(const struct archive_entry* e);
long archive_entry_atime_nsec(const struct archive_entry* e);
int archive_entry_atime_is_set(const struct archive_entry* e);
void archive_entry_set_atime(struct archive_entry* e, time_t sec, long nsec);
void archive_entry_unset_atime(struct archive_entry* e);

time_t archive_entry_ctime(const struct archive_entry* e);
long archive_entry_ctime_nsec(const struct archive_entry* e);
int archive_entry_ctime_is_set(const struct archive_entry* e);
void archive_entry_set_ctime(struct archive_entry* e, time_t sec, long nsec);
void archive_entry_unset_ctime(struct archive_entry* e);

time_t archive_entry_mtime(const struct archive_entry* e);
long archive_entry_mtime_nsec(const struct archive_entry* e);
int archive_entry_mtime_is_set(const struct archive_entry* e);
void archive_entry_set_mtime(struct archive_entry* e, time_t sec, long nsec);
void archive_entry_unset_mtime(struct archive_entry* e);

time_t archive_entry_birthtime(const struct archive_entry* e);
long archive_entry_birthtime_nsec(const struct archive_entry* e);
int archive_entry_birthtime_is_set(const struct archive_entry* e);
void archive_entry_set_birthtime(struct archive_entry* e, time_t sec,
                                 long nsec);
void archive_entry_unset_birthtime(struct archive_entry* e);

/* ---- Size: set marks it present, unset stores 0 and clears the mark. */
int64_t archive_entry_size(const struct archive_entry* e);
int archive_entry_size_is_set(const struct archive_entry* e);
void archive_entry_set_size(struct archive_entry* e, int64_t size);
void archive_entry_unset_size(struct archive_entry* e);

/* ---- Owner, link count, inode */
uid_t archive_entry_uid(const struct archive_entry* e);
gid_t archive_entry_gid(const struct archive_entry* e);
unsigned int archive_entry_nlink(const struct archive_entry* e);
void archive_entry_set_uid(struct archive_entry* e, uid_t uid);
void archive_entry_set_gid(struct archive_entry* e, gid_t gid);
void archive_entry_set_nlink(struct archive_entry* e, unsigned int nlink);

/* Both getters return the full 64-bit inode number. */
uint64_t archive_entry_ino(const struct archive_entry* e);
uint64_t archive_entry_ino64(const struct archive_entry* e);
void archive_entry_set_ino(struct archive_entry* e, unsigned long ino);
void archive_entry_set_ino64(struct archive_entry* e, uint64_t ino);

/* ---- Mode: file type (AE_IFMT bits) plus permission bits 07777 */
mode_t archive_entry_mode(const struct archive_entry* e);
void archive_entry_set_mode(struct archive_entry* e, mode_t mode);
/* The AE_IFMT bits of the mode. */
mode_t archive_entry_filetype(const struct archive_entry* e);
/* Keeps the permission bits; takes only the AE_IFMT bits of type. */
void archive_entry_set_filetype(struct archive_entry* e, unsigned int type);
/* Keeps the type bits; takes every other bit of perm (including 07000). */
void archive_entry_set_perm(struct archive_entry* e, mode_t perm);

/* ---- Device numbers
 * set_dev stores a whole device number; set_devmajor/set_devminor store one
 * half and switch the entry to the split form (the other half keeps what it
 * held, 0 in a fresh entry). archive_entry_dev composes the halves with the
 * host's makedev when split; devmajor/devminor take the host's major/minor
 * of a whole number. The rdev operations (the device a device node stands
 * for) work the same way. */
dev_t archive_entry_dev(const struct archive_entry* e);
unsigned long archive_entry_devmajor(const struct archive_entry* e);
unsigned long archive_entry_devminor(const struct archive_entry* e);
void archive_entry_set_dev(struct archive_entry* e, dev_t dev);
void archive_entry_set_devmajor(struct archive_entry* e, unsigned long major);
void archive_entry_set_devminor(struct archive_entry* e, unsigned long minor);

dev_t archive_entry_rdev(const struct archive_entry* e);
unsigned long archive_entry_rdevmajor(const struct archive_entry* e);
unsigned long archive_entry_rdevminor(const struct archive_entry* e);
void archive_entry_set_rdev(struct archive_entry* e, dev_t rdev);
void archive_entry_set_rdevmajor(struct archive_entry* e, unsigned long major);
void archive_entry_set_rdevminor(struct archive_entry* e, unsigned long minor);

/* ---- Texts
 * Getters return none when the text is absent or cannot be produced. The
 * multibyte getter falls back to the UTF-8 form when the locale cannot
 * represent the text. The wide getter returns none when no form converts.
 * set_X and copy_X both copy their argument; a none argument makes the text
 * absent. update_X_utf8 stores UTF-8 and derives the wide and multibyte
 * forms: 1 when every form could be produced (or the argument was none),
 * 0 otherwise (the UTF-8 form, and the wide form when it decoded, are kept). */
const char* archive_entry_pathname(struct archive_entry* e);
const wchar_t* archive_entry_pathname_w(struct archive_entry* e);
void archive_entry_set_pathname(struct archive_entry* e, const char* name);
void archive_entry_copy_pathname(struct archive_entry* e, const char* name);
void archive_entry_copy_pathname_w(struct archive_entry* e,
                                   const wchar_t* name);
int archive_entry_update_pathname_utf8(struct archive_entry* e,
                                       const char* name);

const char* archive_entry_uname(struct archive_entry* e);
const wchar_t* archive_entry_uname_w(struct archive_entry* e);
void archive_entry_set_uname(struct archive_entry* e, const char* name);
void archive_entry_copy_uname(struct archive_entry* e, const char* name);
void archive_entry_copy_uname_w(struct archive_entry* e, const wchar_t* name);
int archive_entry_update_uname_utf8(struct archive_entry* e, const char* name);

const char* archive_entry_gname(struct archive_entry* e);
const wchar_t* archive_entry_gname_w(struct archive_entry* e);
void archive_entry_set_gname(struct archive_entry* e, const char* name);
void archive_entry_copy_gname(struct archive_entry* e, const char* name);
void archive_entry_copy_gname_w(struct archive_entry* e, const wchar_t* name);
int archive_entry_update_gname_utf8(struct archive_entry* e, const char* name);

/* Link targets. Every setter marks the target present when given a text and
 * absent when given none; the getters return none unless it is marked. The
 * hard-link and symbolic-link marks are independent of each other. */
const char* archive_entry_hardlink(struct archive_entry* e);
const wchar_t* archive_entry_hardlink_w(struct archive_entry* e);
void archive_entry_set_hardlink(struct archive_entry* e, const char* target);
void archive_entry_copy_hardlink(struct archive_entry* e, const char* target);
void archive_entry_copy_hardlink_w(struct archive_entry* e,
                                   const wchar_t* target);
int archive_entry_update_hardlink_utf8(struct archive_entry* e,
                                       const char* target);

const char* archive_entry_symlink(struct archive_entry* e);
const wchar_t* archive_entry_symlink_w(struct archive_entry* e);
void archive_entry_set_symlink(struct archive_entry* e, const char* target);
void archive_entry_copy_symlink(struct archive_entry* e, const char* target);
void archive_entry_copy_symlink_w(struct archive_entry* e,
                                  const wchar_t* target);
int archive_entry_update_symlink_utf8(struct archive_entry* e,
                                      const char* target);

/* Store into the symbolic-link target when the entry has one marked present,
 * else into the hard-link target. Neither presence mark changes, so on an
 * entry without a symbolic link the stored hard-link text stays invisible to
 * archive_entry_hardlink until a hard-link setter marks it. */
void archive_entry_set_link(struct archive_entry* e, const char* target);
void archive_entry_copy_link(struct archive_entry* e, const char* target);
void archive_entry_copy_link_w(struct archive_entry* e, const wchar_t* target);
int archive_entry_update_link_utf8(struct archive_entry* e, const char* target);

/* The path the entry was read from on disk, when it differs from its name. */
const char* archive_entry_sourcepath(struct archive_entry* e);
void archive_entry_copy_sourcepath(struct archive_entry* e, const char* path);

/* ---- File flags
 * As two masks (flags to set, flags to clear) and as text. This system knows
 * no flag names, so a text travels unchanged and leaves both masks 0. */
void archive_entry_fflags(const struct archive_entry* e, unsigned long* set,
                          unsigned long* clear);
/* Stores both masks and drops the stored text. */
void archive_entry_set_fflags(struct archive_entry* e, unsigned long set,
                              unsigned long clear);
/* The stored text, else one built from the masks; none when there is none. */
const char* archive_entry_fflags_text(struct archive_entry* e);
/* Store the text and fold the known names into the masks. Return a pointer
 * into the argument at the first token that is not a known flag name, or
 * none when every token is known (or the text is empty or none). */
const char* archive_entry_copy_fflags_text(struct archive_entry* e,
                                           const char* text);
const wchar_t* archive_entry_copy_fflags_text_w(struct archive_entry* e,
                                                const wchar_t* text);

/* ---- Derived views */

/* The entry as a platform stat record, rebuilt after any numeric change.
 * Owned by the entry. None when it cannot be allocated. */
const struct stat* archive_entry_stat(struct archive_entry* e);
/* Sets atime, ctime, mtime (with nanoseconds), dev, gid, uid, inode, link
 * count, rdev, size and mode from st. Birth time and names are untouched. */
void archive_entry_copy_stat(struct archive_entry* e, const struct stat* st);
/* An 11-character mode string such as "drwxr-xr-x " ("+" in the last place
 * when the entry has access ACL items). Owned by the entry. */
const char* archive_entry_strmode(struct archive_entry* e);

/* ---- ACLs
 * The owner, group and other access permissions live in the mode: adding
 * an ACL_TYPE_ACCESS item with tag ACL_TAG_USER_OBJ, ACL_TAG_GROUP_OBJ or
 * ACL_TAG_OTHER changes the mode bits instead of the list. Other items are
 * keyed by (type, tag, id): adding an existing key replaces its permissions
 * and name. Types other than the two ACL_TYPE_* values are ignored. */
void archive_entry_acl_clear(struct archive_entry* e);
/* A none or empty name means no name. */
void archive_entry_acl_add_entry(struct archive_entry* e, int type, int perms,
                                 int tag, int id, const char* name);
void archive_entry_acl_add_entry_w(struct archive_entry* e, int type, int perms,
                                   int tag, int id, const wchar_t* name);
/* name_len wide characters of name; none, empty or 0 means no name. */
void archive_entry_acl_add_entry_w_len(struct archive_entry* e, int type,
                                       int perms, int tag, int id,
                                       const wchar_t* name, size_t name_len);
/* Items whose type is in the mask, plus 3 (the mode-derived items) when the
 * mask has ACL_TYPE_ACCESS and the count is not 0. */
int archive_entry_acl_count(struct archive_entry* e, int type_mask);
/* Starts an iteration over the items of the mask; returns the count above.
 * With ACL_TYPE_ACCESS the three mode-derived items come first. An entry
 * without list items yields nothing, not even the mode-derived items. */
int archive_entry_acl_reset(struct archive_entry* e, int type_mask);
/* The next item: STATUS_OK, STATUS_EOF at the end (outputs zero, id -1,
 * name none), STATUS_WARN when no iteration is active. id is -1 and name
 * none when the item has neither; name points into the entry. */
int archive_entry_acl_next(struct archive_entry* e, int type_mask, int* type,
                           int* perms, int* tag, int* id, const char** name);
/* The ACL of the types in flags as text ("user::rw-,group::r--,other::---,
 * user:joe:rwx:1001" with ACL_STYLE_EXTRA_ID); ask for one type per call.
 * Owned by the entry until the next ACL change or text request. None when
 * there are no list items of the requested types. */
const wchar_t* archive_entry_acl_text_w(struct archive_entry* e, int flags);

/* ---- Extended attributes (name and binary value, kept in insertion order) */
void archive_entry_xattr_clear(struct archive_entry* e);
/* Appends copies of name and of size bytes of value. */
void archive_entry_xattr_add_entry(struct archive_entry* e, const char* name,
                                   const void* value, size_t size);
int archive_entry_xattr_count(struct archive_entry* e);
/* Puts the cursor at the first attribute; returns the count. */
int archive_entry_xattr_reset(struct archive_entry* e);
/* STATUS_OK with the next attribute (pointers into the entry), or
 * STATUS_WARN with none, none, 0 at the end. */
int archive_entry_xattr_next(struct archive_entry* e, const char** name,
                             const void** value, size_t* size);

/* ---- Hard-link resolver
 * A table of files seen with more than one link, keyed by device and inode,
 * that rewrites or holds back entries as the output format wants hard links
 * expressed. Pass every entry through archive_entry_linkify before writing
 * it, then call it with a none entry until it hands out none to flush what
 * is still held back. */
struct link_resolver;

/* Strategies, chosen from the output format's code. */
enum {
  LINK_MODE_TAR = 0,      /* later links become data-less link entries */
  LINK_MODE_MTREE = 1,    /* as tar, but the size is kept */
  LINK_MODE_OLD_CPIO = 2, /* every link written with its data */
  LINK_MODE_NEW_CPIO = 3  /* links without data, the last one with it */
};

/* A resolver with strategy LINK_MODE_TAR; none when memory is exhausted. */
struct link_resolver* archive_entry_linkresolver_new(void);
/* FMT_MTREE family: mtree; FMT_CPIO_NEWC and FMT_CPIO_CRC: new cpio; the
 * rest of the FMT_CPIO family: old cpio; every other code: tar. */
void archive_entry_linkresolver_set_strategy(struct link_resolver* r,
                                             int format_code);
/* Processes *entry (none at the end of input). The entry passed in is
 * handed over; on return *entry is the entry to write now (or none) and
 * *spare a second entry to write after it (or none), and both are the
 * caller's to write and free. An entry held back (LINK_MODE_NEW_CPIO: every
 * link but the last, until its successor arrives or the end of input)
 * belongs to the resolver meanwhile. Links found again get their size unset
 * (except LINK_MODE_MTREE) and the first link's path as hard-link target. */
void archive_entry_linkify(struct link_resolver* r,
                           struct archive_entry** entry,
                           struct archive_entry** spare);
/* Frees the resolver and every entry still held back; none is allowed. */
void archive_entry_linkresolver_free(struct link_resolver* r);

#if defined(__GNUC__) || defined(__clang__)
#  pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_ENTRY_H_INCLUDED */
