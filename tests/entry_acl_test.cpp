// Entry ACLs (mode folding, iteration, text form and parser), extended
// attributes and file-flag texts.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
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

// Checks the ACL items, extended attributes and file-flag texts that an archive entry holds in
// memory, with no files involved. Tests build an entry with make_entry, add or parse items, then
// compare what comes back, as rows gathered by iterate or as wide text from text_of. Access
// permissions for owner, group and other live in the entry's mode, while other items are list
// items, so an access ACL with list items is reported as three mode-derived items followed by the
// list. The iteration position is kept in the entry, which is why a reset has to come before the
// first next.
entry_ptr make_entry(unsigned int mode = AE_IFREG | 0640) {
  entry_ptr e(archive_entry_new());
  EXPECT_NE(e, nullptr);
  archive_entry_set_mode(e.get(), mode);
  return e;
}

// One item as archive_entry_acl_next reports it. The defaulted comparison covers all the fields,
// so an expected row also pins down the type and the id.
struct acl_row {
  int type;
  int perms;
  int tag;
  int id;
  std::string name;  // empty: no name
  bool operator==(const acl_row&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup and prints readable rows when a
// comparison fails.
void PrintTo(const acl_row& r, std::ostream* os) {
  *os << "{" << r.type << "," << r.perms << "," << r.tag << "," << r.id << ",\""
      << r.name << "\"}";
}

// Everything one iteration yields, checking the end marker on the way.
std::vector<acl_row> iterate(archive_entry* e, int mask) {
  std::vector<acl_row> rows;
  // The same mask goes to reset and to next, so the rows are limited to the requested types from
  // start to end.
  archive_entry_acl_reset(e, mask);
  int type, perms, tag, id;
  const char* name;
  int r;
  // A null name is stored as an empty string, so rows cannot tell a missing name from an empty
  // one.
  while ((r = archive_entry_acl_next(e, mask, &type, &perms, &tag, &id,
                                     &name)) == STATUS_OK)
    rows.push_back({type, perms, tag, id, name != nullptr ? name : ""});
  // At the regular end the outputs must have been overwritten too, so a caller that ignores the
  // status does not see the last item again.
  if (r == STATUS_EOF) {
    EXPECT_EQ(id, -1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(type, 0);
  } else {
    EXPECT_EQ(r, STATUS_WARN);  // no iteration was active
  }
  return rows;
}

// A null text becomes L"(none)", which lets "no such ACL" be compared like any other text. The
// result is a copy, so it stays usable after a later request replaces the entry's own text.
std::wstring text_of(archive_entry* e, int flags) {
  const wchar_t* t = archive_entry_acl_text_w(e, flags);
  return t != nullptr ? t : L"(none)";
}

constexpr int access_text = ACL_TYPE_ACCESS | ACL_STYLE_EXTRA_ID;    // 0x500
constexpr int default_text = ACL_TYPE_DEFAULT | ACL_STYLE_EXTRA_ID;  // 0x600

TEST(EntryAcl, OwnerGroupOtherFoldIntoTheMode) {
  // Starting from 0777 makes each add visible: 6, 4 and 0 must replace the three sevens to give
  // 0640. Bits that were merely ORed in would leave 0777.
  entry_ptr e = make_entry(AE_IFREG | 0777);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 6, ACL_TAG_USER_OBJ, -1,
                              nullptr);
  archive_entry_acl_add_entry_w(e.get(), ACL_TYPE_ACCESS, 4, ACL_TAG_GROUP_OBJ,
                                -1, L"ignored");
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 0, ACL_TAG_OTHER, -1,
                              nullptr);
  EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFREG | 0640));
  // Owner, group and other alone are no list items, so the count is 0 rather than 3 and the mode
  // string ends in a blank.
  EXPECT_EQ(archive_entry_acl_count(e.get(), ACL_TYPE_ACCESS), 0);
  EXPECT_STREQ(archive_entry_strmode(e.get()), "-rw-r----- ");
  // Only the low three bits of the permissions count; the stat view follows.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 0xf, ACL_TAG_OTHER, -1,
                              nullptr);
  // 0xf cut to three bits is 7, turning 0640 into 0647. Without the cut, the extra bit 010 would
  // land in the group's execute bit and give 0657.
  EXPECT_EQ(archive_entry_stat(e.get())->st_mode,
            static_cast<mode_t>(AE_IFREG | 0647));
  // Default owner items are list items, not mode bits.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 7, ACL_TAG_USER_OBJ,
                              -1, nullptr);
  // The owner bits stay 6 although the default item says 7.
  EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFREG | 0647));
  EXPECT_EQ(archive_entry_acl_count(e.get(), ACL_TYPE_DEFAULT), 1);
}

