// Helpers shared by the test programs: a temporary directory, running peer
// programs, whole-file I/O and in-memory read sources with chosen chunk sizes
// and injected failures.
#ifndef TESSERA_TESTS_TEST_SUPPORT_H_INCLUDED
#define TESSERA_TESTS_TEST_SUPPORT_H_INCLUDED

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "owners.h"

namespace tessera {
struct archive_read;
}  // namespace tessera
using tessera::archive_read;

namespace test_support {

// Owners for the library's objects: the programs' own (tessera_fe/owners.h),
// so that tests and programs free them the same way.
// entry_ptr: an entry made by archive_entry_new or archive_entry_clone.
using ::entry_ptr;
// read_handle_ptr: a reading or disk-reading handle (archive_read_finish).
using ::read_handle_ptr;
// write_handle_ptr: a writing or disk-writing handle (archive_write_finish).
using ::link_resolver_ptr;
using ::write_handle_ptr;

// Owns a fresh directory made with mkdtemp; removes it and everything in it
// (even entries whose permissions a test removed) when destroyed.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Removes `path` recursively, restoring write and search permission on
// directories first. Quiet when it does not exist.
void remove_tree(const std::string& path);

struct command_result {
  // The exit code; 128 + the signal number when the program was killed;
  // -1 when it could not be started at all.
  int exit_status = -1;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

struct command_options {
  std::string input;             // fed to standard input, which is then closed
  std::string cwd;               // working directory; empty: the current one
  std::vector<std::string> env;  // extra NAME=VALUE entries
};

// Runs argv[0] (looked up in PATH) with the arguments as given, no shell.
command_result run_command(const std::vector<std::string>& argv,
                           const command_options& options = {});
// Runs `script` with /bin/sh -c.
command_result run_shell(const std::string& script,
                         const command_options& options = {});

// Lower-case hexadecimal of the bytes, and the SHA-256 digest of `data` in
// that form: the interop tests compare names and contents with the peers'
// dumps this way, so that any byte survives the trip through text.
std::string hex(std::string_view bytes);
std::string sha256_hex(std::string_view data);

// True when `name` is an executable file in PATH (or a path that is one).
// Interop tests GTEST_SKIP naming the peer when this is false.
bool have_program(std::string_view name);

// $TESSERA_BIN_DIR (the build directory), and the stowel program in it.
std::string bin_dir();
std::string stowel_path();

// Whole-file I/O. read_file records a test failure when the file cannot be
// read and returns what it got; try_read_file reports through its result.
std::string read_file(const std::string& path);
bool try_read_file(const std::string& path, std::string* out);
// Creates or truncates `path` with `mode`; records a failure on error.
bool write_file(const std::string& path, std::string_view data,
                mode_t mode = 0644);

// Deterministic pseudo-random bytes, for inputs that must not look like any
// format.
std::string random_bytes(size_t n, uint32_t seed = 1);

// A client source over a byte string that hands out chunks of `chunk_size`
// bytes (0: everything at once). Use it with open(), which calls
// archive_read_open2 with its own callbacks, or pass the static callbacks
// and `this` to archive_read_open yourself. It must outlive the handle's
// close. Counters let tests check how the pipeline used it.
class memory_source {
 public:
  explicit memory_source(std::string data, size_t chunk_size = 0);

  // Offer a skip callback that moves forward without reading (a seekable
  // source). Off by default: the pipeline must then read and discard.
  memory_source& with_skip(bool can_skip = true);
  // After `n` bytes have been handed out, the next read fails with EIO and
  // the message "Test source failed after %jd bytes" (the count).
  memory_source& fail_after(size_t n);

  int open(archive* a);

  static ssize_t read_cb(archive* a, void* self, const void** buffer);
  static int64_t skip_cb(archive* a, void* self, int64_t request);
  static int close_cb(archive* a, void* self);

  const std::string& data() const { return data_; }
  size_t position() const { return pos_; }     // bytes handed out or skipped
  size_t bytes_read() const { return read_; }  // bytes handed out by reads
  int64_t bytes_skipped() const { return skipped_; }
  int read_calls() const { return read_calls_; }
  int skip_calls() const { return skip_calls_; }
  int close_calls() const { return close_calls_; }

