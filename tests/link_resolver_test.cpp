// The hard-link resolver: each strategy, the end-of-input flush, entries
// that are never touched, and table growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_entry_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::entry_ptr;

using resolver_ptr = test_support::link_resolver_ptr;

resolver_ptr make_resolver(int format_code) {
  resolver_ptr r(archive_entry_linkresolver_new());
  EXPECT_NE(r, nullptr);
  archive_entry_linkresolver_set_strategy(r.get(), format_code);
  return r;
}

// Inode and device together identify a file, so two calls that share both act as two links to it.
// The size of 100 is what expect_with_data looks for, so change them together.
archive_entry* make_file(const char* path, uint64_t ino, unsigned int nlink,
                         unsigned int type = AE_IFREG, dev_t dev = 1) {
  archive_entry* e = archive_entry_new();
  archive_entry_copy_pathname(e, path);
  archive_entry_set_mode(e, type | 0644);
  archive_entry_set_ino64(e, ino);
  archive_entry_set_dev(e, dev);
  archive_entry_set_nlink(e, nlink);
  archive_entry_set_size(e, 100);
  return e;
}

// What one call handed out: the entry and the spare, owned.
struct linkified {
  entry_ptr entry;
  entry_ptr spare;
};

// Takes ownership of `in`; null stands for the end of input. The call may hand back the same
// entry, a different one held from earlier, or null when the resolver keeps what it was given.
// Whatever comes out is wrapped at once, so a spare left at its starting value would be freed as a
// bogus pointer.
linkified linkify(link_resolver* r, archive_entry* in) {
  archive_entry* entry = in;
  archive_entry* spare = reinterpret_cast<archive_entry*>(1);  // must be reset
  archive_entry_linkify(r, &entry, &spare);
  return {entry_ptr(entry), entry_ptr(spare)};
}

// Gives a missing entry and an entry without a name different texts, so a failed comparison shows
// which it was.
std::string path_of(const entry_ptr& e) {
  if (!e) return "(none)";
  const char* p = archive_entry_pathname(e.get());
  return p != nullptr ? p : "(no name)";
}

// A link without data pointing at `target`.
void expect_link_to(const entry_ptr& e, const char* target) {
  // A fatal assertion in a helper leaves only the helper, which is enough to keep the lines below
  // from using a null entry; the calling test goes on.
  ASSERT_NE(e, nullptr);
  // Both are checked because the size must be unset, not merely set to zero.
  EXPECT_EQ(archive_entry_size_is_set(e.get()), 0);
  EXPECT_EQ(archive_entry_size(e.get()), 0);
  EXPECT_STREQ(archive_entry_hardlink(e.get()), target);
}

// Unchanged: data and size kept, no link target.
void expect_with_data(const entry_ptr& e) {
  ASSERT_NE(e, nullptr);
  EXPECT_NE(archive_entry_size_is_set(e.get()), 0);
  EXPECT_EQ(archive_entry_size(e.get()), 100);
  EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
}

TEST(LinkResolver, TarWritesLaterLinksWithoutData) {
  resolver_ptr r = make_resolver(FMT_TAR_PAX_RESTRICTED);
  // The raw pointer is kept only to compare identity; linkify has taken over the entry.
  archive_entry* first = make_file("a", 10, 2);
  linkified out = linkify(r.get(), first);
  EXPECT_EQ(out.entry.get(), first);  // the same entry comes back
  EXPECT_EQ(out.spare, nullptr);
  expect_with_data(out.entry);

  out = linkify(r.get(), make_file("b", 10, 2));
  EXPECT_EQ(path_of(out.entry), "b");
  EXPECT_EQ(out.spare, nullptr);
  expect_link_to(out.entry, "a");

  // A different device with the same inode is a different file.
  out = linkify(r.get(), make_file("c", 10, 2, AE_IFREG, 2));
  expect_with_data(out.entry);
  // Nothing is held back.
  out = linkify(r.get(), nullptr);
  EXPECT_EQ(out.entry, nullptr);
  EXPECT_EQ(out.spare, nullptr);
}