TEST(EntryAcl, CountsAndModeStringMark) {
  entry_ptr e = make_entry();
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 1001,
                              nullptr);
  // One named user plus the three items derived from the mode make 4; the default type has no
  // derived items and stays at 0.
  EXPECT_EQ(archive_entry_acl_count(e.get(), ACL_TYPE_ACCESS), 4);
  EXPECT_EQ(archive_entry_acl_count(e.get(), ACL_TYPE_DEFAULT), 0);
  EXPECT_STREQ(archive_entry_strmode(e.get()), "-rw-r-----+");
  // Unknown types are ignored.
  archive_entry_acl_add_entry(e.get(), 0x400, 7, ACL_TAG_USER, 2, "x");
  archive_entry_acl_add_entry(e.get(), 0, 7, ACL_TAG_USER, 3, "y");
  EXPECT_EQ(
      archive_entry_acl_count(e.get(), ACL_TYPE_ACCESS | ACL_TYPE_DEFAULT), 4);
  // Clearing drops the list items but not the mode: rw-r----- is still printed and just the '+'
  // disappears.
  archive_entry_acl_clear(e.get());
  EXPECT_EQ(archive_entry_acl_count(e.get(), ACL_TYPE_ACCESS), 0);
  EXPECT_STREQ(archive_entry_strmode(e.get()), "-rw-r----- ");
}

TEST(EntryAcl, ItemsAreKeyedByTypeTagAndId) {
  entry_ptr e = make_entry();
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 4, ACL_TAG_USER, 1001,
                              "joe");
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 6, ACL_TAG_USER, 1001,
                              "jim");
  // Two named users without ids share one item: the later name wins.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 1, ACL_TAG_USER, -1,
                              "ann");
  // The length limits the name to its first three letters, so L"bobby" is stored as "bob". The key
  // is again a user with id -1, so this replaces ann's item, permissions included.
  archive_entry_acl_add_entry_w_len(e.get(), ACL_TYPE_ACCESS, 2, ACL_TAG_USER,
                                    -1, L"bobby", 3);
  // The same key in the other type is a different item.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 5, ACL_TAG_USER, 1001,
                              "joe");
  // Re-adding with an empty name clears the name.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 2, ACL_TAG_GROUP, 7,
                              "grp");
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 3, ACL_TAG_GROUP, 7,
                              "");
  // List items keep the place of their first insertion, even when replaced. User 1001 therefore
  // stays ahead of the user without id and carries the later values, 6 and "jim"; the default item
  // with the same id is absent.
  const std::vector<acl_row> expected = {
      {ACL_TYPE_ACCESS, 6, ACL_TAG_USER_OBJ, -1, ""},
      {ACL_TYPE_ACCESS, 4, ACL_TAG_GROUP_OBJ, -1, ""},
      {ACL_TYPE_ACCESS, 0, ACL_TAG_OTHER, -1, ""},
      {ACL_TYPE_ACCESS, 6, ACL_TAG_USER, 1001, "jim"},
      {ACL_TYPE_ACCESS, 2, ACL_TAG_USER, -1, "bob"},
      {ACL_TYPE_ACCESS, 3, ACL_TAG_GROUP, 7, ""},
  };
  EXPECT_EQ(iterate(e.get(), ACL_TYPE_ACCESS), expected);
  // The count returned by reset includes the derived items: 3 from the mode and 3 from the list.
  EXPECT_EQ(archive_entry_acl_reset(e.get(), ACL_TYPE_ACCESS), 6);
}