 private:
  std::string data_;
  size_t chunk_size_;
  bool can_skip_ = false;
  bool fails_ = false;
  size_t fail_after_ = 0;
  size_t pos_ = 0;
  size_t read_ = 0;
  int64_t skipped_ = 0;
  int read_calls_ = 0;
  int skip_calls_ = 0;
  int close_calls_ = 0;
};

// A memory source that fails once `n` bytes have been handed out.
class failing_source : public memory_source {
 public:
  failing_source(std::string data, size_t n, size_t chunk_size = 0)
      : memory_source(std::move(data), chunk_size) {
    fail_after(n);
  }
};

// A format reader with one entry, "sparse", whose data is `blocks`: each
// (offset, bytes) pair is handed out as one data block, in order. Register
// it with register_block_list.
struct block_list {
  std::vector<std::pair<int64_t, std::string>> blocks;
  size_t next = 0;
  bool header_done = false;
};
// Registers the block-list reader on `a` over `list` (which the caller keeps
// alive); without data it registers no data operation at all.
int register_block_list(archive* a, block_list* list, bool with_data = true);

// ---- Scratch directories.

// Makes `dir` the working directory while alive, and returns to the
// directory that was current before (through a descriptor, so a walk that
// moved away or a removed path cannot lose the way back).
class in_directory {
 public:
  explicit in_directory(const std::string& dir);
  ~in_directory();
  in_directory(const in_directory&) = delete;
  in_directory& operator=(const in_directory&) = delete;

 private:
  int saved_ = -1;
};

// A fixture that runs each test inside a scratch directory of its own,
// root/work, with umask 022, beside root/outside: a place an archive must
// never reach. The working directory and the umask come back afterwards.
class scratch_dir_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const temp_dir& root() const { return *root_; }
  // root/work/name, the absolute form of a name the test uses.
  std::string work(std::string_view name) const;
  // root/outside, or root/outside/name.
  std::string outside(std::string_view name = {}) const;

