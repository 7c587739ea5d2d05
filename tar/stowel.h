// stowel's settings record and the functions its modules share.
//
// One `stowel` record holds the whole state of a run. main() creates it
// value-initialized (zeros, and empty owners), fills it from the command
// line and hands it by pointer to the mode handler; the owners free what
// they hold when it goes. Fatal errors go through orle_errc (exit status 1 at
// once); a non-fatal error is reported with orle_warnc and sets `exit_status` =
// 1, which main() turns into "Error exit delayed from previous errors.".
#ifndef STOWEL_H_INCLUDED
#define STOWEL_H_INCLUDED

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "tessera.h"
#include "tessera_entry.h"

#include "owners.h"
#include "unique_fd.h"

struct pattern_set;
struct subst_list;
struct update_list;

using tessera_common::unique_fd;

// Frees the -s rules (subst.cpp).
struct subst_list_delete {
  void operator()(subst_list* list) const;
};
using subst_list_ptr = std::unique_ptr<subst_list, subst_list_delete>;

// The program's version, printed by --version beside the library's.
inline constexpr const char* stowel_version_text = "2.8.4";
// Default bytes per block when -b is not given.
inline constexpr int stowel_default_block_bytes = 10240;
// compression_code of --lzma: not a letter, so messages name it "--lzma".
inline constexpr char stowel_lzma_code = 9;
// compression_code of --zstd, named "--zstd" in messages.
inline constexpr char stowel_zstd_code = 10;

// What --owner or --group stores for every entry written: the id, when one
// was given or found, and the name in place of the file's ("" = none).
struct id_override {
  bool has_id = false;
  unsigned long id = 0;
  bool has_name = false;
  std::string name;
};

struct stowel {
  const char* archive_name;  // -f; null = standard input/output
  const char* format_name;   // --format, --posix, -o in mode c; null = default
  owned_text pending_dir;    // set_chdir builds it, do_chdir consumes it
  const char* names_file;    // -T / -I; "-" = standard input
  // Date floors; a seconds value <= 0 means no filter. Seconds are kept in
  // time_t so that file times after 2038 from --newer-*-than survive.
  std::time_t ctime_floor_sec;
  long ctime_floor_nsec;
  std::time_t mtime_floor_sec;
  long mtime_floor_nsec;
  int block_bytes;        // -b N gives N * 512; 0 = the mode's default
  int verbosity;          // each -v and each -t
  int disk_options;       // DISK_* bits for extraction
  int strip_count;        // --strip-components
  char mode_letter;       // 'c', 'r', 't', 'u', 'x'; 0 until a mode is seen
  char follow_mode;       // 0, 'H' or 'L'
  char compression_code;  // 0, 'j', 'y', 'J', 'z', 'Z' or stowel_lzma_code
  const char* compress_command;  // --use-compress-program
  bool allow_absolute;           // -P
  bool chroot_first;             // --chroot
  bool same_device_only;         // --one-file-system
  bool stop_when_found;          // -q / --fast-read
  const char* format_options;    // --options
  bool skip_nodump;              // --nodump (checked against the mode only)
  bool confirm_each;             // -w
  bool ignore_owner;             // -o in mode x
  bool no_descend;               // -n
  int null_names;                // --null: names files are NUL-separated
  int ids_only;                  // --numeric-owner
  bool data_to_stdout;           // -O
  int show_totals;               // --totals
  bool unlink_before;            // -U
  bool warn_unwritten_links;     // -l (checked against the mode only)
  unique_fd archive_fd;          // append/update descriptor; empty when none
  // After parsing, arg_list points at the first operand and arg_count
  // counts the operands.
  int arg_count;
  char** arg_list;
  const char* opt_argument;  // argument of the option just returned
  int size_column_width;     // long listing columns; they only grow
  int owner_column_width;
  uid_t effective_uid;
  int exit_status;            // 0, or 1 after a non-fatal error
  bool warned_leading_slash;  // "Removing leading ..." given once per run
  bool next_line_is_dir;      // names-file state: next line follows "-C"
  // The next three are set up and released by write_archive.
  link_resolver_ptr link_resolver;
  read_handle_ptr disk_reader;
  owned_bytes copy_buffer;
  struct update_list* update_list;  // -u only; borrowed from tar_mode_u
  // Freed by orle_cleanup_exclusions, which the pattern functions' shape
  // (they create the set through the caller's pointer) asks for.
  pattern_set* patterns;         // --exclude, --include, -X, operands
  subst_list_ptr substitutions;  // -s rules

