// pellam's command line: the option parser (short option groups, long
// options by unique prefix, -W), the -R owner spec, the option effects and
// the mode rules.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cpio.h"
#include "err.h"
#include "matching.h"

namespace {

constexpr const char short_options[] =
    "0AaBC:cdE:F:f:H:hI:iJjLlmnO:opR:rtuvW:yZz";

struct long_option {
  const char* name;
  bool has_arg;
  int code;
};

// The order decides which two names an ambiguity message shows.
constexpr long_option long_options[] = {
    {"create", false, 'o'},
    {"extract", false, 'i'},
    {"file", true, 'F'},
    {"format", true, 'H'},
    {"help", false, 'h'},
    {"insecure", false, OPTION_INSECURE},
    {"link", false, 'l'},
    {"list", false, 't'},
    {"lzma", false, OPTION_LZMA},
    {"make-directories", false, 'd'},
    {"no-preserve-owner", false, OPTION_NO_PRESERVE_OWNER},
    {"null", false, '0'},
    {"numeric-uid-gid", false, 'n'},
    {"owner", true, 'R'},
    {"pass-through", false, 'p'},
    {"preserve-modification-time", false, 'm'},
    {"preserve-owner", false, OPTION_PRESERVE_OWNER},
    {"quiet", false, OPTION_QUIET},
    {"unconditional", false, 'u'},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
    // Extensions, after the table above; no older name begins like these,
    // so no abbreviation or ambiguity message changes.
    {"zstd", false, OPTION_ZSTD},
    {"threads", true, OPTION_THREADS},
};

// One command line per process: the position lives here, not in the record.
bool started = false;
const char* pending_letters =
    nullptr;  // unread letters of the current "-abc" word

const char* next_word(pellam* p) {
  if (p->arg_count <= 0) return nullptr;
  --p->arg_count;
  return *p->arg_list++;
}

// The table entry `typed` selects: an exact name, else the only name it is
// a prefix of. `second` is set when the prefix fits more than one name; it
// is the candidate found before `first`.
struct long_match {
  const long_option* first = nullptr;
  const long_option* second = nullptr;
};
long_match find_long(std::string_view typed) {
  long_match m;
  if (typed.empty()) return m;
  for (const long_option& o : long_options) {
    const std::string_view name(o.name);
    if (!name.starts_with(typed)) continue;
    if (name.size() == typed.size()) return long_match{&o, nullptr};
    m.second = m.first;
    m.first = &o;
  }
  return m;
}

// `text` followed "--" or -W; `prefix` is how the user typed it.
int parse_long(pellam* p, const char* text, const char* prefix) {
  const char* eq = std::strchr(text, '=');
  const std::string_view typed =
      eq ? std::string_view(text, static_cast<std::size_t>(eq - text))
         : std::string_view(text);
  if (eq) p->opt_argument = eq + 1;
  const long_match m = find_long(typed);
  if (m.first == nullptr) {
    orle_warnc(0, "Option %s%s is not supported", prefix, text);
    return '?';
  }
  if (m.second != nullptr) {
    orle_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", prefix, text,
               m.first->name, m.second->name);
    return '?';
  }
  const long_option& o = *m.first;
  if (o.has_arg && p->opt_argument == nullptr) {
    p->opt_argument = next_word(p);
    if (p->opt_argument == nullptr) {
      orle_warnc(0, "Option %s%s requires an argument", prefix, o.name);
      return '?';
    }
  } else if (!o.has_arg && p->opt_argument != nullptr) {
    orle_warnc(0, "Option %s%s does not allow an argument", prefix, o.name);
    return '?';
  }
  return o.code;
}

// Looks the user or group part of a -R spec up by name, then as a decimal
// number. False when it is neither.
bool lookup_id(const std::string& part, bool is_user, int* id, int* gid) {
  if (is_user) {
    if (const passwd* pw = getpwnam(part.c_str()); pw != nullptr) {
      *id = static_cast<int>(pw->pw_uid);
      if (gid != nullptr) *gid = static_cast<int>(pw->pw_gid);
      return true;
    }
  } else if (const struct group* gr = getgrnam(part.c_str()); gr != nullptr) {
    *id = static_cast<int>(gr->gr_gid);
    return true;
  }
  int value = 0;
  const char* end = part.data() + part.size();
  const auto [ptr, ec] = std::from_chars(part.data(), end, value);
  // A negative number would read as "keep the file's own".
  if (part.empty() || ec != std::errc() || ptr != end || value < 0)
    return false;
  *id = value;
  return true;
}

// Leading-number parse: junk gives 0, overflow saturates.
long leading_number(const char* text) { return std::strtol(text, nullptr, 10); }

// --threads=N: 1 to 64 threads; 0 leaves the choice to the library.
int parse_threads(const char* arg) {
  int n = 0;
  for (const char* c = arg; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || (n = n * 10 + (*c - '0')) > 64) {
      n = -1;
      break;
    }
  }
  if (n < 0 || arg[0] == '\0')
    orle_errc(1, 0, "--threads value is not a number from 0 to 64");
  return n;
}

void set_mode(pellam* p, char letter) {
  if (p->mode_letter != 0)
    orle_errc(1, 0, "Cannot use both -%c and -%c", letter, p->mode_letter);
  p->mode_letter = letter;
}

}  // namespace

void cpio_getopt_reset() {
  started = false;
  pending_letters = nullptr;
}

