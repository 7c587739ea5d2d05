/* The public headers compiled as C: every core operation (handles, errors,
 * options, version, entry, ACLs, extended attributes, file flags, the
 * resolver) is reachable from C with C linkage, and the fixed codes and a few
 * operations behave from C as they do from C++. Exits nonzero on the first
 * failure. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include "tessera.h"
#include "tessera_entry.h"

/* Counts failed checks across the whole run. A failure does not stop the program; main turns the
   total into the exit status. */
static int failures = 0;

/* Each label has to be unique enough to find its check, because the printed line carries no file
   or line number. */
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "c_api_test: %s\n", what);
    ++failures;
  }
}

/* A null on either side counts as a mismatch, so a getter that returns NULL fails its check
   instead of crashing inside strcmp. */
static int same_text(const char* a, const char* b) {
  return a != NULL && b != NULL && strcmp(a, b) == 0;
}

static int same_wide(const wchar_t* a, const wchar_t* b) {
  return a != NULL && b != NULL && wcscmp(a, b) == 0;
}

/* Taking the address of each operation makes the C compiler see its
 * declaration and the linker find it under its unmangled name: an operation
 * that lost its declaration or its C linkage breaks this build. */
typedef void (*operation)(void);
/* Nothing in the program reads this table. Its external linkage makes the compiler emit it, with
   its reference to every operation, where an unused static table could be dropped and the link
   check lost with it. */
extern const operation core_operations[];
/* The casts let functions of different signatures share one array. The pointers are only stored:
   calling one through this type would be undefined unless it really takes no arguments and returns
   nothing. A new operation is covered only once it is added here. */
