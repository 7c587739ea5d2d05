// The generic entry points: each one only dispatches through the handle's
// operation table, so every handle kind answers them its own way.
#include "archive_private.h"

using namespace tessera;

namespace {

// Slot the caller's handle kind does not fill; misuse, but one a caller can
// see as a status rather than a crash.
int report_empty_slot(archive* a, const char* function) {
  archive_set_error(a, ERR_MISUSE, "%s is not supported by this handle",
                    function);
  return STATUS_FATAL;
}

// A null handle or one without a table is as invalid as a freed one; the
// check prints the misuse line and aborts.
const archive_vtable* table_of(archive* a, const char* function) {
  if (a == nullptr || a->ops == nullptr)
    __archive_check_magic(nullptr, 0, STATE_ANY, function);
  return a->ops;
}

}  // namespace

int archive_read_close(struct archive* a) {
  const archive_vtable* ops = table_of(a, "archive_read_close");
  if (ops->op_close == nullptr)
    return report_empty_slot(a, "archive_read_close");
  return ops->op_close(a);
}

int archive_read_finish(struct archive* a) {
  const archive_vtable* ops = table_of(a, "archive_read_finish");
  if (ops->op_finish == nullptr)
    return report_empty_slot(a, "archive_read_finish");
  return ops->op_finish(a);
}

int archive_write_close(struct archive* a) {
  const archive_vtable* ops = table_of(a, "archive_write_close");
  if (ops->op_close == nullptr)
    return report_empty_slot(a, "archive_write_close");
  return ops->op_close(a);
}

int archive_write_finish(struct archive* a) {
  const archive_vtable* ops = table_of(a, "archive_write_finish");
  if (ops->op_finish == nullptr)
    return report_empty_slot(a, "archive_write_finish");
  return ops->op_finish(a);
}

int archive_write_header(struct archive* a, struct archive_entry* entry) {
  const archive_vtable* ops = table_of(a, "archive_write_header");
  // Counted before the format writer runs, so failed headers count too.
  ++a->entry_count;
  if (ops->op_write_header == nullptr)
    return report_empty_slot(a, "archive_write_header");
  return ops->op_write_header(a, entry);
}

int archive_write_finish_entry(struct archive* a) {
  const archive_vtable* ops = table_of(a, "archive_write_finish_entry");
  if (ops->op_finish_entry == nullptr)
    return report_empty_slot(a, "archive_write_finish_entry");
  return ops->op_finish_entry(a);
}

ssize_t archive_write_data(struct archive* a, const void* buff, size_t size) {
  const archive_vtable* ops = table_of(a, "archive_write_data");
  if (ops->op_write_data == nullptr)
    return report_empty_slot(a, "archive_write_data");
  return ops->op_write_data(a, buff, size);
}

ssize_t archive_write_data_block(struct archive* a, const void* buff,
                                 size_t size, int64_t offset) {
  const archive_vtable* ops = table_of(a, "archive_write_data_block");
  if (ops->op_write_data_block == nullptr)
    return report_empty_slot(a, "archive_write_data_block");
  return ops->op_write_data_block(a, buff, size, offset);
}