TEST(EntryAcl, LongListsKeepKeysAndOrder) {
  // Long enough that lookups go through the index rather than the list.
  constexpr int items = 5000;
  entry_ptr e = make_entry();
  std::wstring text;
  for (int id = 0; id < items; ++id) {
    // Each pass appends a user and then a group, for id 0 "u:n0:r:0,g::x:0,". User id n thus ends
    // up at row 3 + 2n and group id n right after it, which the row checks below rely on. The
    // comma left at the very end must not make the parse fail.
    text += L"u:n" + std::to_wstring(id) + L":r:" + std::to_wstring(id) + L",";
    text += L"g::x:" + std::to_wstring(id) + L",";  // group items keyed apart
  }
  ASSERT_EQ(__archive_entry_acl_parse_w(e.get(), text.c_str(), ACL_TYPE_ACCESS),
            STATUS_OK);
  // Owning-group items with an id are named groups without a name.
  EXPECT_EQ(archive_entry_acl_count(e.get(), ACL_TYPE_ACCESS), 2 * items + 3);
  // Re-adding an existing key replaces it in place.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 4321,
                              "again");
  // The same tag and id in the default type must neither replace the access item nor change the
  // access count checked next.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 7, ACL_TAG_USER, 4321,
                              "other type");
  EXPECT_EQ(archive_entry_acl_count(e.get(), ACL_TYPE_ACCESS), 2 * items + 3);
  entry_ptr c(archive_entry_clone(e.get()));
  ASSERT_NE(c, nullptr);
  // Group 17 exists in the clone as well, so this must replace it there. A lookup that did not
  // work on the copy would append a second item and raise the count.
  archive_entry_acl_add_entry(c.get(), ACL_TYPE_ACCESS, 1, ACL_TAG_GROUP, 17,
                              nullptr);
  EXPECT_EQ(archive_entry_acl_count(c.get(), ACL_TYPE_ACCESS), 2 * items + 3);

  const std::vector<acl_row> rows = iterate(c.get(), ACL_TYPE_ACCESS);
  ASSERT_EQ(rows.size(), static_cast<size_t>(2 * items + 3));
  EXPECT_EQ(rows[3], (acl_row{ACL_TYPE_ACCESS, 4, ACL_TAG_USER, 0, "n0"}));
  // Row 3 + 2 * 4321 = 8645 still belongs to user 4321, now with the new permissions and name: the
  // replacement did not move the item.
  EXPECT_EQ(rows[3 + 2 * 4321],
            (acl_row{ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 4321, "again"}));
  // Row 3 + 2 * 17 + 1 = 38 is group 17. Its permissions were already 1 from the parse, so the row
  // shows that its place and key are unchanged.
  EXPECT_EQ(rows[3 + 2 * 17 + 1],
            (acl_row{ACL_TYPE_ACCESS, 1, ACL_TAG_GROUP, 17, ""}));
  // The last row is group 4999, so neither replacement was appended at the end.
  EXPECT_EQ(rows.back(),
            (acl_row{ACL_TYPE_ACCESS, 1, ACL_TAG_GROUP, items - 1, ""}));

  // After clearing, the same keys are new items again.
  archive_entry_acl_clear(c.get());
  // A lookup still remembering user 4321 from before the clear would refer to an item that is
  // gone. The add has to create a new one, which makes 4 with the three derived items.
  archive_entry_acl_add_entry(c.get(), ACL_TYPE_ACCESS, 2, ACL_TAG_USER, 4321,
                              "fresh");
  EXPECT_EQ(iterate(c.get(), ACL_TYPE_ACCESS).back(),
            (acl_row{ACL_TYPE_ACCESS, 2, ACL_TAG_USER, 4321, "fresh"}));
  EXPECT_EQ(archive_entry_acl_count(c.get(), ACL_TYPE_ACCESS), 4);
}