const operation core_operations[] = {
    (operation)archive_api_feature,
    (operation)archive_api_version,
    (operation)archive_clear_error,
    (operation)archive_compression,
    (operation)archive_compression_name,
    (operation)archive_copy_error,
    (operation)archive_errno,
    (operation)archive_error_string,
    (operation)archive_file_count,
    (operation)archive_format,
    (operation)archive_format_name,
    (operation)archive_position_compressed,
    (operation)archive_position_uncompressed,
    (operation)archive_set_error,
    (operation)archive_version,
    (operation)archive_version_number,
    (operation)archive_version_stamp,
    (operation)archive_version_string,
    (operation)archive_read_close,
    (operation)archive_read_finish,
    (operation)archive_write_close,
    (operation)archive_write_finish,
    (operation)archive_write_header,
    (operation)archive_write_finish_entry,
    (operation)archive_write_data,
    (operation)archive_write_data_block,
    (operation)archive_read_set_format_options,
    (operation)archive_read_set_filter_options,
    (operation)archive_read_set_options,
    (operation)archive_write_set_format_options,
    (operation)archive_write_set_compressor_options,
    (operation)archive_write_set_options,
    (operation)archive_entry_new,
    (operation)archive_entry_clear,
    (operation)archive_entry_free,
    (operation)archive_entry_clone,
    (operation)archive_entry_atime,
    (operation)archive_entry_atime_nsec,
    (operation)archive_entry_atime_is_set,
    (operation)archive_entry_set_atime,
    (operation)archive_entry_unset_atime,
    (operation)archive_entry_ctime,
    (operation)archive_entry_ctime_nsec,
    (operation)archive_entry_ctime_is_set,
    (operation)archive_entry_set_ctime,
    (operation)archive_entry_unset_ctime,
    (operation)archive_entry_mtime,
    (operation)archive_entry_mtime_nsec,
    (operation)archive_entry_mtime_is_set,
    (operation)archive_entry_set_mtime,
    (operation)archive_entry_unset_mtime,
    (operation)archive_entry_birthtime,
    (operation)archive_entry_birthtime_nsec,
    (operation)archive_entry_birthtime_is_set,
    (operation)archive_entry_set_birthtime,
    (operation)archive_entry_unset_birthtime,
    (operation)archive_entry_size,
    (operation)archive_entry_size_is_set,
    (operation)archive_entry_set_size,
    (operation)archive_entry_unset_size,
    (operation)archive_entry_uid,
    (operation)archive_entry_gid,
    (operation)archive_entry_nlink,
    (operation)archive_entry_set_uid,
    (operation)archive_entry_set_gid,
    (operation)archive_entry_set_nlink,
    (operation)archive_entry_ino,
    (operation)archive_entry_ino64,
    (operation)archive_entry_set_ino,
    (operation)archive_entry_set_ino64,
    (operation)archive_entry_mode,
    (operation)archive_entry_set_mode,
    (operation)archive_entry_filetype,
    (operation)archive_entry_set_filetype,
    (operation)archive_entry_set_perm,
    (operation)archive_entry_dev,
    (operation)archive_entry_devmajor,
    (operation)archive_entry_devminor,
    (operation)archive_entry_set_dev,
    (operation)archive_entry_set_devmajor,
    (operation)archive_entry_set_devminor,
    (operation)archive_entry_rdev,
    (operation)archive_entry_rdevmajor,
    (operation)archive_entry_rdevminor,
    (operation)archive_entry_set_rdev,
    (operation)archive_entry_set_rdevmajor,
    (operation)archive_entry_set_rdevminor,
    (operation)archive_entry_fflags,
    (operation)archive_entry_set_fflags,
    (operation)archive_entry_pathname,
    (operation)archive_entry_pathname_w,
    (operation)archive_entry_set_pathname,
    (operation)archive_entry_copy_pathname,
    (operation)archive_entry_copy_pathname_w,
    (operation)archive_entry_update_pathname_utf8,
    (operation)archive_entry_uname,
    (operation)archive_entry_uname_w,
    (operation)archive_entry_set_uname,
    (operation)archive_entry_copy_uname,
    (operation)archive_entry_copy_uname_w,
    (operation)archive_entry_update_uname_utf8,
    (operation)archive_entry_gname,
    (operation)archive_entry_gname_w,
    (operation)archive_entry_set_gname,
    (operation)archive_entry_copy_gname,
    (operation)archive_entry_copy_gname_w,
    (operation)archive_entry_update_gname_utf8,
    (operation)archive_entry_hardlink,
    (operation)archive_entry_hardlink_w,
    (operation)archive_entry_set_hardlink,
    (operation)archive_entry_copy_hardlink,
    (operation)archive_entry_copy_hardlink_w,
    (operation)archive_entry_update_hardlink_utf8,
    (operation)archive_entry_symlink,
    (operation)archive_entry_symlink_w,
    (operation)archive_entry_set_symlink,
    (operation)archive_entry_copy_symlink,
    (operation)archive_entry_copy_symlink_w,
    (operation)archive_entry_update_symlink_utf8,
    (operation)archive_entry_set_link,
    (operation)archive_entry_copy_link,
    (operation)archive_entry_copy_link_w,
    (operation)archive_entry_update_link_utf8,
    (operation)archive_entry_sourcepath,
    (operation)archive_entry_copy_sourcepath,
    (operation)archive_entry_fflags_text,
    (operation)archive_entry_copy_fflags_text,
    (operation)archive_entry_copy_fflags_text_w,
    (operation)archive_entry_stat,
    (operation)archive_entry_copy_stat,
    (operation)archive_entry_strmode,
    (operation)archive_entry_acl_clear,
    (operation)archive_entry_acl_add_entry,
    (operation)archive_entry_acl_add_entry_w,
    (operation)archive_entry_acl_add_entry_w_len,
    (operation)archive_entry_acl_count,
    (operation)archive_entry_acl_reset,
    (operation)archive_entry_acl_next,
    (operation)archive_entry_acl_text_w,
    (operation)archive_entry_xattr_clear,
    (operation)archive_entry_xattr_add_entry,
    (operation)archive_entry_xattr_count,
    (operation)archive_entry_xattr_reset,
    (operation)archive_entry_xattr_next,
    (operation)archive_entry_linkresolver_new,
    (operation)archive_entry_linkresolver_set_strategy,
    (operation)archive_entry_linkify,
    (operation)archive_entry_linkresolver_free,
};

/* Codes that stored archives, peers and callers rely on, seen from C. */
struct code {
  /* long is at least 32 bits wide, so it holds the negative statuses and masks such as 0xff0000
     alike. */
  long got;
  long want;
  const char* name;
};

