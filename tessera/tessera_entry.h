/*
 * The entry record: one member of an archive (a file, directory, link,
 * device, ...) with its names, owner, mode, times, sizes, ACLs and extended
 * attributes. An entry owns all its texts and lists; pointers returned by its
 * getters stay valid until the next call that changes the same field.
 */
#ifndef TESSERA_ENTRY_H_INCLUDED
#define TESSERA_ENTRY_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

struct archive;
struct archive_entry;
struct stat;

/* (entry declarations) */

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_ENTRY_H_INCLUDED */
