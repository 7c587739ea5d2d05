// Internal: the common record at the start of every handle, the per-kind
// operation table, the misuse check and the fatal-exit helper. Private to the
// library; never installed.
#ifndef TESSERA_ARCHIVE_PRIVATE_H_INCLUDED
#define TESSERA_ARCHIVE_PRIVATE_H_INCLUDED

#include <cstdint>
#include <memory>
#include <new>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_string.h"

namespace tessera {

constexpr uint32_t MAGIC_READ = 0x00deb0c5;
constexpr uint32_t MAGIC_WRITE = 0xb0c5c0de;
constexpr uint32_t MAGIC_WRITE_DISK = 0xc001b0c5;
constexpr uint32_t MAGIC_READ_DISK = 0x0badb0c5;

// Per-kind operations, in slot order. A kind fills only the slots its
// handles support; the generic entry points report ERR_MISUSE for an empty one.
struct archive_vtable {
  int (*op_close)(archive*) = nullptr;
  int (*op_finish)(archive*) = nullptr;
  int (*op_write_header)(archive*, archive_entry*) = nullptr;
  int (*op_finish_entry)(archive*) = nullptr;
  ssize_t (*op_write_data)(archive*, const void*, size_t) = nullptr;
  ssize_t (*op_write_data_block)(archive*, const void*, size_t,
                                 int64_t) = nullptr;
};

}  // namespace tessera

// The common record, first in every handle kind. Handle kinds derive from it
// (struct archive_read : archive { ... }) and are reached with static_cast
// only after __archive_check_magic has confirmed the kind.
struct archive {
  uint32_t handle_magic = 0;
  uint32_t handle_state = STATE_NEW;
  const tessera::archive_vtable* ops = nullptr;
  int format_code = 0;
  const char* format_description = nullptr;
  int compression_id = 0;
  const char* compression_description = nullptr;
  int64_t data_offset = 0;
  int64_t raw_offset = 0;
  int entry_count = 0;
  int error_number = 0;
  const char* error_message = nullptr;
  tessera::archive_string error_buffer;
};

namespace tessera {

// Returns only when `a` has kind `magic` and its state is in `state_mask`;
// otherwise prints the "INTERNAL ERROR: Function ..." line and aborts.
void __archive_check_magic(archive* a, uint32_t magic, uint32_t state_mask,
                           const char* function);

// Misuse found inside the library (a module breaking an internal contract):
// prints "INTERNAL ERROR: Function '<function>' <what>" and aborts.
[[noreturn]] void __archive_misuse(const char* function, const char* what);

// Writes "Fatal Internal Error in tessera: " and the message to standard
// error and exits with `code`. For failures with no handle to report through.
[[noreturn]] void __archive_errx(int code, const char* message);

// Parses the next option for `module` out of `text`: >0 characters consumed,
// 0 none applies, -1 malformed. key and value receive NUL-terminated texts.
int __archive_parse_options(const char* text, const char* module, int key_size,
                            char* key, int value_size, char* value);

// What __archive_parse_options reports for malformed text.
constexpr int option_malformed = -1;
// Buffer size every caller of __archive_parse_options uses (63 characters).
constexpr int option_buffer_size = 64;

// Feeds every option of `text` that applies to `module` to
// `apply(key, value)` in order; `value` is nullptr for a negated option.
// Returns STATUS_FATAL at once when `apply` does; option_malformed when the
// text is malformed (options before the fault have been applied); otherwise
// STATUS_OK. Per-option rejections are the caller's business inside `apply`,
// because the read and write sides report them differently.
template <typename Apply>
int __archive_for_each_option(const char* text, const char* module,
                              Apply&& apply) {
  if (text == nullptr) return STATUS_OK;
  char key[option_buffer_size];
  char value[option_buffer_size];
  for (;;) {
    const int r = __archive_parse_options(text, module, option_buffer_size, key,
                                          option_buffer_size, value);
    if (r == 0) return STATUS_OK;
    if (r < 0) return option_malformed;
    if (apply(static_cast<const char*>(key),
              value[0] == '\0' ? nullptr : static_cast<const char*>(value)) ==
        STATUS_FATAL)
      return STATUS_FATAL;
    text += r;
  }
}

// The one place the library allocates: nothrow, straight into an owner, so
// callers can report exhausted memory in their own words.
template <typename T, typename... Args>
std::unique_ptr<T> try_make_unique(Args&&... args) {
  return std::unique_ptr<T>(new (std::nothrow) T(static_cast<Args&&>(args)...));
}
inline std::unique_ptr<unsigned char[]> try_make_buffer(size_t n) {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[n]);
}

// Owns the private state of a registered module (a format reader or writer,
// a filter kind or stage, a compressor) whatever its type, and frees it with
// that type's destructor. The pipelines keep their modules' state in these,
// so no module frees its own state by hand.
class module_state {
 public:
  module_state() = default;
  template <typename T>
  module_state(std::unique_ptr<T> p)  // NOLINT: adopting is the point
      : ptr_(p.release()), free_(&free_as<T>) {}
  module_state(module_state&& other) noexcept
      : ptr_(other.ptr_), free_(other.free_) {
    other.ptr_ = nullptr;
  }
  module_state& operator=(module_state&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = other.ptr_;
      free_ = other.free_;
      other.ptr_ = nullptr;
    }
    return *this;
  }
  module_state(const module_state&) = delete;
  module_state& operator=(const module_state&) = delete;
  ~module_state() { reset(); }

  // State that lives elsewhere and outlasts the registration (a caller's
  // own record): reachable through as<T>(), never freed here.
  template <typename T>
  static module_state unowned(T* p) {
    module_state s;
    s.ptr_ = p;
    return s;
  }

  void reset() {
    if (ptr_ != nullptr && free_ != nullptr) free_(ptr_);
    ptr_ = nullptr;
    free_ = nullptr;
  }
  explicit operator bool() const { return ptr_ != nullptr; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(ptr_);
  }

 private:
  template <typename T>
  static void free_as(void* p) {
    std::default_delete<T>()(static_cast<T*>(p));
  }
  void* ptr_ = nullptr;
  void (*free_)(void*) = nullptr;
};

// Owns an entry the library made for itself (archive_entry_new or _clone).
struct archive_entry_delete {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using archive_entry_ptr = std::unique_ptr<archive_entry, archive_entry_delete>;

}  // namespace tessera

#endif  // TESSERA_ARCHIVE_PRIVATE_H_INCLUDED