static void check_codes(void) {
  /* The expected values are written out as literals, so renumbering a constant in the headers
     fails here even if the library stays consistent with itself. Format codes keep the family in
     the masked bits and the variant below: 0x30004 & 0xff0000 is 0x30000, the tar family, with
     variant 4. */
  const struct code codes[] = {
      {STATUS_OK, 0, "STATUS_OK"},
      {STATUS_EOF, 1, "STATUS_EOF"},
      {STATUS_RETRY, -10, "STATUS_RETRY"},
      {STATUS_WARN, -20, "STATUS_WARN"},
      {STATUS_FAILED, -25, "STATUS_FAILED"},
      {STATUS_FATAL, -30, "STATUS_FATAL"},
      {STATE_NEW, 0x1, "STATE_NEW"},
      {STATE_HEADER, 0x2, "STATE_HEADER"},
      {STATE_DATA, 0x4, "STATE_DATA"},
      {STATE_EOF, 0x10, "STATE_EOF"},
      {STATE_CLOSED, 0x20, "STATE_CLOSED"},
      {STATE_FATAL, 0x8000, "STATE_FATAL"},
      {STATE_ANY, 0xffff, "STATE_ANY"},
      {ERR_GENERIC, -1, "ERR_GENERIC"},
      {FMT_FAMILY_MASK, 0xff0000, "FMT_FAMILY_MASK"},
      {FMT_CPIO_NEWC, 0x10004, "FMT_CPIO_NEWC"},
      {FMT_CPIO_CRC, 0x10005, "FMT_CPIO_CRC"},
      {FMT_SHAR_DUMP, 0x20002, "FMT_SHAR_DUMP"},
      {FMT_TAR_PAX_RESTRICTED, 0x30003, "FMT_TAR_PAX_RESTRICTED"},
      {FMT_TAR_GNU, 0x30004, "FMT_TAR_GNU"},
      {FMT_ISO9660_RR, 0x40001, "FMT_ISO9660_RR"},
      {FMT_ZIP, 0x50000, "FMT_ZIP"},
      {FMT_EMPTY, 0x60000, "FMT_EMPTY"},
      {FMT_AR_BSD, 0x70002, "FMT_AR_BSD"},
      {FMT_MTREE, 0x80000, "FMT_MTREE"},
      {FMT_XAR, 0xa0000, "FMT_XAR"},
      {COMP_COMPRESS, 3, "COMP_COMPRESS"},
      {COMP_XZ, 6, "COMP_XZ"},
      {COMP_RPM, 8, "COMP_RPM"},
      {COMP_ZSTD, 9, "COMP_ZSTD"},
      {AE_IFMT, 0170000, "AE_IFMT"},
      {AE_IFSOCK, 0140000, "AE_IFSOCK"},
      {ACL_TYPE_DEFAULT, 0x200, "ACL_TYPE_DEFAULT"},
      {ACL_STYLE_MARK_DEFAULT, 0x800, "ACL_STYLE_MARK_DEFAULT"},
      {ACL_TAG_USER, 10001, "ACL_TAG_USER"},
      {ACL_TAG_OTHER, 10006, "ACL_TAG_OTHER"},
      {ACL_PERM_READ, 4, "ACL_PERM_READ"},
      {LINK_MODE_NEW_CPIO, 3, "LINK_MODE_NEW_CPIO"},
  };
  size_t i;
  /* The row count comes from the array's size, so a new row is picked up without any other change.
     Each constant's name serves as the failure label. */
  for (i = 0; i < sizeof codes / sizeof codes[0]; ++i)
    check(codes[i].got == codes[i].want, codes[i].name);
}

