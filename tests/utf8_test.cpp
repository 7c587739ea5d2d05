// The library's one UTF-8 codec and its two named variants: how a bad
// continuation byte is read, and how far encoding goes.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "archive_string.h"
#include "archive_utf8.h"

using namespace tessera;

namespace {

// One decoding case. The code point is compared only when length is above 0, so the 0 given for it
// in invalid rows is never checked.
struct decode_case {
  const char* what;
  std::string input;
  utf8_bad_continuation mode;
  uint32_t code_point;
  size_t length;  // 0: invalid
};

TEST(Utf8Decode, Sequences) {
  using enum utf8_bad_continuation;
  // Some literals are split because a \x escape takes every hex digit after it: "\xc3A" would be
  // one oversized escape, not a byte and a letter. With question_mark a bad continuation uses up
  // one byte, so \xc3 gives '?' and the A is still there to be read. A sequence shorter than its
  // lead byte demands is invalid in both modes, and that outranks a bad byte: \xe2 needs three
  // bytes, and with A there are only two.
  const decode_case cases[] = {
      {"ASCII", "A", reject, 'A', 1},
      {"two bytes", "\xc3\xa9", reject, 0xe9, 2},
      {"three bytes", "\xe2\x82\xac", reject, 0x20ac, 3},
      {"four bytes", "\xf0\x9f\x98\x80", reject, 0x1f600, 4},
      {"only the first sequence", "\xc3\xa9xyz", reject, 0xe9, 2},
      {"overlong form taken as it is", "\xc0\xaf", reject, 0x2f, 2},
      {"surrogate taken as it is", "\xed\xa0\x80", reject, 0xd800, 3},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", reject, 0, 0},
      {"continuation as lead", "\x80", question_mark, 0, 0},
      {"bad continuation, reject",
       "\xc3"
       "A",
       reject, 0, 0},
      {"bad continuation, question mark",
       "\xc3"
       "A",
       question_mark, '?', 1},
      {"bad third byte, question mark",
       "\xe2\x82"
       "A",
       question_mark, '?', 1},
      {"cut off, reject", "\xe2\x82", reject, 0, 0},
      {"cut off, question mark", "\xe2\x82", question_mark, 0, 0},
      {"cut off before a bad byte",
       "\xe2"
       "A",
       question_mark, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const utf8_sequence seq = __archive_utf8_decode(c.input, c.mode);
    EXPECT_EQ(seq.length, c.length);
    if (c.length > 0) {
      EXPECT_EQ(seq.code_point, c.code_point);
    }
  }
}

struct encode_case {
  const char* what;
  uint32_t code_point;
  utf8_limit limit;
  // What the string holds after the call, on failure too: "?" beyond four_bytes, nothing beyond
  // six_bytes.
  std::string bytes;
  bool is_ok;
};

TEST(Utf8Encode, CodePointsAndLimits) {
  using enum utf8_limit;
  // The rows sit at the edges of each form. Four bytes carry 3 + 3 * 6 = 21 bits, up to 0x1fffff,
  // so values above Unicode's 0x10ffff still pass. Six bytes carry 1 + 5 * 6 = 31 bits, up to
  // 0x7fffffff.
  const encode_case cases[] = {
      {"ASCII", 'z', four_bytes, "z", true},
      {"two bytes", 0x7ff, four_bytes, "\xdf\xbf", true},
      {"three bytes", 0xffff, four_bytes, "\xef\xbf\xbf", true},
      {"four bytes", 0x10ffff, four_bytes, "\xf4\x8f\xbf\xbf", true},
      {"largest four-byte form", 0x1fffff, four_bytes, "\xf7\xbf\xbf\xbf",
       true},
      {"beyond four bytes", 0x200000, four_bytes, "?", false},
      {"five bytes", 0x200000, six_bytes, "\xf8\x88\x80\x80\x80", true},
      {"six bytes", 0x7fffffff, six_bytes, "\xfd\xbf\xbf\xbf\xbf\xbf", true},
      {"beyond six bytes", 0x80000000, six_bytes, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    archive_string s;
    EXPECT_EQ(__archive_utf8_append(&s, c.code_point, c.limit), c.is_ok);
    EXPECT_EQ(std::string(s.view()), c.bytes);
  }
}

// The pair joins as 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The lone 0xd800 has no low half
// after it and is written as its own three bytes, still counted as success.
TEST(Utf8Encode, WideTextJoinsSurrogatePairs) {
  // U+1F600 as a surrogate pair, an unpaired high surrogate, then text.
  const wchar_t text[] = {0xd83d, 0xde00, 0xd800, L'x', 0};
  archive_string s;
  EXPECT_TRUE(__archive_utf8_append_wide(&s, text, utf8_limit::four_bytes));
  EXPECT_EQ(std::string(s.view()), "\xf0\x9f\x98\x80\xed\xa0\x80x");
}

// 0x4000000 is the first value that needs six bytes, as five carry 26 bits. A failure does not
// stop the run: the letters after it are still appended.
TEST(Utf8Encode, WideTextVariantsDifferBeyondFourBytes) {
  const wchar_t text[] = {L'a', static_cast<wchar_t>(0x4000000), L'b', -5, L'c',
                          0};
  archive_string narrow, wide;
  EXPECT_FALSE(
      __archive_utf8_append_wide(&narrow, text, utf8_limit::four_bytes));
  // The negative value cannot be a code point either: "?" and a failure.
  EXPECT_EQ(std::string(narrow.view()), "a?b?c");
  // Here -5 adds no byte, yet the call is expected to report success.
  EXPECT_TRUE(__archive_utf8_append_wide(&wide, text, utf8_limit::six_bytes));
  EXPECT_EQ(std::string(wide.view()),
            "a\xfc\x84\x80\x80\x80\x80"
            "bc");
}

TEST(Utf8Encode, LongTextAcrossTheLocalRuns) {
  // More than one local run of bytes, with three-byte characters straddling
  // the flush point.
  const std::wstring text(1000, static_cast<wchar_t>(0x20ac));
  archive_string s;
  // Text already in the string must survive, so the flushes have to append.
  archive_strcat(&s, "<");
  EXPECT_TRUE(__archive_utf8_append_wide(&s, text, utf8_limit::four_bytes));
  std::string expected = "<";
  for (int i = 0; i < 1000; ++i) expected += "\xe2\x82\xac";
  EXPECT_EQ(std::string(s.view()), expected);
}

// The length comes from the array itself, since zero bytes are ordinary halves of units here. The
// odd last byte is dropped without a failure.
TEST(Utf8Encode, Utf16BigEndianUnits) {
  // "é", U+1F600 as a pair, a lone low surrogate, and an odd trailing byte.
  const unsigned char units[] = {0x00, 0xe9, 0xd8, 0x3d, 0xde,
                                 0x00, 0xdc, 0x00, 0x41};
  archive_string s;
  EXPECT_TRUE(__archive_utf8_append_utf16be(&s, units));
  EXPECT_EQ(std::string(s.view()), "\xc3\xa9\xf0\x9f\x98\x80\xed\xb0\x80");
}

TEST(Utf8ToWide, WholeTexts) {
  struct row {
    const char* what;
    std::string input;
    utf8_bad_continuation mode;
    std::wstring expected;  // empty with ok false: invalid
    bool is_ok;
  };
  using enum utf8_bad_continuation;
  // The NUL row passes its length, 5, because a plain literal would end at the NUL and never test
  // it.
  const row rows[] = {
      {"mixed text", "caf\xc3\xa9 \xe2\x82\xac", reject, L"caf\u00e9 \u20ac",
       true},
      {"stops at a NUL", std::string("ab\0cd", 5), reject, L"ab", true},
      {"empty", "", reject, L"", true},
      {"bad continuation rejected",
       "a\xc3"
       "b",
       reject, L"", false},
      {"bad continuation read as ?",
       "a\xc3"
       "b",
       question_mark, L"a?b", true},
      {"cut off at the end", "ab\xe2\x82", question_mark, L"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // No row yields more wide characters than it has bytes, so one extra place is enough for the
    // terminator. The '#' filling shows up in the comparison below if the call does not write that
    // terminator.
    std::vector<wchar_t> out(r.input.size() + 1, L'#');
    const ptrdiff_t n = __archive_utf8_to_wide(r.input, out.data(), r.mode);
    if (r.is_ok) {
      // The count leaves out the terminator. This must be an ASSERT, so that the buffer is not
      // read as a string after a failed call.
      ASSERT_EQ(n, static_cast<ptrdiff_t>(r.expected.size()));
      EXPECT_EQ(std::wstring(out.data()), r.expected);
    } else {
      EXPECT_EQ(n, -1);
    }
  }
}

}  // namespace
