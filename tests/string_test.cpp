// The growable string, its formatter, the wide-character conversions and the
// byte-order helpers.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

// Owns an archive_string for the length of a test.
struct owned_string {
  archive_string s;
  owned_string() = default;
  // Appending to a fresh string makes the first allocation, so the buffer exists only after this
  // body has run.
  explicit owned_string(std::string_view text) { archive_strcat(&s, text); }
  ~owned_string() { __archive_string_free(&s); }
  // Builds a copy from the view, not from a C string, so NUL bytes inside the text survive and the
  // result outlives the buffer.
  std::string str() const { return std::string(s.view()); }
};

// Formats into a fresh string. Not declared printf-like on purpose, so the
// tests can hand the formatter conversions printf itself would reject.
std::string format(const char* fmt, ...) {
  // The buffer is freed when this goes out of scope, after the return value has been copied out of
  // it.
  owned_string out;
  va_list ap;
  va_start(ap, fmt);
  __archive_string_vsprintf(&out.s, fmt, ap);
  va_end(ap);
  return out.str();
}

// Switches LC_CTYPE for one scope and restores it after.
class ctype_locale {
 public:
  explicit ctype_locale(const char* name) {
    // setlocale may reuse the storage it returns on its next call, so the name is copied into a
    // std::string before the switch below.
    saved_ = std::setlocale(LC_CTYPE, nullptr);
    // An unknown name makes setlocale return null and leave the locale as it was, so restoring it
    // in the destructor does no harm in that case either.
    is_set_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ctype_locale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  bool is_set() const { return is_set_; }

 private:
  std::string saved_;
  bool is_set_ = false;
};

TEST(StringGrowth, Capacities) {
  struct growth_case {
    size_t start_capacity;  // 0: a fresh string
    size_t request;
    size_t expected;
  };
  // Growth starts at 32 bytes, doubles below 8192 and then adds a quarter: 4096 becomes 8192, 8192
  // + 2048 gives 10240, and 10240 + 2560 gives 12800. A request already covered changes nothing
  // (32 for 32), and one beyond the next step is taken exactly (64 to 100000).
  constexpr growth_case cases[] = {
      {0, 1, 32},           {32, 32, 32},          {32, 33, 64},
      {64, 65, 128},        {4096, 4097, 8192},    {8192, 8193, 10240},
      {64, 100000, 100000}, {10240, 10241, 12800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_capacity) + " -> " +
                 std::to_string(c.request));
    owned_string o;
    // From a fresh string a request of 32 or more is met exactly, so one call is enough to reach
    // the row's starting capacity. The assertion stops the row if that rule changes, since the
    // growth step would then be measured from the wrong place.
    if (c.start_capacity > 0) {
      ASSERT_NE(__archive_string_ensure(&o.s, c.start_capacity), nullptr);
      ASSERT_EQ(o.s.capacity, c.start_capacity);
    }
    // On success the call returns the string it was given, not its buffer.
    ASSERT_EQ(__archive_string_ensure(&o.s, c.request), &o.s);
    EXPECT_EQ(o.s.capacity, c.expected);
    EXPECT_NE(o.s.bytes, nullptr);
  }
}

TEST(StringGrowth, GrowthKeepsContent) {
  owned_string o("hello");
  // 5000 is far above the capacity that five characters need, so this call has to reallocate.
  ASSERT_NE(__archive_string_ensure(&o.s, 5000), nullptr);
  EXPECT_EQ(o.str(), "hello");
  // EXPECT_STREQ reads up to the NUL, so this also shows that the terminator was carried over with
  // the text.
  EXPECT_STREQ(o.s.bytes, "hello");
}

TEST(StringGrowth, QuarterGrowthOverflowFreesAndFails) {
  // Not an owned_string, because the record is set up by hand. The buffer must come from malloc,
  // since the failing call is expected to free it.
  archive_string s;
  s.bytes = static_cast<char*>(std::malloc(16));
  ASSERT_NE(s.bytes, nullptr);
  // A capacity whose quarter growth cannot be represented.
  s.capacity = SIZE_MAX - 8;
  // The request is larger than the claimed capacity, so growth is tried. Adding a quarter to
  // SIZE_MAX - 8 wraps round, and the call must notice this before it allocates.
  EXPECT_EQ(__archive_string_ensure(&s, SIZE_MAX), nullptr);
  // A pointer left set here would be freed a second time by the call below.
  EXPECT_EQ(s.bytes, nullptr);
  __archive_string_free(&s);
}