  // ---- Extensions: the GNU tar options scripts pass.
  bool auto_compress;  // -a: mode c compresses by the archive name's suffix
  int sort_order;      // --sort: a tree_order (tree.h); 0 = as listed
  // --mtime: every entry written gets this time (with --clamp-mtime only
  // those that are later), and none carries an access, change or birth
  // time, nor (in pax) a device, inode or link count.
  bool has_forced_mtime;
  bool clamp_mtime;
  std::time_t forced_mtime_sec;
  long forced_mtime_nsec;
  // --owner / --group.
  id_override owner_override;
  id_override group_override;
  bool full_time;       // --full-time: -tv dates as YYYY-MM-DD HH:MM:SS
  bool utc_times;       // --utc: -tv dates in UTC (and in that form)
  bool skip_old_files;  // --skip-old-files: leave existing files silently
  // --checkpoint: a line every `checkpoint_every` records (0 = none); the
  // last record count reported.
  long checkpoint_every;
  std::int64_t checkpoint_reported;
  // --xattrs / --no-xattrs and --acls / --no-acls, the last one given: 1
  // reads them in modes c, r and u and restores them in mode x, -1 neither,
  // 0 leaves extraction to -p and the super-user's defaults.
  int xattrs_choice;
  int acls_choice;
  // --threads: the compressor's threads (0 = the library's default).
  int compression_threads;
};

// ---- Entry point and command line (stowel.cpp, cmdline.cpp)

// main() of the program: returns the exit status.
int stowel_main(int argc, char** argv);

// Codes of the long options that have no letter.
enum stowel_long_code : int {
  OPTION_CHECK_LINKS = 1,
  OPTION_CHROOT,
  OPTION_EXCLUDE,
  OPTION_FORMAT,
  OPTION_OPTIONS,
  OPTION_HELP,
  OPTION_INCLUDE,
  OPTION_KEEP_NEWER_FILES,
  OPTION_LZMA,
  OPTION_NEWER_CTIME,
  OPTION_NEWER_CTIME_THAN,
  OPTION_NEWER_MTIME,
  OPTION_NEWER_MTIME_THAN,
  OPTION_NODUMP,
  OPTION_NO_SAME_OWNER,
  OPTION_NO_SAME_PERMISSIONS,
  OPTION_NULL,
  OPTION_NUMERIC_OWNER,
  OPTION_ONE_FILE_SYSTEM,
  OPTION_POSIX,
  OPTION_SAME_OWNER,
  OPTION_STRIP_COMPONENTS,
  OPTION_TOTALS,
  OPTION_USE_COMPRESS_PROGRAM,
  OPTION_VERSION,
  // Extensions.
  OPTION_ZSTD,
  OPTION_WILDCARDS,
  OPTION_NO_WILDCARDS,
  OPTION_EXCLUDE_VCS,
  OPTION_SORT,
  OPTION_MTIME,
  OPTION_CLAMP_MTIME,
  OPTION_OWNER,
  OPTION_GROUP,
  OPTION_FULL_TIME,
  OPTION_UTC,
  OPTION_SKIP_OLD_FILES,
  OPTION_CHECKPOINT,
  OPTION_XATTRS,
  OPTION_NO_XATTRS,
  OPTION_ACLS,
  OPTION_NO_ACLS,
  OPTION_THREADS
};

