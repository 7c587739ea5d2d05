// Selecting a format writer by its FMT_* code.
#include "tessera.h"

#include "archive_private.h"

namespace {

struct format_by_code {
  int code;
  int (*setter)(struct archive*);
};

// Searched in order. A family code picks that family's default writer.
constexpr format_by_code format_codes[] = {
    {FMT_TAR, archive_write_set_format_pax_restricted},
    {FMT_TAR_PAX, archive_write_set_format_pax},
    {FMT_TAR_PAX_RESTRICTED, archive_write_set_format_pax_restricted},
    {FMT_TAR_USTAR, archive_write_set_format_ustar},
};

}  // namespace

int archive_write_set_format(struct archive* a, int code) {
  for (const auto& row : format_codes)
    if (row.code == code) return row.setter(a);
  archive_set_error(a, ERR_MISUSE, "No such format");
  return STATUS_FATAL;
}
