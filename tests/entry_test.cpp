// The entry record: lifecycle, numbers, devices, link targets, the text
// forms and their fallbacks, the stat and mode views, clone and clear.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "tessera.h"
#include "tessera_entry.h"

#include "test_support.h"

namespace {

using test_support::entry_ptr;

// A failed allocation is recorded with EXPECT, since the ASSERT macros return void and cannot be
// used in a function that returns a value. The caller then still receives the null pointer.
entry_ptr make_entry() {
  entry_ptr e(archive_entry_new());
  EXPECT_NE(e, nullptr);
  return e;
}

// Switches LC_ALL for one test and restores the C locale afterwards.
class scoped_locale {
 public:
  // setlocale returns null and leaves the locale as it was when the name is not available, so a
  // test has to ask ok() before it relies on the new locale. The setting is process-wide, not tied
  // to the object or the thread.
  explicit scoped_locale(const char* name)
      : ok_(std::setlocale(LC_ALL, name) != nullptr) {}
  // This sets "C" by name instead of restoring a saved locale, which fits because a C or C++
  // program starts in the "C" locale. It also runs when a test leaves early through a skip or a
  // fatal assertion.
  ~scoped_locale() { std::setlocale(LC_ALL, "C"); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// "café" as UTF-8 bytes and as a wide text; the C locale cannot represent it.
constexpr char cafe_utf8[] = "caf\xc3\xa9";
// U+00E9 lies above 0x7F and so takes two bytes in UTF-8: its bits 00011 101001 go into 110xxxxx
// 10xxxxxx, giving C3 A9. The two constants therefore name the same text, and one can be expected
// wherever the other was stored.
constexpr wchar_t cafe_wide[] = L"caf\u00e9";

// An absent text is reported as a null pointer, not as an empty string, and this holds for the
// multibyte and the wide getters alike. Numbers read as zero, so only the is_set calls can tell an
// unset size or time from a zero one.
TEST(Entry, FreshEntryIsEmpty) {
  entry_ptr e = make_entry();
  EXPECT_EQ(archive_entry_pathname(e.get()), nullptr);
  EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);
  EXPECT_EQ(archive_entry_uname(e.get()), nullptr);
  EXPECT_EQ(archive_entry_gname_w(e.get()), nullptr);
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
  EXPECT_EQ(archive_entry_symlink(e.get()), nullptr);
  EXPECT_EQ(archive_entry_sourcepath(e.get()), nullptr);
  EXPECT_EQ(archive_entry_fflags_text(e.get()), nullptr);
  // Mode 0 has no type bits and no hard link is present, so the type letter is '?'. Nine dashes
  // and a trailing blank complete the eleven characters.
  EXPECT_STREQ(archive_entry_strmode(e.get()), "?--------- ");
  EXPECT_EQ(archive_entry_size_is_set(e.get()), 0);
  EXPECT_EQ(archive_entry_mtime_is_set(e.get()), 0);
  EXPECT_EQ(archive_entry_mode(e.get()), 0u);
  EXPECT_EQ(archive_entry_nlink(e.get()), 0u);
  archive_entry_free(nullptr);  // allowed, does nothing
  EXPECT_EQ(archive_entry_clear(nullptr), nullptr);
}

TEST(Entry, TimesAndSizeCarryPresence) {
  entry_ptr e = make_entry();
  // The four times share one set of signatures, so a table of function pointers lets a single loop
  // put each of them through the same checks. An entry wired to the wrong field shows up under its
  // name in the trace.
  struct time_ops {
    const char* name;
    void (*set)(archive_entry*, time_t, long);
    void (*unset)(archive_entry*);
    time_t (*sec)(const archive_entry*);
    long (*nsec)(const archive_entry*);
    int (*is_set)(const archive_entry*);
  };
  const time_ops ops[] = {
      {"atime", archive_entry_set_atime, archive_entry_unset_atime,
       archive_entry_atime, archive_entry_atime_nsec,
       archive_entry_atime_is_set},
      {"ctime", archive_entry_set_ctime, archive_entry_unset_ctime,
       archive_entry_ctime, archive_entry_ctime_nsec,
       archive_entry_ctime_is_set},
      {"mtime", archive_entry_set_mtime, archive_entry_unset_mtime,
       archive_entry_mtime, archive_entry_mtime_nsec,
       archive_entry_mtime_is_set},
      {"birthtime", archive_entry_set_birthtime, archive_entry_unset_birthtime,
       archive_entry_birthtime, archive_entry_birthtime_nsec,
       archive_entry_birthtime_is_set},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // 999999999 is the largest nanosecond part below a full second, and it stays separate from the
    // negative seconds instead of being folded into them.
    op.set(e.get(), -5, 999999999);  // times before the epoch are kept signed
    EXPECT_EQ(op.sec(e.get()), -5);
    EXPECT_EQ(op.nsec(e.get()), 999999999);
    EXPECT_NE(op.is_set(e.get()), 0);
    op.set(e.get(), 0, 0);  // time zero is still a time
    EXPECT_NE(op.is_set(e.get()), 0);
    // 4102444800 is the start of the year 2100 in UTC and is above 2147483647, the largest signed
    // 32-bit value, so a narrower step anywhere on the way would change it.
    op.set(e.get(), 4102444800, 1);  // past 2038
    EXPECT_EQ(op.sec(e.get()), 4102444800);
    // The set just before stored nonzero seconds and nanoseconds, so the zeros below prove that
    // unset wipes the values as well as the presence mark.
    op.unset(e.get());
    EXPECT_EQ(op.is_set(e.get()), 0);
    EXPECT_EQ(op.sec(e.get()), 0);
    EXPECT_EQ(op.nsec(e.get()), 0);
  }
  // Unsetting one time leaves the others.
  archive_entry_set_mtime(e.get(), 10, 0);
  archive_entry_set_atime(e.get(), 20, 0);
  archive_entry_unset_atime(e.get());
  EXPECT_NE(archive_entry_mtime_is_set(e.get()), 0);

  // Size 0 is a known size and differs from no size. The getter returns 0 in both cases, so a
  // caller must use size_is_set to tell them apart.
  archive_entry_set_size(e.get(), 0);
  EXPECT_NE(archive_entry_size_is_set(e.get()), 0);
  // This value needs 41 bits, so it would not survive a 32-bit size.
  archive_entry_set_size(e.get(), INT64_C(0x123456789ab));
  EXPECT_EQ(archive_entry_size(e.get()), INT64_C(0x123456789ab));
  archive_entry_unset_size(e.get());
  EXPECT_EQ(archive_entry_size_is_set(e.get()), 0);
  EXPECT_EQ(archive_entry_size(e.get()), 0);
}

TEST(Entry, ModeTypeAndPermissionSetters) {
  entry_ptr e = make_entry();
  archive_entry_set_mode(e.get(), AE_IFDIR | 0755);
  // The argument carries the regular-file type 0100000, which is masked off. The directory type
  // 0040000 stays and the setuid bit is taken, so the mode becomes 0044755.
  archive_entry_set_perm(e.get(),
                         0104755);  // type bits of the argument are ignored
  EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFDIR | 04755));
  EXPECT_EQ(archive_entry_filetype(e.get()), static_cast<mode_t>(AE_IFDIR));
  // The reverse of set_perm: 0777 is dropped and the permissions 04755 stay, so the mode becomes
  // 0124755.
  archive_entry_set_filetype(e.get(),
                             AE_IFLNK | 0777);  // only the type bits count
  EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFLNK | 04755));
  // The constants match the host's, since modes meet the file system.
  EXPECT_EQ(AE_IFREG, S_IFREG);
  EXPECT_EQ(AE_IFDIR, S_IFDIR);
  EXPECT_EQ(AE_IFLNK, S_IFLNK);
  EXPECT_EQ(AE_IFCHR, S_IFCHR);
  EXPECT_EQ(AE_IFBLK, S_IFBLK);
  EXPECT_EQ(AE_IFIFO, S_IFIFO);
  EXPECT_EQ(AE_IFSOCK, S_IFSOCK);
  EXPECT_EQ(AE_IFMT, S_IFMT);
}