TEST(StringOps, AppendCopyConcat) {
  owned_string o;
  // This append goes by the given length, so the NUL in the middle is stored as data. The
  // comparison takes four bytes to include the terminator placed after it.
  __archive_string_append(&o.s, "a\0b", 3);
  EXPECT_EQ(o.s.used, 3u);
  EXPECT_EQ(std::memcmp(o.s.bytes, "a\0b\0", 4), 0);

  owned_string n;
  // The count is an upper limit: three of the six characters are taken here, while the next call
  // ends at the NUL after "xy" although five are allowed.
  __archive_strncat(&n.s, "abcdef", 3);
  __archive_strncat(&n.s, "xy\0zz", 5);  // stops at the NUL
  __archive_strappend_char(&n.s, '!');
  EXPECT_EQ(n.str(), "abcxy!");
  EXPECT_EQ(n.s.bytes[n.s.used], '\0');

  // Concatenating a string with itself must survive the buffer moving.
  owned_string self("0123456789012345678901234567");  // 28 bytes, capacity 32
  // 28 + 28 bytes and a NUL need 57, more than the 32 available, so the buffer grows to 64 on the
  // way. A source pointer read before that growth could point into freed memory.
  __archive_string_concat(&self.s, &self.s);
  EXPECT_EQ(self.str(),
            "01234567890123456789012345670123456789012345678901234567");

  owned_string dest("abc");
  owned_string empty_src;
  // The source has no buffer at all, so its null pointer must be treated as empty text.
  __archive_string_concat(&dest.s, &empty_src.s);
  EXPECT_EQ(dest.str(), "abc");
}

TEST(StringOps, CopyEmptyEmptiesWithoutAllocating) {
  owned_string dest("abc");
  owned_string src;
  // The destination has a buffer, so it is emptied in place: the length drops to zero and a NUL
  // goes into the first byte. Without that NUL, readers of the raw pointer would still see "abc".
  __archive_string_copy(&dest.s, &src.s);
  EXPECT_EQ(dest.s.used, 0u);
  EXPECT_STREQ(dest.s.bytes, "");

  owned_string fresh;
  // Neither side has a buffer here, and copying nothing must not create one.
  __archive_string_copy(&fresh.s, &src.s);
  EXPECT_EQ(fresh.s.bytes, nullptr);
  EXPECT_EQ(fresh.s.capacity, 0u);

  owned_string longer("xyz");
  __archive_string_copy(&fresh.s, &longer.s);
  EXPECT_EQ(fresh.str(), "xyz");
  EXPECT_STREQ(fresh.s.bytes, "xyz");
}

TEST(StringOps, FreeResetsRecord) {
  archive_string s;
  archive_strcat(&s, "text");
  // The whole record goes back to its fresh state, not just the pointer. A stale capacity beside a
  // null buffer would make a later append think it had room.
  __archive_string_free(&s);
  EXPECT_EQ(s.bytes, nullptr);
  EXPECT_EQ(s.used, 0u);
  EXPECT_EQ(s.capacity, 0u);
}

