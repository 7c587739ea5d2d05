// stowel's own option parser: the old-style first word without a dash,
// bundled short options, long options by unique prefix, and -W.
#include <cstddef>
#include <cstring>
#include <span>

#include "err.h"
#include "stowel.h"

namespace {

enum class parse_state { start, bundle, next_word, short_opts };

// One command line per process: the position lives here, not in the record.
parse_state state = parse_state::start;
const char* opt_word = nullptr;  // unread rest of the current word

constexpr const char short_options[] =
    "aBb:C:cf:HhI:JjkLlmnOoPpqrSs:T:tUuvW:wX:xyZz";

struct long_option {
  const char* name;
  bool has_arg;
  int code;
  // The argument may come after an equals sign, never as the next word.
  bool has_optional_arg = false;
};

// The order decides which two names an ambiguity message shows.
constexpr long_option long_options[] = {
    {"absolute-paths", false, 'P'},
    {"append", false, 'r'},
    {"block-size", true, 'b'},
    {"bunzip2", false, 'j'},
    {"bzip", false, 'j'},
    {"bzip2", false, 'j'},
    {"cd", true, 'C'},
    {"check-links", false, OPTION_CHECK_LINKS},
    {"chroot", false, OPTION_CHROOT},
    {"compress", false, 'Z'},
    {"confirmation", false, 'w'},
    {"create", false, 'c'},
    {"dereference", false, 'L'},
    {"directory", true, 'C'},
    {"exclude", true, OPTION_EXCLUDE},
    {"exclude-from", true, 'X'},
    {"extract", false, 'x'},
    {"fast-read", false, 'q'},
    {"file", true, 'f'},
    {"files-from", true, 'T'},
    {"format", true, OPTION_FORMAT},
    {"options", true, OPTION_OPTIONS},
    {"gunzip", false, 'z'},
    {"gzip", false, 'z'},
    {"help", false, OPTION_HELP},
    {"include", true, OPTION_INCLUDE},
    {"interactive", false, 'w'},
    {"insecure", false, 'P'},
    {"keep-newer-files", false, OPTION_KEEP_NEWER_FILES},
    {"keep-old-files", false, 'k'},
    {"list", false, 't'},
    {"lzma", false, OPTION_LZMA},
    {"modification-time", false, 'm'},
    {"newer", true, OPTION_NEWER_CTIME},
    {"newer-ctime", true, OPTION_NEWER_CTIME},
    {"newer-ctime-than", true, OPTION_NEWER_CTIME_THAN},
    {"newer-mtime", true, OPTION_NEWER_MTIME},
    {"newer-mtime-than", true, OPTION_NEWER_MTIME_THAN},
    {"newer-than", true, OPTION_NEWER_CTIME_THAN},
    {"nodump", false, OPTION_NODUMP},
    {"norecurse", false, 'n'},
    {"no-recursion", false, 'n'},
    {"no-same-owner", false, OPTION_NO_SAME_OWNER},
    {"no-same-permissions", false, OPTION_NO_SAME_PERMISSIONS},
    {"null", false, OPTION_NULL},
    {"numeric-owner", false, OPTION_NUMERIC_OWNER},
    {"one-file-system", false, OPTION_ONE_FILE_SYSTEM},
    {"posix", false, OPTION_POSIX},
    {"preserve-permissions", false, 'p'},
    {"read-full-blocks", false, 'B'},
    {"same-owner", false, OPTION_SAME_OWNER},
    {"same-permissions", false, 'p'},
    {"strip-components", true, OPTION_STRIP_COMPONENTS},
    {"to-stdout", false, 'O'},
    {"totals", false, OPTION_TOTALS},
    {"uncompress", false, 'Z'},
    {"unlink", false, 'U'},
    {"unlink-first", false, 'U'},
    {"update", false, 'u'},
    {"use-compress-program", true, OPTION_USE_COMPRESS_PROGRAM},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
};

// Extensions, scanned after the table above and only when no name there
// matched: every abbreviation that worked before these were added still
// means what it meant, and every ambiguity message names the same two.
constexpr long_option extension_options[] = {
    {"acls", false, OPTION_ACLS},
    {"auto-compress", false, 'a'},
    {"checkpoint", false, OPTION_CHECKPOINT, true},
    {"clamp-mtime", false, OPTION_CLAMP_MTIME},
    {"exclude-vcs", false, OPTION_EXCLUDE_VCS},
    {"full-time", false, OPTION_FULL_TIME},
    {"group", true, OPTION_GROUP},
    {"mtime", true, OPTION_MTIME},
    {"no-acls", false, OPTION_NO_ACLS},
    {"no-wildcards", false, OPTION_NO_WILDCARDS},
    {"no-xattrs", false, OPTION_NO_XATTRS},
    {"owner", true, OPTION_OWNER},
    {"skip-old-files", false, OPTION_SKIP_OLD_FILES},
    {"sort", true, OPTION_SORT},
    {"threads", true, OPTION_THREADS},
    {"utc", false, OPTION_UTC},
    {"wildcards", false, OPTION_WILDCARDS},
    {"xattrs", false, OPTION_XATTRS},
    {"zstd", false, OPTION_ZSTD},
};

// The entry of short option `c` in short_options, or null.
const char* find_short(char c) {
  if (c == ':' || c == '\0') return nullptr;
  return std::strchr(short_options, c);
}

const char* take_word(stowel* st) {
  if (st->arg_count <= 0) return nullptr;
  const char* w = st->arg_list[0];
  ++st->arg_list;
  --st->arg_count;
  return w;
}

struct long_match {
  const long_option* match = nullptr;
  const long_option* runner_up = nullptr;  // set when the name is ambiguous
};

// The entry of `table` that the first `typed_len` characters of `text`
// name: the exact name, or the only one that begins with them.
long_match find_long(std::span<const long_option> table, const char* text,
                     std::size_t typed_len) {
  long_match found;
  for (const long_option& o : table) {
    if (o.name[0] != text[0] || std::strncmp(o.name, text, typed_len) != 0)
      continue;
    if (std::strlen(o.name) == typed_len) {
      // An exact name is never ambiguous, however many names extend it.
      return {&o, nullptr};
    }
    found.runner_up = found.match;
    found.match = &o;
  }
  return found;
}

// `text` is what followed "--" or -W; `prefix` is how the user typed it.
int parse_long(stowel* st, const char* text, const char* prefix) {
  const char* eq = std::strchr(text, '=');
  const std::size_t typed_len =
      eq != nullptr ? static_cast<std::size_t>(eq - text) : std::strlen(text);
  if (eq != nullptr) st->opt_argument = eq + 1;

  long_match found = find_long(long_options, text, typed_len);
  if (found.match == nullptr)
    found = find_long(extension_options, text, typed_len);
  const long_option* match = found.match;
  const long_option* runner_up = found.runner_up;
  if (match == nullptr) {
    orle_warnc(0, "Option %s%s is not supported", prefix, text);
    return '?';
  }
  if (runner_up != nullptr) {
    orle_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", prefix, text,
               match->name, runner_up->name);
    return '?';
  }
  if (match->has_optional_arg) return match->code;
  if (match->has_arg && st->opt_argument == nullptr) {
    st->opt_argument = take_word(st);
    if (st->opt_argument == nullptr) {
      orle_warnc(0, "Option %s%s requires an argument", prefix, match->name);
      return '?';
    }
  }
  if (!match->has_arg && st->opt_argument != nullptr) {
    orle_warnc(0, "Option %s%s does not allow an argument", prefix,
               match->name);
    return '?';
  }
  return match->code;
}

}  // namespace