TEST(Entry, InodeIsSixtyFourBits) {
  entry_ptr e = make_entry();
  // Both getters must return the full number. Cut to 32 bits it would read 0x90abcdef.
  archive_entry_set_ino64(e.get(), UINT64_C(0x1234567890abcdef));
  EXPECT_EQ(archive_entry_ino(e.get()), UINT64_C(0x1234567890abcdef));
  EXPECT_EQ(archive_entry_ino64(e.get()), UINT64_C(0x1234567890abcdef));
  // The plain setter and the 64-bit getter work on the same field, so the earlier large value must
  // be gone completely, upper half included.
  archive_entry_set_ino(e.get(), 42ul);
  EXPECT_EQ(archive_entry_ino64(e.get()), 42u);
  // 4000000000 is above the signed 32-bit maximum and would turn negative if it passed through an
  // int.
  archive_entry_set_uid(e.get(), 4000000000u);
  archive_entry_set_gid(e.get(), 65534);
  archive_entry_set_nlink(e.get(), 7);
  EXPECT_EQ(archive_entry_uid(e.get()), 4000000000u);
  EXPECT_EQ(archive_entry_gid(e.get()), 65534u);
  EXPECT_EQ(archive_entry_nlink(e.get()), 7u);
}

TEST(Entry, DeviceComposition) {
  // As with the times, one table runs the same checks over both device numbers, dev and rdev.
  struct dev_ops {
    const char* name;
    void (*set)(archive_entry*, dev_t);
    void (*set_major)(archive_entry*, unsigned long);
    void (*set_minor)(archive_entry*, unsigned long);
    dev_t (*get)(const archive_entry*);
    unsigned long (*get_major)(const archive_entry*);
    unsigned long (*get_minor)(const archive_entry*);
  };
  const dev_ops ops[] = {
      {"dev", archive_entry_set_dev, archive_entry_set_devmajor,
       archive_entry_set_devminor, archive_entry_dev, archive_entry_devmajor,
       archive_entry_devminor},
      {"rdev", archive_entry_set_rdev, archive_entry_set_rdevmajor,
       archive_entry_set_rdevminor, archive_entry_rdev, archive_entry_rdevmajor,
       archive_entry_rdevminor},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // Each device number starts on a fresh entry, so nothing left by the previous round can
    // satisfy a check.
    entry_ptr e = make_entry();
    // Whole number in, halves out through the host's major/minor.
    const dev_t whole = makedev(259, 70000);
    // 259 does not fit in 8 bits and 70000 does not fit in 16, so these halves survive only if the
    // host's full-width packing is used in both directions.
    op.set(e.get(), whole);
    EXPECT_EQ(op.get(e.get()), whole);
    EXPECT_EQ(op.get_major(e.get()), 259u);
    EXPECT_EQ(op.get_minor(e.get()), 70000u);
    // One half switches to the split form; the other half is still 0.
    op.set_major(e.get(), 3);
    // The minor 70000 from the whole number is not carried over. Setting one half discards the
    // whole number, so code that wants to change only the major has to set the minor again.
    EXPECT_EQ(op.get(e.get()), makedev(3, 0));
    EXPECT_EQ(op.get_minor(e.get()), 0u);
    op.set_minor(e.get(), 7);
    EXPECT_EQ(op.get(e.get()), makedev(3, 7));
    // A whole number replaces the halves.
    op.set(e.get(), makedev(8, 1));
    // The halves 3 and 7 stored before must no longer be seen. The form written last decides what
    // all three getters report.
    EXPECT_EQ(op.get_major(e.get()), 8u);
    EXPECT_EQ(op.get_minor(e.get()), 1u);
  }
  // dev and rdev are separate.
  entry_ptr e = make_entry();
  archive_entry_set_rdevmajor(e.get(), 4);
  EXPECT_EQ(archive_entry_dev(e.get()), 0u);
}