 private:
  std::unique_ptr<temp_dir> root_;
  std::unique_ptr<in_directory> inside_;
  mode_t saved_umask_ = 022;
};

// ---- Tar members, built field by field.

enum class tar_dialect { v7, ustar, gnu };

// One member. Fields left alone are what a plain writer leaves: zeros and
// empty names.
struct tar_member {
  std::string name;
  // '0' file, '1' hard link, '2' symlink, '3' chr, '4' blk, '5' dir, ...
  char type = '0';
  // The body tar_entry writes after the header.
  std::string data;
  // The size field; -1 gives data.size() for a member with a body (a
  // regular file, or any member given data) and 0 for the others.
  int64_t size = -1;
  tar_dialect kind = tar_dialect::ustar;
  std::string linkname;
  std::string prefix;  // ustar only
  std::string uname;   // not in v7
  std::string gname;
  unsigned mode = 0644;
  uint64_t uid = 0;
  uint64_t gid = 0;
  int64_t mtime = 0;
  unsigned devmajor = 0;  // not in v7
  unsigned devminor = 0;
  // Changes raw bytes of the block before the checksum is computed.
  std::function<void(std::string&)> tweak;
  // The checksum as writers that add signed bytes compute it.
  bool signed_checksum = false;
};

// Field writers for tweaks: text cut at `width`; octal in width - 1 digits
// and a NUL, the plain ustar form.
void tar_put_text(std::string& block, size_t offset, size_t width,
                  std::string_view text);
void tar_put_octal(std::string& block, size_t offset, size_t width,
                   uint64_t value);
// One 512-byte header block. Names longer than their fields are cut.
std::string tar_header(const tar_member& m);
// `data` with zeros up to whole blocks.
std::string tar_padded(std::string_view data);
// The header and, for a member with a body, its padded data.
std::string tar_entry(const tar_member& m);
// The two zero blocks that end an archive.
std::string tar_end_marker();
// Every member, then the end marker.
std::string tar_archive(const std::vector<tar_member>& members);

// ---- Compression filters: a compressor driven the way a format writer
// drives it, and a read chain drained from its top.

// A client sink that keeps every byte and the length of every call; it can
// take at most `max_per_call` bytes a call (0: all) and fail at one call.
struct capture_sink {
  std::string data;
  std::vector<size_t> calls;
  size_t max_per_call = 0;
  int fail_at_call = -1;
  static ssize_t write_cb(archive* a, void* self, const void* p, size_t n);
};

struct compress_options {
  const char* options = nullptr;  // for archive_write_set_compressor_options
  int bytes_per_block = 10240;
  int bytes_in_last_block = 1;
  bool pad_uncompressed = false;
  size_t piece = 4093;  // hand the data over in pieces of this size; 0: once
};

struct compress_result {
  int option_status = STATUS_OK;
  int open_status = STATUS_OK;
  int write_status = STATUS_OK;  // the first failed write, else STATUS_OK
  int close_status = STATUS_OK;
  int64_t uncompressed = 0;  // archive_position_uncompressed before close
  int64_t compressed = 0;    // archive_position_compressed after close
  std::string compression;   // archive_compression_name after open
  std::string message;       // the error text after close
  capture_sink sink;
};

// Selects a compressor with `setter` and feeds it `data` as a format
// writer does.
compress_result compress_with(int (*setter)(archive*), const std::string& data,
                              const compress_options& o = {},
                              capture_sink sink = {});

struct decompress_result {
  int open_status = STATUS_OK;
  int status = STATUS_OK;   // STATUS_OK at a clean end, else the failure
  std::string compression;  // names of the chain, outermost first, "/"
  std::string data;
  std::string message;
};

// Opens a reading handle with the given decompressors over `stream`, handed
// out in chunks of `chunk` bytes (0: at once), and drains the top of the
// chain. A source failure after `fail_after` bytes can be injected.
decompress_result decompress_with(std::vector<int (*)(archive*)> kinds,
                                  const std::string& stream, size_t chunk = 0,
                                  size_t fail_after = std::string::npos);
// The same with `setup` registering what to read with. The status also
// reports a failed close (an external program's end is judged there).
decompress_result decompress_through(const std::function<void(archive*)>& setup,
                                     const std::string& stream,
                                     size_t chunk = 0,
                                     size_t fail_after = std::string::npos);

// The score the first filter kind that `support` registers gives `stream`,
// from its bid on a handle that reads the stream undecoded.
int filter_bid(int (*support)(archive*), const std::string& stream);

// Text that compresses, followed by bytes that do not.
std::string mixed_sample(size_t n, uint32_t seed = 7);

// ---- Ar members, built field by field.

// One member: the 60-byte header, the data, and the newline after odd data.
// Text fields are blank-padded and cut at their widths.
struct ar_member {
  std::string name;  // the name field as stored ("hello.o/", "#1/20", "//")
  std::string data;
  int64_t size = -1;  // the size field; -1 gives data.size()
  std::string mode = "100644";
  std::string mtime = "0";
  std::string uid = "0";
  std::string gid = "0";
  std::string fmag = "`\n";  // the two signature bytes
  bool pad = true;           // write the newline after odd-sized data
};
std::string ar_header(const ar_member& m);
// "!<arch>\n" and every member.
std::string ar_archive(const std::vector<ar_member>& members);

// ---- Reading every entry of an archive.

struct read_entry {
  int status = 0;       // what archive_read_next_header returned
  std::string message;  // the error text after a non-OK header
  std::string path;
  std::string hardlink;
  std::string symlink;
  mode_t mode = 0;
  int64_t size = 0;
  bool size_is_set = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string uname;
  std::string gname;
  int64_t mtime = 0;
  long mtime_nsec = 0;
  unsigned long rdevmajor = 0;
  unsigned long rdevminor = 0;
  unsigned int nlink = 0;
  uint64_t ino = 0;
  dev_t dev = 0;
  std::string fflags;
  std::string data;
  int data_status = 0;  // the last archive_read_data result (0 or negative)
};
struct read_result {
  std::vector<read_entry> entries;
  int end_status = 0;  // the header result that ended the walk
  std::string end_message;
  int format = 0;           // archive_format after the walk
  std::string format_name;  // archive_format_name after the walk
};
// Reads `data` with the formats `setup` registers (every format when
// null), handed out in chunks of `chunk` bytes, until a header result other
// than STATUS_OK or STATUS_WARN; each entry's data is read to its end.
read_result read_archive(std::string data, size_t chunk = 0,
                         void (*setup)(archive*) = nullptr);

// ---- Writing into memory.

// A writing handle over a string: unblocked, so the bytes are exactly what
// the format writer produced. `setter` selects the format; `options`, when
// given, go to archive_write_set_format_options.
class memory_writer {
 public:
  explicit memory_writer(int (*setter)(archive*),
                         const char* options = nullptr);
  ~memory_writer();
  memory_writer(const memory_writer&) = delete;
  memory_writer& operator=(const memory_writer&) = delete;

