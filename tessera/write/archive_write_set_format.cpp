// The write direction's list of format writers: selection by FMT_* code and
// by the short name a user types (--format) both search it. A new writer is
// one line here (a name, a code, or both).
#include <cstring>

#include "tessera.h"

#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

namespace {

// Searched in order. Names are exact and case-sensitive; a row without a
// name is reached only by its code and a row with code 0 only by its name.
// A family code picks that family's default writer, and restricted pax has
// no name of its own: it is what FMT_TAR selects.
constexpr write_format_module format_modules[] = {
    {"ar", 0, archive_write_set_format_ar_bsd},
    {"arbsd", 0, archive_write_set_format_ar_bsd},
    {"argnu", 0, archive_write_set_format_ar_svr4},
    {"arsvr4", 0, archive_write_set_format_ar_svr4},
    {"cpio", FMT_CPIO, archive_write_set_format_cpio},
    {"newc", FMT_CPIO_NEWC, archive_write_set_format_cpio_newc},
    {"odc", FMT_CPIO_ODC, archive_write_set_format_cpio},
    {"mtree", FMT_MTREE, archive_write_set_format_mtree},
    {"shar", FMT_SHAR, archive_write_set_format_shar},
    {nullptr, FMT_SHAR_BASE, archive_write_set_format_shar},
    {"shardump", FMT_SHAR_DUMP, archive_write_set_format_shar_dump},
    {"pax", FMT_TAR_PAX, archive_write_set_format_pax},
    {"posix", 0, archive_write_set_format_pax},
    {nullptr, FMT_TAR, archive_write_set_format_pax_restricted},
    {nullptr, FMT_TAR_PAX_RESTRICTED, archive_write_set_format_pax_restricted},
    {"ustar", FMT_TAR_USTAR, archive_write_set_format_ustar},
    {"zip", FMT_ZIP, archive_write_set_format_zip},
};

}  // namespace

std::span<const write_format_module> tessera::__archive_write_format_modules() {
  return format_modules;
}

int archive_write_set_format(struct archive* a, int code) {
  for (const auto& row : format_modules)
    if (row.code != 0 && row.code == code) return row.setter(a);
  archive_set_error(a, ERR_MISUSE, "No such format");
  return STATUS_FATAL;
}