TEST(EntryAcl, Iteration) {
  entry_ptr e = make_entry(AE_IFDIR | 0750);
  // Default and access items are added alternately, so the expected rows below come out right only
  // if the mask filters by type while keeping the order.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 7, ACL_TAG_USER_OBJ,
                              -1, nullptr);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 1001,
                              "joe");
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 5, ACL_TAG_GROUP, 50,
                              "wheel");
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 5, ACL_TAG_MASK, -1,
                              nullptr);

  // Three items from mode 0750 and two access list items, the named user and the mask, make 5.
  EXPECT_EQ(archive_entry_acl_reset(e.get(), ACL_TYPE_ACCESS), 5);
  const std::vector<acl_row> access = {
      {ACL_TYPE_ACCESS, 7, ACL_TAG_USER_OBJ, -1, ""},
      {ACL_TYPE_ACCESS, 5, ACL_TAG_GROUP_OBJ, -1, ""},
      {ACL_TYPE_ACCESS, 0, ACL_TAG_OTHER, -1, ""},
      {ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 1001, "joe"},
      {ACL_TYPE_ACCESS, 5, ACL_TAG_MASK, -1, ""},
  };
  EXPECT_EQ(iterate(e.get(), ACL_TYPE_ACCESS), access);

  // Default items come in list order without mode-derived ones.
  EXPECT_EQ(archive_entry_acl_reset(e.get(), ACL_TYPE_DEFAULT), 2);
  const std::vector<acl_row> defaults = {
      {ACL_TYPE_DEFAULT, 7, ACL_TAG_USER_OBJ, -1, ""},
      {ACL_TYPE_DEFAULT, 5, ACL_TAG_GROUP, 50, "wheel"},
  };
  EXPECT_EQ(iterate(e.get(), ACL_TYPE_DEFAULT), defaults);

  // After the end, next reports that no iteration is active.
  int type, perms, tag, id;
  // The iteration over the default items has run to its end, and asking for another type does not
  // start a new one. The outputs are still overwritten, so the stale name must be gone.
  const char* name = "stale";
  EXPECT_EQ(archive_entry_acl_next(e.get(), ACL_TYPE_ACCESS, &type, &perms,
                                   &tag, &id, &name),
            STATUS_WARN);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(id, -1);
}

TEST(EntryAcl, NoListItemsYieldNothing) {
  entry_ptr e = make_entry(AE_IFREG | 0644);
  // An entry with nothing but its mode reports 0 rather than 3, so a non-zero count for the access
  // type means that there are list items.
  EXPECT_EQ(archive_entry_acl_reset(e.get(), ACL_TYPE_ACCESS), 0);
  EXPECT_TRUE(iterate(e.get(), ACL_TYPE_ACCESS).empty());
  // A default-only ACL still yields nothing for the access type.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 7, ACL_TAG_OTHER, -1,
                              nullptr);
  EXPECT_EQ(archive_entry_acl_reset(e.get(), ACL_TYPE_ACCESS), 0);
  EXPECT_TRUE(iterate(e.get(), ACL_TYPE_ACCESS).empty());
}

