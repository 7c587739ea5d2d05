// stowel's entry point: start-up, the option effects, the mode rules and the
// exit status.
#include "stowel.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "err.h"
#include "matching.h"
#include "tree.h"

namespace {

// Written only by the SIGUSR1 handler and need_report.
volatile std::sig_atomic_t report_requested = 0;

// Not a printf format: long_help prints it character by character and swaps only the pair %p for
// the program name, so any other percent sign would come out as it stands.
constexpr const char* help_text =
    "First option must be a mode specifier:\n"
    "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract\n"
    "Common Options:\n"
    "  -b #  Use # 512-byte records per I/O block\n"
    "  -f <filename>  Location of archive (default /dev/tape)\n"
    "  -v    Verbose\n"
    "  -w    Interactive\n"
    "Create: %p -c [options] [<file> | <dir> | @<archive> | -C <dir> ]\n"
    "  <file>, <dir>  add these items to archive\n"
    "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma\n"
    "  --format {ustar|pax|cpio|shar}  Select archive format\n"
    "  --exclude <pattern>  Skip files that match pattern\n"
    "  -C <dir>  Change to <dir> before processing remaining files\n"
    "  @<archive>  Add entries from <archive> to output\n"
    "List: %p -t [options] [<patterns>]\n"
    "  <patterns>  If specified, list only entries that match\n"
    "Extract: %p -x [options] [<patterns>]\n"
    "  <patterns>  If specified, extract only entries that match\n"
    "  -k    Keep (don't overwrite) existing files\n"
    "  -m    Don't restore modification times\n"
    "  -O    Write entries to stdout, don't restore to disk\n"
    "  -p    Restore exact permissions (set-user-id bits, no umask)\n"
    "Extensions (options of GNU tar):\n"
    "  --zstd  Compress archive with zstd; -a  Compress by archive suffix\n"
    "  --sort=name  Archive directory contents in name order\n"
    "  --mtime=DATE [--clamp-mtime]  Give entries this time (or at most it)\n"
    "  --owner=NAME[:UID], --group=NAME[:GID]  Store this owner and group\n"
    "  --exclude-vcs  Skip version-control files (.git, CVS, ...)\n"
    "  --wildcards, --no-wildcards  Patterns have wildcards, or are literal\n"
    "  --full-time, --utc  List dates as YYYY-MM-DD HH:MM:SS (in UTC)\n"
    "  --skip-old-files  Leave existing files alone, silently\n"
    "  --checkpoint[=N]  Say so every N records (default 10)\n"
    "  --xattrs, --acls  Archive (or restore) extended attributes, ACLs\n"
    "  --no-xattrs, --no-acls  Neither archive nor restore them\n"
    "  --threads=N  Threads to compress and extract with (default: the "
    "processors, at most 8)\n";

// Handled as one set: -p and the super-user defaults turn on all four bits and
// --no-same-permissions clears all four. ACLs and extended attributes can still be chosen singly,
// through apply_choice after the options are read.
constexpr int restore_all_perms = DISK_RESTORE_PERMS | DISK_RESTORE_ACLS |
                                  DISK_RESTORE_XATTRS | DISK_RESTORE_FFLAGS;

// A choice of 0 means neither form of the option was given, and the bit keeps whatever the
// defaults and the other options left there.
void apply_choice(stowel* st, int choice, int bit) {
  if (choice > 0) st->disk_options |= bit;
  if (choice < 0) st->disk_options &= ~bit;
}

// How a compression option is named in messages: "--lzma" has no letter.
struct option_text {
  // The longest texts, "--lzma" and "--zstd", take six characters and the terminator, seven of the
  // eight bytes.
  char text[8];
};
// Returned by value, so that two results can stand in one message, as in set_compression, without
// sharing a buffer.
option_text compression_text(char code) {
  // Zeroing the array supplies the terminator for the two-character form, where only text[0] and
  // text[1] are set.
  option_text t{};
  if (code == stowel_lzma_code) {
    std::strcpy(t.text, "--lzma");
  } else if (code == stowel_zstd_code) {
    std::strcpy(t.text, "--zstd");
  } else {
    t.text[0] = '-';
    t.text[1] = code;
  }
  return t;
}

// Code 0 stands for no compression option so far. -a does not come through here: it sets a flag of
// its own and so never clashes with an explicit choice.
void set_compression(stowel* st, char code) {
  if (st->compression_code != 0) {
    // Unlike a repeated mode letter, a repeated compression option is an
    // error: the two might disagree.
    orle_errc(1, 0, "Can't specify both %s and %s", compression_text(code).text,
              compression_text(st->compression_code).text);
  }
  st->compression_code = code;
}

// Leading-number parse: junk gives 0, overflow saturates.
long leading_number(const char* text) { return std::strtol(text, nullptr, 10); }

// Takes the floor from an existing file, following symbolic links, and keeps the nanoseconds so
// that files changed within the same second can be told apart. The list and extract loop applies a
// floor only when its seconds are above 0.
void file_time_floor(const char* path, bool use_mtime, std::time_t* sec,
                     long* nsec) {
  struct stat sb;
  if (stat(path, &sb) != 0) orle_errc(1, 0, "Can't open file %s", path);
  if (use_mtime) {
    *sec = sb.st_mtim.tv_sec;
    *nsec = sb.st_mtim.tv_nsec;
  } else {
    *sec = sb.st_ctim.tv_sec;
    *nsec = sb.st_ctim.tv_nsec;
  }
}

// The caller passes the moment read at start-up, so every date on one command line is parsed
// against the same "now". A result of -1 is taken as a failed parse and ends the run.
std::time_t parse_date_floor(std::time_t now, const char* text) {
  const std::time_t t = get_date(now, text);
  if (t == -1) orle_errc(1, 0, "Can't parse date '%s'", text);
  return t;
}

// ---- Extensions

// The names GNU tar's manual lists for --exclude-vcs: the directories and
// files of version-control systems.
constexpr const char* vcs_names[] = {
    "CVS",          "RCS",        "SCCS",
    ".git",         ".gitignore", ".gitattributes",
    ".gitmodules",  ".cvsignore", ".svn",
    ".arch-ids",    "{arch}",     "=RELEASE-ID",
    "=meta-update", "=update",    ".bzr",
    ".bzrignore",   ".bzrtags",   ".hg",
    ".hgignore",    ".hgtags",    "_darcs"};

// Decimal digits only, with an optional sign where `is_signed`; false for
// anything else, an empty text or a value out of range.
bool parse_integer(const char* text, bool is_signed, long long* value) {
  // strtoll alone would also take leading blanks and a plus sign. Requiring a digit first, or
  // right after an allowed minus, shuts those out along with the empty text.
  const char* digits = is_signed && text[0] == '-' ? text + 1 : text;
  if (!std::isdigit(static_cast<unsigned char>(digits[0]))) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look out of range.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  // Trailing characters, as in "12x", fail here too. On any failure *value is left untouched, so
  // callers must test the result before using it.
  if (*end != '\0' || errno != 0) return false;
  *value = v;
  return true;
}

// --mtime=DATE: "@SECONDS[.FRACTION]", the name of a file (beginning with
// "/" or ".") whose modification time is taken, or a date in the date
// parser's forms, which also takes ISO 8601's "T" between date and time.
void parse_forced_mtime(stowel* st, std::time_t now, const char* arg) {
  // A separate flag is needed because 0 is a valid time. The --clamp-mtime check after option
  // parsing relies on it.
  st->has_forced_mtime = true;
  // The date form at the end sets only the seconds; without this, a fraction from an earlier
  // --mtime would survive.
  st->forced_mtime_nsec = 0;
  if (arg[0] == '@') {
    std::string seconds(arg + 1);
    std::string fraction;
    // The split is at the first dot: "@12.5" gives "12" and "5". A second dot ends up in the
    // fraction and is refused by the digit test.
    if (const std::size_t dot = seconds.find('.'); dot != std::string::npos) {
      fraction = seconds.substr(dot + 1);
      seconds.resize(dot);
    }
    long long value = 0;
    // An empty fraction is accepted, so "@12." means 12 exactly. More than nine digits are refused
    // rather than rounded, since the result is held in nanoseconds.
    const bool fraction_ok =
        fraction.size() <= 9 &&
        fraction.find_first_not_of("0123456789") == std::string::npos;
    if (!parse_integer(seconds.c_str(), true, &value) || !fraction_ok)
      orle_errc(1, 0, "Can't parse date '%s'", arg);
    long nsec = 0;
    // Missing digits count as zeros on the right, scaling the fraction to nine places: "5" becomes
    // 500000000 and "25" becomes 250000000.
    for (std::size_t i = 0; i < 9; ++i)
      nsec = nsec * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    // -1.5 seconds is -2 seconds and a half.
    if (nsec != 0 && seconds[0] == '-') {
      // The sign is read from the text because "-0" parses to 0: "@-0.5" becomes -1 second plus
      // 500000000 ns, and "@-1.25" becomes -2 plus 750000000. The nanoseconds thus stay between 0
      // and 999999999.
      --value;
      nsec = 1000000000 - nsec;
    }
    st->forced_mtime_sec = static_cast<std::time_t>(value);
    st->forced_mtime_nsec = nsec;
    return;
  }
  // A relative file name has to start with a dot, as in "./stamp", or it is parsed as a date. The
  // file is looked up at once, while any -C is only recorded, so the name is relative to the
  // starting directory.
  if (arg[0] == '/' || arg[0] == '.') {
    struct stat sb;
    if (stat(arg, &sb) != 0)
      orle_errc(1, errno, "Date sample file %s not found", arg);
    st->forced_mtime_sec = sb.st_mtim.tv_sec;
    st->forced_mtime_nsec = sb.st_mtim.tv_nsec;
    return;
  }
  std::string text(arg);
  // The length test comes first because it makes indexes 4, 7 and 10 valid. "2024-05-01T10:00"
  // becomes "2024-05-01 10:00"; a T elsewhere, as in a month or zone name, is left alone.
  if (text.size() > 10 && text[4] == '-' && text[7] == '-' &&
      (text[10] == 'T' || text[10] == 't'))
    text[10] = ' ';
  st->forced_mtime_sec = parse_date_floor(now, text.c_str());
}

// --owner / --group: NAME, ID, NAME:ID or :ID, as GNU tar takes them. A
// number alone is an id whose name is looked up; a name alone keeps the
// file's id unless the system knows the name.
id_override parse_owner_group(const char* arg, bool is_group) {
  // Gives an empty string when the system has no entry for the number. The name is copied out
  // because the lookup functions return storage that a later lookup may overwrite.
  auto name_of = [is_group](unsigned long n) -> std::string {
    if (is_group) {
      const struct group* g = getgrgid(static_cast<gid_t>(n));
      return g != nullptr ? g->gr_name : "";
    }
    const struct passwd* pw = getpwuid(static_cast<uid_t>(n));
    return pw != nullptr ? pw->pw_name : "";
  };
  // The largest value a 32-bit id can hold, 4294967295; 4294967296 is refused below.
  constexpr long long id_max = 0xffffffffLL;
  id_override o;
  // Set for every form, even when the looked-up name turns out empty. has_id, by contrast, stays
  // unset for a bare name the system does not know.
  o.has_name = true;
  const char* colon = std::strchr(arg, ':');
  const char* number = colon != nullptr ? colon + 1 : arg;
  long long n = 0;
  // A colon forces the numeric form, so "joe:" and "joe:x" are errors. Without one, the whole text
  // must be a number: "100" is an id, while "100abc" falls through and is taken as a name.
  if (colon != nullptr || (std::isdigit(static_cast<unsigned char>(arg[0])) &&
                           parse_integer(arg, false, &n))) {
    if (!parse_integer(number, false, &n) || n > id_max)
      orle_errc(1, 0, "%s: Invalid owner or group ID", number);
    o.has_id = true;
    o.id = static_cast<unsigned long>(n);
    // "joe:100" stores both parts as given, without checking that they belong together. ":100" and
    // "100" have the name looked up from the id.
    o.name = colon != nullptr && colon != arg ? std::string(arg, colon)
                                              : name_of(o.id);
    return o;
  }
  // The name is kept whether or not the lookup below finds it, so a name unknown on this system
  // can still be stored.
  o.name = arg;
  if (is_group) {
    if (const struct group* g = getgrnam(arg); g != nullptr) {
      o.has_id = true;
      o.id = g->gr_gid;
    }
  } else if (const struct passwd* pw = getpwnam(arg); pw != nullptr) {
    o.has_id = true;
    o.id = pw->pw_uid;
  }
  return o;
}

// --sort=ORDER: none, name or inode, or an abbreviation of one.
int parse_sort_order(const char* arg) {
  struct order_name {
    const char* name;
    tree_order order;
  };
  constexpr order_name orders[] = {{"none", TREE_ORDER_NONE},
                                   {"name", TREE_ORDER_NAME},
                                   {"inode", TREE_ORDER_INODE}};
  const std::size_t n = std::strlen(arg);
  const order_name* found = nullptr;
  int candidates = 0;
  // An exact name returns at once; otherwise prefixes are counted. "na" leaves only name and "i"
  // only inode, but "n" fits both none and name and is ambiguous. An empty argument would be a
  // prefix of everything, so it is skipped and reported as invalid.
  for (const order_name& o : orders) {
    if (n == 0 || std::strncmp(o.name, arg, n) != 0) continue;
    if (o.name[n] == '\0') return o.order;
    found = &o;
    ++candidates;
  }
  if (candidates != 1)
    orle_errc(1, 0,
              "%s argument '%s' for --sort; valid arguments are none, name "
              "and inode",
              candidates > 1 ? "Ambiguous" : "Invalid", arg);
  // Exactly one candidate remains here, so found is not null.
  return found->order;
}

// --checkpoint[=N]: every N records, 10 without a number; 0 or less: never.
long parse_checkpoint(const char* arg) {
  if (arg == nullptr) return 10;
  long long n = 0;
  if (!parse_integer(arg, true, &n))
    orle_errc(1, 0, "--checkpoint value is not an integer");
  // Large values are cut to 1073741824, which fits a long of any width; zero and negative values
  // become 0, which turns the reports off.
  return n > 0 ? static_cast<long>(std::min<long long>(n, 1L << 30)) : 0;
}

// --threads=N: 1 to 64 threads; 0 leaves the choice to the library.
int parse_threads(const char* arg) {
  long long n = 0;
  // The parse allows no sign, so "-1" already fails and only the upper bound needs a test. The
  // value 1 matters to extraction: it keeps the disk writer from using its pool.
  if (!parse_integer(arg, false, &n) || n > 64)
    orle_errc(1, 0, "--threads value is not a number from 0 to 64");
  return static_cast<int>(n);
}

}  // namespace