  archive* handle() const { return a_; }
  // Writes a header and, when it succeeded, `data` in one call; the
  // header's result (its message stays on the handle).
  int add(archive_entry* entry, std::string_view data = {});
  int close() { return archive_write_close(a_); }
  const std::string& bytes() const { return out_; }

 private:
  static ssize_t write_cb(archive*, void* self, const void* buffer, size_t n);
  archive* a_;
  std::string out_;
};

// A new entry with a path, a mode (type and permissions) and a size.
entry_ptr new_entry(const std::string& path, mode_t mode, int64_t size = 0);

// ---- ISO 9660 images built by hand, for the reader's tests.

// Sector size of the images below; the descriptors are at sectors 16 on and
// the type L and M path tables are claimed at 19 and 20 (the reader never
// reads them), so test data start at sector 21.
constexpr uint32_t iso_sector = 2048;

// Both-endian fields: the little-endian copy, then the big-endian one.
std::string iso_both16(uint16_t v);
std::string iso_both32(uint32_t v);

// A seven-byte recording date: years since 1900, month, day, hour, minute,
// second, and the zone offset in 15-minute units.
std::string iso_date7(int year, int month, int day, int hour, int minute,
                      int second, int zone = 0);

// One directory record: flag 0x02 for a directory, 0x80 when the file goes
// on in the next record. The identifier is padded to even length as the
// format asks, then `system_use` follows. The date defaults to 2020-01-02
// 03:04:05 UTC.
std::string iso_directory_record(uint32_t location, uint32_t size,
                                 uint8_t flags, std::string_view name,
                                 std::string_view system_use = {},
                                 std::string_view date7 = {});

// One SUSP entry: signature, total length, version, data.
std::string iso_susp(std::string_view signature, std::string_view data,
                     uint8_t version = 1);
// The "SP" entry the root's "." record starts with (skip count `skip`).
std::string iso_susp_sp(uint8_t skip = 0);
// Rock Ridge "PX": mode, links, uid, gid and, unless negative, the serial.
std::string iso_rr_px(uint32_t mode, uint32_t links, uint32_t uid, uint32_t gid,
                      int64_t serial = -1);
std::string iso_rr_nm(std::string_view name, uint8_t flags = 0);
// "CE": the continuation area at `offset` within block `block`.
std::string iso_susp_ce(uint32_t block, uint32_t offset, uint32_t size);

// A volume of 2048-byte sectors with a primary descriptor at sector 16, an
// optional Joliet descriptor after it and the set terminator last.
class iso_image {
 public:
  explicit iso_image(uint32_t volume_blocks = 32);

  // The root directory of the primary (and Joliet) tree.
  iso_image& primary(uint32_t root_block, uint32_t root_size = iso_sector);
  iso_image& joliet(uint32_t root_block, uint32_t root_size = iso_sector,
                    uint8_t level = 0x45);
  // The volume space size the descriptors claim (defaults to the size given
  // to the constructor).
  iso_image& claim_blocks(uint32_t blocks);

  // Writes `data` at byte `offset` of sector `block`, growing the image.
  iso_image& put(uint32_t block, std::string_view data, size_t offset = 0);
  // Lays `records` out from sector `block` on; a record that would straddle
  // a sector starts the next one. Returns the sectors used.
  uint32_t put_directory(uint32_t block,
                         const std::vector<std::string>& records);

  std::string bytes() const;