/* The error record and the option setters on a real handle. */
static void check_error_record(void) {
  /* Two handles are needed so that an error can be copied from a to b and then cleared in a. */
  struct archive* a = archive_write_new();
  struct archive* b = archive_write_new();
  check(a != NULL && b != NULL, "archive_write_new failed");
  /* The failure is already counted, so the function only has to stop before it uses a null handle. */
  if (a == NULL || b == NULL) return;

  check(same_text(archive_error_string(a), "(Empty error message)"),
        "fresh handle has the empty message");
  check(archive_file_count(a) == 0 && archive_position_compressed(a) == 0,
        "fresh handle counts nothing");
  /* Variadic arguments are not converted to the format's type, so the cast is what makes the value
     match %jd. INT64_MIN is the hardest value to print: its magnitude, 9223372036854775808, does
     not fit in a signed 64-bit integer. */
  archive_set_error(a, ERR_GENERIC, "%s at %d of %jd", "bad", -7,
                    (intmax_t)INT64_MIN);
  check(archive_errno(a) == ERR_GENERIC, "errno after set_error");
  check(same_text(archive_error_string(a), "bad at -7 of -9223372036854775808"),
        "formatted message");
  /* The copy is made before a is cleared, so the later check on b shows that it holds its own text
     and not a pointer into a. */
  archive_copy_error(b, a);
  archive_clear_error(a);
  check(same_text(archive_error_string(a), "(Empty error message)") &&
            archive_errno(a) == ERR_GENERIC,
        "clear empties the message and keeps the number");
  check(same_text(archive_error_string(b), "bad at -7 of -9223372036854775808"),
        "copied message survives clearing the source");
  /* At this point b still holds the copied message, so this also shows that a null format removes
     existing text. */
  archive_set_error(b, ERR_MISUSE, NULL);
  check(archive_errno(b) == ERR_MISUSE &&
            same_text(archive_error_string(b), "(Empty error message)"),
        "no format keeps the number and leaves no message");

  /* The compressor is chosen first because the options below are handed to the selected module.
     Without it, "gzip:" would have nothing to address. */
  check(archive_write_set_compression_gzip(a) == STATUS_OK,
        "select gzip compressor");
  /* Option text has the form module:key=value, and the part before the colon limits it to one
     module. */
  check(archive_write_set_compressor_options(a, "gzip:compression-level=9") ==
            STATUS_OK,
        "gzip option accepted");
  /* The prefix names a module that is not in use, so the key is never judged. Even an unknown one
     gives STATUS_OK. */
  check(archive_write_set_compressor_options(a, "bzip2:bogus=1") == STATUS_OK,
        "an option for another module is skipped");
  /* Here the prefix matches, so gzip sees the key and refuses it. The message gives the bare key,
     without the module prefix, and the result is a warning rather than a failure. */
  check(archive_write_set_compressor_options(a, "gzip:bogus") == STATUS_WARN &&
            same_text(archive_error_string(a), "Unsupported option ``bogus''"),
        "rejected option warns with its key");
  /* An "=" with nothing after it is a syntax error, caught while the text is being parsed. It
     therefore has its own message, different from the one for an unknown key. */
  check(archive_write_set_compressor_options(a, "level=") == STATUS_WARN &&
            same_text(archive_error_string(a), "Illegal format options."),
        "malformed option text warns");

  /* Neither handle was ever opened and both carry recorded errors, yet finishing them must still
     succeed. */
  check(archive_write_finish(b) == STATUS_OK, "finish b");
  check(archive_write_finish(a) == STATUS_OK, "finish a");
}

/* A single entry is built up step by step and the later expectations depend on the earlier
   settings: the ACL text on the mode, the clone on the ACL, and the resolver on the inode and link
   count. */