// Repeating the same letter is accepted, so "-t -t" is valid and just raises the verbosity twice;
// only two different modes conflict.
void set_mode(stowel* st, char letter) {
  if (st->mode_letter != 0 && st->mode_letter != letter)
    orle_errc(1, 0, "Can't specify both -%c and -%c", letter, st->mode_letter);
  st->mode_letter = letter;
}

// Call this only once a mode is known: strchr also finds the terminator, so a mode_letter of 0
// would pass every check. The parser rejects a missing mode before its first call.
void only_mode(stowel* st, const char* option, const char* allowed) {
  if (std::strchr(allowed, st->mode_letter) == nullptr)
    orle_errc(1, 0, "Option %s is not permitted in mode -%c", option,
              st->mode_letter);
}

// Ends the run with status 1. The option loop relies on that for options it does not recognise.
void usage() {
  const char* p = orle_progname;
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "  List:    %s -tf <archive-filename>\n", p);
  std::fprintf(stderr, "  Extract: %s -xf <archive-filename>\n", p);
  std::fprintf(stderr, "  Create:  %s -cf <archive-filename> [filenames...]\n",
               p);
  std::fprintf(stderr, "  Help:    %s --help\n", p);
  std::exit(1);
}

void version() {
  std::printf("stowel %s - %s\n", stowel_version_text, archive_version());
  std::exit(0);
}