// Returns the next option: its letter, a stowel_long_code, '?' after an
// error (a message was printed where one is due), or -1 at the end of the
// options. Sets st->opt_argument. On the first call it skips argv[0].
// The parser keeps its position in file statics: one command line per
// process, unless stowel_getopt_reset() is called first.
int stowel_getopt(stowel* st);
// Forgets the parser's position, so that another argv can be parsed.
void stowel_getopt_reset();

// Applies every option of the record's argument vector and then the mode
// rules. On return the mode is known and arg_list/arg_count hold the
// operands. Help, version, usage and every rule violation exit.
// `now` is the start time the date options are parsed against.
void stowel_parse_command_line(stowel* st, std::time_t now);

// Records mode `letter`; a different mode already recorded is fatal.
void set_mode(stowel* st, char letter);
// Fatal unless the current mode is one of `allowed`.
void only_mode(stowel* st, const char* option, const char* allowed);

[[noreturn]] void usage();
[[noreturn]] void long_help();
[[noreturn]] void version();

// Returns 1 once after each SIGUSR1, then 0 until the next. The modes poll
// it between entries and data blocks and print a progress report.
int need_report();
// The SIGUSR1 handler: only raises the flag that need_report reads.
void siginfo_handler(int sig);

// Adds `dir` to the pending directory: an absolute dir replaces it, a
// relative one is joined to it with "/".
void set_chdir(stowel* st, const char* dir);
// Changes into the pending directory, if any, and clears it. Fatal on
// failure.
void do_chdir(stowel* st);

// ---- Mode handlers (read.cpp, write.cpp)
//
// main() calls exactly one of them after the mode rules passed, with the
// operands in st->arg_list / st->arg_count, and afterwards frees
// st->patterns and st->substitutions itself. What a mode can rely on:
// - Names: every entry goes through edit_pathname() before it is listed,
//   extracted or written; a non-zero result skips it silently (the
//   function has printed any warning itself). Filter with
//   orle_excluded(st->patterns, name); report leftover inclusions with
//   orle_unmatched_inclusions_warn(st->patterns, "Not found in archive").
// - Names files (-T): orle_line_reader(st->names_file, st->null_names).
// - Directories: do_chdir(st) before touching the file system; set_chdir()
//   for "-C dir" operands and names-file lines.
// - Dates: st->ctime_floor_* / st->mtime_floor_* are already parsed; a
//   seconds value <= 0 means no filter.
// - Progress: poll need_report() between entries and data blocks and print
//   report_read_progress() or report_write().
// - Output: names through safe_fprintf(); counts through tar_i64toa(); the
//   -w question through yes().
// - Errors: fatal ones with orle_errc(1, ...); others with orle_warnc() and
//   st->exit_status = 1, so main() adds the delayed-error line.

void tar_mode_c(stowel* st);
void tar_mode_r(stowel* st);
void tar_mode_u(stowel* st);
void tar_mode_t(stowel* st);
void tar_mode_x(stowel* st);

// Compares archive names as -u matches them: a leading "./" is ignored on
// either side (when a name follows it), and a name equals itself with one
// trailing "/". 0 when they match, else the difference of the first unequal
// bytes (unsigned).
int pathcmp(const char* a, const char* b);

// Whether the entry is the index of an ar library (GNU "/", "//", "/SYM64/",
// BSD "__.SYMDEF"): not a member, so neither extracted nor copied, since its
// offsets describe the library it came from.
bool is_ar_index(archive* a, archive_entry* entry);

// ---- Path name edits (subst.cpp, util.cpp)

