// Selecting a format writer by the short name a user types (--format), from
// the write direction's module list.
#include <cstring>

#include "tessera.h"

#include "archive_private.h"
#include "archive_write_private.h"

using namespace tessera;

int archive_write_set_format_by_name(struct archive* a, const char* name) {
  if (name != nullptr)
    for (const auto& row : __archive_write_format_modules())
      if (row.name != nullptr && std::strcmp(row.name, name) == 0)
        return row.setter(a);
  archive_set_error(a, ERR_MISUSE, "No such format '%s'",
                    name != nullptr ? name : "");
  return STATUS_FATAL;
}
