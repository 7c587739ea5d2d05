// The option-string scanner and the shared loop the option setters run.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "archive_private.h"

using namespace tessera;

namespace {

// Runs option strings through two functions and checks what comes back. A table gives
// __archive_parse_options one string and one module name per row and compares its return value,
// key and value. A second test advances the text pointer by each return value until the scanner
// answers 0. The last two hand __archive_for_each_option a callback that records or counts its
// calls, which shows the order of options, the stop on a fatal status and the result for malformed
// text.
struct option_case {
  const char* text;
  const char* module;
  // The return value counts the options skipped on the way and the comma after the match: "a,b"
  // gives 2, and "iso9660:joliet," (15) before "gzip:compression-level=9" (24) gives 39. 0 means
  // no option for this module is left, -1 malformed text.
  int consumed;
  const char* key;
  // A bare option has the value "1" and a negated one the empty string. Spaces are dropped, so "k
  // = v v" gives "vv".
  const char* value;
};

// With its terminator a 63-character text just fills the 64-byte buffers of the test; one
// character more must give -1. The table borrows pointers into these strings, so they have to
// outlive it.
const std::string key63(63, 'k');
const std::string key64(64, 'k');
const std::string value63 = "v=" + std::string(63, 'x');
const std::string value64 = "v=" + std::string(64, 'x');

TEST(ParseOptions, Cases) {
  const option_case cases[] = {
      {"gzip:compression-level=9", "gzip", 24, "compression-level", "9"},
      {"gzip:compression-level=9", "bzip2", 0, "", ""},
      {"compression-level=9", "gzip", 19, "compression-level", "9"},
      {"joliet", "iso9660", 6, "joliet", "1"},
      {"a,b", "gzip", 2, "a", "1"},
      {"b", "gzip", 1, "b", "1"},
      {"!a", "gzip", 2, "a", ""},
      {"gzip:!a", "gzip", 7, "a", ""},
      {"!a,b", "gzip", 3, "a", ""},
      {"k = v v", "gzip", 7, "k", "vv"},
      {" a ", "gzip", 3, "a", "1"},
      {"x-1=a:b!c", "m", 9, "x-1", "a:b!c"},
      // Options for other modules are skipped, whole or in part.
      {"iso9660:joliet,gzip:compression-level=9", "gzip", 39,
       "compression-level", "9"},
      {"iso9660:joliet,gzip:compression-level=9", "iso9660", 15, "joliet", "1"},
      {"gzip:compression-level=9", "iso9660", 0, "", ""},
      {"bzip2:x=1,", "gzip", 0, "", ""},
      {"bzip2:x=1,y", "gzip", 11, "y", "1"},
      {"gzi:a", "gzip", 0, "", ""},
      {"gzip:a", "gzi", 0, "", ""},
      {"a,", "gzip", 2, "a", "1"},
      // Nothing left to say.
      {"", "gzip", 0, "", ""},
      {"   ", "gzip", 0, "", ""},
      {"!", "gzip", 0, "", ""},
      {"gzip:", "gzip", 0, "", ""},
      {key63.c_str(), "m", 63, key63.c_str(), "1"},
      {value63.c_str(), "m", 65, "v", value63.c_str() + 2},
      // Malformed.
      {"a=", "gzip", -1, "", ""},
      {"a=,b", "gzip", -1, "", ""},
      {",a", "gzip", -1, "", ""},
      {"1a", "gzip", -1, "", ""},
      {"-a", "gzip", -1, "", ""},
      {"A", "gzip", -1, "", ""},
      {"aB", "gzip", -1, "", ""},
      {"gzip:bzip2:a", "gzip", -1, "", ""},
      {"!gzip:a", "gzip", -1, "", ""},
      {":a", "gzip", -1, "", ""},
      {"a!", "gzip", -1, "", ""},
      {"!a=1", "gzip", -1, "", ""},
      {"=1", "gzip", -1, "", ""},
      {"a_b", "gzip", -1, "", ""},
      {key64.c_str(), "m", -1, "", ""},
      {value64.c_str(), "m", -1, "", ""},
      // A malformed option is reported even when another module is named.
      {"bzip2:x=,", "gzip", -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' / " + c.module);
    // The buffers start with a text that no row expects, so an empty value for "!a" has to be
    // written by the scanner.
    char key[64] = "unset";
    char value[64] = "unset";
    const int r = __archive_parse_options(c.text, c.module, sizeof key, key,
                                          sizeof value, value);
    ASSERT_EQ(r, c.consumed);
    // The empty keys and values in the rows for 0 and -1 are placeholders and are not compared.
    if (r > 0) {
      EXPECT_STREQ(key, c.key);
      EXPECT_STREQ(value, c.value);
    }
  }
}

TEST(ParseOptions, SuccessiveCallsWalkTheText) {
  // The steps are 2, 9, 3 and 13 characters: the last call skips "bzip2:d," and takes "e=x y",
  // which leaves the pointer at the terminator.
  const char* text = "a,gzip:b=2,!c,bzip2:d,e=x y";
  std::vector<std::pair<std::string, std::string>> seen;
  char key[64];
  char value[64];
  for (;;) {
    const int r = __archive_parse_options(text, "gzip", 64, key, 64, value);
    // This must come before the pointer moves, since a negative result would step it backwards.
    ASSERT_GE(r, 0);
    if (r == 0) break;
    seen.emplace_back(key, value);
    text += r;
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "2"}, {"c", ""}, {"e", "xy"}};
  EXPECT_EQ(seen, want);
}

TEST(ForEachOption, AppliesInOrderWithNegationAsNull) {
  std::vector<std::pair<std::string, std::string>> seen;
  const int r = __archive_for_each_option(
      "a,!b,gzip:c=3,bzip2:d", "gzip", [&](const char* k, const char* v) {
        // The loop passes null for a negated option where the scanner gives an empty string. A
        // std::string cannot be built from null, hence the substitute text.
        seen.emplace_back(k, v == nullptr ? "(none)" : v);
        return STATUS_OK;
      });
  EXPECT_EQ(r, STATUS_OK);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "(none)"}, {"c", "3"}};
  EXPECT_EQ(seen, want);
}

TEST(ForEachOption, FatalStopsAndMalformedReported) {
  int calls = 0;
  EXPECT_EQ(__archive_for_each_option("a,b,c", "m",
                                      [&](const char*, const char*) {
                                        ++calls;
                                        // The warning from the first call lets the loop go on to
                                        // "b"; the fatal status from the second ends it before
                                        // "c".
                                        return calls == 2 ? STATUS_FATAL
                                                          : STATUS_WARN;
                                      }),
            STATUS_FATAL);
  EXPECT_EQ(calls, 2);

  calls = 0;
  EXPECT_EQ(__archive_for_each_option("a,B", "m",
                                      [&](const char*, const char*) {
                                        ++calls;
                                        return STATUS_OK;
                                      }),
            option_malformed);
  EXPECT_EQ(calls, 1);  // the option before the fault was applied

  EXPECT_EQ(__archive_for_each_option(nullptr, "m",
                                      [&](const char*, const char*) {
                                        ADD_FAILURE() << "called for no text";
                                        return STATUS_OK;
                                      }),
            STATUS_OK);
}

}  // namespace