TEST(EntryAcl, TextForm) {
  entry_ptr e = make_entry(AE_IFDIR | 0640);
  // Permissions in the mode alone give no text at all: the result is null, not the three base
  // entries.
  EXPECT_EQ(archive_entry_acl_text_w(e.get(), access_text), nullptr);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 1001,
                              "joe");
  // joe has a name as well as an id, so the extra-id style adds 1001 as a fourth field. The next
  // check leaves the style out and loses just that field.
  EXPECT_EQ(text_of(e.get(), access_text),
            L"user::rw-,group::r--,other::---,user:joe:rwx:1001");
  EXPECT_EQ(text_of(e.get(), ACL_TYPE_ACCESS),
            L"user::rw-,group::r--,other::---,user:joe:rwx");
  EXPECT_EQ(text_of(e.get(), default_text), L"(none)");

  // Without a name the id is the qualifier (never negative) and is not
  // repeated at the end.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 4, ACL_TAG_GROUP, 2000,
                              nullptr);
  // Without a name the id has to serve as qualifier, and -7 is written as 0, giving user:0:--x
  // below.
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 1, ACL_TAG_USER, -7,
                              nullptr);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 6, ACL_TAG_MASK, -1,
                              nullptr);
  // Here it is the other way round: a name but id -1, so no fourth field follows even in the
  // extra-id style.
  archive_entry_acl_add_entry_w(e.get(), ACL_TYPE_ACCESS, 2, ACL_TAG_GROUP, -1,
                                L"staff");
  EXPECT_EQ(text_of(e.get(), access_text),
            L"user::rw-,group::r--,other::---,user:joe:rwx:1001,group:2000:r--,"
            L"user:0:--x,mask::rw-,group:staff:-w-");

  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 7, ACL_TAG_USER_OBJ,
                              -1, nullptr);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 5, ACL_TAG_USER, 1001,
                              "joe");
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 0, ACL_TAG_OTHER, -1,
                              nullptr);
  // Default text consists of list items alone. No group entry is made up from the mode, and the
  // owner shows the item's rwx, not the rw- of mode 0640.
  EXPECT_EQ(text_of(e.get(), default_text),
            L"user::rwx,user:joe:r-x:1001,other::---");
  // The mark style puts default: before each item. The extra-id style is not requested here, so
  // joe's 1001 is left out.
  EXPECT_EQ(text_of(e.get(), ACL_TYPE_DEFAULT | ACL_STYLE_MARK_DEFAULT),
            L"default:user::rwx,default:user:joe:r-x,default:other::---");
}

TEST(EntryAcl, TextCacheIsReplacedByTheNextRequest) {
  entry_ptr e = make_entry();
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 1,
                              "a");
  // text_of copies the text, so first keeps the old contents when the second request replaces the
  // entry's text.
  const std::wstring first = text_of(e.get(), access_text);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 2,
                              "b");
  // The second text must include the item added in between; a text kept from the first request
  // would end after user a.
  EXPECT_EQ(text_of(e.get(), access_text), first + L",user:b:rwx:2");
}

TEST(EntryAcl, WideNameTheLocaleCannotRepresent) {
  entry_ptr e = make_entry();
  archive_entry_acl_add_entry_w(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 5,
                                L"jos\u00e9");
  // The wide name has to come back unchanged in the wide text, whatever the locale can express.
  EXPECT_EQ(text_of(e.get(), access_text),
            L"user::rw-,group::r--,other::---,user:jos\u00e9:rwx:5");
  // Iteration hands out the multibyte form; in the C locale that is UTF-8.
  const std::vector<acl_row> rows = iterate(e.get(), ACL_TYPE_ACCESS);
  ASSERT_EQ(rows.size(), 4u);
  // Row 3 is the first after the derived items. U+00E9 takes two bytes in UTF-8, C3 A9.
  EXPECT_EQ(rows[3].name, "jos\xc3\xa9");
}

// One input for the parser with all it should leave behind: status, permission bits and the text
// of both types.
struct parse_case {
  const wchar_t* text;
  // Passed to the parser as the type of items that do not themselves start with the word default.
  int default_type;
  int result;
  unsigned int mode;        // the entry starts at AE_IFREG | 0 (no permissions)
  const wchar_t* access;    // text with flags 0x500 after the parse
  const wchar_t* defaults;  // text with flags 0x600 after the parse
};