// Parses one -s expression (/pattern/replacement/flags, any separator;
// flags g, p, s) and appends it. Syntax errors are fatal.
void add_substitution(stowel* st, const char* expression);
void init_substitution(stowel* st);
// Frees every rule and the list; safe when there is none.
void cleanup_substitution(stowel* st);
// Applies the rules to `name`. Returns 1 and an owned (malloc'ed, caller
// frees with free()) text in *result when a rule matched, 0 when none did
// (*result null), -1 when a replacement names a group the expression lacks.
// With `links_only` only rules with the s flag apply.
int apply_substitution(stowel* st, const char* name, char** result,
                       int links_only);
// The part of `name` after `count` elements and the "/" run after them, or
// null when nothing is left.
const char* strip_components(const char* name, int count);
// Rewrites the entry's names: -s rules, --strip-components, and (without
// -P) removal of leading "/", "../" after a "/", drive letters and device
// prefixes, warning once per run. Returns 0 to keep the entry, non-zero to
// skip it. Hard-link targets lose their leading "/" the same way.
int edit_pathname(stowel* st, archive_entry* entry);
// Append to an owned, malloc'ed text (which may be null); fatal "Out of
// memory" on allocation failure.
void realloc_strncat(char** text, const char* source, std::size_t length);
void realloc_strcat(char** text, const char* source);

// ---- Dates (getdate.cpp)

// Parses a free-form date ("2 days ago", "12/25/2009 10:00 est", "last
// monday") relative to `now`. Returns seconds since the epoch, or -1 when the
// text cannot be parsed; a computed -1 is returned as 0.
std::time_t get_date(std::time_t now, const char* text);

// ---- Messages, prompts and progress (util.cpp)

// Prints the formatted text with unprintable bytes escaped (\n, \t, \\,
// octal \001 ...). Printable multibyte characters of the locale pass.
void safe_fprintf(std::FILE* f, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// `text` escaped as safe_fprintf prints it, for names and messages that go
// out through other printers (warnings, questions): text from an archive or
// the disk must not send control sequences to the terminal. A null text
// gives "". Exhausted memory is fatal.
owned_text escaped(const char* text);
// True when (sec, nsec) is strictly later than (floor_sec, floor_nsec): the
// date floors and -u let through only what is newer, to the nanosecond.
bool is_later(std::time_t sec, long nsec, std::time_t floor_sec,
              long floor_nsec);
// Writes the escaped form of one byte at buffer[pos]; returns 1, 2 or 4.
int stowel_expand_char(char* buffer, int pos, char c);
// Asks the formatted question on standard error with " (y/N)? " and reads
// the answer from descriptor 2. 1 for an answer starting with y or Y.
int yes(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The handle's error number when it is the system's (a failed call's
// errno), else 0: the library's own codes (ERR_GENERIC, ERR_BAD_FORMAT,
// ERR_MISUSE) have no system text worth printing. Messages pass it to
// orle_warnc/orle_errc so that they end with the reason.
int system_errno(archive* handle);
// `value` in decimal, in a static buffer that the next call overwrites.
const char* tar_i64toa(std::int64_t value);

// Progress lines for SIGUSR1. Both write to standard error; a leading
// newline ends a pending "x name" / "a name" line when verbosity > 0.
// Extraction: "In: C bytes, compression P%;  Out: N files, U bytes" and
// "Current: name (S bytes)"; a null handle or entry omits its line.
void report_read_progress(stowel* st, archive* handle, archive_entry* entry);
// Writing: "In: N files, U bytes; Out: C bytes, compression P%" and
// "Current: name (progress/S bytes)".
void report_write(stowel* st, archive* handle, archive_entry* entry,
                  std::int64_t progress);
// --checkpoint: "Read checkpoint N" or "Write checkpoint N" on standard
// error for every N-th record (of the block size) the handle has passed
// since the last call; `is_mid_line` ends a pending line first.
void report_checkpoints(stowel* st, archive* handle, bool is_writing,
                        bool is_mid_line);
// (U - C) * 100 / U, with 0 for an empty input and for output that grew.
int compression_percent(std::int64_t uncompressed, std::int64_t compressed);

#endif  // STOWEL_H_INCLUDED