TEST(Entry, LinkTargetPresence) {
  entry_ptr e = make_entry();
  archive_entry_set_hardlink(e.get(), "target");
  EXPECT_STREQ(archive_entry_hardlink(e.get()), "target");
  // The mode is still 0, so the type letter comes from the hard link: 'h' takes the place of the
  // '?' that a fresh entry shows.
  EXPECT_STREQ(archive_entry_strmode(e.get()), "h--------- ");
  // The two targets are independent.
  archive_entry_copy_symlink_w(e.get(), L"sym");
  EXPECT_STREQ(archive_entry_hardlink(e.get()), "target");
  EXPECT_STREQ(archive_entry_symlink(e.get()), "sym");
  // None makes the target absent even though a text was stored before.
  archive_entry_set_hardlink(e.get(), nullptr);
  // Both text forms are checked, because a wide form that outlived the removal would bring the old
  // target back for wide callers.
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
  EXPECT_EQ(archive_entry_hardlink_w(e.get()), nullptr);
  EXPECT_STREQ(archive_entry_symlink(e.get()), "sym");
  // Removing the target counts as success, so a null argument returns 1 like a text that converts.
  // A result of 0 is kept for failed conversions.
  EXPECT_EQ(archive_entry_update_symlink_utf8(e.get(), nullptr), 1);
  EXPECT_EQ(archive_entry_symlink(e.get()), nullptr);
  archive_entry_copy_hardlink_w(e.get(), L"wide");
  EXPECT_STREQ(archive_entry_hardlink(e.get()), "wide");
  // Null removes the target through the wide setter too, so the rule does not depend on which text
  // form the caller uses.
  archive_entry_copy_hardlink_w(e.get(), nullptr);
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
}