// An access text of (none) can go with a changed mode: "other:r" sets 04 but adds no list item.
// Once there is a named item or a mask, the text starts with the three base entries, shown as ---
// where the mode has no bits. Repeated letters set the same bit again, so group::rrww is 6 in the
// group's place, 060. In the row with rwz the parse stops at joe: the owner's 0600 stays and
// group::rwx after it has no effect.
constexpr parse_case parse_cases[] = {
    {L"user::rwx,group::r-x,other::r--,mask::rwx,user:joe:rw-:1001",
     ACL_TYPE_ACCESS, STATUS_OK, 0754,
     L"user::rwx,group::r-x,other::r--,mask::rwx,user:joe:rw-:1001", L"(none)"},
    // Solaris runs the word default into the tag word.
    {L"defaultuser:joe:rwx", ACL_TYPE_ACCESS, STATUS_OK, 0, L"(none)",
     L"user:joe:rwx"},
    {L"defaultuser::rwx,defaultm::r", ACL_TYPE_ACCESS, STATUS_OK, 0, L"(none)",
     L"user::rwx,mask::r--"},
    {L"u:joe:rwx", ACL_TYPE_ACCESS, STATUS_OK, 0,
     L"user::---,group::---,other::---,user:joe:rwx", L"(none)"},
    {L"g:staff:R-x:10,gr:wheel:W:20", ACL_TYPE_ACCESS, STATUS_OK, 0,
     L"user::---,group::---,other::---,group:staff:r-x:10,group:wheel:-w-:20",
     L"(none)"},
    // Named items without ids share one key: the later one replaces the
    // earlier.
    {L"g:staff:r,g:wheel:w", ACL_TYPE_ACCESS, STATUS_OK, 0,
     L"user::---,group::---,other::---,group:wheel:-w-", L"(none)"},
    // The caller's default type applies to items that do not say default.
    {L"user:joe:rw-:1001", ACL_TYPE_DEFAULT, STATUS_OK, 0, L"(none)",
     L"user:joe:rw-:1001"},
    // A numeric qualifier is both the name and the id.
    {L"user:1001:rwx", ACL_TYPE_ACCESS, STATUS_OK, 0,
     L"user::---,group::---,other::---,user:1001:rwx:1001", L"(none)"},
    // Ids saturate.
    {L"user:joe:r:99999999999", ACL_TYPE_ACCESS, STATUS_OK, 0,
     L"user::---,group::---,other::---,user:joe:r--:2147483647", L"(none)"},
    // Blanks around fields, a newline between items, repeated letters.
    {L" user : joe : r-x \n group::rrww\n", ACL_TYPE_ACCESS, STATUS_OK, 060,
     L"user::---,group::rw-,other::---,user:joe:r-x", L"(none)"},
    {L"other:r", ACL_TYPE_ACCESS, STATUS_OK, 04, L"(none)", L"(none)"},
    {L"other::r", ACL_TYPE_ACCESS, STATUS_OK, 04, L"(none)", L"(none)"},
    {L"mask:rw", ACL_TYPE_ACCESS, STATUS_OK, 0,
     L"user::---,group::---,other::---,mask::rw-", L"(none)"},
    // Fields beyond the fourth are read and ignored.
    {L"user::rwx:x:y:z", ACL_TYPE_ACCESS, STATUS_OK, 0700, L"(none)",
     L"(none)"},
    {L"", ACL_TYPE_ACCESS, STATUS_OK, 0, L"(none)", L"(none)"},
    // Malformed items stop the parse; the items before them stay.
    {L"user:joe:rwz", ACL_TYPE_ACCESS, STATUS_WARN, 0, L"(none)", L"(none)"},
    {L"user::rw-,user:joe:rwz,group::rwx", ACL_TYPE_ACCESS, STATUS_WARN, 0600,
     L"(none)", L"(none)"},
    {L"other:x:r", ACL_TYPE_ACCESS, STATUS_WARN, 0, L"(none)", L"(none)"},
    {L"other:r:w:x", ACL_TYPE_ACCESS, STATUS_WARN, 0, L"(none)", L"(none)"},
    {L"mask::", ACL_TYPE_ACCESS, STATUS_WARN, 0, L"(none)", L"(none)"},
    {L"user:joe", ACL_TYPE_ACCESS, STATUS_WARN, 0, L"(none)", L"(none)"},
    {L"users:joe:rwx", ACL_TYPE_ACCESS, STATUS_WARN, 0, L"(none)", L"(none)"},
    {L":joe:rwx", ACL_TYPE_ACCESS, STATUS_WARN, 0, L"(none)", L"(none)"},
    // The word default on its own is no tag.
    {L"default:user::rwx", ACL_TYPE_ACCESS, STATUS_WARN, 0, L"(none)",
     L"(none)"},
};