void stowel_getopt_reset() {
  state = parse_state::start;
  opt_word = nullptr;
}

int stowel_getopt(stowel* st) {
  st->opt_argument = nullptr;

  if (state == parse_state::start) {
    state = parse_state::next_word;
    if (st->arg_count <= 0) {
      st->arg_count = 0;
      return -1;
    }
    ++st->arg_list;  // the program name
    --st->arg_count;
    if (st->arg_count == 0) return -1;
    if (st->arg_list[0][0] != '-') {
      // tar's historical form: "cvf out.tar dir".
      opt_word = take_word(st);
      state = parse_state::bundle;
    }
  }

  if (state == parse_state::bundle) {
    const char c = *opt_word;
    if (c != '\0') {
      ++opt_word;
      const char* p = find_short(c);
      if (p == nullptr) return '?';
      if (p[1] == ':') {
        // Arguments are the words after the cluster, in the letters' order.
        const char* arg = take_word(st);
        if (arg == nullptr) {
          orle_warnc(0, "Option %c requires an argument", c);
          return '?';
        }
        if (c == 'W') return parse_long(st, arg, "-W ");
        st->opt_argument = arg;
      }
      return c;
    }
    state = parse_state::next_word;
  }

  for (;;) {
    if (state == parse_state::next_word) {
      if (st->arg_count <= 0 || st->arg_list[0][0] != '-') return -1;
      if (std::strcmp(st->arg_list[0], "--") == 0) {
        take_word(st);
        return -1;
      }
      opt_word = take_word(st);
      if (opt_word[1] == '-') return parse_long(st, opt_word + 2, "--");
      ++opt_word;
      state = parse_state::short_opts;
    }

    const char c = *opt_word;
    if (c == '\0') {
      state = parse_state::next_word;
      continue;
    }
    ++opt_word;
    const char* p = find_short(c);
    if (p == nullptr) return '?';
    if (p[1] != ':') return c;

    // The argument is the rest of this word, else the next word.
    const char* arg = opt_word;
    if (*arg == '\0') {
      arg = take_word(st);
      if (arg == nullptr) {
        orle_warnc(0, "Option -%c requires an argument", c);
        return '?';
      }
    }
    state = parse_state::next_word;
    if (c == 'W') return parse_long(st, arg, "-W ");
    st->opt_argument = arg;
    return c;
  }
}