TEST(LinkResolver, TarWithLinksMissing) {
  resolver_ptr r = make_resolver(FMT_TAR_USTAR);
  // The returned entry dies at the end of this statement, so the target "a" expected next has to
  // come from something the resolver holds itself.
  expect_with_data(linkify(r.get(), make_file("a", 7, 3)).entry);
  expect_link_to(linkify(r.get(), make_file("b", 7, 3)).entry, "a");
  // The third link never arrives: the end-of-input call yields none and
  // freeing the resolver releases the node.
  linkified out = linkify(r.get(), nullptr);
  EXPECT_EQ(out.entry, nullptr);
  EXPECT_EQ(out.spare, nullptr);
}

TEST(LinkResolver, TarRecognisesFilesAgainAfterTheLastLink) {
  resolver_ptr r = make_resolver(FMT_TAR);
  expect_with_data(linkify(r.get(), make_file("a", 5, 2)).entry);
  expect_link_to(linkify(r.get(), make_file("b", 5, 2)).entry, "a");
  // Both links seen: the node left the table, so a third sighting starts over.
  expect_with_data(linkify(r.get(), make_file("c", 5, 2)).entry);
  // The target is "c" and not "a", which shows that the third sighting began a new group.
  expect_link_to(linkify(r.get(), make_file("d", 5, 2)).entry, "c");
}

TEST(LinkResolver, LinkCountZeroIsTreatedAsLinked) {
  resolver_ptr r = make_resolver(FMT_TAR_USTAR);
  expect_with_data(linkify(r.get(), make_file("a", 3, 0)).entry);
  expect_link_to(linkify(r.get(), make_file("b", 3, 0)).entry, "a");
  // Removed on its second sighting.
  expect_with_data(linkify(r.get(), make_file("c", 3, 0)).entry);
}

TEST(LinkResolver, EntriesThatAreNeverTouched) {
  struct untouched_case {
    const char* what;
    unsigned int type;
    unsigned int nlink;
  };
  // The link counts are above one except in the first case, so for the other rows it is the file
  // type that must keep the entry out of the table.
  constexpr untouched_case cases[] = {
      {"single link", AE_IFREG, 1},
      {"directory", AE_IFDIR, 5},
      {"block device", AE_IFBLK, 2},
      {"character device", AE_IFCHR, 2},
  };
  for (const int code : {FMT_TAR_USTAR, FMT_CPIO_NEWC, FMT_MTREE}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " / format " + std::to_string(code));
      resolver_ptr r = make_resolver(code);
      // Two names share inode 42. If the first had been recorded, the second would come back as a
      // link or the first would be held back.
      for (const char* path : {"x", "y"}) {
        archive_entry* e = make_file(path, 42, c.nlink, c.type);
        linkified out = linkify(r.get(), e);
        EXPECT_EQ(out.entry.get(), e);
        EXPECT_EQ(out.spare, nullptr);
        expect_with_data(out.entry);
      }
    }
  }
}

TEST(LinkResolver, MtreeKeepsTheSize) {
  resolver_ptr r = make_resolver(FMT_MTREE);
  expect_with_data(linkify(r.get(), make_file("a", 1, 2)).entry);
  // expect_link_to does not fit here, because it demands an unset size; this strategy sets the
  // link target and leaves the size of 100 alone.
  linkified out = linkify(r.get(), make_file("b", 1, 2));
  ASSERT_NE(out.entry, nullptr);
  EXPECT_EQ(archive_entry_size(out.entry.get()), 100);
  EXPECT_NE(archive_entry_size_is_set(out.entry.get()), 0);
  EXPECT_STREQ(archive_entry_hardlink(out.entry.get()), "a");
}

TEST(LinkResolver, OldCpioWritesEveryLinkWithData) {
  for (const int code :
       {FMT_CPIO_ODC, FMT_CPIO_BIN_LE, FMT_CPIO_BIN_BE, FMT_CPIO}) {
    SCOPED_TRACE(code);
    resolver_ptr r = make_resolver(code);
    // The first link comes out at once and the second carries no link target, so nothing ties the
    // two names together in the output.
    expect_with_data(linkify(r.get(), make_file("a", 1, 2)).entry);
    expect_with_data(linkify(r.get(), make_file("b", 1, 2)).entry);
  }
}

