// pellam's settings record and the functions its modules share.
//
// One `pellam` record holds the whole state of a run. main() creates it
// zero-filled, fills it from the command line and hands it by pointer to
// the mode. Fatal errors go through orle_errc (exit status 1 at once); a
// non-fatal error is reported with orle_warnc and sets `exit_status` = 1.
#ifndef PELLAM_CPIO_H_INCLUDED
#define PELLAM_CPIO_H_INCLUDED

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "tessera.h"
#include "tessera_entry.h"

#include "owners.h"

struct pattern_set;

// Names of the verbose listing by id: 101 slots, each holding the last id
// that hashed to it.
struct name_cache {
  static constexpr int slot_count = 101;
  struct slot {
    bool is_used = false;
    unsigned long id = 0;
    std::string name;
  };
  int probes = 0;
  int hits = 0;
  slot slots[slot_count];
};

// The program's version, printed by --version beside the library's.
inline constexpr const char* pellam_version_text = "2.8.4";
// Bytes per block for reading and writing archives, unless -B or -C.
inline constexpr int pellam_default_block_bytes = 512;
// compression_code of --lzma: not a letter.
inline constexpr char pellam_lzma_code = 2;
// compression_code of --zstd (an extension).
inline constexpr char pellam_zstd_code = 3;
// Size of the buffer file data is copied through.
inline constexpr std::size_t pellam_copy_buffer_size = 16384;

struct pellam {
  const char* opt_argument;  // argument of the option just returned
  const char* archive_name;  // -F, -I, -O, --file; null = stdin/stdout
  char mode_letter;          // 'i', 'o' or 'p'; 0 until a mode is seen
  char compression_code;     // 0, 'j', 'y', 'J', 'z', 'Z', pellam_lzma_code or
                             // pellam_zstd_code
  const char* format_name;   // -H, --format, -c; copy-out defaults to "odc"
  int block_bytes;           // -B gives 5120, -C N gives N
  int verbosity;             // each -v
  bool quiet;                // --quiet: no block-count line
  int disk_options;          // DISK_* bits for copy-in and pass-through
  bool append_mode;          // -A
  bool reset_atime;          // -a
  bool follow_links;         // -L
  bool link_files;           // -l
  bool list_only;            // -t
  char null_names;           // -0 / --null
  bool numeric_ids;          // -n
  bool rename_each;          // -r
  std::string dest_dir;      // pass-through target, always ending in "/"
  std::string dest_path;     // dest_dir + name, rebuilt per file
  int uid_override;          // -R; -1 = keep the file's own
  int gid_override;
  write_handle_ptr writer;      // archive writer (copy-out), disk writer (pass)
  read_handle_ptr disk_reader;  // copy-out and pass-through
  // After parsing, arg_list points at the first operand and arg_count
  // counts the operands.
  int arg_count;
  char** arg_list;
  int exit_status;  // 0, or 1 after a non-fatal error
  link_resolver_ptr link_resolver;
  std::unique_ptr<name_cache> uname_cache;  // listing; made on first use
  std::unique_ptr<name_cache> gname_cache;
  pattern_set* patterns;  // -E, -f and copy-in operands
  unsigned char* copy_buffer;
  std::size_t copy_buffer_size;
  int compression_threads;  // --threads; 0 = the library's default
};

// ---- Entry point and command line (cpio.cpp, cmdline.cpp)

// main() of the program: returns the exit status.
int pellam_main(int argc, char** argv);

// Codes of the long options that have no letter.
enum pellam_long_code : int {
  OPTION_INSECURE = 1,
  OPTION_LZMA,
  OPTION_NO_PRESERVE_OWNER,
  OPTION_PRESERVE_OWNER,
  OPTION_QUIET,
  OPTION_VERSION,
  OPTION_ZSTD,    // an extension
  OPTION_THREADS  // an extension
};

// Returns the next option: its letter, a pellam_long_code, '?' after an
// error (a message was printed where one is due), or -1 at the end of the
// options. Sets p->opt_argument. The first call skips argv[0]. The parser
// keeps its position in file statics: one command line per process, unless
// cpio_getopt_reset() is called first.
int cpio_getopt(pellam* p);
void cpio_getopt_reset();

// Parses a -R owner spec "user", "user:group", "user:", ":group" (or with
// "." for ":"). Fills *uid and *gid, each -1 when the text leaves it alone.
// Null on success, else the text of an error message (in a static buffer
// that the next call may overwrite).
const char* owner_parse(const char* spec, int* uid, int* gid);

// Applies every option of the record's argument vector and then the mode
// rules. On return the mode is known and arg_list/arg_count hold the
// operands. Help, version, usage and every rule violation exit.
void pellam_parse_command_line(pellam* p);

[[noreturn]] void usage();
[[noreturn]] void long_help();
[[noreturn]] void version();

// ---- Modes (cpio.cpp). Each returns the exit status of the run.
int mode_out(pellam* p);
int mode_in(pellam* p);
int mode_list(pellam* p);
int mode_pass(pellam* p, const char* target);

// `text` with control characters, DEL and "\" escaped (\n, \t, \\, octal
// \001 ...): names from an archive must not send control sequences to the
// terminal. Bytes from 0x80 up pass, so UTF-8 names stay readable. A null
// text gives "".
std::string printable(const char* text);

#endif  // PELLAM_CPIO_H_INCLUDED
