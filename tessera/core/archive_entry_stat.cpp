// The entry as a platform stat record, and the reverse.
#include <sys/stat.h>

#include <memory>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_entry_private.h"
#include "archive_private.h"

using namespace tessera;

// Converts an entry to a struct stat and back, going through the entry's getters and setters. On
// the way out, the record is allocated at the first call, stays owned by the entry and is refilled
// only while stat_cache_valid is 0; the caller gets a pointer into the entry, or none when memory
// runs out.
const struct stat* archive_entry_stat(archive_entry* e) {
  if (!e->stat_cache) {
    e->stat_cache = try_make_unique<struct stat>();
    e->stat_cache_valid = 0;
    if (!e->stat_cache) return nullptr;
  }
  if (e->stat_cache_valid) return e->stat_cache.get();

  struct stat* st = e->stat_cache.get();
  st->st_dev = archive_entry_dev(e);
  st->st_ino = static_cast<ino_t>(archive_entry_ino64(e));
  st->st_mode = archive_entry_mode(e);
  st->st_nlink = archive_entry_nlink(e);
  st->st_uid = archive_entry_uid(e);
  st->st_gid = archive_entry_gid(e);
  st->st_rdev = archive_entry_rdev(e);
  st->st_size = static_cast<off_t>(archive_entry_size(e));
  st->st_atim.tv_sec = archive_entry_atime(e);
  st->st_atim.tv_nsec = archive_entry_atime_nsec(e);
  st->st_mtim.tv_sec = archive_entry_mtime(e);
  st->st_mtim.tv_nsec = archive_entry_mtime_nsec(e);
  st->st_ctim.tv_sec = archive_entry_ctime(e);
  st->st_ctim.tv_nsec = archive_entry_ctime_nsec(e);
  // Set only after the last field is filled, so that the next call can return this record without
  // reading the fields again.
  e->stat_cache_valid = 1;
  return st;
}

// Sets just what a stat record holds: names, link targets, ACLs, extended attributes and the birth
// time are not touched here.
void archive_entry_copy_stat(archive_entry* e, const struct stat* st) {
  archive_entry_set_atime(e, st->st_atim.tv_sec, st->st_atim.tv_nsec);
  archive_entry_set_ctime(e, st->st_ctim.tv_sec, st->st_ctim.tv_nsec);
  archive_entry_set_mtime(e, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
  archive_entry_set_dev(e, st->st_dev);
  archive_entry_set_gid(e, st->st_gid);
  archive_entry_set_uid(e, st->st_uid);
  archive_entry_set_ino64(e, static_cast<uint64_t>(st->st_ino));
  archive_entry_set_nlink(e, static_cast<unsigned int>(st->st_nlink));
  archive_entry_set_rdev(e, st->st_rdev);
  archive_entry_set_size(e, st->st_size);
  archive_entry_set_mode(e, st->st_mode);
}