TEST(Entry, LinkOperationsFollowTheKindOfLink) {
  // With a symbolic link marked, the link operations replace it.
  entry_ptr sym = make_entry();
  // This marks the symbolic link as present, and that mark is what steers the three link calls
  // below, in multibyte, UTF-8 and wide form. None of them may turn the entry into a hard link.
  archive_entry_copy_symlink(sym.get(), "old");
  archive_entry_copy_link(sym.get(), "new");
  EXPECT_STREQ(archive_entry_symlink(sym.get()), "new");
  EXPECT_EQ(archive_entry_hardlink(sym.get()), nullptr);
  EXPECT_EQ(archive_entry_update_link_utf8(sym.get(), "utf8"), 1);
  EXPECT_STREQ(archive_entry_symlink(sym.get()), "utf8");
  archive_entry_copy_link_w(sym.get(), L"wide");
  EXPECT_STREQ(archive_entry_symlink(sym.get()), "wide");

  // Otherwise they store a hard-link text without marking it present.
  entry_ptr plain = make_entry();
  archive_entry_copy_link(plain.get(), "hidden");
  // The getters go by the presence mark and not by whether a text is stored, so both return null
  // here. A caller that needs a visible target has to use the hard-link or symlink setter.
  EXPECT_EQ(archive_entry_hardlink(plain.get()), nullptr);
  EXPECT_EQ(archive_entry_symlink(plain.get()), nullptr);

  // A marked hard link is replaced visibly.
  entry_ptr hard = make_entry();
  archive_entry_copy_hardlink(hard.get(), "first");
  archive_entry_set_link(hard.get(), "second");
  EXPECT_STREQ(archive_entry_hardlink(hard.get()), "second");
}

// No locale is set here, so the test relies on the "C" locale that the program starts in and that
// scoped_locale restores. Each step stores one form of a name and reads another, which makes the
// entry convert between them.
TEST(Entry, TextFormsInTheCLocale) {
  entry_ptr e = make_entry();
  // Plain ASCII converts every way.
  archive_entry_copy_pathname(e.get(), "dir/file");
  EXPECT_STREQ(archive_entry_pathname_w(e.get()), L"dir/file");
  archive_entry_copy_uname_w(e.get(), L"joe");
  EXPECT_STREQ(archive_entry_uname(e.get()), "joe");
  EXPECT_EQ(archive_entry_update_gname_utf8(e.get(), "staff"), 1);
  EXPECT_STREQ(archive_entry_gname(e.get()), "staff");
  EXPECT_STREQ(archive_entry_gname_w(e.get()), L"staff");

  // A wide name the locale cannot represent: the multibyte getter hands out
  // the UTF-8 form instead.
  archive_entry_copy_pathname_w(e.get(), cafe_wide);
  EXPECT_STREQ(archive_entry_pathname(e.get()), cafe_utf8);
  EXPECT_STREQ(archive_entry_pathname_w(e.get()), cafe_wide);

  // Valid UTF-8 that the locale cannot represent: 0, UTF-8 fallback, and
  // the decoded wide text.
  EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), cafe_utf8), 0);
  // The 0 returned above reports only that the text has no form in the current locale. The name is
  // stored all the same, and both getters still answer.
  EXPECT_STREQ(archive_entry_pathname(e.get()), cafe_utf8);
  EXPECT_STREQ(archive_entry_pathname_w(e.get()), cafe_wide);

  // Invalid UTF-8: no wide form; the bytes still come back.
  EXPECT_EQ(archive_entry_update_uname_utf8(e.get(), "bad\xc3"), 0);
  // 0xC3 opens a two-byte sequence, but the string ends before the second byte, so there is
  // nothing to decode into wide characters.
  EXPECT_EQ(archive_entry_uname_w(e.get()), nullptr);
  EXPECT_STREQ(archive_entry_uname(e.get()), "bad\xc3");

  // Raw bytes the locale cannot decode have no wide form.
  archive_entry_copy_gname(e.get(), "caf\xe9");
  // The multibyte getter returns the stored bytes without converting them, so 0xE9 comes back
  // intact. Only the wide getter has to decode it, and it reports the failure as null.
  EXPECT_STREQ(archive_entry_gname(e.get()), "caf\xe9");
  EXPECT_EQ(archive_entry_gname_w(e.get()), nullptr);

  // An empty name is a name in every form.
  archive_entry_copy_uname(e.get(), "");
  // Null is reserved for an absent name, so callers must test the pointer and not the length to
  // learn whether a name exists.
  EXPECT_STREQ(archive_entry_uname(e.get()), "");
  EXPECT_STREQ(archive_entry_uname_w(e.get()), L"");
  EXPECT_EQ(archive_entry_update_gname_utf8(e.get(), ""), 1);
  EXPECT_STREQ(archive_entry_gname_w(e.get()), L"");

  // Set, copy and none.
  archive_entry_set_pathname(e.get(), "a");
  // The pathname held UTF-8 and wide forms of the accented name until now. Reading "a" in both
  // forms shows that a new value drops the forms derived from the old one.
  EXPECT_STREQ(archive_entry_pathname(e.get()), "a");
  EXPECT_STREQ(archive_entry_pathname_w(e.get()), L"a");
  archive_entry_copy_pathname(e.get(), nullptr);
  EXPECT_EQ(archive_entry_pathname(e.get()), nullptr);
  EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);
  archive_entry_copy_sourcepath(e.get(), "/src/a");
  EXPECT_STREQ(archive_entry_sourcepath(e.get()), "/src/a");
}