TEST(StringFormat, Conversions) {
  struct format_case {
    std::string got;
    const char* want;
  };
  // The format calls run while this array is built, before the loop starts. Unknown conversions,
  // widths and a cut-off "%" come out as written and must not fetch an argument, as "%5d" is
  // passed none. "%X" gives lower-case digits, just as "%x" does.
  const format_case cases[] = {
      {format("%jd", static_cast<intmax_t>(INT64_MIN)), "-9223372036854775808"},
      {format("%jd", static_cast<intmax_t>(INT64_MAX)), "9223372036854775807"},
      {format("%ju", static_cast<uintmax_t>(UINT64_MAX)),
       "18446744073709551615"},
      {format("%d", -42), "-42"},
      {format("%d", 0), "0"},
      {format("%d", INT32_MIN), "-2147483648"},
      {format("%ld", -123456789L), "-123456789"},
      {format("%u", 4294967295u), "4294967295"},
      {format("%X", 255u), "ff"},
      {format("%x", 0xdeadbeefu), "deadbeef"},
      {format("%lx", 0x1234abcdUL), "1234abcd"},
      {format("%o", 8u), "10"},
      {format("%jo", static_cast<uintmax_t>(0777)), "777"},
      {format("%c%c", 'o', 'k'), "ok"},
      {format("<%s>", "text"), "<text>"},
      {format("100%%"), "100%"},
      {format("%q"), "%q"},
      {format("%5d"), "%5d"},
      {format("%jq"), "%jq"},
      {format("end%"), "end%"},
      {format("end%l"), "end%l"},
      {format("%s=%d, %s", "a", 1, "b"), "a=1, b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(StringFormat, AppendsToExistingContent) {
  owned_string o("a");
  __archive_string_sprintf(&o.s, "%s", "b");
  EXPECT_EQ(o.str(), "ab");
  EXPECT_GE(o.s.capacity, 64u);  // the formatter reserves 64 bytes first
}

TEST(StringFormat, EmptyOrMissingFormatLeavesTerminatedString) {
  owned_string fresh;
  const char* empty = "";
  __archive_string_sprintf(&fresh.s, empty, 0);
  // A fresh string has a null buffer, so a non-null one here shows that the formatter reserves
  // space even when it has nothing to write.
  ASSERT_NE(fresh.s.bytes, nullptr);
  EXPECT_STREQ(fresh.s.bytes, "");

  // A missing format appends nothing and hides nothing.
  owned_string o("abc");
  const char* none = nullptr;
  EXPECT_EQ(format(none), "");
  __archive_string_sprintf(&o.s, none, 0);
  EXPECT_EQ(o.str(), "abc");
  EXPECT_STREQ(o.s.bytes, "abc");
}

TEST(StringUtf8, Encode) {
  struct encode_case {
    const wchar_t* wide;
    const char* utf8;
    bool is_ok;
  };
  // 0x1FFFFF is the largest value four bytes can carry, with 21 payload bits, so 0x200000 fails
  // and leaves "?" in its place. That literal is in two pieces because the hex escape would
  // otherwise take in the "b". The pair D83D DE00 combines as 0x10000 + 0xF400 + 0x200 = 0x1F600.
  const encode_case cases[] = {
      {L"abc", "abc", true},
      {L"\u00e9", "\xC3\xA9", true},
      {L"\u07ff", "\xDF\xBF", true},
      {L"\u20ac", "\xE2\x82\xAC", true},
      {L"\U0001F600", "\xF0\x9F\x98\x80", true},
      // A surrogate pair is one code point.
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80", true},
      // Unpaired surrogates are encoded as they stand.
      {L"\xD83Dz", "\xED\xA0\xBDz", true},
      {L"\xDE00", "\xED\xB8\x80", true},
      {L"\x1FFFFF", "\xF7\xBF\xBF\xBF", true},
      {L"a\x200000"
       L"b",
       "a?b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    owned_string o;
    archive_string* r = __archive_strappend_w_utf8(&o.s, c.wide);
    EXPECT_EQ(r != nullptr, c.is_ok);
    // Checked on failure too: a character that cannot be encoded does not stop the conversion, and
    // the text around it is still appended.
    EXPECT_EQ(o.str(), c.utf8);
  }
}

TEST(StringUtf8, EncodeLongTextAcrossLocalBuffer) {
  // 3-byte characters push the local buffer past its flush mark many times.
  std::wstring wide(1000, L'\u20ac');
  // The existing byte shifts the converted text by one, hence the 1 + 3 * i offsets below.
  owned_string o("x");
  ASSERT_NE(__archive_strappend_w_utf8(&o.s, wide.c_str()), nullptr);
  ASSERT_EQ(o.s.used, 1u + 3000u);
  for (size_t i = 0; i < 1000; ++i)
    ASSERT_EQ(std::memcmp(o.s.bytes + 1 + 3 * i, "\xE2\x82\xAC", 3), 0) << i;
}

TEST(StringUtf8, Decode) {
  struct decode_case {
    std::string_view utf8;
    const wchar_t* wide;  // nullptr: the decode fails
  };
  // Rows with a NUL inside give their length, because a string_view made from a bare literal ends
  // at the first NUL. A NUL where a continuation byte is due is an error, not the end of the text.
  // The overlong C1 81 decodes as (1 << 6) | 1 = 0x41, "A".
  const decode_case cases[] = {
      {"\xC3\xA9", L"\u00e9"},
      {"abc", L"abc"},
      {"\xE2\x82\xAC", L"\u20ac"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
      {{"a\0b", 3}, L"a"},          // a NUL byte ends the text
      {"\xED\xA0\x80", L"\xD800"},  // surrogates are accepted
      {"\xC1\x81", L"A"},           // and so are overlong forms
      {"", L""},
      {"\xC3", nullptr},      // missing continuation
      {"\xC3\x41", nullptr},  // not a continuation
      {"\xE2\x82", nullptr},
      {{"\xC3\0", 2}, nullptr},
      {"\x80", nullptr},                  // stray continuation as lead
      {"\xF8\x88\x80\x80\x80", nullptr},  // five-byte lead
      {"ok\xFF", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.utf8)));
    owned_string o;
    __archive_string_append(&o.s, c.utf8.data(), c.utf8.size());
    wchar_t* w = __archive_string_utf8_w(&o.s);
    if (c.wide == nullptr) {
      EXPECT_EQ(w, nullptr);
    } else {
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(std::wstring(w), std::wstring(c.wide));
    }
    // The result is a separate heap block owned by the caller. Freeing null is allowed, so the
    // failing rows need no branch.
    std::free(w);
  }
}

TEST(StringUtf8, DecodeFreshString) {
  archive_string s;
  wchar_t* w = __archive_string_utf8_w(&s);
  // Null means a failed decode, so a string without a buffer must still give an allocated empty
  // text.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], L'\0');
  std::free(w);
}

TEST(StringMbs, CLocale) {
  ctype_locale loc("C");
  ASSERT_TRUE(loc.is_set());
  owned_string o("<");
  ASSERT_NE(__archive_strappend_w_mbs(&o.s, L"abc"), nullptr);
  EXPECT_EQ(o.str(), "<abc");
  // The C locale cannot hold U+00E9: the pending bytes are dropped with it.
  EXPECT_EQ(__archive_strappend_w_mbs(&o.s, L"de\u00e9f"), nullptr);
  EXPECT_EQ(o.str(), "<abc");
}

TEST(StringMbs, FailureKeepsWhatWasFlushed) {
  ctype_locale loc("C");
  ASSERT_TRUE(loc.is_set());
  // One-byte locale: the 256-byte local buffer is flushed once full.
  std::wstring wide(300, L'a');
  wide += L'\u00e9';
  owned_string o;
  // 256 of the 300 letters have been flushed when the last character fails. The other 44 are still
  // in the local buffer and are lost with it.
  EXPECT_EQ(__archive_strappend_w_mbs(&o.s, wide.c_str()), nullptr);
  EXPECT_EQ(o.s.used, 256u);
  EXPECT_EQ(o.str(), std::string(256, 'a'));
}

TEST(StringMbs, Utf8Locale) {
  ctype_locale loc("C.UTF-8");
  if (!loc.is_set()) GTEST_SKIP() << "C.UTF-8 locale not available";
  owned_string o;
  ASSERT_NE(__archive_strappend_w_mbs(&o.s, L"\u00e9t\u00e9"), nullptr);
  EXPECT_EQ(o.str(), "\xC3\xA9t\xC3\xA9");
  // Long enough to flush the local buffer several times.
  std::wstring wide(500, L'\u20ac');
  owned_string l;
  // 500 three-byte characters make 1500 bytes, and 256 is not a multiple of three. A character
  // split or lost at a flush would show in the comparison below.
  ASSERT_NE(__archive_strappend_w_mbs(&l.s, wide.c_str()), nullptr);
  std::string want;
  for (int i = 0; i < 500; ++i) want += "\xE2\x82\xAC";
  EXPECT_EQ(l.str(), want);
}

TEST(ByteOrder, DecodeAndEncodeUnaligned) {
  // The eight bytes read are all different, so a swapped pair shows up. The 0xAA in front would
  // appear in a result if a decoder read one byte too early.
  unsigned char buf[9] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const unsigned char* p = buf + 1;  // deliberately misaligned
  EXPECT_EQ(archive_be16dec(p), 0x0102u);
  EXPECT_EQ(archive_le16dec(p), 0x0201u);
  EXPECT_EQ(archive_be32dec(p), 0x01020304u);
  EXPECT_EQ(archive_le32dec(p), 0x04030201u);
  EXPECT_EQ(archive_be64dec(p), 0x0102030405060708ull);
  EXPECT_EQ(archive_le64dec(p), 0x0807060504030201ull);

  // Not cleared between the encoders below, so the final look at out[0] covers every one of them.
  unsigned char out[9] = {};
  archive_be64enc(out + 1, 0x0102030405060708ull);
  EXPECT_EQ(std::memcmp(out + 1, buf + 1, 8), 0);
  archive_le64enc(out + 1, 0x0807060504030201ull);
  EXPECT_EQ(std::memcmp(out + 1, buf + 1, 8), 0);
  // The first and last bytes differ, which is enough to tell the two byte orders apart.
  archive_be32enc(out + 1, 0xA1B2C3D4u);
  EXPECT_EQ(out[1], 0xA1);
  EXPECT_EQ(out[4], 0xD4);
  archive_le32enc(out + 1, 0xA1B2C3D4u);
  EXPECT_EQ(out[1], 0xD4);
  EXPECT_EQ(out[4], 0xA1);
  archive_be16enc(out + 1, 0xBEEF);
  EXPECT_EQ(out[1], 0xBE);
  EXPECT_EQ(out[2], 0xEF);
  archive_le16enc(out + 1, 0xBEEF);
  EXPECT_EQ(out[1], 0xEF);
  EXPECT_EQ(out[2], 0xBE);
  EXPECT_EQ(out[0], 0);  // nothing written before the address
}

}  // namespace
