// The ACL text parser on hostile text (it reads pax and Solaris tar ACL
// records), then the text form, iteration and clone of what it produced.
// Bytes are taken as UTF-8 where they decode and as single characters
// otherwise, so both ASCII structure and wide names get exercised.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_entry_private.h"

using namespace tessera;

namespace {

std::wstring to_wide(const uint8_t* data, size_t size) {
  std::wstring out;
  for (size_t i = 0; i < size;) {
    const uint8_t b = data[i];
    if (b >= 0xc2 && b < 0xe0 && i + 1 < size && (data[i + 1] & 0xc0) == 0x80) {
      out += static_cast<wchar_t>(((b & 0x1f) << 6) | (data[i + 1] & 0x3f));
      i += 2;
      continue;
    }
    if (b != 0) out += static_cast<wchar_t>(b);
    ++i;
  }
  return out;
}

struct entry_owner {
  explicit entry_owner(archive_entry* entry = archive_entry_new()) : e(entry) {}
  entry_owner(const entry_owner&) = delete;
  entry_owner& operator=(const entry_owner&) = delete;
  ~entry_owner() { archive_entry_free(e); }
  archive_entry* e;
};

void walk(archive_entry* e, int mask) {
  int type, perms, tag, id;
  const char* name;
  const int count = archive_entry_acl_reset(e, mask);
  int seen = 0;
  while (archive_entry_acl_next(e, mask, &type, &perms, &tag, &id, &name) ==
         STATUS_OK)
    ++seen;
  if (seen != count) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the type of items that do not say "default".
  const int default_type = (data[0] & 1) ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS;
  const std::wstring text = to_wide(data + 1, size - 1);

  entry_owner parsed;
  archive_entry_set_mode(parsed.e, AE_IFDIR | 0755);
  const int r =
      __archive_entry_acl_parse_w(parsed.e, text.c_str(), default_type);
  if (r != STATUS_OK && r != STATUS_WARN) std::abort();
  walk(parsed.e, ACL_TYPE_ACCESS);
  walk(parsed.e, ACL_TYPE_DEFAULT);
  archive_entry_strmode(parsed.e);

  // What we write must read back cleanly, as the pax writer's records are
  // read by our own tar reader.
  entry_owner clone(archive_entry_clone(parsed.e));
  if (clone.e == nullptr) return 0;
  for (const int type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
    const wchar_t* w =
        archive_entry_acl_text_w(clone.e, type | ACL_STYLE_EXTRA_ID);
    if (w == nullptr) continue;
    const std::wstring copy(w);
    entry_owner back;
    if (__archive_entry_acl_parse_w(back.e, copy.c_str(), type) != STATUS_OK)
      std::abort();
  }
  return 0;
}