TEST(EntryAcl, ParseCases) {
  for (const auto& c : parse_cases) {
    // PrintToString quotes the text and escapes line breaks, which keeps the label of a failing
    // case readable.
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    // Each case gets a new entry without permissions, so bits and items found afterwards come from
    // its own text.
    entry_ptr e = make_entry(AE_IFREG);
    EXPECT_EQ(__archive_entry_acl_parse_w(e.get(), c.text, c.default_type),
              c.result);
    // The mode is compared after failed parses too, since items ahead of the malformed one have
    // already been applied.
    EXPECT_EQ(archive_entry_mode(e.get()),
              static_cast<mode_t>(AE_IFREG | c.mode));
    EXPECT_EQ(text_of(e.get(), access_text), c.access);
    EXPECT_EQ(text_of(e.get(), default_text), c.defaults);
  }
  entry_ptr e = make_entry();
  // A null text is accepted like an empty one and is not an error.
  EXPECT_EQ(__archive_entry_acl_parse_w(e.get(), nullptr, ACL_TYPE_ACCESS),
            STATUS_OK);
}

TEST(EntryAcl, TextParsesBackToTheSameAcl) {
  entry_ptr e = make_entry(AE_IFDIR | 0751);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_USER, 1001,
                              "joe");
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 5, ACL_TAG_GROUP, 20,
                              "staff");
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_ACCESS, 7, ACL_TAG_MASK, -1,
                              nullptr);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 7, ACL_TAG_USER_OBJ,
                              -1, nullptr);
  archive_entry_acl_add_entry(e.get(), ACL_TYPE_DEFAULT, 6, ACL_TAG_USER, 1002,
                              "ann");
  // The texts are taken with ids. Without the fourth field the parsed items would lack 1001, 20
  // and 1002, and the row comparison at the end would fail.
  const std::wstring access = text_of(e.get(), access_text);
  const std::wstring defaults = text_of(e.get(), default_text);

  // The new entry starts as a directory without permissions, so 0751 can come back just from the
  // base entries of the access text.
  entry_ptr back = make_entry(AE_IFDIR);
  EXPECT_EQ(
      __archive_entry_acl_parse_w(back.get(), access.c_str(), ACL_TYPE_ACCESS),
      STATUS_OK);
  // The default text carries no default: marks in this style, so the type has to be given by the
  // caller. Parsing it must also leave the access items from the first parse in place.
  EXPECT_EQ(__archive_entry_acl_parse_w(back.get(), defaults.c_str(),
                                        ACL_TYPE_DEFAULT),
            STATUS_OK);
  EXPECT_EQ(archive_entry_mode(back.get()), archive_entry_mode(e.get()));
  // Comparing rows rather than texts also checks the order, the ids and the names as separate
  // fields.
  EXPECT_EQ(iterate(back.get(), ACL_TYPE_ACCESS),
            iterate(e.get(), ACL_TYPE_ACCESS));
  EXPECT_EQ(iterate(back.get(), ACL_TYPE_DEFAULT),
            iterate(e.get(), ACL_TYPE_DEFAULT));
}

