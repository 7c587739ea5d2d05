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
  COMP_RPM = 8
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
void archive_set_error(struct archive* a, int error_number, const char* fmt, ...)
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

/* ---- Reading: handle, registration, iteration, options */
/* (read handle declarations) */

/* ---- Reading: formats */
/* (read format declarations) */
int archive_read_support_format_tar(struct archive* a);

/* ---- Reading: decompression filters */
/* (read filter declarations) */
int archive_read_support_compression_gzip(struct archive* a);

/* ---- Reading: sources */
/* (read source declarations) */

/* ---- Reading: extraction helpers */
/* (read extraction declarations) */

/* ---- Writing: handle, blocking, options, format selection */
/* (write handle declarations) */

/* ---- Writing: formats */
/* (write format declarations) */
int archive_write_set_format_ustar(struct archive* a);
int archive_write_set_format_pax(struct archive* a);
int archive_write_set_format_pax_restricted(struct archive* a);

/* ---- Writing: compressors */
/* (write compressor declarations) */
int archive_write_set_compression_gzip(struct archive* a);

/* ---- Writing: sinks */
/* (write sink declarations) */

/* ---- Disk writer */
/* (disk writer declarations) */

/* ---- Disk reader and name lookups */
/* (disk reader declarations) */

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_H_INCLUDED */