TEST(Entry, TextFormsInAUtf8Locale) {
  scoped_locale loc("C.UTF-8");
  // The locale is not present on every host, and without it the checks below would run in the "C"
  // locale and fail for the wrong reason.
  if (!loc.ok()) GTEST_SKIP() << "locale C.UTF-8 is not installed";
  entry_ptr e = make_entry();
  archive_entry_copy_pathname_w(e.get(), cafe_wide);
  // The bytes equal the fallback seen in the "C" locale, but here they come from a real
  // conversion. The difference shows in the next check, where the UTF-8 update returns 1 instead
  // of 0.
  EXPECT_STREQ(archive_entry_pathname(e.get()), cafe_utf8);
  EXPECT_EQ(archive_entry_update_uname_utf8(e.get(), cafe_utf8), 1);
  EXPECT_STREQ(archive_entry_uname(e.get()), cafe_utf8);
  EXPECT_STREQ(archive_entry_uname_w(e.get()), cafe_wide);
  // The same raw bytes that are only bytes in the "C" locale are decoded as UTF-8 here, so a wide
  // form exists.
  archive_entry_copy_gname(e.get(), cafe_utf8);
  EXPECT_STREQ(archive_entry_gname_w(e.get()), cafe_wide);
}

// A null hardlink means no target is set. Special bits replace the execute letter, in lower case
// if execute is also set: 04755 gives "rws" for the owner and 04644 gives "rwS". 07000 has no
// execute bit at all and gives "--S--S--T". The last three rows fix the order for the first
// letter: type bits win, then a hard link gives 'h', then '?' remains.
struct strmode_case {
  unsigned int mode;
  const char* hardlink;
  const char* expected;
};
// The expected strings are those ls -l prints for the same modes.
constexpr strmode_case strmode_cases[] = {
    {AE_IFREG | 0644, nullptr, "-rw-r--r-- "},
    {AE_IFREG | 04755, nullptr, "-rwsr-xr-x "},
    {AE_IFREG | 04644, nullptr, "-rwSr--r-- "},
    {AE_IFREG | 02750, nullptr, "-rwxr-s--- "},
    {AE_IFREG | 02740, nullptr, "-rwxr-S--- "},
    {AE_IFDIR | 01777, nullptr, "drwxrwxrwt "},
    {AE_IFDIR | 01776, nullptr, "drwxrwxrwT "},
    {AE_IFDIR | 07000, nullptr, "d--S--S--T "},
    {AE_IFLNK | 0777, nullptr, "lrwxrwxrwx "},
    {AE_IFIFO | 0600, nullptr, "prw------- "},
    {AE_IFCHR | 0620, nullptr, "crw--w---- "},
    {AE_IFBLK | 0660, nullptr, "brw-rw---- "},
    {AE_IFSOCK | 0755, nullptr, "srwxr-xr-x "},
    {0644, "target", "hrw-r--r-- "},
    {0644, nullptr, "?rw-r--r-- "},
    {AE_IFREG | 0644, "target", "-rw-r--r-- "},
};

TEST(Entry, ModeStrings) {
  for (const auto& c : strmode_cases) {
    SCOPED_TRACE(c.expected);
    entry_ptr e = make_entry();
    archive_entry_set_mode(e.get(), c.mode);
    if (c.hardlink != nullptr) archive_entry_copy_hardlink(e.get(), c.hardlink);
    const char* s = archive_entry_strmode(e.get());
    EXPECT_STREQ(s, c.expected);
    // One type letter, nine permission letters and a trailing blank make eleven.
    EXPECT_EQ(std::strlen(s), 11u);
  }
}