int cpio_getopt(pellam* p) {
  p->opt_argument = nullptr;
  if (!started) {
    started = true;
    next_word(p);  // the program name
  }
  while (pending_letters == nullptr || *pending_letters == '\0') {
    pending_letters = nullptr;
    if (p->arg_count <= 0 || p->arg_list[0][0] != '-') return -1;
    const char* word = next_word(p);
    if (std::strcmp(word, "--") == 0) return -1;
    if (word[1] == '-') return parse_long(p, word + 2, "--");
    pending_letters = word + 1;  // a lone "-" is an empty group, skipped
  }
  const char letter = *pending_letters++;
  const char* spec =
      letter == ':' ? nullptr : std::strchr(short_options, letter);
  if (spec == nullptr) return '?';
  if (spec[1] != ':') return letter;
  // The argument is the rest of this word, else the next word.
  const char* arg = *pending_letters != '\0' ? pending_letters : next_word(p);
  pending_letters = nullptr;
  if (arg == nullptr) {
    orle_warnc(0, "Option -%c requires an argument", letter);
    return '?';
  }
  if (letter == 'W') return parse_long(p, arg, "-W ");
  p->opt_argument = arg;
  return letter;
}

const char* owner_parse(const char* spec, int* uid, int* gid) {
  static char message[128];
  *uid = -1;
  *gid = -1;
  if (spec[0] == '\0') return "Invalid empty user/group spec";
  const std::string_view text(spec);
  const std::size_t sep = text.find_first_of(".:");
  const bool has_separator = sep != std::string_view::npos;
  const std::string user(text.substr(0, sep));
  const std::string group_part(has_separator ? text.substr(sep + 1) : "");
  if (!user.empty() &&
      !lookup_id(user, true, uid, has_separator ? gid : nullptr)) {
    std::snprintf(message, sizeof message, "Couldn't lookup user ``%s''",
                  user.c_str());
    return message;
  }
  if (!group_part.empty() && !lookup_id(group_part, false, gid, nullptr)) {
    std::snprintf(message, sizeof message, "Couldn't lookup group ``%s''",
                  group_part.c_str());
    return message;
  }
  return nullptr;
}

void pellam_parse_command_line(pellam* p) {
  int opt;
  while ((opt = cpio_getopt(p)) != -1) {
    const char* arg = p->opt_argument;
    switch (opt) {
    case '0': p->null_names = 1; break;
    case 'A': p->append_mode = true; break;
    case 'a': p->reset_atime = true; break;
    case 'B': p->block_bytes = 5120; break;
    case 'C': {
      const long n = leading_number(arg);
      if (n <= 0 || n > 0x7fffffff)
        orle_errc(1, 0, "Invalid blocksize %s", arg);
      p->block_bytes = static_cast<int>(n);
      break;
    }
    case 'c': p->format_name = "odc"; break;
    case 'd': p->disk_options &= ~DISK_NO_AUTO_DIRS; break;
    case 'E': orle_include_from_file(&p->patterns, arg, p->null_names); break;
    case 'F':
    case 'I':
    case 'O': p->archive_name = arg; break;
    case 'f': orle_exclude(&p->patterns, arg); break;
    case 'H': p->format_name = arg; break;
    case 'h': long_help();
    case 'i': set_mode(p, 'i'); break;
    case 'J':
    case 'j':
    case 'y':
    case 'Z':
    case 'z': p->compression_code = static_cast<char>(opt); break;
    case OPTION_LZMA: p->compression_code = pellam_lzma_code; break;
    case OPTION_ZSTD: p->compression_code = pellam_zstd_code; break;
    case OPTION_THREADS: p->compression_threads = parse_threads(arg); break;
    case 'L': p->follow_links = true; break;
    case 'l': p->link_files = true; break;
    case 'm': p->disk_options |= DISK_RESTORE_TIMES; break;
    case 'n': p->numeric_ids = true; break;
    case 'o': set_mode(p, 'o'); break;
    case 'p':
      set_mode(p, 'p');
      // The names come from the user, and "../" or a leading "/" among
      // them means what it says.
      p->disk_options &= ~(DISK_GUARD_DOTDOT | DISK_GUARD_ABSOLUTE);
      break;
    case 'R': {
      int uid = -1;
      int gid = -1;
      if (const char* error = owner_parse(arg, &uid, &gid); error != nullptr) {
        orle_warnc(-1, "%s", error);
        usage();
      }
      if (uid != -1) p->uid_override = uid;
      if (gid != -1) p->gid_override = gid;
      break;
    }
    case 'r': p->rename_each = true; break;
    case 't': p->list_only = true; break;
    case 'u': p->disk_options &= ~DISK_KEEP_NEWER; break;
    case 'v': ++p->verbosity; break;
    case OPTION_INSECURE:
      p->disk_options &=
          ~(DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT | DISK_GUARD_ABSOLUTE);
      break;
    case OPTION_NO_PRESERVE_OWNER:
      p->disk_options &= ~DISK_RESTORE_OWNER;
      break;
    case OPTION_PRESERVE_OWNER: p->disk_options |= DISK_RESTORE_OWNER; break;
    case OPTION_QUIET: p->quiet = true; break;
    case OPTION_VERSION: version();
    default: usage();
    }
  }

  if (p->list_only && p->mode_letter == 0) p->mode_letter = 'i';
  if (p->list_only && p->mode_letter != 'i')
    orle_errc(1, 0, "Option -t requires -i");
  if (p->numeric_ids && !p->list_only)
    orle_errc(1, 0, "Option -n requires -it");
  if (p->format_name != nullptr && p->mode_letter != 'o')
    orle_errc(1, 0, "Option --format requires -o");
  if (p->link_files && p->mode_letter != 'p')
    orle_errc(1, 0, "Option -l requires -p");
}