TEST(LinkResolver, NewCpioTwoLinks) {
  resolver_ptr r = make_resolver(FMT_CPIO_NEWC);
  linkified out = linkify(r.get(), make_file("a", 9, 2));
  EXPECT_EQ(out.entry, nullptr);  // held back
  EXPECT_EQ(out.spare, nullptr);
  // The last link releases both: "a" comes out as the entry, stripped of its size, and "b" as the
  // spare with the data. The target is the first name seen, so "a" here names itself.
  out = linkify(r.get(), make_file("b", 9, 2));
  EXPECT_EQ(path_of(out.entry), "a");
  expect_link_to(out.entry, "a");
  EXPECT_EQ(path_of(out.spare), "b");
  expect_with_data(out.spare);
  out = linkify(r.get(), nullptr);
  EXPECT_EQ(out.entry, nullptr);
}

TEST(LinkResolver, NewCpioThreeLinks) {
  resolver_ptr r = make_resolver(FMT_CPIO_CRC);
  linkified out = linkify(r.get(), make_file("a", 9, 3));
  EXPECT_EQ(out.entry, nullptr);
  // Each new link pushes out the one held before it. "b" is now held and "a" leaves without data;
  // the third call then releases "b" as the entry and "c", the last link, as the spare.
  out = linkify(r.get(), make_file("b", 9, 3));
  EXPECT_EQ(path_of(out.entry), "a");
  expect_link_to(out.entry, "a");
  EXPECT_EQ(out.spare, nullptr);
  out = linkify(r.get(), make_file("c", 9, 3));
  EXPECT_EQ(path_of(out.entry), "b");
  expect_link_to(out.entry, "a");
  EXPECT_EQ(path_of(out.spare), "c");
  expect_with_data(out.spare);
}

TEST(LinkResolver, NewCpioFlushesAtTheEndOfInput) {
  resolver_ptr r = make_resolver(FMT_CPIO_NEWC);
  // Two files whose links were not all seen.
  EXPECT_EQ(linkify(r.get(), make_file("a", 1, 3)).entry, nullptr);
  // "b" takes the place of "a" as the held entry, so "b" and "x" are what remains for the flush.
  EXPECT_EQ(path_of(linkify(r.get(), make_file("b", 1, 3)).entry), "a");
  EXPECT_EQ(linkify(r.get(), make_file("x", 2, 2)).entry, nullptr);

  std::vector<std::string> flushed;
  // Each call with null yields one held entry, and a null entry ends the flush.
  for (;;) {
    linkified out = linkify(r.get(), nullptr);
    EXPECT_EQ(out.spare, nullptr);
    if (!out.entry) break;
    expect_with_data(out.entry);  // the last link seen carries the data
    flushed.push_back(path_of(out.entry));
    // Bounds the loop: if the resolver kept handing out entries, the test would stop at the third
    // instead of running forever.
    ASSERT_LE(flushed.size(), 2u);
  }
  // Sorted so that the test does not depend on the order in which the table is emptied.
  std::sort(flushed.begin(), flushed.end());
  EXPECT_EQ(flushed, (std::vector<std::string>{"b", "x"}));
}

TEST(LinkResolver, NewCpioLinkCountZeroHandsOutTheLastLink) {
  // The node leaves the table on the second sighting; the link held back
  // must come out then rather than be freed with the node.
  resolver_ptr r = make_resolver(FMT_CPIO_NEWC);
  EXPECT_EQ(linkify(r.get(), make_file("a", 4, 0)).entry, nullptr);
  linkified out = linkify(r.get(), make_file("b", 4, 0));
  EXPECT_EQ(path_of(out.entry), "a");
  EXPECT_EQ(path_of(out.spare), "b");
  expect_with_data(out.spare);
  EXPECT_EQ(linkify(r.get(), nullptr).entry, nullptr);
}

TEST(LinkResolver, FreeingReleasesHeldEntries) {
  // Leak checking in the sanitizer build proves the held entries are freed.
  resolver_ptr r = make_resolver(FMT_CPIO_NEWC);
  // Ten different inodes with a link count of 2 leave ten entries waiting for a partner that never
  // comes.
  for (uint64_t ino = 1; ino <= 10; ++ino)
    EXPECT_EQ(linkify(r.get(), make_file("f", ino, 2)).entry, nullptr);
  // Freeing a null resolver must be accepted; the one above is released when r goes out of scope.
  archive_entry_linkresolver_free(nullptr);
}