// ls describes the same file-system objects the same way.
TEST(Entry, ModeStringsMatchLs) {
  if (!test_support::have_program("ls")) GTEST_SKIP() << "ls is not installed";
  test_support::temp_dir dir;
  struct made {
    const char* name;
    mode_t perm;
  };
  const made files[] = {{"plain", 0644},          {"setuid", 04755},
                        {"setuid_noexec", 04644}, {"setgid", 02750},
                        {"setgid_noexec", 02740}, {"none", 0}};
  for (const auto& f : files) {
    ASSERT_TRUE(test_support::write_file(dir.file(f.name), "x"));
    // chmod sets the exact bits, whereas a mode given at creation is reduced by the umask. The
    // file with mode 0 still works below, because lstat and ls -ld need no read permission on the
    // file itself.
    ASSERT_EQ(::chmod(dir.file(f.name).c_str(), f.perm), 0);
  }
  ASSERT_EQ(::mkdir(dir.file("sticky").c_str(), 0755), 0);
  // The sticky bit and the write bits for group and others are applied separately, since mkdir
  // filters its mode through the umask.
  ASSERT_EQ(::chmod(dir.file("sticky").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(dir.file("sticky_noexec").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file("sticky_noexec").c_str(), 01776), 0);
  // The umask may reduce this mode, which does no harm: the expected text comes from ls and not
  // from a fixed string.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("plain", dir.file("link").c_str()), 0);
  for (const char* name :
       {"plain", "setuid", "setuid_noexec", "setgid", "setgid_noexec", "none",
        "sticky", "sticky_noexec", "fifo", "link"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    struct stat st;
    // lstat describes the link itself and not the file it points to, which is also what ls -ld
    // shows. The -d keeps ls from listing the contents of the two directories.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    entry_ptr e = make_entry();
    archive_entry_copy_stat(e.get(), &st);
    const test_support::command_result ls =
        test_support::run_command({"ls", "-ld", path});
    ASSERT_EQ(ls.exit_status, 0) << ls.err;
    ASSERT_GE(ls.out.size(), 10u);
    // Only the first ten characters are compared. The entry always ends in a blank, while ls may
    // print a mark such as '+' or '.' in that place for a file with an ACL or a security context.
    EXPECT_EQ(std::string(archive_entry_strmode(e.get()), 10),
              ls.out.substr(0, 10));
  }
}

TEST(Entry, StatRecordFollowsTheFields) {
  entry_ptr e = make_entry();
  archive_entry_set_mode(e.get(), AE_IFREG | 0640);
  archive_entry_set_size(e.get(), 1234);
  archive_entry_set_uid(e.get(), 1001);
  archive_entry_set_gid(e.get(), 1002);
  archive_entry_set_nlink(e.get(), 2);
  archive_entry_set_ino64(e.get(), 99);
  // dev is given in halves and rdev as a whole number, so the record must compose st_dev from 8
  // and 3 and take st_rdev as it is.
  archive_entry_set_devmajor(e.get(), 8);
  archive_entry_set_devminor(e.get(), 3);
  archive_entry_set_rdev(e.get(), makedev(1, 5));
  archive_entry_set_mtime(e.get(), 1000, 500);
  archive_entry_set_atime(e.get(), 2000, 600);
  archive_entry_set_ctime(e.get(), 3000, 700);
  const struct stat* st = archive_entry_stat(e.get());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->st_mode, static_cast<mode_t>(S_IFREG | 0640));
  EXPECT_EQ(st->st_size, 1234);
  EXPECT_EQ(st->st_uid, 1001u);
  EXPECT_EQ(st->st_gid, 1002u);
  EXPECT_EQ(st->st_nlink, 2u);
  EXPECT_EQ(st->st_ino, 99u);
  EXPECT_EQ(st->st_dev, makedev(8, 3));
  EXPECT_EQ(st->st_rdev, makedev(1, 5));
  EXPECT_EQ(st->st_mtim.tv_sec, 1000);
  EXPECT_EQ(st->st_mtim.tv_nsec, 500);
  EXPECT_EQ(st->st_atim.tv_sec, 2000);
  EXPECT_EQ(st->st_ctim.tv_nsec, 700);
  // A numeric change rebuilds the record; the file flags do not touch it.
  archive_entry_set_size(e.get(), 99999);
  // The record is requested again after each setter and not read through the earlier pointer,
  // since its old contents no longer describe the entry.
  EXPECT_EQ(archive_entry_stat(e.get())->st_size, 99999);
  archive_entry_set_perm(e.get(), 0600);
  EXPECT_EQ(archive_entry_stat(e.get())->st_mode,
            static_cast<mode_t>(S_IFREG | 0600));
}

TEST(Entry, CopyStatFromTheFileSystem) {
  test_support::temp_dir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(test_support::write_file(path, "hello"));
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  entry_ptr e = make_entry();
  archive_entry_copy_pathname(e.get(), "kept");
  // Linux has no birth time in struct stat, so copy_stat has no value to offer for it. Setting it
  // beforehand shows that it is neither cleared nor overwritten.
  archive_entry_set_birthtime(e.get(), 77, 0);
  archive_entry_copy_stat(e.get(), &st);
  EXPECT_EQ(archive_entry_size(e.get()), 5);
  EXPECT_NE(archive_entry_size_is_set(e.get()), 0);
  EXPECT_EQ(archive_entry_mode(e.get()), st.st_mode);
  EXPECT_EQ(archive_entry_ino64(e.get()), static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(archive_entry_dev(e.get()), st.st_dev);
  EXPECT_EQ(archive_entry_uid(e.get()), st.st_uid);
  // A file just created has a single name, so its link count is 1.
  EXPECT_EQ(archive_entry_nlink(e.get()), 1u);
  EXPECT_EQ(archive_entry_mtime(e.get()), st.st_mtim.tv_sec);
  EXPECT_EQ(archive_entry_mtime_nsec(e.get()), st.st_mtim.tv_nsec);
  EXPECT_NE(archive_entry_atime_is_set(e.get()), 0);
  EXPECT_NE(archive_entry_ctime_is_set(e.get()), 0);
  // Names and birth time are not touched.
  EXPECT_STREQ(archive_entry_pathname(e.get()), "kept");
  EXPECT_EQ(archive_entry_birthtime(e.get()), 77);
  // And the stat view gives the same record back.
  const struct stat* back = archive_entry_stat(e.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->st_ino, st.st_ino);
  EXPECT_EQ(back->st_mtim.tv_nsec, st.st_mtim.tv_nsec);
}

TEST(Entry, CloneCopiesContentsButNotViews) {
  entry_ptr e = make_entry();
  archive_entry_copy_pathname(e.get(), "path");
  archive_entry_copy_uname_w(e.get(), cafe_wide);  // only a wide form
  // In the "C" locale the accented text has no multibyte form, hence 0. The entry now holds a name
  // in UTF-8 and wide form only, and the clone must carry both over.
  EXPECT_EQ(archive_entry_update_gname_utf8(e.get(), cafe_utf8),
            0);  // UTF-8 and wide
  archive_entry_copy_symlink(e.get(), "sym");
  archive_entry_copy_sourcepath(e.get(), "/src");
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  archive_entry_set_size(e.get(), 10);
  archive_entry_set_mtime(e.get(), 5, 6);
  // dev is left in split form and rdev in whole form, so the clone has to copy which form is in
  // use along with the numbers. The unset minor reads as 0, giving makedev(9, 0).
  archive_entry_set_devmajor(e.get(), 9);
  archive_entry_set_rdev(e.get(), makedev(2, 2));
  archive_entry_set_ino64(e.get(), 123);
  archive_entry_set_nlink(e.get(), 3);
  archive_entry_set_fflags(e.get(), 4, 8);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 1001,
                              "joe");
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 5, ACL_TAG_GROUP, 50,
                              "wheel");
  // The value starts with a zero byte, so its length must be passed and kept. Treated as a C
  // string it would be empty.
  archive_entry_xattr_add_entry(e.get(), "user.a", "\0\1", 2);
  // Both views are built before cloning on purpose. A clone that merely copied the pointer to the
  // stat record would then be caught by the address comparison further down.
  const struct stat* original_stat = archive_entry_stat(e.get());
  ASSERT_NE(original_stat, nullptr);
  const std::string original_mode = archive_entry_strmode(e.get());

  entry_ptr c(archive_entry_clone(e.get()));
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(archive_entry_pathname(c.get()), "path");
  EXPECT_STREQ(archive_entry_uname_w(c.get()), cafe_wide);
  EXPECT_STREQ(archive_entry_gname(c.get()), cafe_utf8);
  EXPECT_STREQ(archive_entry_gname_w(c.get()), cafe_wide);
  EXPECT_STREQ(archive_entry_symlink(c.get()), "sym");
  EXPECT_EQ(archive_entry_hardlink(c.get()), nullptr);
  EXPECT_STREQ(archive_entry_sourcepath(c.get()), "/src");
  EXPECT_EQ(archive_entry_mode(c.get()), static_cast<mode_t>(AE_IFREG | 0644));
  EXPECT_EQ(archive_entry_size(c.get()), 10);
  EXPECT_NE(archive_entry_size_is_set(c.get()), 0);
  EXPECT_EQ(archive_entry_mtime_nsec(c.get()), 6);
  EXPECT_EQ(archive_entry_dev(c.get()), makedev(9, 0));
  EXPECT_EQ(archive_entry_rdev(c.get()), makedev(2, 2));
  EXPECT_EQ(archive_entry_ino64(c.get()), 123u);
  EXPECT_EQ(archive_entry_nlink(c.get()), 3u);
  unsigned long set = 0, clear = 0;
  archive_entry_fflags(c.get(), &set, &clear);
  EXPECT_EQ(set, 4u);
  EXPECT_EQ(clear, 8u);
  // One named user was added, and the other three entries are the owner, group and other
  // permissions taken from mode 0644. The default list gets nothing from the mode, so it counts
  // only the one group entry.
  EXPECT_EQ(archive_entry_acl_count(c.get(), ACL_TYPE_ACCESS), 4);
  EXPECT_EQ(archive_entry_acl_count(c.get(), ACL_TYPE_DEFAULT), 1);
  EXPECT_STREQ(
      archive_entry_acl_text_w(c.get(), ACL_TYPE_ACCESS | ACL_STYLE_EXTRA_ID),
      L"user::rw-,group::r--,other::r--,user:joe:rwx:1001");
  // reset starts the walk over the attributes and returns how many there are. It has to come
  // before next, which hands out one name, value and size per call.
  ASSERT_EQ(archive_entry_xattr_reset(c.get()), 1);
  const char* name = nullptr;
  const void* value = nullptr;
  size_t size = 0;
  ASSERT_EQ(archive_entry_xattr_next(c.get(), &name, &value, &size), STATUS_OK);
  EXPECT_STREQ(name, "user.a");
  ASSERT_EQ(size, 2u);
  EXPECT_EQ(std::memcmp(value, "\0\1", 2), 0);
  EXPECT_EQ(archive_entry_strmode(c.get()), original_mode);

  // The clone builds its own stat record and is independent of the original.
  const struct stat* clone_stat = archive_entry_stat(c.get());
  ASSERT_NE(clone_stat, nullptr);
  // Both entries are alive at this point, so different addresses prove that there are two records.
  EXPECT_NE(clone_stat, original_stat);
  EXPECT_EQ(clone_stat->st_size, 10);
  // Changing the clone and then reading the original detects shared storage: a shared name would
  // read "changed" and a shared ACL list would no longer count 4.
  archive_entry_copy_pathname(c.get(), "changed");
  archive_entry_acl_clear(c.get());
  EXPECT_STREQ(archive_entry_pathname(e.get()), "path");
  EXPECT_EQ(archive_entry_acl_count(e.get(), ACL_TYPE_ACCESS), 4);
}

