#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

#include "stowel.h"

namespace {

// Runs each test in a chosen zone and restores the previous one.
class zone_guard {
 public:
  explicit zone_guard(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~zone_guard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Seconds since the epoch of a UTC calendar time, from the calendar rules
// rather than from the parser.
std::time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// Sunday 20 December 2009, 15:30:45 UTC.
const std::time_t now = utc(2009, 12, 20, 15, 30, 45);
constexpr std::time_t day = 86400;

struct date_case {
  const char* text;
  std::time_t expected;
};

TEST(GetDate, UtcTable) {
  zone_guard zone("UTC");
  const date_case cases[] = {
      {"now", now},
      {"today", now},
      {"this", now},
      {"tomorrow", now + day},
      {"yesterday", now - day},
      {"2 days ago", now - 2 * day},
      {"1 week", now + 7 * day},
      {"1 fortnight ago", now - 14 * day},
      {"+1 hour", now + 3600},
      {"-3 minutes", now - 180},
      {"5 seco", now + 5},  // "seco" is seconds
      {"3 hours ago", now - 3 * 3600},
      {"1 month ago", utc(2009, 11, 20, 15, 30, 45)},
      {"2 years", utc(2011, 12, 20, 15, 30, 45)},
      {"", utc(2009, 12, 20)},  // no fields: today's midnight
      {"12/25/2009", utc(2009, 12, 25)},
      {"2009/12/25", utc(2009, 12, 25)},
      {"2009-12-25", utc(2009, 12, 25)},
      {"25-dec-2009", utc(2009, 12, 25)},
      {"2009-dec-25", utc(2009, 12, 25)},
      {"dec 25, 2009", utc(2009, 12, 25)},
      {"25 dec 2009", utc(2009, 12, 25)},
      {"December 25", utc(2009, 12, 25)},
      {"25 Dec", utc(2009, 12, 25)},
      {"12/25", utc(2009, 12, 25)},
      {"12/25/09", utc(2009, 12, 25)},
      {"1/2/70", utc(1970, 1, 2)},
      {"20091225", utc(2009, 12, 25)},
      {"sep 5", utc(2009, 9, 5)},
      // "september" does not begin with "sec", so that is seconds.
      {"5 sec", now + 5},
      {"10am", utc(2009, 12, 20, 10)},
      {"12am", utc(2009, 12, 20, 0)},
      {"12pm", utc(2009, 12, 20, 12)},
      {"3:30pm", utc(2009, 12, 20, 15, 30)},
      {"10:11:12", utc(2009, 12, 20, 10, 11, 12)},
      {"1530", utc(2009, 12, 20, 15, 30)},
      {"5", utc(2009, 12, 20, 5)},
      {"10:00 2008", utc(2008, 12, 20, 10)},  // a number after a time is a year
      {"12/25/2009 10:00 est", utc(2009, 12, 25, 15)},
      {"10:00 est", utc(2009, 12, 20, 15)},
      {"10:00 -0500", utc(2009, 12, 20, 15)},
      {"10:00 +0100", utc(2009, 12, 20, 9)},
      {"10:00 edt", utc(2009, 12, 20, 14)},
      {"10:00 cst dst", utc(2009, 12, 20, 15)},
      {"10:00 z", utc(2009, 12, 20, 10)},
      // In Tokyo it is already the 21st: the day comes from the zone's clock.
      {"10:00 JST", utc(2009, 12, 21, 1)},
      {"monday", utc(2009, 12, 21)},
      {"mon", utc(2009, 12, 21)},     // a day, not months
      {"sunday", utc(2009, 12, 20)},  // today is Sunday
      {"saturday,", utc(2009, 12, 26)},
      {"last monday", utc(2009, 12, 14)},
      {"next monday", utc(2009, 12, 28)},
      {"third friday", utc(2010, 1, 8)},
      {"(comment) 10:00", utc(2009, 12, 20, 10)},
      {"10:00 (nested (comment))", utc(2009, 12, 20, 10)},
      {"1/1/1970 utc", 0},
      {"1/1/1970 00:00:00 utc - 1 second", 0},  // a computed -1 becomes 0
      {"jan 5 jan 6", -1},                      // two months
      {"10:00 11:00", -1},
      {"monday tuesday", -1},
      {"utc est", -1},
      {"1/1/2039", -1},
      {"1/1/1969", -1},
      {"2/30/2009", -1},
      {"2/29/2008", utc(2008, 2, 29)},
      {"25:00", -1},
      {"garbage", -1},
      {"10:00 ?", -1},
      {"123456", -1},  // yyyymmdd with month 34... out of range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(get_date(now, c.text), c.expected);
  }
}

TEST(GetDate, MonthStepPastTheEndOfTheMonthClamps) {
  zone_guard zone("UTC");
  const std::time_t march31 = utc(2009, 3, 31, 12);
  EXPECT_EQ(get_date(march31, "1 month ago"), utc(2009, 2, 28, 12));
  EXPECT_EQ(get_date(march31, "1 month"), utc(2009, 4, 30, 12));
  EXPECT_EQ(get_date(utc(2008, 3, 31, 12), "1 month ago"),
            utc(2008, 2, 29, 12));
}

TEST(GetDate, LocalZoneAndDaylightSaving) {
  zone_guard zone("America/New_York");
  // Local midnight in winter is 05:00 UTC, in summer 04:00 UTC.
  EXPECT_EQ(get_date(now, "12/25/2009"), utc(2009, 12, 25, 5));
  EXPECT_EQ(get_date(now, "7/4/2009"), utc(2009, 7, 4, 4));
  // An explicit zone ignores the local one.
  EXPECT_EQ(get_date(now, "12/25/2009 10:00 utc"), utc(2009, 12, 25, 10));
  EXPECT_EQ(get_date(now, "10:00 est"), get_date(now, "10:00 -0500"));
  EXPECT_EQ(get_date(now, "10:00 edt"), get_date(now, "10:00 est") - 3600);
  // A relative step across the spring switch keeps the wall clock.
  const std::time_t before = utc(2009, 3, 7, 17);               // 12:00 EST
  EXPECT_EQ(get_date(before, "1 month"), utc(2009, 4, 7, 16));  // 12:00 EDT
  EXPECT_EQ(get_date(before, "tomorrow"), before + day);
}

TEST(GetDate, TokenLimit) {
  zone_guard zone("UTC");
  std::string text;
  for (int i = 0; i < 255; ++i) text += "now ";
  EXPECT_EQ(get_date(now, text.c_str()), now);
  text += "now";
  EXPECT_EQ(get_date(now, text.c_str()), -1);
}

// Hostile text must never read outside the token array or loop forever.
TEST(GetDate, RandomTextIsHandled) {
  zone_guard zone("UTC");
  const char* pieces[] = {"1",      "12",  "/",   "-",    "+",    ":",
                          ",",      "(",   ")",   "am",   "pm",   "dec",
                          "monday", "est", "dst", "ago",  "days", "month",
                          "last",   "z",   " ",   "2009", "x",    "."};
  std::uint32_t seed = 12345;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = static_cast<int>(seed % 12);
    for (int j = 0; j < n; ++j) {
      seed = seed * 1103515245u + 12345u;
      text += pieces[(seed >> 16) % std::size(pieces)];
      if (seed & 0x100) text += ' ';
    }
    seed = seed * 1103515245u + 12345u;
    SCOPED_TRACE(text);
    EXPECT_GE(get_date(now, text.c_str()), -1);
  }
}

}  // namespace