TEST(LinkResolver, StrategyFollowsTheFormatCode) {
  // The strategy is not read from the resolver but inferred from how it treats two links to one
  // file.
  enum class seen { tar, mtree, old_cpio, new_cpio };
  struct strategy_case {
    int code;
    seen expected;
  };
  // Covers whole families as well as single variants: FMT_MTREE with an extra low bit still counts
  // as mtree, and codes such as 0x7f0000 and the ar and shar ones land on tar.
  constexpr strategy_case cases[] = {
      {FMT_TAR_USTAR, seen::tar},
      {FMT_TAR_GNU, seen::tar},
      {FMT_ZIP, seen::old_cpio},
      {FMT_SHAR_DUMP, seen::tar},
      {FMT_AR_GNU, seen::tar},
      {0x7f0000, seen::tar},
      {FMT_MTREE, seen::mtree},
      {FMT_MTREE | 1, seen::mtree},
      {FMT_CPIO_ODC, seen::old_cpio},
      {FMT_CPIO_BIN_BE, seen::old_cpio},
      {FMT_CPIO_NEWC, seen::new_cpio},
      {FMT_CPIO_CRC, seen::new_cpio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    resolver_ptr r = make_resolver(c.code);
    linkified first = linkify(r.get(), make_file("a", 1, 2));
    linkified second = linkify(r.get(), make_file("b", 1, 2));
    seen got;
    // This test has to come first. When the first link is held back, the second call returns "a"
    // with a link target and no size, which the later branches would take for tar.
    if (!first.entry)
      got = seen::new_cpio;
    else if (archive_entry_hardlink(second.entry.get()) == nullptr)
      got = seen::old_cpio;
    else if (archive_entry_size_is_set(second.entry.get()))
      got = seen::mtree;
    else
      got = seen::tar;
    EXPECT_EQ(got, c.expected);
  }
}

// Built by appending: GCC 12 reports a false -Wrestrict for "f" + string.
std::string file_name(uint64_t ino) {
  std::string name = "f";
  name += std::to_string(ino);
  return name;
}

TEST(LinkResolver, TableGrowsAndKeepsEveryNode) {
  resolver_ptr r = make_resolver(FMT_TAR_USTAR);
  EXPECT_EQ(__archive_entry_linkresolver_bucket_count(r.get()), 1024u);
  // The smallest count that makes the table grow. Insertion 2049 finds 2048 nodes, twice the 1024
  // buckets, and leaves the size alone; insertion 2050 finds 2049 and doubles it to 2048.
  constexpr uint64_t files = 2050;
  for (uint64_t ino = 1; ino <= files; ++ino) {
    // The check runs before the count is incremented, so the table grows
    // on the insertion that finds 2049 nodes already there.
    if (ino == files) {
      EXPECT_EQ(__archive_entry_linkresolver_bucket_count(r.get()), 1024u);
    }
    const std::string path = file_name(ino);
    expect_with_data(linkify(r.get(), make_file(path.c_str(), ino, 2)).entry);
  }
  EXPECT_EQ(__archive_entry_linkresolver_bucket_count(r.get()), 2048u);
  // Looks up each node again after the growth. A node lost or misplaced by the move would make its
  // second link come back with data, and the target shows that the right node was found.
  for (uint64_t ino = 1; ino <= files; ++ino) {
    const std::string target = file_name(ino);
    // The same path is used throughout, so only the inode can lead to the expected target.
    linkified out = linkify(r.get(), make_file("again", ino, 2));
    expect_link_to(out.entry, target.c_str());
  }
}

TEST(LinkResolver, FullInodeNumbersAreCompared) {
  // Same low 32 bits, so the same bucket: the full inode tells them apart.
  resolver_ptr r = make_resolver(FMT_TAR_USTAR);
  expect_with_data(linkify(r.get(), make_file("low", 5, 2)).entry);
  // Coming back with data shows that this entry was not taken for a second link to "low".
  expect_with_data(
      linkify(r.get(), make_file("high", (UINT64_C(1) << 32) | 5, 2)).entry);
  // Both nodes are still in the table here, so each of the last two lookups has to choose between
  // them by the full inode number.
  expect_link_to(
      linkify(r.get(), make_file("high2", (UINT64_C(1) << 32) | 5, 2)).entry,
      "high");
  expect_link_to(linkify(r.get(), make_file("low2", 5, 2)).entry, "low");
}

}  // namespace