TEST(Entry, ClearReturnsEverythingToZero) {
  entry_ptr e = make_entry();
  archive_entry_copy_pathname(e.get(), "path");
  archive_entry_copy_hardlink(e.get(), "link");
  archive_entry_set_mode(e.get(), AE_IFREG | 0755);
  archive_entry_set_size(e.get(), 1);
  archive_entry_set_mtime(e.get(), 1, 1);
  archive_entry_set_devmajor(e.get(), 1);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 1,
                              "u");
  archive_entry_xattr_add_entry(e.get(), "user.x", "v", 1);
  archive_entry_copy_fflags_text(e.get(), "nodump");
  // The stat record is built before the clear, so a stale one would show the old mode 0100755 in
  // the last check of this test.
  ASSERT_NE(archive_entry_stat(e.get()), nullptr);
  // clear empties the entry in place and returns the same pointer, so the smart pointer still owns
  // it and must not be given the result again.
  EXPECT_EQ(archive_entry_clear(e.get()), e.get());
  EXPECT_EQ(archive_entry_pathname(e.get()), nullptr);
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
  EXPECT_EQ(archive_entry_mode(e.get()), 0u);
  EXPECT_EQ(archive_entry_size_is_set(e.get()), 0);
  EXPECT_EQ(archive_entry_mtime_is_set(e.get()), 0);
  EXPECT_EQ(archive_entry_dev(e.get()), 0u);
  // With the named user gone the count is 0 and not 3, so the permissions from the mode are not
  // counted on their own.
  EXPECT_EQ(archive_entry_acl_count(e.get(), ACL_TYPE_ACCESS), 0);
  EXPECT_EQ(archive_entry_xattr_count(e.get()), 0);
  EXPECT_EQ(archive_entry_fflags_text(e.get()), nullptr);
  // This covers two leftovers at once: a surviving mode would show '-' with its permissions, and a
  // surviving hard link would show 'h'.
  EXPECT_STREQ(archive_entry_strmode(e.get()), "?--------- ");
  // The cleared entry is fully usable again.
  archive_entry_copy_pathname(e.get(), "again");
  EXPECT_STREQ(archive_entry_pathname_w(e.get()), L"again");
  EXPECT_EQ(archive_entry_stat(e.get())->st_mode, 0u);
}

}  // namespace
