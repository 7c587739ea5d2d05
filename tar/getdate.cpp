// Free-form dates for --newer and --newer-mtime: "2 days ago",
// "12/25/2009 10:00 est", "last monday". The text becomes tokens through a
// word table; small phrase recognisers consume the tokens.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

#include "stowel.h"

namespace {

// Named tokens start above 255 because nexttoken returns punctuation and unknown characters as
// their own byte value, and 0 at the end of the text. All of them share one int field, so a named
// token below 256 would collide with a character such as ':' or '/'.
enum : int {
  TOK_AGO = 260,
  TOK_DAY,
  TOK_DAYZONE,
  TOK_AMPM,
  TOK_MONTH,
  TOK_MONTH_UNIT,
  TOK_SEC_UNIT,
  TOK_NUMBER,
  TOK_ZONE,
  TOK_DST
};

// DST_ON makes Convert take an hour off, DST_OFF leaves the result alone, and DST_MAYBE lets the
// local time zone rules decide for the instant in question.
enum dst_setting { DST_ON, DST_OFF, DST_MAYBE };

// Punctuation carries the value 0, since get_date clears the value before each call and nexttoken
// sets it just for words and numbers.
struct date_token {
  int token;
  int value;
};

// The terminating 0 token takes one of these places, so a text with more than 255 real tokens is
// refused.
constexpr int max_tokens = 256;

// The have_ fields are counters rather than flags. A recogniser overwrites the value fields
// without looking, and get_date afterwards refuses a text in which a counter other than have_rel
// went above 1.
struct date_state {
  const date_token* cursor;
  int have_year, have_month, have_day, have_weekday, have_time, have_zone,
      have_rel;
  long zone_west;  // seconds west of UTC
  int day;
  int hour;
  int minutes;
  int month;
  int seconds;
  int year;
  dst_setting dst_mode;
  // 1 is the first such weekday counted from the start day itself. "next" stores 2 and "last"
  // stores -1.
  int day_ordinal;
  int day_number;  // 0 = Sunday
  // Months are kept apart from seconds because their length varies. A year is stored as 12 of
  // them, and RelativeMonth applies the total on the calendar.
  std::int64_t rel_months;
  std::int64_t rel_seconds;
};

// A typed word fits a row when it is a prefix of the name and has at least the required length.
// Units are stored in the plural, so "year" (4 letters) and "years" both fit the same row.
struct time_word {
  int abbrev;  // shortest accepted prefix; 0 = the whole word
  const char* name;
  int type;
  // For zones this is seconds west of UTC. A daylight zone holds its standard offset: "edt" has
  // the same 5 hours as "est", and the daylight hour comes off later in Convert.
  int value;
};

constexpr int hour_seconds = 3600;
constexpr int day_seconds = 86400;

// Searched in order; the first row that fits wins, which is why "sec" is
// September and "mon" is Monday.
constexpr time_word time_words[] = {
    {0, "am", TOK_AMPM, 0},
    {0, "pm", TOK_AMPM, 1},

    {3, "january", TOK_MONTH, 1},
    {3, "february", TOK_MONTH, 2},
    {3, "march", TOK_MONTH, 3},
    {3, "april", TOK_MONTH, 4},
    {3, "may", TOK_MONTH, 5},
    {3, "june", TOK_MONTH, 6},
    {3, "july", TOK_MONTH, 7},
    {3, "august", TOK_MONTH, 8},
    {3, "september", TOK_MONTH, 9},
    {3, "october", TOK_MONTH, 10},
    {3, "november", TOK_MONTH, 11},
    {3, "december", TOK_MONTH, 12},

    {2, "sunday", TOK_DAY, 0},
    {3, "monday", TOK_DAY, 1},
    {2, "tuesday", TOK_DAY, 2},
    {3, "wednesday", TOK_DAY, 3},
    {2, "thursday", TOK_DAY, 4},
    {2, "friday", TOK_DAY, 5},
    {2, "saturday", TOK_DAY, 6},

    {0, "gmt", TOK_ZONE, 0},
    {0, "ut", TOK_ZONE, 0},
    {0, "utc", TOK_ZONE, 0},
    {0, "wet", TOK_ZONE, 0},
    {0, "bst", TOK_DAYZONE, 0},
    {0, "wat", TOK_ZONE, 1 * hour_seconds},
    {0, "at", TOK_ZONE, 2 * hour_seconds},
    {0, "nft", TOK_ZONE, 12600},
    {0, "nst", TOK_ZONE, 12600},
    {0, "ndt", TOK_DAYZONE, 12600},
    {0, "ast", TOK_ZONE, 4 * hour_seconds},
    {0, "adt", TOK_DAYZONE, 4 * hour_seconds},
    {0, "est", TOK_ZONE, 5 * hour_seconds},
    {0, "edt", TOK_DAYZONE, 5 * hour_seconds},
    {0, "cst", TOK_ZONE, 6 * hour_seconds},
    {0, "cdt", TOK_DAYZONE, 6 * hour_seconds},
    {0, "mst", TOK_ZONE, 7 * hour_seconds},
    {0, "mdt", TOK_DAYZONE, 7 * hour_seconds},
    {0, "pst", TOK_ZONE, 8 * hour_seconds},
    {0, "pdt", TOK_DAYZONE, 8 * hour_seconds},
    {0, "yst", TOK_ZONE, 9 * hour_seconds},
    {0, "ydt", TOK_DAYZONE, 9 * hour_seconds},
    {0, "hst", TOK_ZONE, 10 * hour_seconds},
    {0, "hdt", TOK_DAYZONE, 10 * hour_seconds},
    {0, "cat", TOK_ZONE, 10 * hour_seconds},
    {0, "ahst", TOK_ZONE, 10 * hour_seconds},
    {0, "nt", TOK_ZONE, 11 * hour_seconds},
    {0, "idlw", TOK_ZONE, 12 * hour_seconds},
    {0, "cet", TOK_ZONE, -1 * hour_seconds},
    {0, "met", TOK_ZONE, -1 * hour_seconds},
    {0, "mewt", TOK_ZONE, -1 * hour_seconds},
    {0, "mest", TOK_DAYZONE, -1 * hour_seconds},
    {0, "swt", TOK_ZONE, -1 * hour_seconds},
    {0, "sst", TOK_DAYZONE, -1 * hour_seconds},
    {0, "fwt", TOK_ZONE, -1 * hour_seconds},
    {0, "fst", TOK_DAYZONE, -1 * hour_seconds},
    {0, "eet", TOK_ZONE, -2 * hour_seconds},
    {0, "bt", TOK_ZONE, -3 * hour_seconds},
    {0, "it", TOK_ZONE, -12600},
    {0, "zp4", TOK_ZONE, -4 * hour_seconds},
    {0, "zp5", TOK_ZONE, -5 * hour_seconds},
    {0, "ist", TOK_ZONE, -19800},
    {0, "zp6", TOK_ZONE, -6 * hour_seconds},
    {0, "wast", TOK_ZONE, -7 * hour_seconds},
    {0, "wadt", TOK_DAYZONE, -7 * hour_seconds},
    {0, "jt", TOK_ZONE, -27000},
    {0, "cct", TOK_ZONE, -8 * hour_seconds},
    {0, "jst", TOK_ZONE, -9 * hour_seconds},
    {0, "cast", TOK_ZONE, -34200},
    {0, "cadt", TOK_DAYZONE, -34200},
    {0, "east", TOK_ZONE, -10 * hour_seconds},
    {0, "eadt", TOK_DAYZONE, -10 * hour_seconds},
    {0, "gst", TOK_ZONE, -10 * hour_seconds},
    {0, "nzt", TOK_ZONE, -12 * hour_seconds},
    {0, "nzst", TOK_ZONE, -12 * hour_seconds},
    {0, "nzdt", TOK_DAYZONE, -12 * hour_seconds},
    {0, "idle", TOK_ZONE, -12 * hour_seconds},

    {0, "dst", TOK_DST, 0},

    {4, "years", TOK_MONTH_UNIT, 12},
    {5, "months", TOK_MONTH_UNIT, 1},
    {9, "fortnights", TOK_SEC_UNIT, 14 * day_seconds},
    {4, "weeks", TOK_SEC_UNIT, 7 * day_seconds},
    {3, "days", TOK_SEC_UNIT, day_seconds},
    {4, "hours", TOK_SEC_UNIT, hour_seconds},
    {3, "minutes", TOK_SEC_UNIT, 60},
    {3, "seconds", TOK_SEC_UNIT, 1},

    {0, "tomorrow", TOK_SEC_UNIT, day_seconds},
    {0, "yesterday", TOK_SEC_UNIT, -day_seconds},
    {0, "today", TOK_SEC_UNIT, 0},
    {0, "now", TOK_SEC_UNIT, 0},
    {0, "this", TOK_SEC_UNIT, 0},

    {0, "last", TOK_NUMBER, -1},
    {0, "next", TOK_NUMBER, 2},
    {0, "first", TOK_NUMBER, 1},
    {0, "1st", TOK_NUMBER, 1},
    {0, "2nd", TOK_NUMBER, 2},
    {0, "third", TOK_NUMBER, 3},
    {0, "3rd", TOK_NUMBER, 3},
    {0, "fourth", TOK_NUMBER, 4},
    {0, "4th", TOK_NUMBER, 4},
    {0, "fifth", TOK_NUMBER, 5},
    {0, "5th", TOK_NUMBER, 5},
    {0, "sixth", TOK_NUMBER, 6},
    {0, "seventh", TOK_NUMBER, 7},
    {0, "eighth", TOK_NUMBER, 8},
    {0, "ninth", TOK_NUMBER, 9},
    {0, "tenth", TOK_NUMBER, 10},
    {0, "eleventh", TOK_NUMBER, 11},
    {0, "twelfth", TOK_NUMBER, 12},

    {0, "ago", TOK_AGO, 1},

    // Military single-letter zones.
    {0, "a", TOK_ZONE, 1 * hour_seconds},
    {0, "b", TOK_ZONE, 2 * hour_seconds},
    {0, "c", TOK_ZONE, 3 * hour_seconds},
    {0, "d", TOK_ZONE, 4 * hour_seconds},
    {0, "e", TOK_ZONE, 5 * hour_seconds},
    {0, "f", TOK_ZONE, 6 * hour_seconds},
    {0, "g", TOK_ZONE, 7 * hour_seconds},
    {0, "h", TOK_ZONE, 8 * hour_seconds},
    {0, "i", TOK_ZONE, 9 * hour_seconds},
    {0, "k", TOK_ZONE, 10 * hour_seconds},
    {0, "l", TOK_ZONE, 11 * hour_seconds},
    {0, "m", TOK_ZONE, 12 * hour_seconds},
    {0, "n", TOK_ZONE, -1 * hour_seconds},
    {0, "o", TOK_ZONE, -2 * hour_seconds},
    {0, "p", TOK_ZONE, -3 * hour_seconds},
    {0, "q", TOK_ZONE, -4 * hour_seconds},
    {0, "r", TOK_ZONE, -5 * hour_seconds},
    {0, "s", TOK_ZONE, -6 * hour_seconds},
    {0, "t", TOK_ZONE, -7 * hour_seconds},
    {0, "u", TOK_ZONE, -8 * hour_seconds},
    {0, "v", TOK_ZONE, -9 * hour_seconds},
    {0, "w", TOK_ZONE, -10 * hour_seconds},
    {0, "x", TOK_ZONE, -11 * hour_seconds},
    {0, "y", TOK_ZONE, -12 * hour_seconds},
    {0, "z", TOK_ZONE, 0},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(std::size(time_words) == 136);

// Reads one token and moves *in past it. The word table is tried before digits because "1st" and
// "2nd" begin with a digit. When no row fits, *in has not moved yet, so "10am" is read again as
// the number 10 and the next call finds "am".
int nexttoken(const char** in, int* value) {
  // Repeats because blanks may follow a comment and another comment may follow those blanks.
  for (;;) {
    while (std::isspace(static_cast<unsigned char>(**in))) ++*in;
    if (**in != '(') break;
    // Comments nest: "(a (b) c)" ends at the second closing bracket, when the depth is back to 0.
    int depth = 0;
    do {
      if (**in == '\0') return 0;  // an unclosed comment ends the text
      if (**in == '(') ++depth;
      if (**in == ')') --depth;
      ++*in;
    } while (depth > 0);
  }

  // Holds up to 63 letters and digits. A longer run is cut there, which cannot create a match
  // because every name in the table is much shorter.
  char word[64];
  std::size_t len = 0;
  const char* src = *in;
  while (len < sizeof word - 1 &&
         (std::isalnum(static_cast<unsigned char>(*src)) || *src == '.')) {
    // Dots are dropped, so "a.m." is looked up as "am".
    if (*src != '.')
      word[len++] =
          static_cast<char>(std::tolower(static_cast<unsigned char>(*src)));
    ++src;
  }
  word[len] = '\0';
  for (const time_word& w : time_words) {
    const std::size_t need = w.abbrev != 0 ? static_cast<std::size_t>(w.abbrev)
                                           : std::strlen(w.name);
    // The length test also keeps an empty word from matching, as every row needs at least one
    // character. Comparing len characters means that a word longer than the name fails at the
    // name's terminator.
    if (len >= need && std::strncmp(w.name, word, len) == 0) {
      *in = src;
      *value = w.value;
      return w.type;
    }
  }

  if (std::isdigit(static_cast<unsigned char>(**in))) {
    // The wider type leaves room for one more digit when n is just below INT_MAX. After that the
    // remaining digits are consumed without being added.
    long long n = 0;
    while (std::isdigit(static_cast<unsigned char>(**in))) {
      // Saturate: such a number is out of every range anyway.
      if (n < INT_MAX) n = n * 10 + (**in - '0');
      ++*in;
    }
    *value = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    return TOK_NUMBER;
  }

  // The end of the text is returned without moving on, so *in never passes the terminator.
  const int c = static_cast<unsigned char>(**in);
  if (c != 0) ++*in;
  return c;
}

// There is no bounds check here. Callers must test positions from left to right and look at the
// next one only after the current one matched a nonzero token.
int tok(const date_state* s, int i) { return s->cursor[i].token; }
int val(const date_state* s, int i) { return s->cursor[i].value; }

// Accepts h:m:s, h:m or an hour with am/pm, each optionally followed by a numeric zone. The
// longest form is tested first, otherwise "10:20:30" would be taken as 10:20 with ":30" left over.
// Ranges are not checked here; Convert refuses bad values.
bool timephrase(date_state* s) {
  if (tok(s, 0) == TOK_NUMBER && tok(s, 1) == ':' && tok(s, 2) == TOK_NUMBER &&
      tok(s, 3) == ':' && tok(s, 4) == TOK_NUMBER) {
    s->hour = val(s, 0);
    s->minutes = val(s, 2);
    s->seconds = val(s, 4);
    s->cursor += 5;
  } else if (tok(s, 0) == TOK_NUMBER && tok(s, 1) == ':' &&
             tok(s, 2) == TOK_NUMBER) {
    s->hour = val(s, 0);
    s->minutes = val(s, 2);
    s->seconds = 0;
    s->cursor += 3;
  } else if (tok(s, 0) == TOK_NUMBER && tok(s, 1) == TOK_AMPM) {
    s->hour = val(s, 0);
    s->minutes = 0;
    s->seconds = 0;
    // Only the number is consumed. The am/pm token stays for the shared step below.
    s->cursor += 1;
  } else {
    return false;
  }
  ++s->have_time;

  if (tok(s, 0) == TOK_AMPM) {
    // 12 becomes 0 before the pm hours are added, so 12 am is 0, 12 pm is 12 and 3 pm is 15.
    if (s->hour == 12) s->hour = 0;
    if (val(s, 0) == 1) s->hour += 12;
    s->cursor += 1;
  }
  if ((tok(s, 0) == '+' || tok(s, 0) == '-') && tok(s, 1) == TOK_NUMBER) {
    // The digits are read as hhmm: +0530 arrives as 530, giving 5 * 3600 + 30 * 60 = 19800
    // seconds, stored as -19800.
    const long hhmm = val(s, 1);
    const long offset = (hhmm / 100) * hour_seconds + (hhmm % 100) * 60;
    // +hhmm is east of UTC, so west of UTC is negative.
    s->zone_west = tok(s, 0) == '+' ? -offset : offset;
    // A numeric offset is complete in itself, so Convert must not take off another hour.
    s->dst_mode = DST_OFF;
    ++s->have_zone;
    s->cursor += 2;
  }
  return true;
}

bool zonephrase(date_state* s) {
  // The pair has to be tried before the single zone. A "dst" left behind on its own is accepted by
  // no recogniser and would make the whole text fail.
  if (tok(s, 0) == TOK_ZONE && tok(s, 1) == TOK_DST) {
    s->zone_west = val(s, 0);
    s->dst_mode = DST_ON;
    s->cursor += 2;
  } else if (tok(s, 0) == TOK_ZONE) {
    s->zone_west = val(s, 0);
    s->dst_mode = DST_OFF;
    s->cursor += 1;
  } else if (tok(s, 0) == TOK_DAYZONE) {
    s->zone_west = val(s, 0);
    s->dst_mode = DST_ON;
    s->cursor += 1;
  } else {
    return false;
  }
  ++s->have_zone;
  return true;
}

// Stores the numbers unchecked. Two-digit years and impossible days are dealt with in Convert.
void set_ymd(date_state* s, int year, int month, int day) {
  s->year = year;
  s->month = month;
  s->day = day;
  ++s->have_year;
  ++s->have_month;
  ++s->have_day;
}

// The year stays unset, and get_date fills it from the reference day unless another phrase
// supplies it.
void set_md(date_state* s, int month, int day) {
  s->month = month;
  s->day = day;
  ++s->have_month;
  ++s->have_day;
}

// Each longer form stands before the shorter one it begins with, so "12/25/2009" is not cut to
// "12/25". When nothing fits, the state is untouched and the next recogniser can try.
bool datephrase(date_state* s) {
  const bool n0 = tok(s, 0) == TOK_NUMBER;
  if (n0 && tok(s, 1) == '/' && tok(s, 2) == TOK_NUMBER && tok(s, 3) == '/' &&
      tok(s, 4) == TOK_NUMBER) {
    // A first number of 13 or more cannot be a month, so 2009/12/25 is read year first and
    // 12/25/2009 month first.
    if (val(s, 0) >= 13)
      set_ymd(s, val(s, 0), val(s, 2), val(s, 4));
    else
      set_ymd(s, val(s, 4), val(s, 0), val(s, 2));
    s->cursor += 5;
    return true;
  }
  if (n0 && tok(s, 1) == '/' && tok(s, 2) == TOK_NUMBER) {
    set_md(s, val(s, 0), val(s, 2));
    s->cursor += 3;
    return true;
  }
  if (n0 && tok(s, 1) == '-' && tok(s, 2) == TOK_NUMBER && tok(s, 3) == '-' &&
      tok(s, 4) == TOK_NUMBER) {
    set_ymd(s, val(s, 0), val(s, 2), val(s, 4));
    s->cursor += 5;
    return true;
  }
  if (n0 && tok(s, 1) == '-' && tok(s, 2) == TOK_MONTH && tok(s, 3) == '-' &&
      tok(s, 4) == TOK_NUMBER) {
    // Above 31 the first number cannot be a day and is the year. "25-dec-2009" is day first, and
    // so is "09-dec-25", which means 9 December 2025.
    if (val(s, 0) > 31)
      set_ymd(s, val(s, 0), val(s, 2), val(s, 4));
    else
      set_ymd(s, val(s, 4), val(s, 2), val(s, 0));
    s->cursor += 5;
    return true;
  }
  // The comma is required here. Without it the next form takes month and day only, and the
  // remaining number goes to phrase, which reads it as a year only if a time was already given.
  if (tok(s, 0) == TOK_MONTH && tok(s, 1) == TOK_NUMBER && tok(s, 2) == ',' &&
      tok(s, 3) == TOK_NUMBER) {
    set_ymd(s, val(s, 3), val(s, 0), val(s, 1));
    s->cursor += 4;
    return true;
  }
  if (tok(s, 0) == TOK_MONTH && tok(s, 1) == TOK_NUMBER) {
    set_md(s, val(s, 0), val(s, 1));
    s->cursor += 2;
    return true;
  }
  if (n0 && tok(s, 1) == TOK_MONTH && tok(s, 2) == TOK_NUMBER) {
    set_ymd(s, val(s, 2), val(s, 1), val(s, 0));
    s->cursor += 3;
    return true;
  }
  if (n0 && tok(s, 1) == TOK_MONTH) {
    set_md(s, val(s, 1), val(s, 0));
    s->cursor += 2;
    return true;
  }
  return false;
}

bool dayphrase(date_state* s) {
  if (tok(s, 0) == TOK_DAY) {
    ++s->have_weekday;
    s->day_ordinal = 1;
    s->day_number = val(s, 0);
    s->cursor += 1;
    // The comma is optional, as in "friday, 25 dec 2009".
    if (tok(s, 0) == ',') s->cursor += 1;
    return true;
  }
  // Also covers "last monday" and "next monday", because those words are number tokens.
  if (tok(s, 0) == TOK_NUMBER && tok(s, 1) == TOK_DAY) {
    ++s->have_weekday;
    s->day_ordinal = val(s, 0);
    s->day_number = val(s, 1);
    s->cursor += 2;
    return true;
  }
  return false;
}

// Takes a signed or plain number with a unit, or a unit alone. Amounts add up over phrases: "1 day
// 2 hours" gives 86400 + 7200 = 93600 seconds.
bool relunitphrase(date_state* s) {
  const int sign_tok = tok(s, 0);
  const bool signed_form =
      (sign_tok == '-' || sign_tok == '+') && tok(s, 1) == TOK_NUMBER;
  const int first = signed_form ? 1 : 0;
  if (signed_form || tok(s, 0) == TOK_NUMBER) {
    const int unit_tok = tok(s, first + 1);
    if (unit_tok == TOK_SEC_UNIT || unit_tok == TOK_MONTH_UNIT) {
      // Widened before multiplying, since a saturated number times the seconds in a fortnight does
      // not fit in 32 bits.
      std::int64_t amount =
          static_cast<std::int64_t>(val(s, first)) * val(s, first + 1);
      if (sign_tok == '-' && signed_form) amount = -amount;
      if (unit_tok == TOK_SEC_UNIT)
        s->rel_seconds += amount;
      else
        s->rel_months += amount;
      s->cursor += first + 2;
      ++s->have_rel;
      return true;
    }
    // A number without a unit is left unconsumed, so phrase can still try it as a year, a date or
    // a time.
    return false;
  }
  if (tok(s, 0) == TOK_SEC_UNIT) {
    s->rel_seconds += val(s, 0);
  } else if (tok(s, 0) == TOK_MONTH_UNIT) {
    s->rel_months += val(s, 0);
  } else {
    return false;
  }
  s->cursor += 1;
  // Counted even when the amount is 0. That is how "now" makes get_date keep the current time of
  // day.
  ++s->have_rel;
  return true;
}

// The first recogniser that fits wins, and one that fails leaves the state as it was. A bare
// number comes last because many of the longer phrases also begin with a number.
bool phrase(date_state* s) {
  if (timephrase(s) || zonephrase(s) || datephrase(s) || dayphrase(s))
    return true;
  if (relunitphrase(s)) {
    if (tok(s, 0) == TOK_AGO) {
      // "ago" flips the whole total so far, not just the last phrase: "1 day 2 hours ago" is
      // -93600 seconds, while an amount that follows "ago" is added forwards again.
      s->rel_seconds = -s->rel_seconds;
      s->rel_months = -s->rel_months;
      s->cursor += 1;
    }
    return true;
  }
  if (tok(s, 0) != TOK_NUMBER) return false;
  const int n = val(s, 0);
  // After a time, a lone number is the year, as in "dec 25 10:00 2009". The have_ tests keep a
  // second number from replacing a year already found.
  if (s->have_time && !s->have_year && !s->have_rel) {
    s->year = n;
    ++s->have_year;
  } else if (n > 10000) {
    // yyyymmdd
    s->day = n % 100;
    // 20091225 gives day 25, month 200912 % 100 = 12 and year 2009.
    s->month = (n / 100) % 100;
    s->year = n / 10000;
    ++s->have_year;
    ++s->have_month;
    ++s->have_day;
  } else if (n < 24) {
    s->hour = n;
    s->minutes = 0;
    s->seconds = 0;
    ++s->have_time;
  } else if (n / 100 < 24 && n % 100 < 60) {
    // hhmm without a colon: 1530 is 15:30 and 30 is 00:30, while 1575 and 2400 are refused.
    s->hour = n / 100;
    s->minutes = n % 100;
    s->seconds = 0;
    ++s->have_time;
  } else {
    return false;
  }
  s->cursor += 1;
  return true;
}

// A failed conversion or an unknown daylight state counts as standard time.
bool is_dst_at(std::time_t t) {
  std::tm tm{};
  return localtime_r(&t, &tm) != nullptr && tm.tm_isdst > 0;
}

// Turns a calendar date and wall clock into seconds since 1970, or -1 when a field is out of
// range. Years 0 to 68 mean 2000 to 2068 and 69 to 99 mean 1969 to 1999, and the limits of 1970
// and 2038 apply after that step.
std::time_t Convert(int month, int day, int year, int hours, int minutes,
                    int seconds, long zone_west, dst_setting dst_mode) {
  int days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 69)
    year += 2000;
  else if (year < 100)
    year += 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  days_in_month[1] = leap ? 29 : 28;
  // The month must be tested before the day, because it is used as the index into the table.
  if (year < 1970 || year > 2038 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month[month - 1] || hours < 0 || hours > 23 ||
      minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
    return -1;
  std::int64_t days = day - 1;
  for (int i = 0; i < month - 1; ++i) days += days_in_month[i];
  // Testing y % 4 alone is enough within 1970 to 2038, as the one century year in that range,
  // 2000, is a leap year.
  for (int y = 1970; y < year; ++y) days += 365 + (y % 4 == 0 ? 1 : 0);
  std::time_t result = static_cast<std::time_t>(
      days * day_seconds + zone_west + hours * 3600 + minutes * 60 + seconds);
  // Daylight clocks run an hour ahead, so the same reading is an hour earlier in UTC: 10:00 edt is
  // 10 + 5 - 1 = 14:00 UTC.
  if (dst_mode == DST_ON || (dst_mode == DST_MAYBE && is_dst_at(result)))
    result -= 3600;
  return result;
}

int hour_plus_one(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return (tm.tm_hour + 1) % 24;
}

// The distance from start to future, corrected by the change in the local
// hour, so that crossing a daylight-saving switch keeps the wall clock.
std::time_t DSTcorrect(std::time_t start, std::time_t future) {
  // If start is at 10:00 and the same distance lands at 11:00 after the clocks went forward, (11 -
  // 12) * 3600 takes one hour off and the result is 10:00 again.
  return (future - start) + static_cast<std::time_t>(hour_plus_one(start) -
                                                     hour_plus_one(future)) *
                                3600;
}

// Returns a distance to add to start, not a time. From a Wednesday (3), "monday" (1) is (1 - 3 +
// 7) % 7 = 5 days ahead, "next monday" 5 + 7 = 12, and "last monday" 5 - 7 = -2. If today is the
// named day, the plain form gives 0.
std::time_t RelativeDate(std::time_t start, long zone_west,
                         dst_setting dst_mode, int ordinal, int day_number) {
  // Shifting by the zone and then using gmtime_r gives the weekday in the phrase's zone rather
  // than in the local one.
  const std::time_t local = start - zone_west;
  std::tm tm{};
  if (gmtime_r(&local, &tm) == nullptr) return 0;
  const std::time_t t =
      start +
      static_cast<std::time_t>((day_number - tm.tm_wday + 7) % 7) *
          day_seconds +
      static_cast<std::time_t>(7) * day_seconds *
          (ordinal > 0 ? ordinal - 1 : ordinal);
  return dst_mode == DST_MAYBE ? DSTcorrect(start, t) : t - start;
}

// A month step that lands past the end of the target month ("jan 31 + 1
// month") moves to that month's last day instead of failing. Returns false
// when the target is out of range.
bool RelativeMonth(std::time_t start, long zone_west, std::int64_t months,
                   std::time_t* delta) {
  *delta = 0;
  // Leaving early keeps a text without months from being refused by Convert's range of years.
  if (months == 0) return true;
  std::tm tm{};
  if (localtime_r(&start, &tm) == nullptr) return false;
  const std::int64_t m =
      12 * (static_cast<std::int64_t>(tm.tm_year) + 1900) + tm.tm_mon + months;
  // Checked while still 64 bits wide, before the year is narrowed to int.
  if (m < 0 || m / 12 > 9999) return false;
  // With m counted from year 0, January 2009 plus one month is 24108 + 1 = 24109, which gives
  // month 2 and year 2009.
  const int month = static_cast<int>(m % 12) + 1;
  const int year = static_cast<int>(m / 12);
  // For January 31 plus one month in 2009, days 31, 30 and 29 fail in Convert and 28 succeeds.
  // Every month has 28 days, so going lower would not help. Start days below 28 skip the loop and
  // are converted once below.
  for (int day = tm.tm_mday; day >= 28; --day) {
    const std::time_t t = Convert(month, day, year, tm.tm_hour, tm.tm_min,
                                  tm.tm_sec, zone_west, DST_MAYBE);
    if (t >= 0) {
      *delta = DSTcorrect(start, t);
      return true;
    }
  }
  const std::time_t t = Convert(month, tm.tm_mday, year, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, zone_west, DST_MAYBE);
  if (t < 0) return false;
  *delta = DSTcorrect(start, t);
  return true;
}

// Seconds from b to a.
long difftm(const std::tm* a, const std::tm* b) {
  // This is the number of the year before, so the leap terms count only finished years; tm_yday
  // already includes the current year's leap day. From 31 December 2008 to 1 January 2009 the sum
  // is 0 - 365 + 1 + 365 = 1 day.
  const long ay = a->tm_year + 1899L;
  const long by = b->tm_year + 1899L;
  const long days = a->tm_yday - b->tm_yday + ((ay >> 2) - (by >> 2)) -
                    (ay / 100 - by / 100) +
                    ((ay / 100 >> 2) - (by / 100 >> 2)) + (ay - by) * 365;
  return days * day_seconds + (a->tm_hour - b->tm_hour) * 3600L +
         (a->tm_min - b->tm_min) * 60L + (a->tm_sec - b->tm_sec);
}

}  // namespace

// Splits the text into tokens, lets phrase fill a date_state, completes missing fields from the
// current day, and then applies the relative amounts. Returns -1 for a text it cannot read or a
// date out of range.
std::time_t get_date(std::time_t now, const char* text) {
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return -1;
  std::tm gmt{};
  const bool have_utc = gmtime_r(&now, &gmt) != nullptr;
  long local_zone = have_utc ? difftm(&gmt, &local) : 0;
  // Restores the standard offset, because Convert takes off the daylight hour itself. At 4 hours
  // west in summer this gives 5.
  if (local.tm_isdst > 0) local_zone += 3600;

  // Recognisers look ahead token by token and stop at the 0 token, so
  // nothing past the terminator is ever read.
  date_token tokens[max_tokens]{};
  int count = 0;
  for (;;) {
    int value = 0;
    const int t = nexttoken(&text, &value);
    if (count == max_tokens - 1 && t != 0) return -1;
    tokens[count].token = t;
    tokens[count].value = value;
    ++count;
    if (t == 0) break;
  }

  // Starting from zero makes midnight the default time, so "12/25/2009" means 00:00 that day.
  date_state s{};
  s.cursor = tokens;
  // Every accepted phrase consumes at least one token, so the loop ends.
  while (s.cursor->token != 0)
    if (!phrase(&s)) return -1;

  std::tm ref = local;
  if (!s.have_zone) {
    s.zone_west = local_zone;
    s.dst_mode = DST_MAYBE;
  } else if (have_utc) {
    // With a zone in the text, "today" is that zone's day: at 02:00 UTC on the 2nd, "10:00 est"
    // refers to the 1st.
    const std::time_t shifted = now - s.zone_west;
    if (gmtime_r(&shifted, &ref) == nullptr) return -1;
  }
  if (!s.have_year) s.year = ref.tm_year + 1900;
  if (!s.have_month) s.month = ref.tm_mon + 1;
  if (!s.have_day) s.day = ref.tm_mday;

  // Duplicates such as two times or two dates are refused. Relative amounts may repeat, since they
  // are summed.
  if (s.have_time > 1 || s.have_zone > 1 || s.have_weekday > 1 ||
      s.have_year > 1 || s.have_month > 1 || s.have_day > 1)
    return -1;

  std::time_t start;
  if (s.have_year || s.have_month || s.have_day || s.have_time ||
      s.have_weekday) {
    start = Convert(s.month, s.day, s.year, s.hour, s.minutes, s.seconds,
                    s.zone_west, s.dst_mode);
    if (start < 0) return -1;
  } else {
    start = now;
    // With neither a date, a time nor an amount, as in an empty text, the result is the last
    // midnight. "2 days ago" instead counts from the current second.
    if (!s.have_rel)
      start -= (ref.tm_hour * 60L + ref.tm_min) * 60L + ref.tm_sec;
  }

  // Seconds go first and months are applied to the day reached: in 2009 "jan 30 + 1 day + 1 month"
  // goes to January 31 and then February 28. The other order would end on March 1.
  start += static_cast<std::time_t>(s.rel_seconds);
  std::time_t month_delta;
  if (!RelativeMonth(start, s.zone_west, s.rel_months, &month_delta)) return -1;
  start += month_delta;

  // The weekday moves the result only when no part of a date was given. In "friday 12/25/2009" it
  // is accepted but neither used nor compared with the date.
  if (s.have_weekday && !s.have_year && !s.have_month && !s.have_day)
    start += RelativeDate(start, s.zone_west, s.dst_mode, s.day_ordinal,
                          s.day_number);

  // -1 is reserved for failure, so a real result of one second before 1970 is returned as 0.
  return start == -1 ? 0 : start;
}
