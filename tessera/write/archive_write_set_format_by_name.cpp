// Selecting a format writer by the short name a user types (--format).
#include <cstring>

#include "tessera.h"

#include "archive_private.h"

namespace {

struct format_by_name {
  const char* name;
  int (*setter)(struct archive*);
};

// Searched in order; names are exact and case-sensitive. Restricted pax has
// no name of its own: it is what FMT_TAR selects.
constexpr format_by_name format_names[] = {
    {"pax", archive_write_set_format_pax},
    {"posix", archive_write_set_format_pax},
    {"ustar", archive_write_set_format_ustar},
};

}  // namespace

int archive_write_set_format_by_name(struct archive* a, const char* name) {
  if (name != nullptr)
    for (const auto& row : format_names)
      if (std::strcmp(row.name, name) == 0) return row.setter(a);
  archive_set_error(a, ERR_MISUSE, "No such format '%s'",
                    name != nullptr ? name : "");
  return STATUS_FATAL;
}
