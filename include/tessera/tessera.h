/*
 * tessera: a streaming library that reads and writes archives.
 *
 * Conventions of this interface, stated once:
 * - Handles are opaque (struct archive, struct archive_entry). They are made
 *   by their constructors (archive_read_new, archive_write_new, ...) and freed
 *   only by the matching finish call.
 * - Every operation returns a status (STATUS_*), or a byte count where its
 *   comment says so. On failure a message and an error number are recorded on
 *   the handle: read them with archive_error_string and archive_errno.
 * - Pointers returned by getters and by data reads belong to the handle and
 *   stay valid until the next call that changes the same object.
 * - Misuse (a wrong kind of handle, a freed handle, a call in a state the
 *   operation does not allow) is a programming error: the library prints a
 *   line beginning "INTERNAL ERROR: Function " and aborts.
 */
#ifndef TESSERA_H_INCLUDED
#define TESSERA_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* These declarations are the shared library's whole interface: the library
 * is built with every other symbol hidden. */
#if defined(__GNUC__) || defined(__clang__)
#  pragma GCC visibility push(default)
#endif

struct archive;
struct archive_entry;

/* ---- Status codes, states, error numbers, format and compression codes */

enum {
  STATUS_OK = 0,
  STATUS_EOF = 1,
  STATUS_RETRY = -10,
  STATUS_WARN = -20,
  STATUS_FAILED = -25,
  STATUS_FATAL = -30
};

enum {
  STATE_NEW = 0x1,
  STATE_HEADER = 0x2,
  STATE_DATA = 0x4,
  STATE_EOF = 0x10,
  STATE_CLOSED = 0x20,
  STATE_FATAL = 0x8000,
  STATE_ANY = 0xffff
};

/* ERR_BAD_FORMAT and ERR_MISUSE are the system's EILSEQ and EINVAL. */
enum { ERR_GENERIC = -1, ERR_BAD_FORMAT = 84, ERR_MISUSE = 22 };

enum {
  FMT_FAMILY_MASK = 0xff0000,
  FMT_CPIO = 0x10000,
  FMT_CPIO_ODC = 0x10001,
  FMT_CPIO_BIN_LE = 0x10002,
  FMT_CPIO_BIN_BE = 0x10003,
  FMT_CPIO_NEWC = 0x10004,
  FMT_CPIO_CRC = 0x10005,
  FMT_SHAR = 0x20000,
  FMT_SHAR_BASE = 0x20001,
  FMT_SHAR_DUMP = 0x20002,
  FMT_TAR = 0x30000,
  FMT_TAR_USTAR = 0x30001,
  FMT_TAR_PAX = 0x30002,
  FMT_TAR_PAX_RESTRICTED = 0x30003,
  FMT_TAR_GNU = 0x30004,
  FMT_ISO9660 = 0x40000,
  FMT_ISO9660_RR = 0x40001,
  FMT_ZIP = 0x50000,
  FMT_EMPTY = 0x60000,
  FMT_AR = 0x70000,
  FMT_AR_GNU = 0x70001,
  FMT_AR_BSD = 0x70002,
  FMT_MTREE = 0x80000,
  FMT_XAR = 0xa0000
};

enum {
  COMP_NONE = 0,
  COMP_GZIP = 1,
  COMP_BZIP2 = 2,
  COMP_COMPRESS = 3,
  COMP_PROGRAM = 4,
  COMP_LZMA = 5,
  COMP_XZ = 6,
  COMP_UU = 7,
  COMP_RPM = 8,
  COMP_ZSTD = 9
};

/* ---- Version */

int archive_version_number(void);
int archive_version_stamp(void);
const char* archive_version_string(void);
const char* archive_version(void);
int archive_api_version(void);
int archive_api_feature(void);

/* ---- Error record and reporting (any handle kind) */