// Does not return: it finishes through version(), which exits with status 0. That is why the
// --help case in the option switch has no break.
void long_help() {
  const char* prog = orle_progname;
  std::fflush(stderr);
  std::printf("%s%s: manipulate archive files\n", prog,
              std::strcmp(prog, "stowel") != 0 ? "(stowel)" : "");
  for (const char* p = help_text; *p != '\0'; ++p) {
    // Looking at p[1] stays inside the string, since p[0] is not the terminator; at worst p[1] is.
    // The extra step forward skips the "p".
    if (p[0] == '%' && p[1] == 'p') {
      std::fputs(prog, stdout);
      ++p;
    } else {
      std::putchar(*p);
    }
  }
  version();
}

// Only stores to the flag, since little else is allowed in a signal handler; the report itself is
// made later by code that polls need_report.
void siginfo_handler(int) { report_requested = 1; }

// Reading consumes the request, so one signal gives one report, and several arriving between two
// calls count as one.
int need_report() {
  const int r = report_requested;
  report_requested = 0;
  return r;
}

// Nothing changes directory here; successive -C options are combined as if each had been carried
// out in turn. "-C a -C b" leaves "a/b" pending, and an absolute directory discards what came
// before.
void set_chdir(stowel* st, const char* dir) {
  if (dir[0] == '/') st->pending_dir.reset();
  if (!st->pending_dir) {
    st->pending_dir.reset(strdup(dir));
    if (!st->pending_dir) orle_errc(1, errno, "No memory");
    return;
  }
  const char* old = st->pending_dir.get();
  const std::size_t old_len = std::strlen(old);
  const std::size_t dir_len = std::strlen(dir);
  // The two extra bytes are for the slash between the parts and the terminator.
  owned_text joined(static_cast<char*>(std::malloc(old_len + dir_len + 2)));
  if (!joined) orle_errc(1, errno, "No memory");
  std::size_t n = old_len;
  // One trailing slash is dropped so that "a/" and "b" give "a/b". With "/" as the old directory n
  // becomes 0, and the slash added next restores the root: "/b".
  if (n > 0 && old[n - 1] == '/') --n;
  std::memcpy(joined.get(), old, n);
  joined.get()[n] = '/';
  // The count of dir_len + 1 brings the terminator along.
  std::memcpy(joined.get() + n + 1, dir, dir_len + 1);
  // Must come last: old points into the text that this assignment frees.
  st->pending_dir = std::move(joined);
}