static void check_entry(void) {
  struct archive_entry* e = archive_entry_new();
  struct archive_entry* c;
  struct archive_entry* spare;
  struct archive_entry* link;
  struct link_resolver* r;
  const struct stat* st;
  const wchar_t* w;
  const char* name;
  const void* value;
  size_t size;

  check(e != NULL, "archive_entry_new failed");
  if (e == NULL) return;

  archive_entry_copy_pathname(e, "dir/file");
  archive_entry_set_mode(e, AE_IFREG | 0640);
  archive_entry_set_size(e, 42);
  archive_entry_set_mtime(e, 1700000000, 5);
  /* A link count of 2 and a fixed inode make the entry look like one of two names for the same
     file, which the resolver part below relies on. */
  archive_entry_set_nlink(e, 2);
  archive_entry_set_ino64(e, 77);
  /* The text has eleven characters: the type, nine permission letters (6 is rw-, 4 is r--, 0 is
     ---) and a last column that stays blank while the entry has no extra ACL. */
  check(same_text(archive_entry_strmode(e), "-rw-r----- "), "strmode");
  check(archive_entry_size(e) == 42 && archive_entry_size_is_set(e), "size");
  w = archive_entry_pathname_w(e);
  check(same_wide(w, L"dir/file"), "wide pathname");
  /* The record is assembled from the values set above. st_mode must carry the file type along with
     the permission bits. */
  st = archive_entry_stat(e);
  check(st != NULL && st->st_size == 42 && st->st_ino == 77 &&
            st->st_mode == (AE_IFREG | 0640),
        "stat record");

  /* One entry is added but four are counted, because the owner, group and other permissions held
     in the mode count as three more. */
  archive_entry_acl_add_entry(e, ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 1001, "joe");
  check(archive_entry_acl_count(e, ACL_TYPE_ACCESS) == 4, "acl count");
  /* The first three items come from mode 0640 and the fourth is the added one, where permission 7
     becomes rwx and the numeric id follows at the end. */
  check(same_wide(archive_entry_acl_text_w(e, 0x500),
                  L"user::rw-,group::r--,other::---,user:joe:rwx:1001"),
        "acl text");

  /* The value starts with a zero byte, so its length is passed explicitly. Treated as a C string
     it would have length 0, which is why it is compared with memcmp below. */
  archive_entry_xattr_add_entry(e, "user.a", "\0v", 2);
  /* The order inside this condition matters: the reset returns the count and rewinds the list,
     next then fills the outputs, and only after that are they read. && guarantees that order. */
  check(archive_entry_xattr_reset(e) == 1 &&
            archive_entry_xattr_next(e, &name, &value, &size) == STATUS_OK &&
            same_text(name, "user.a") && size == 2 &&
            memcmp(value, "\0v", 2) == 0,
        "xattr");
  /* Reading past the last attribute gives a warning and resets all three outputs, so a caller
     cannot mistake the previous attribute for a new one. */
  check(archive_entry_xattr_next(e, &name, &value, &size) == STATUS_WARN &&
            name == NULL && value == NULL && size == 0,
        "xattr end");

  /* Flags set as text must come back exactly as given, with the same names in the same order. */
  archive_entry_copy_fflags_text(e, "nodump,uappnd");
  check(same_text(archive_entry_fflags_text(e), "nodump,uappnd"),
        "file-flag text travels unchanged");

  /* The clone is taken after the ACL was added, so its mode text ends in "+" where the earlier one
     ended in a space. That shows the ACL was cloned along with the plain fields. */
  c = archive_entry_clone(e);
  check(c != NULL && same_text(archive_entry_pathname(c), "dir/file"), "clone");
  check(c != NULL && same_text(archive_entry_strmode(c), "-rw-r-----+"),
        "clone strmode");

  /* Tar strategy: the clone, a second link of the same file, comes back as a
   * link to the first path. */
  r = archive_entry_linkresolver_new();
  check(r != NULL, "archive_entry_linkresolver_new failed");
  if (r != NULL && c != NULL) {
    /* The format code selects how links are reported, so it has to be set before the first entry
       is passed in. */
    archive_entry_linkresolver_set_strategy(r, FMT_TAR_USTAR);
    link = e;
    /* Both pointers may be rewritten by the call, so link is a working copy and e remains
       available for the comparison. The first name of a file comes straight back, and the resolver
       remembers it. */
    archive_entry_linkify(r, &link, &spare);
    check(link == e && spare == NULL, "first link unchanged");
    /* Renaming the clone first means that "dir/file" in its hard link can only have come from the
       remembered first entry, not from its own path. */
    archive_entry_copy_pathname(c, "other");
    link = c;
    /* The clone has the same inode and device as e, so it is recognised as another name for that
       file. */
    archive_entry_linkify(r, &link, &spare);
    check(link == c && same_text(archive_entry_hardlink(c), "dir/file"),
          "second link");
    /* The file's data goes with the first name. An unset size differs from a size of 0: it says
       that this entry carries no data at all. */
    check(!archive_entry_size_is_set(c), "second link has no data");
    archive_entry_linkresolver_free(r);
  }

  /* Clearing returns the same pointer and drops both path and ACLs, leaving an empty entry that
     can be filled again. It comes last because everything above uses the contents of e. */
  check(archive_entry_clear(e) == e && archive_entry_pathname(e) == NULL &&
            archive_entry_acl_count(e, ACL_TYPE_ACCESS) == 0,
        "clear");
  archive_entry_free(c);
  archive_entry_free(e);
}

/* All groups run even when an earlier one has failed, so one run reports every mismatch it can
   reach. */
int main(void) {
  check(
      archive_version_number() == 2008004 && archive_version_stamp() == 2008004,
      "version number");
  check(same_text(archive_version_string(), "tessera 2.8.4") &&
            same_text(archive_version(), "tessera 2.8.4"),
        "version text");
  check(archive_api_version() == 2 && archive_api_feature() == 8,
        "interface version");
  check_codes();
  check_error_record();
  check_entry();
  /* The total is reduced to 0 or 1 because an exit status usually keeps just its low eight bits,
     so returning a count of 256 would look like success. */
  return failures == 0 ? 0 : 1;
}