TEST(EntryXattr, ListKeepsOrderAndBytes) {
  entry_ptr e = make_entry();
  EXPECT_EQ(archive_entry_xattr_reset(e.get()), 0);
  // The outputs start with stale values, so the checks below show that a failed next really resets
  // them to null and 0.
  const char* name = "stale";
  const void* value = "stale";
  size_t size = 9;
  EXPECT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size),
            STATUS_WARN);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 0u);

  // Zero bytes at the start and the end: a value handled as a C string would come back empty
  // instead of four bytes long.
  const unsigned char binary[] = {0, 1, 0xff, 0};
  archive_entry_xattr_add_entry(e.get(), "user.a", binary, sizeof binary);
  archive_entry_xattr_add_entry(e.get(), "user.b", "text", 4);
  // A null value with size 0 is still an attribute: it counts as the third item and is returned
  // with its name.
  archive_entry_xattr_add_entry(e.get(), "user.empty", nullptr, 0);
  EXPECT_EQ(archive_entry_xattr_count(e.get()), 3);
  ASSERT_EQ(archive_entry_xattr_reset(e.get()), 3);

  ASSERT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), STATUS_OK);
  EXPECT_STREQ(name, "user.a");
  ASSERT_EQ(size, sizeof binary);
  EXPECT_EQ(std::memcmp(value, binary, sizeof binary), 0);
  EXPECT_NE(value, static_cast<const void*>(binary));  // a copy
  ASSERT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), STATUS_OK);
  EXPECT_STREQ(name, "user.b");
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(value, "text", 4), 0);
  ASSERT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), STATUS_OK);
  EXPECT_STREQ(name, "user.empty");
  EXPECT_EQ(size, 0u);
  // The end of this list is reported as STATUS_WARN, unlike the ACL iteration, which first returns
  // STATUS_EOF.
  EXPECT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size),
            STATUS_WARN);

  // Reset starts over; clear empties the list.
  ASSERT_EQ(archive_entry_xattr_reset(e.get()), 3);
  ASSERT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), STATUS_OK);
  EXPECT_STREQ(name, "user.a");
  // Clearing happens in the middle of an iteration, with two attributes still to come. The
  // position must go with the list, or next would continue into removed items.
  archive_entry_xattr_clear(e.get());
  EXPECT_EQ(archive_entry_xattr_count(e.get()), 0);
  EXPECT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size),
            STATUS_WARN);
}

TEST(EntryFflags, TextsTravelUnchanged) {
  entry_ptr e = make_entry();
  const char* text = "nodump,uappnd";
  // No flag names are known here: the first token is the first unknown one.
  EXPECT_EQ(archive_entry_copy_fflags_text(e.get(), text), text);
  EXPECT_STREQ(archive_entry_fflags_text(e.get()), "nodump,uappnd");
  // Both masks start at 1 so that the zeros checked below must have been written by the call.
  unsigned long set = 1, clear = 1;
  archive_entry_fflags(e.get(), &set, &clear);
  EXPECT_EQ(set, 0u);
  EXPECT_EQ(clear, 0u);

  const char* spaced = " \t,schg uchg";
  // Blank, tab and comma all separate tokens. They fill positions 0 to 2, so the first token,
  // schg, starts at 3; the stored text keeps the separators.
  EXPECT_EQ(archive_entry_copy_fflags_text(e.get(), spaced), spaced + 3);
  EXPECT_STREQ(archive_entry_fflags_text(e.get()), spaced);
  // An empty text has no unknown token, hence the null result, but it is stored as "" and not as
  // an absent text.
  EXPECT_EQ(archive_entry_copy_fflags_text(e.get(), ""), nullptr);
  EXPECT_STREQ(archive_entry_fflags_text(e.get()), "");
  // Separators alone contain no token either.
  EXPECT_EQ(archive_entry_copy_fflags_text(e.get(), " , "), nullptr);

  const wchar_t* wide = L",nodump";
  // The wide variant points into the wide string, one past the comma, and the text can then be
  // read back in its narrow form.
  EXPECT_EQ(archive_entry_copy_fflags_text_w(e.get(), wide), wide + 1);
  EXPECT_STREQ(archive_entry_fflags_text(e.get()), ",nodump");

  // Passing null removes the text, unlike the empty string above: reading it gives null.
  EXPECT_EQ(archive_entry_copy_fflags_text(e.get(), nullptr), nullptr);
  EXPECT_EQ(archive_entry_fflags_text(e.get()), nullptr);

  // Masks drop the text; with no flag names they have no text form.
  archive_entry_copy_fflags_text(e.get(), "nodump");
  archive_entry_set_fflags(e.get(), 0x10, 0x20);
  EXPECT_EQ(archive_entry_fflags_text(e.get()), nullptr);
  archive_entry_fflags(e.get(), &set, &clear);
  // The masks themselves are kept and returned as set, although no text can be made from them.
  EXPECT_EQ(set, 0x10u);
  EXPECT_EQ(clear, 0x20u);
}

}  // namespace