void do_chdir(stowel* st) {
  if (!st->pending_dir) return;
  if (chdir(st->pending_dir.get()) != 0)
    orle_errc(1, errno, "could not chdir to '%s'", st->pending_dir.get());
  // Forgetting the directory keeps a later call from applying a relative one a second time, from
  // inside itself.
  st->pending_dir.reset();
}

// Options take effect in the order they are met, so among those touching the same disk bits the
// later one wins. Rules that depend on the mode wait until after the loop, because the mode letter
// may follow the options it restricts, as in "-O -x".
void stowel_parse_command_line(stowel* st, std::time_t now) {
  bool help_requested = false;
  bool o_seen = false;
  int opt;
  while ((opt = stowel_getopt(st)) != -1) {
    const char* arg = st->opt_argument;
    switch (opt) {
    case 'B': break;  // blocks are always read in full
    case 'b': {
      const long n = leading_number(arg);
      if (n < 1 || n > 8192)
        orle_errc(1, 0, "Argument to -b is out of range (1..8192)");
      // The range check keeps this within an int: at most 8192 * 512 = 4194304 bytes. block_bytes
      // stays 0 without -b, which open_reader takes as a request for the default.
      st->block_bytes = static_cast<int>(n) * 512;
      break;
    }
    case 'C': set_chdir(st, arg); break;
    case 'c': set_mode(st, 'c'); break;
    case 'f':
      // A lone "-" is recorded as a null name, replacing the default from TAPE or /dev/tape.
      st->archive_name = std::strcmp(arg, "-") == 0 ? nullptr : arg;
      break;
    case 'H': st->follow_mode = 'H'; break;
    case 'h':
      // -h has two meanings: with a mode it follows symbolic links like -L, and without one it
      // asks for help. Which applies is settled after the loop.
      st->follow_mode = 'L';
      help_requested = true;
      break;
    case 'I':
    case 'T': st->names_file = arg; break;
    case 'J':
    case 'j':
    case 'y':
    case 'Z':
    case 'z': set_compression(st, static_cast<char>(opt)); break;
    case OPTION_LZMA: set_compression(st, stowel_lzma_code); break;
    case 'k': st->disk_options |= DISK_KEEP_EXISTING; break;
    case 'L': st->follow_mode = 'L'; break;
    case 'l':
    case OPTION_CHECK_LINKS: st->warn_unwritten_links = true; break;
    case 'm': st->disk_options &= ~DISK_RESTORE_TIMES; break;
    case 'n': st->no_descend = true; break;
    case 'O': st->data_to_stdout = true; break;
    case 'o': o_seen = true; break;
    case 'P':
      // Both guards are on by default, so -P has to clear them.
      st->disk_options &= ~(DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT);
      st->allow_absolute = true;
      break;
    case 'p': st->disk_options |= restore_all_perms; break;
    case 'q': st->stop_when_found = true; break;
    case 'r': set_mode(st, 'r'); break;
    case 'S': st->disk_options |= DISK_SPARSE; break;
    case 's': add_substitution(st, arg); break;
    case 't':
      set_mode(st, 't');
      // Listing starts at verbosity 1, which prints names only. "-tv" reaches 2 and with it the
      // long listing, and "-tvv" reaches 3, which adds the format summary at the end.
      ++st->verbosity;
      break;
    case 'U':
      st->disk_options |= DISK_UNLINK_FIRST;
      st->unlink_before = true;
      break;
    case 'u': set_mode(st, 'u'); break;
    case 'v': ++st->verbosity; break;
    case 'w': st->confirm_each = true; break;
    case 'X':
      if (orle_exclude_from_file(&st->patterns, arg) != 0)
        orle_errc(1, 0, "failed to process exclusions from file %s", arg);
      break;
    case 'x': set_mode(st, 'x'); break;
    case OPTION_CHROOT: st->chroot_first = true; break;
    case OPTION_EXCLUDE:
      if (orle_exclude(&st->patterns, arg) != 0)
        orle_errc(1, 0, "Couldn't exclude %s\n", arg);
      break;
    case OPTION_FORMAT: st->format_name = arg; break;
    case OPTION_OPTIONS: st->format_options = arg; break;
    case OPTION_HELP: long_help();
    case OPTION_INCLUDE:
      if (orle_include(&st->patterns, arg) != 0)
        orle_errc(1, 0, "Failed to add %s to inclusion list", arg);
      break;
    case OPTION_KEEP_NEWER_FILES: st->disk_options |= DISK_KEEP_NEWER; break;
    // An unparsable date would give -1, a floor that filters nothing, and
    // the run would quietly take every file: refuse it instead.
    case OPTION_NEWER_CTIME:
      st->ctime_floor_sec = parse_date_floor(now, arg);
      // Clears the nanoseconds an earlier file-based floor may have left; a parsed date has whole
      // seconds only.
      st->ctime_floor_nsec = 0;
      break;
    case OPTION_NEWER_MTIME:
      st->mtime_floor_sec = parse_date_floor(now, arg);
      st->mtime_floor_nsec = 0;
      break;
    case OPTION_NEWER_CTIME_THAN:
      file_time_floor(arg, false, &st->ctime_floor_sec, &st->ctime_floor_nsec);
      break;
    case OPTION_NEWER_MTIME_THAN:
      file_time_floor(arg, true, &st->mtime_floor_sec, &st->mtime_floor_nsec);
      break;
    case OPTION_NODUMP: st->skip_nodump = true; break;
    case OPTION_NO_SAME_OWNER: st->disk_options &= ~DISK_RESTORE_OWNER; break;
    case OPTION_NO_SAME_PERMISSIONS:
      // Clears the super-user's defaults too, and any -p given earlier; a -p given later sets the
      // bits again.
      st->disk_options &= ~restore_all_perms;
      break;
    case OPTION_NULL: ++st->null_names; break;
    case OPTION_NUMERIC_OWNER: ++st->ids_only; break;
    case OPTION_ONE_FILE_SYSTEM: st->same_device_only = true; break;
    case OPTION_POSIX: st->format_name = "pax"; break;
    case OPTION_SAME_OWNER: st->disk_options |= DISK_RESTORE_OWNER; break;
    case OPTION_STRIP_COMPONENTS: {
      const long n = leading_number(arg);
      // Clamp rather than wrap: a huge count still strips everything.
      constexpr long limit = 1L << 30;
      st->strip_count = static_cast<int>(n > limit    ? limit
                                         : n < -limit ? -limit
                                                      : n);
      break;
    }
    case OPTION_TOTALS: ++st->show_totals; break;
    case OPTION_USE_COMPRESS_PROGRAM: st->compress_command = arg; break;
    case OPTION_VERSION: version();
    // Extensions.
    case 'a': st->auto_compress = true; break;
    case OPTION_ZSTD: set_compression(st, stowel_zstd_code); break;
    case OPTION_WILDCARDS: orle_set_wildcards(&st->patterns, 1); break;
    case OPTION_NO_WILDCARDS: orle_set_wildcards(&st->patterns, 0); break;
    case OPTION_EXCLUDE_VCS:
      for (const char* name : vcs_names) orle_exclude(&st->patterns, name);
      break;
    case OPTION_SORT: st->sort_order = parse_sort_order(arg); break;
    case OPTION_MTIME: parse_forced_mtime(st, now, arg); break;
    case OPTION_CLAMP_MTIME: st->clamp_mtime = true; break;
    case OPTION_OWNER:
      st->owner_override = parse_owner_group(arg, false);
      break;
    case OPTION_GROUP: st->group_override = parse_owner_group(arg, true); break;
    case OPTION_FULL_TIME: st->full_time = true; break;
    case OPTION_UTC: st->utc_times = true; break;
    case OPTION_SKIP_OLD_FILES:
      // Checked before each entry; the disk writer's own refusal covers a
      // file that appears in between.
      st->skip_old_files = true;
      st->disk_options |= DISK_KEEP_EXISTING;
      break;
    case OPTION_CHECKPOINT: st->checkpoint_every = parse_checkpoint(arg); break;
    case OPTION_XATTRS: st->xattrs_choice = 1; break;
    case OPTION_NO_XATTRS: st->xattrs_choice = -1; break;
    case OPTION_ACLS: st->acls_choice = 1; break;
    case OPTION_NO_ACLS: st->acls_choice = -1; break;
    case OPTION_THREADS: st->compression_threads = parse_threads(arg); break;
    default: usage();
    }
  }

  // Has to precede the missing-mode error, or a lone -h would end in that error instead of the
  // help.
  if (st->mode_letter == 0 && help_requested) long_help();
  if (st->mode_letter == 0)
    orle_errc(1, 0, "Must specify one of -c, -r, -t, -u, -x");
  if (st->same_device_only) only_mode(st, "--one-file-system", "cru");
  if (st->stop_when_found) only_mode(st, "--fast-read", "xt");
  if (st->skip_nodump) only_mode(st, "--nodump", "cru");
  // Settled after the loop because -o depends on the mode. When creating, it selects ustar even
  // over an explicit --format; when extracting, it turns owner restoring off even after
  // --same-owner. In any other mode only_mode ends the run.
  if (o_seen) {
    switch (st->mode_letter) {
    case 'c': st->format_name = "ustar"; break;
    case 'x':
      st->ignore_owner = true;
      st->disk_options &= ~DISK_RESTORE_OWNER;
      break;
    default: only_mode(st, "-o", "xc");
    }
  }
  if (st->no_descend) only_mode(st, "-n", "cru");
  if (st->data_to_stdout) only_mode(st, "-O", "xt");
  if (st->unlink_before) only_mode(st, "-U", "x");
  if (st->warn_unwritten_links) only_mode(st, "--check-links", "cr");
  // The temporary returned by compression_text lives until the end of the full expression, so its
  // text stays valid throughout the call.
  if (st->compression_code != 0)
    only_mode(st, compression_text(st->compression_code).text, "cxt");
  if (st->format_name != nullptr) only_mode(st, "--format", "cru");
  if (st->follow_mode != 0) {
    // Builds "-H" or "-L" for the message; -h was stored as L and is therefore reported as -L.
    const char text[3] = {'-', st->follow_mode, '\0'};
    only_mode(st, text, "cru");
  }
  if (st->strip_count != 0) only_mode(st, "--strip-components", "xt");
  if (st->clamp_mtime && !st->has_forced_mtime)
    orle_errc(1, 0, "--clamp-mtime needs a date specified using --mtime");
  // After -p, --no-same-permissions and the super-user's defaults: the
  // explicit choice wins, wherever it stood on the line.
  apply_choice(st, st->xattrs_choice, DISK_RESTORE_XATTRS);
  apply_choice(st, st->acls_choice, DISK_RESTORE_ACLS);
}

