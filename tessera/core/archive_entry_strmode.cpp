// The ls-style mode string of an entry.
#include <cstring>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_entry_private.h"

using namespace tessera;

namespace {

// Builds the ls-style text in the entry's own buffer, starting from a template that grants every
// permission. The type replaces the '?', clear bits turn letters into dashes, then special bits
// and the ACL mark overwrite single places. A later call on the same entry rewrites the string
// returned before.
constexpr char mode_template[] = "?rwxrwxrwx ";
constexpr unsigned int permission_bits[9] = {0400, 0200, 0100, 040, 020,
                                             010,  04,   02,   01};

char type_char(archive_entry* e) {
  switch (archive_entry_filetype(e)) {
  case AE_IFIFO: return 'p';
  case AE_IFCHR: return 'c';
  case AE_IFDIR: return 'd';
  case AE_IFBLK: return 'b';
  case AE_IFREG: return '-';
  case AE_IFLNK: return 'l';
  case AE_IFSOCK: return 's';
  default:
    // Tar hard-link entries carry no type of their own.
    return archive_entry_hardlink(e) != nullptr ? 'h' : '?';
  }
}

}  // namespace

const char* archive_entry_strmode(archive_entry* e) {
  static_assert(sizeof mode_template <= sizeof e->mode_string);
  char* bp = e->mode_string;
  std::memcpy(bp, mode_template, sizeof mode_template);
  const mode_t mode = archive_entry_mode(e);
  bp[0] = type_char(e);
  for (int i = 0; i < 9; ++i)
    if ((mode & permission_bits[i]) == 0) bp[i + 1] = '-';
  // The special bits must follow the loop, which would otherwise dash out a capital letter. The
  // case shows the execute bit underneath: 04755 gives "rws" for the owner, 04655 gives "rwS".
  if (mode & 04000) bp[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) bp[6] = (mode & 010) ? 's' : 'S';
  if (mode & 01000) bp[9] = (mode & 01) ? 't' : 'T';
  if (archive_entry_acl_count(e, ACL_TYPE_ACCESS) != 0) bp[10] = '+';
  return bp;
}