 private:
  std::string image_;
  uint32_t claimed_;
  uint32_t primary_root_ = 0, primary_size_ = 0;
  uint32_t joliet_root_ = 0, joliet_size_ = 0;
  uint8_t joliet_level_ = 0;
};

// A zisofs file body: header, block pointers and one zlib stream per block
// of 2^log2_block bytes, an all-zero block stored as an empty one (equal
// pointers) as xorriso writes them.
std::string zisofs_body(std::string_view data, int log2_block = 15);

// ---- Zip records, for hand-made archives (all numbers little-endian).

std::string le16(uint16_t v);
std::string le32(uint32_t v);
std::string le64(uint64_t v);
// CRC-32 and a raw deflate stream (no zlib header) of `data`, from zlib.
uint32_t zip_crc32(std::string_view data);
std::string zip_raw_deflate(std::string_view data);

// One local file header: the 30 fixed bytes, the name and the extra field.
struct zip_local_fields {
  uint16_t version = 20;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = (20 << 9) | (6 << 5) | 15;  // 2000-06-15
  uint32_t crc = 0;
  uint32_t packed = 0;
  uint32_t unpacked = 0;
  std::string name;
  std::string extra;
};
std::string zip_local_header(const zip_local_fields& f);
// One extra-field block: ID, data size, data.
std::string zip_extra_block(uint16_t id, std::string_view data);
// A data descriptor with 32-bit or (zip64) 64-bit sizes, with or without
// its signature.
std::string zip_descriptor(uint32_t crc, uint64_t packed, uint64_t unpacked,
                           bool zip64 = false, bool signature = true);
// An entry with its sizes and CRC in the local header: stored (method 0)
// or deflated (method 8).
std::string zip_entry(const std::string& name, std::string_view data,
                      uint16_t method = 0);
// The end-of-central-directory record of an archive with no entries (the
// reader stops at its signature, so it also ends hand-made archives).
std::string zip_end_record();

// A source that copies every chunk into one buffer of its own before
// handing it out, as a file source reads into its block: bytes a reader
// kept a pointer to change under it when the next chunk is read.
class refilling_source {
 public:
  refilling_source(std::string data, size_t chunk_size);
  int open(archive* a);

 private:
  static ssize_t read_cb(archive* a, void* self, const void** buffer);
  std::string data_;
  size_t chunk_size_;
  size_t pos_ = 0;
  std::string buffer_;
};

// ---- cpio archives.

// The cpio header forms.
enum class cpio_kind { bin_le, bin_be, odc, newc, crc };

// One cpio member. The binary forms keep the low 16 bits of the 2-byte
// fields; odc and binary use the whole `dev` and `rdev`, newc and crc the
// split numbers.
struct cpio_member {
  std::string name;
  std::string body;  // the data, or a symbolic link's target
  uint32_t mode = 0100644;
  uint64_t ino = 0;
  uint32_t nlink = 1;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime = 0;
  uint64_t dev = 0;
  uint64_t rdev = 0;
  uint32_t devmajor = 0;
  uint32_t devminor = 0;
  uint32_t rdevmajor = 0;
  uint32_t rdevminor = 0;
  // For damaged headers: values written in place of the true ones (-1
  // keeps them), and a name written without its NUL.
  int64_t namesize = -1;
  int64_t filesize = -1;
  bool name_has_nul = true;
};

// The header, name, padding, body and padding of one member.
std::string cpio_entry(cpio_kind kind, const cpio_member& m);
// The members in order, then a "TRAILER!!!" member unless told otherwise.
std::string cpio_archive(cpio_kind kind,
                         const std::vector<cpio_member>& members,
                         bool with_trailer = true);

// The pellam program in bin_dir().
std::string pellam_path();

// An argument vector built from strings, as main receives it, for driving
// the programs' option parsers directly.
// A run of a program and everything it must show, compared exactly.
struct cli_case {
  const char* label;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};
// Runs `program` with each case's arguments in `cwd` and checks its exit
// status, standard output and standard error.
void expect_cli_cases(const std::string& program,
                      std::span<const cli_case> cases, const std::string& cwd);

class argv_owner {
 public:
  explicit argv_owner(std::vector<std::string> words);
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// ---- Pax extended headers, for hand-made hostile archives.

// One pax record, "length key=value\n"; the length counts its own digits.
std::string tar_pax_record(std::string_view key, std::string_view value);
// An 'x' member whose body is `records` (formatted records, or any bytes).
tar_member tar_pax_member(std::string records);

// ---- Random entry sequences for the disk writer.

// A small generator of its own, so a seed gives the same sequence on every
// system.
struct small_random {
  unsigned state;
  unsigned operator()(unsigned n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  }
};
// The guards, and each of `bits` with a chance of one in three.
int random_disk_options(small_random& rnd, std::span<const int> bits);
// One to three elements, each one of `elements`, joined by "/".
std::string random_disk_name(small_random& rnd,
                             std::span<const char* const> elements);

}  // namespace test_support

#endif  // TESSERA_TESTS_TEST_SUPPORT_H_INCLUDED