int stowel_main(int argc, char** argv) {
  // Starts out zeroed, and the parser depends on it: 0 or null in the mode letter, compression
  // code, follow mode and format name means the option was not given.
  stowel settings{};
  stowel* st = &settings;

  struct sigaction sa {};
  sa.sa_handler = siginfo_handler;
  sigemptyset(&sa.sa_mask);
  // The handler only raises a flag, so interrupted calls may go on: without
  // restarting, a write to a full pipe failed with EINTR and standard I/O
  // dropped that piece of the listing.
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &sa, nullptr) != 0)
    orle_errc(1, errno, "sigaction(SIGUSR1) failed");

  orle_progname = "stowel";
  if (argc > 0 && argv[0] != nullptr) {
    // "/usr/bin/stowel" yields "stowel"; a path ending in a slash yields an empty name, and the
    // default set above stays.
    const char* slash = std::strrchr(argv[0], '/');
    const char* base = slash != nullptr ? slash + 1 : argv[0];
    // An empty name would leave every message starting with ": ".
    if (*base != '\0') orle_progname = base;
  }

  const std::time_t now = std::time(nullptr);

  // A missing locale only earns a warning, and the run goes on in the locale already in force.
  if (std::setlocale(LC_ALL, "") == nullptr)
    orle_warnc(0, "Failed to set default locale");

  st->effective_uid = geteuid();
  const char* tape = std::getenv("TAPE");
  st->archive_name = tape != nullptr ? tape : "/dev/tape";
  st->disk_options =
      DISK_RESTORE_TIMES | DISK_GUARD_SYMLINKS | DISK_GUARD_DOTDOT;
  // Set before the command line is read, so that --no-same-owner and --no-same-permissions can
  // still take these away.
  if (st->effective_uid == 0)
    st->disk_options |= DISK_RESTORE_OWNER | restore_all_perms;

  st->arg_count = argc;
  st->arg_list = argv;
  stowel_parse_command_line(st, now);

  // No default case is needed: parsing fails without a mode, and set_mode is only ever given these
  // five letters.
  switch (st->mode_letter) {
  case 'c': tar_mode_c(st); break;
  case 'r': tar_mode_r(st); break;
  case 't': tar_mode_t(st); break;
  case 'u': tar_mode_u(st); break;
  case 'x': tar_mode_x(st); break;
  }

  // A listing lost to a full disk or a closed pipe must not end in success.
  const bool flush_failed = std::fflush(stdout) != 0;
  // Saved at once, since later library calls may change errno before the message is built.
  const int flush_errno = errno;
  // ferror also catches a write that failed earlier, whose data is lost even though this flush
  // succeeds. Its errno is long gone by then, so 0 is passed instead of an unrelated reason.
  if (flush_failed || std::ferror(stdout)) {
    orle_warnc(flush_failed ? flush_errno : 0,
               "Write error on standard output");
    st->exit_status = 1;
  }

  orle_cleanup_exclusions(&st->patterns);
  if (st->exit_status != 0)
    orle_warnc(0, "Error exit delayed from previous errors.");
  // Errors that did not stop the run were gathered in exit_status along the way, so a run that
  // carried on past a bad entry still ends in failure.
  return st->exit_status;
}