int archive_errno(struct archive* a);
/* Never returns a null pointer: "(Empty error message)" when none is set. */
const char* archive_error_string(struct archive* a);
void archive_clear_error(struct archive* a);
void archive_set_error(struct archive* a, int error_number, const char* fmt,
                       ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void archive_copy_error(struct archive* dest, struct archive* src);

int archive_format(struct archive* a);
const char* archive_format_name(struct archive* a);
int archive_compression(struct archive* a);
const char* archive_compression_name(struct archive* a);
int archive_file_count(struct archive* a);
int64_t archive_position_compressed(struct archive* a);
int64_t archive_position_uncompressed(struct archive* a);

/* ---- Generic operations, dispatched to the handle's own kind
 * Each calls the kind's operation and returns its result. A kind that has no
 * such operation records ERR_MISUSE and returns STATUS_FATAL. A finish call
 * closes the handle first if needed and frees it; the handle is gone after. */
/* archive_read_close and archive_read_finish: see the generic operations. */
/* Writes the trailer and the final block and closes the sink; any state. The
 * result is the most severe of every step, and every step runs. */
int archive_write_close(struct archive* a);
/* Closes unless closed, then frees the handle; returns the close result. */
int archive_write_finish(struct archive* a);
/* Counts the entry (archive_file_count) before writing, even if it fails.
 * Finishes the previous entry, then writes this entry's header.
 * STATUS_FAILED skips this entry only; the next header may follow. */
int archive_write_header(struct archive* a, struct archive_entry* entry);
int archive_write_finish_entry(struct archive* a);
/* Bytes of the current entry: the count accepted or a negative status. */
ssize_t archive_write_data(struct archive* a, const void* buffer,
                           size_t length);
/* Writes `length` bytes at `offset` in the entry. Disk writer only; a
 * writing handle reports ERR_MISUSE. */
ssize_t archive_write_data_block(struct archive* a, const void* buffer,
                                 size_t length, int64_t offset);

/* ---- Reading: handle, registration, iteration, options */

/*
 * Client callbacks for archive_read_open and archive_read_open2. The reader
 * sets *buffer to the next bytes and returns their count, 0 at the end of the
 * data or a negative status (after archive_set_error); the bytes stay valid
 * until its next call. The skipper returns how many bytes it skipped, 0 when
 * it cannot (the library then reads and discards), negative on error; asked
 * for 0 bytes it must return 0.
 */
typedef int archive_open_callback(struct archive* a, void* client_data);
typedef ssize_t archive_read_callback(struct archive* a, void* client_data,
                                      const void** buffer);
typedef int64_t archive_skip_callback(struct archive* a, void* client_data,
                                      int64_t request);
typedef int archive_close_callback(struct archive* a, void* client_data);

/* A new reading handle in the state "new", or NULL when memory is exhausted. */
struct archive* archive_read_new(void);

/* Registration, legal before the handle is opened. */
int archive_read_support_compression_all(struct archive* a);
int archive_read_support_format_all(struct archive* a);
/* Reads an input of zero bytes as an archive with no entries. */
int archive_read_support_format_empty(struct archive* a);

/* Option texts ("module:key=value,!key,..."), legal before opening. */
int archive_read_set_format_options(struct archive* a, const char* options);
int archive_read_set_filter_options(struct archive* a, const char* options);
int archive_read_set_options(struct archive* a, const char* options);

/*
 * Opens the handle on client callbacks and detects the compression. Only the
 * reader is required. A failed open leaves the handle unopened; it must still
 * be finished.
 */
int archive_read_open(struct archive* a, void* client_data,
                      archive_open_callback* opener,
                      archive_read_callback* reader,
                      archive_close_callback* closer);
int archive_read_open2(struct archive* a, void* client_data,
                       archive_open_callback* opener,
                       archive_read_callback* reader,
                       archive_skip_callback* skipper,
                       archive_close_callback* closer);

/*
 * The next entry: STATUS_OK or STATUS_WARN with an entry, STATUS_EOF at the
 * end of the archive, or an error status. The entry belongs to the handle and
 * is reused by the next call; unread data of the previous entry is skipped.
 */
int archive_read_next_header(struct archive* a, struct archive_entry** entry);
/* The same, filling a caller-owned entry. */
int archive_read_next_header2(struct archive* a, struct archive_entry* entry);
/* Uncompressed offset at which the current entry's header began. */
int64_t archive_read_header_position(struct archive* a);

/*
 * The next block of the entry's data and its offset within the entry;
 * STATUS_EOF at the end. A gap between blocks is a hole of zero bytes. The
 * block belongs to the handle and stays valid until the next call.
 */
int archive_read_data_block(struct archive* a, const void** buffer,
                            size_t* size, int64_t* offset);
/* Copies up to `size` bytes, holes as zeros: a count, 0 at the end, or a
 * negative status. */
ssize_t archive_read_data(struct archive* a, void* buffer, size_t size);
/* archive_read_data, ignoring its result: always STATUS_OK. */
int archive_read_data_into_buffer(struct archive* a, void* buffer, size_t size);
/* Discards the rest of the entry's data. */
int archive_read_data_skip(struct archive* a);

/* Closing is legal in any state; finishing closes if needed and frees. */
int archive_read_close(struct archive* a);
int archive_read_finish(struct archive* a);

/* ---- Reading: formats */
/*
 * The tar reader: pre-POSIX, ustar, GNU (long names, sparse files), pax
 * (extended and global headers, GNU sparse maps) and Solaris ACL headers.
 * STATUS_OK, also when it was registered already; STATUS_FATAL when its
 * state cannot be allocated.
 */
int archive_read_support_format_tar(struct archive* a);
/* The same reader: registering both uses one slot. */
int archive_read_support_format_gnutar(struct archive* a);
/*
 * The ISO 9660 reader: primary and Joliet trees, Rock Ridge (names,
 * attributes, links, devices, relocated directories) and zisofs files, read
 * strictly forward. Options "joliet" and "rockridge" ("!joliet" or
 * "joliet=off" reads ISO 9660 names). STATUS_OK, STATUS_WARN when it was
 * registered already, STATUS_FATAL when its state cannot be allocated.
 */
int archive_read_support_format_iso9660(struct archive* a);
/*
 * The zip reader, strictly front to back: it walks the local headers and
 * stops at the central directory, so it reads from pipes too. Stored and
 * deflated entries (others can be skipped when their size is known), data
 * descriptors with or without signature, ZIP64 sizes, an executable stub
 * before the archive. Modes come only from the central directory, which a
 * stream reaches last: entries are regular files (0100777) or, when the
 * name ends in "/", directories (040777). Sizes and CRC are checked at the
 * end of each entry's data (STATUS_WARN with a message); skipped entries are
 * not checked.
 */
int archive_read_support_format_zip(struct archive* a);
/*
 * The cpio reader: old binary (either byte order), odc, newc and crc.
 * Garbage where a later odc or newc header belongs is skipped with STATUS_WARN
 * ("Skipped %d bytes before finding valid header"); later links of a file
 * get the first link's name as their hard-link target. STATUS_OK, also when
 * registered already; STATUS_FATAL when its state cannot be allocated.
 */
int archive_read_support_format_cpio(struct archive* a);

/* ar archives, GNU/SVR4 and BSD; the symbol and long-name tables ("/",
 * "//", "__.SYMDEF") come out as entries of their own. STATUS_WARN when
 * registered already; STATUS_FATAL when the state cannot be allocated. */
int archive_read_support_format_ar(struct archive* a);
/* mtree manifests: each line names a file whose attributes come from
 * the manifest and whose missing attributes and data come from the
 * file of that name on disk (or the one its "contents" keyword names). */
int archive_read_support_format_mtree(struct archive* a);
/*
 * The xar reader: the zlib-compressed XML table of contents, contents and
 * extended attributes stored plain or compressed with zlib, bzip2, lzma or
 * xz, SHA-1 and MD5 digests checked. The heap is read strictly forward, so
 * contents must lie in increasing file-id order ("Cannot seek." otherwise).
 * STATUS_FATAL when its state cannot be allocated.
 */
int archive_read_support_format_xar(struct archive* a);

/* ---- Reading: decompression filters */
int archive_read_support_compression_gzip(struct archive* a);
/* bzip2 and xz decode concatenated streams as one; lzma is the headerless
 * lzma alone format, recognised by its header's plausibility. */
int archive_read_support_compression_bzip2(struct archive* a);
int archive_read_support_compression_xz(struct archive* a);
int archive_read_support_compression_lzma(struct archive* a);
/* compress (.Z): LZW codes of 9 to 16 bits, with or without block mode. */
int archive_read_support_compression_compress(struct archive* a);
/* A uuencoded ("begin") or base64 ("begin-base64") body anywhere in the
 * leading lines of a text, such as a mail message. */
int archive_read_support_compression_uu(struct archive* a);
/* An RPM package: the lead and headers are stripped to the payload. */
int archive_read_support_compression_rpm(struct archive* a);
/* zstd: every frame of the stream in turn, skippable frames passed over;
 * a frame that asks for a window above 128 MiB is refused. */
int archive_read_support_compression_zstd(struct archive* a);
/*
 * Decodes through an outside program that reads its standard input and
 * writes its standard output. `command` is one program name looked up in
 * PATH, never split into words nor given to a shell. Without a signature
 * the program becomes the outermost decoder whatever the data; with one it
 * bids only on input that starts with those `length` bytes. The strings are
 * copied. A program that cannot be started fails the open; one that exits
 * non-zero or dies of a signal fails the last read with a message.
 */
int archive_read_support_compression_program(struct archive* a,
                                             const char* command);
int archive_read_support_compression_program_signature(struct archive* a,
                                                       const char* command,
                                                       const void* signature,
                                                       size_t length);

/* ---- Reading: sources */

/*
 * Ready-made sources reading blocks of `block_size` bytes. On a regular file,
 * skipping seeks in whole blocks. The descriptor is left open; a named file
 * is closed at the end; a NULL or empty name means standard input (left open).
 */
int archive_read_open_fd(struct archive* a, int fd, size_t block_size);
int archive_read_open_filename(struct archive* a, const char* name,
                               size_t block_size);
int archive_read_open_file(struct archive* a, const char* name,
                           size_t block_size);

/*
 * Writes the rest of the entry's data to `fd`, leaving holes by seeking (the
 * descriptor must be at the entry's offset 0; a trailing hole is not
 * written). STATUS_OK at the end of the data, or the first error status.
 */
int archive_read_data_into_fd(struct archive* a, int fd);

/* ---- Reading: extraction helpers */
/* Restores `entry` and its data through the handle's private disk writer,
 * configured with `flags` (DISK_* bits). Disk-side failures are reported as
 * STATUS_WARN with the disk writer's message, so reading can go on; read
 * errors come back as they are. The private writer is closed (directory
 * fix-ups applied) by archive_read_close. */
int archive_read_extract(struct archive* a, struct archive_entry* entry,
                         int flags);
/* The same through a disk-writing handle the caller owns. */
int archive_read_extract2(struct archive* a, struct archive_entry* entry,
                          struct archive* disk);
/* Calls `progress(data)` after every data block extracted. */
void archive_read_extract_set_progress_callback(struct archive* a,
                                                void (*progress)(void*),
                                                void* data);
/* The file extraction must refuse to overwrite (the archive itself); any
 * state. The sources set it for regular files. */
void archive_read_extract_set_skip_file(struct archive* a, dev_t dev,
                                        int64_t ino);

/* ---- Writing: handle, blocking, options, format selection */
/* Client sink callbacks for archive_write_open. open and close may be none.
 * write returns the number of bytes it took; 0 or less is a failure (record
 * a message on the handle first). */
typedef int archive_write_open_callback(struct archive* a, void* client_data);
typedef ssize_t archive_write_callback(struct archive* a, void* client_data,
                                       const void* buffer, size_t length);
typedef int archive_write_close_callback(struct archive* a, void* client_data);

/* A new writing handle in STATE_NEW: blocks of 10240 bytes, final block padded
 * to a full block unless the sink or the caller chooses otherwise, the "none"
 * compressor and no format. None when memory is exhausted. */
struct archive* archive_write_new(void);
/* STATE_NEW only. 0 means unblocked: every write goes straight to the sink. */
int archive_write_set_bytes_per_block(struct archive* a, int bytes_per_block);
int archive_write_get_bytes_per_block(struct archive* a);
/* Granularity of the final block: 1 writes it unpadded, n > 1 rounds it up to
 * a multiple of n, 0 pads it to a full block. Left unset (-1), the sink
 * chooses by the kind of file it writes to. Any state. */
int archive_write_set_bytes_in_last_block(struct archive* a,
                                          int bytes_in_last_block);
int archive_write_get_bytes_in_last_block(struct archive* a);
/* The archive file itself: an entry with this device and inode is refused
 * with "Can't add archive to itself" (STATUS_FAILED). Any state. */
int archive_write_set_skip_file(struct archive* a, dev_t dev, uint64_t ino);
/* STATE_NEW -> STATE_HEADER (also when starting the compressor fails).
 * client_data is passed back to the callbacks and never freed here. */
int archive_write_open(struct archive* a, void* client_data,
                       archive_write_open_callback* open_cb,
                       archive_write_callback* write_cb,
                       archive_write_close_callback* close_cb);
/* Header, data, finish-entry, close and finish: see the generic operations. */

/* Select a format writer by FMT_* code or by its short name ("ustar", "pax",
 * "posix", ...; exact, case-sensitive). An unknown one records ERR_MISUSE
 * "No such format" / "No such format '<name>'" and returns STATUS_FATAL. */
int archive_write_set_format(struct archive* a, int format_code);
int archive_write_set_format_by_name(struct archive* a, const char* name);

/* Option texts "[module:][!]key[=value],..." for the format writer, the
 * compressor, or both; STATE_NEW only. STATUS_WARN when an option was
 * rejected (archive_write_set_options: rejected by both) or the text is
 * malformed. */
int archive_write_set_format_options(struct archive* a, const char* options);
int archive_write_set_compressor_options(struct archive* a,
                                         const char* options);
int archive_write_set_options(struct archive* a, const char* options);

/* ---- Writing: formats */
/*
 * Format writers, selectable in any state before the first header; a new
 * selection releases the previous writer. STATUS_OK, or STATUS_FATAL when
 * the writer's state cannot be allocated.
 *
 * ustar: what a ustar header cannot hold (a path that does not split into
 * prefix and name, a link target over 100 bytes, names over 32 bytes,
 * numbers beyond their octal fields, sockets) makes archive_write_header
 * return STATUS_FAILED with a message; nothing is written for that entry and
 * the next header is accepted.
 * pax: every entry gets an extended header. Restricted pax writes plain
 * ustar and adds an extended header only where an entry needs one. Sockets
 * and unknown file types are skipped with STATUS_WARN; names that cannot be
 * converted to UTF-8 are stored as raw bytes with STATUS_WARN.
 * Only regular files carry data: hard links and every other kind of entry
 * are written with size 0 and the caller's entry is changed to say so;
 * directory names get a trailing "/".
 * pax's format option "!devino" leaves out the device, inode and link
 * count that full pax records for each entry.
 */
int archive_write_set_format_ustar(struct archive* a);
int archive_write_set_format_pax(struct archive* a);
int archive_write_set_format_pax_restricted(struct archive* a);
/*
 * zip: regular files and directories only (anything else, hard links
 * included, is refused with STATUS_FAILED and "Filetype not supported"),
 * deflated unless the option compression=store is given. Every entry's CRC
 * and sizes follow its data in a descriptor; the central directory is
 * written at close. Names the locale can decode are stored in UTF-8 (and
 * flagged so) unless they are plain ASCII. Entries of 4 GiB or more, more
 * than 65534 entries and offsets beyond 4 GiB get ZIP64 records. A body
 * shorter than its declared size is filled with zeros. Unless the final
 * block size was chosen already, it is set to 1: the archive ends with its
 * end record, on pipes and standard output too.
 */
int archive_write_set_format_zip(struct archive* a);
/*
 * cpio: odc ("cpio", "odc"; synthetic inode numbers, every link with its
 * data) and newc ("newc"; real inode numbers, 4-byte alignment). Both end
 * with a "TRAILER!!!" entry. A size or name the header's fields cannot hold
 * makes archive_write_header return STATUS_FAILED with a message, and
 * nothing is written for that entry; odc stops with STATUS_FATAL after
 * 262143 files ("Too many files for this cpio format"); newc warns
 * ("large inode number truncated") for inode numbers above 32 bits.
 */
int archive_write_set_format_cpio(struct archive* a);
int archive_write_set_format_cpio_newc(struct archive* a);

/* ar: the caller supplies the symbol table ("/" or "__.SYMDEF") and, for
 * GNU/SVR4 long names, the "//" table before the members that use it. A
 * member ar cannot hold (not a regular file, numbers beyond their fields, a
 * long GNU name missing from the table) writes nothing and returns
 * STATUS_FAILED; the next header may follow. A member whose data falls
 * short of its size is filled with zero bytes (STATUS_WARN). */
int archive_write_set_format_ar_bsd(struct archive* a);
int archive_write_set_format_ar_svr4(struct archive* a);
/* mtree: a manifest of the entries instead of their data, with format
 * options choosing the keywords ("cksum", "md5", "sha256", ..., "all"),
 * "dironly", "indent" and "use-set". Digests cover the data written, up to
 * each entry's size. */
int archive_write_set_format_mtree(struct archive* a);
/* shar: a shell script that recreates the entries; the dump variant carries
 * contents uuencoded (decoded with "uudecode -o") and restores modes and
 * owners. */
int archive_write_set_format_shar(struct archive* a);
int archive_write_set_format_shar_dump(struct archive* a);

/* ---- Writing: compressors */
/* STATE_NEW only. "none" writes whole blocks of the block size; gzip takes
 * the option compression-level=0..9, and timestamp=SECONDS for the header's
 * time in place of the time of opening (0 when it does not fit 32 bits). */
int archive_write_set_compression_none(struct archive* a);
int archive_write_set_compression_gzip(struct archive* a);
/* bzip2: compression-level=1..9 (0 means 1), default 9. xz and lzma:
 * compression-level=0..9, where levels above 6 mean 6, the default. The
 * output is blocked like "none". */
int archive_write_set_compression_bzip2(struct archive* a);
int archive_write_set_compression_xz(struct archive* a);
int archive_write_set_compression_lzma(struct archive* a);
/* compress (.Z): block mode with codes of up to 16 bits; no options. Needs
 * a block size of at least 4 bytes. */
int archive_write_set_compression_compress(struct archive* a);
/* zstd: one frame with a content checksum; compression-level=1..19, default
 * 3. The output is blocked like "none". */
int archive_write_set_compression_zstd(struct archive* a);
/* Compresses through an outside program (one program name looked up in
 * PATH, not split into words). Its output reaches the sink as it comes,
 * unblocked and unpadded. A program that cannot be started fails the open;
 * one that exits non-zero fails the close with "Filter exited with
 * failure." */
int archive_write_set_compression_program(struct archive* a,
                                          const char* command);

/* ---- Writing: sinks */
/* Open on a descriptor, which stays open after close. A regular file becomes
 * the skip file; the final block is padded for devices, FIFOs and standard
 * output and unpadded otherwise, unless the caller chose. */
int archive_write_open_fd(struct archive* a, int fd);
/* Create or truncate the named file (mode 0666 less the umask) and close it
 * at close. A none or empty name writes to standard output. */
int archive_write_open_filename(struct archive* a, const char* name);
int archive_write_open_file(struct archive* a, const char* name);

/* ---- Disk writer */
/* Option bits of archive_write_disk_set_options. The three guards refuse an
 * entry with STATUS_FAILED and a message; the next entry is still accepted.
 * DISK_GUARD_SYMLINKS: no writing through a symbolic link in the path
 * ("Cannot extract through symlink NAME"). DISK_GUARD_DOTDOT: no ".."
 * element in a name or hard-link target ("Path contains '..'").
 * DISK_GUARD_ABSOLUTE: no name or hard-link target starting with "/"
 * ("Path is absolute", "Hard-link target is absolute"); without it an
 * absolute name is restored where it points. Untrusted archives want all
 * three. */
enum {
  DISK_RESTORE_OWNER = 0x0001,
  DISK_RESTORE_PERMS = 0x0002,
  DISK_RESTORE_TIMES = 0x0004,
  DISK_KEEP_EXISTING = 0x0008,
  DISK_UNLINK_FIRST = 0x0010,
  DISK_RESTORE_ACLS = 0x0020,
  DISK_RESTORE_FFLAGS = 0x0040,
  DISK_RESTORE_XATTRS = 0x0080,
  DISK_GUARD_SYMLINKS = 0x0100,
  DISK_GUARD_DOTDOT = 0x0200,
  DISK_NO_AUTO_DIRS = 0x0400,
  DISK_KEEP_NEWER = 0x0800,
  DISK_SPARSE = 0x1000,
  DISK_GUARD_ABSOLUTE = 0x2000,
  DISK_PARALLEL = 0x4000 /* an extension, below */
};
/* DISK_PARALLEL: regular files of at most 1 MiB are handed with their data
 * (64 MiB at most in memory) to a pool of worker threads that write them,
 * set their owner, mode and times and close them. Every guard, removal,
 * directory and link stays on the caller's thread; the file is created
 * there too, or, with DISK_GUARD_SYMLINKS and DISK_GUARD_DOTDOT, by the
 * worker in the file's directory, which the caller's thread verified and
 * holds open, once it found the name free. An entry touching the name of a
 * file still in the pool (or a directory above it) waits for it, and so
 * does close, before the directory fix-ups.
 * Files with extended attributes or ACLs to restore, and every file under
 * DISK_KEEP_NEWER, are written as without the bit. The tree is the same as
 * without it. The result of a file the pool finished (status, error number,
 * message) is reported in entry order through the result callback, from
 * within a later call on the handle; without a callback, close returns the
 * worst of them with the first failure's message. A failure of another
 * entry is returned only after every earlier file's result was reported. */
/* The pool's worker threads: 0 (the default) the processors this process
 * may use, at most 8; 1 none, every file written on the caller's thread.
 * No pool either when no thread can be started. */
int archive_write_disk_set_threads(struct archive* a, int threads);
/* Called once for each file the pool finished, on the caller's thread and
 * in entry order; `message` is null when `status` is STATUS_OK. The
 * callback must not call the handle. */
typedef void archive_write_disk_result_callback(void* data,
                                                struct archive_entry* entry,
                                                int status, int error_number,
                                                const char* message);
int archive_write_disk_set_result_callback(
    struct archive* a, void* data,
    archive_write_disk_result_callback* callback);
/* Waits for every file handed to the pool and reports their results; the
 * worst status among them (STATUS_OK when none failed or none was there). */
int archive_write_disk_wait(struct archive* a);
/* A handle that restores entries to the file system through the generic
 * archive_write_header/_data/_data_block/_finish_entry/_close/_finish calls.
 * Starts in STATE_HEADER; null when memory is exhausted. Directory modes and
 * times are applied by archive_write_close (deepest paths first). */
struct archive* archive_write_disk_new(void);
int archive_write_disk_set_options(struct archive* a, int flags);
/* The file never to overwrite ("Refusing to overwrite archive"); 0 = none. */
int archive_write_disk_set_skip_file(struct archive* a, dev_t dev, int64_t ino);
/* Finishes the current entry when its data stopped before the end (the
 * archive was cut off inside it): unlike archive_write_finish_entry, the
 * file keeps exactly the bytes written so far (zeros skipped by
 * DISK_SPARSE at their end included) instead of being extended to the
 * entry's size, gets the mode of a new file (0666 less the umask) and none
 * of the entry's owner, permissions, times, attributes or flags. An entry
 * without a file being written is finished as usual. STATUS_OK, or
 * STATUS_WARN when the size or mode could not be set. */
int archive_write_disk_finish_incomplete_entry(struct archive* a);
/* Name-to-id lookups used when restoring owners. `cleanup(data)` runs at
 * finish; installing another lookup does not clean up the previous data. */
int archive_write_disk_set_group_lookup(struct archive* a, void* data,
                                        gid_t (*lookup)(void*, const char*,
                                                        gid_t),
                                        void (*cleanup)(void*));
int archive_write_disk_set_user_lookup(struct archive* a, void* data,
                                       uid_t (*lookup)(void*, const char*,
                                                       uid_t),
                                       void (*cleanup)(void*));
/* Installs cached lookups in the system user and group databases. */
int archive_write_disk_set_standard_lookup(struct archive* a);

/* ---- Disk reader and name lookups */
struct stat;
/* A handle that describes file-system objects as entries. Freed with
 * archive_read_finish; null when memory is exhausted. Links are not
 * followed until a setter says otherwise. */
struct archive* archive_read_disk_new(void);
int archive_read_disk_set_symlink_physical(struct archive* a);
int archive_read_disk_set_symlink_logical(struct archive* a);
int archive_read_disk_set_symlink_hybrid(struct archive* a);
/* Id-to-name lookups. The returned name belongs to the lookup and stays
 * valid at least until the next lookup call. Installing a new lookup cleans
 * up the previous private data when it had a cleanup function. */
int archive_read_disk_set_gname_lookup(struct archive* a, void* data,
                                       const char* (*lookup)(void*, gid_t),
                                       void (*cleanup)(void*));
int archive_read_disk_set_uname_lookup(struct archive* a, void* data,
                                       const char* (*lookup)(void*, uid_t),
                                       void (*cleanup)(void*));
/* Null when no lookup is installed or the id has no name. */
const char* archive_read_disk_gname(struct archive* a, gid_t gid);
const char* archive_read_disk_uname(struct archive* a, uid_t uid);
/* Cached lookups in the system user and group databases; STATUS_FATAL when
 * the caches cannot be allocated. */
int archive_read_disk_set_standard_lookup(struct archive* a);
/* Fills `entry` from the object named by its source path (else its path
 * name). `fd` may be -1 and `st` null: the object is then examined. With
 * the bits of archive_read_disk_set_options, attributes and ACLs that
 * cannot be read give STATUS_WARN with a message naming the file; the
 * entry is filled all the same. */
int archive_read_disk_entry_from_file(struct archive* a,
                                      struct archive_entry* entry, int fd,
                                      const struct stat* st);
/* What archive_read_disk_entry_from_file adds beyond the status information
 * (none by default; an extension for systems with extended attributes and
 * POSIX ACLs). READ_DISK_XATTRS: every extended attribute (through the
 * descriptor when one is given, else on the object itself, or on the
 * target of a symbolic link while links are followed), except the two
 * that hold the ACLs. READ_DISK_ACLS: the access ACL and a directory's
 * default ACL, as ACL items whose names come from the name lookups. A file
 * system without either adds nothing, silently. Any state; STATUS_OK. */
enum { READ_DISK_XATTRS = 0x1, READ_DISK_ACLS = 0x2 };
int archive_read_disk_set_options(struct archive* a, int flags);

#if defined(__GNUC__) || defined(__clang__)
#  pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_H_INCLUDED */
