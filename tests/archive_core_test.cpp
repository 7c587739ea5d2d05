// The error record, the reporting getters, the version, the misuse aborts and
// the generic entry points that dispatch through a handle's operation table.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>

#include "archive_private.h"

using namespace tessera;

namespace {

// A common record on the stack, standing in for a handle of any kind.
struct stack_handle {
  // The record is a plain member that tests pass as &h.a, so it lives exactly as long as the
  // stack_handle. When a test finishes such a handle, a fake slot runs, never an operation that
  // would free the record.
  archive a;
  // Only magic and state are set here. The operation table stays null, so a test that calls a
  // generic entry point must first point a.ops at a table of its own.
  explicit stack_handle(uint32_t magic = MAGIC_READ,
                        uint32_t state = STATE_NEW) {
    a.handle_magic = magic;
    a.handle_state = state;
  }
  // Formatted messages are held in error_buffer, and these records never go through a real finish,
  // so the buffer has to be released here.
  ~stack_handle() { __archive_string_free(&a.error_buffer); }
};

TEST(ErrorRecord, FreshClearedAndEmptyMessages) {
  stack_handle h;
  EXPECT_STREQ(archive_error_string(&h.a), "(Empty error message)");
  EXPECT_EQ(archive_errno(&h.a), 0);

  // Number and text are set by one call: %s takes "file" and %d takes 7, which gives "no file at
  // 7".
  archive_set_error(&h.a, ENOENT, "no %s at %d", "file", 7);
  EXPECT_EQ(archive_errno(&h.a), ENOENT);
  EXPECT_STREQ(archive_error_string(&h.a), "no file at 7");

  // A new message replaces the old one rather than appending.
  archive_set_error(&h.a, ERR_GENERIC, "second");
  EXPECT_STREQ(archive_error_string(&h.a), "second");

  // Clearing keeps the number.
  archive_clear_error(&h.a);
  EXPECT_STREQ(archive_error_string(&h.a), "(Empty error message)");
  EXPECT_EQ(archive_errno(&h.a), ERR_GENERIC);
  // Clearing must also bring the buffer's length back to zero, not just hide the message from the
  // getter.
  EXPECT_EQ(h.a.error_buffer.used, 0u);

  // An empty format produces an empty string, and the getter shows the same placeholder for it as
  // for no message at all. The extra 0 is never consumed, which printf-style formatting permits.
  const char* empty = "";
  archive_set_error(&h.a, EIO, empty, 0);
  EXPECT_STREQ(archive_error_string(&h.a), "(Empty error message)");
  EXPECT_EQ(archive_errno(&h.a), EIO);
}

// A null format sets a number with no text. The earlier "old" has to disappear, or it would be
// reported beside ERR_BAD_FORMAT as if it described that error.
TEST(ErrorRecord, NoFormatKeepsNumberAndLeavesNoMessage) {
  stack_handle h;
  archive_set_error(&h.a, EIO, "old");
  archive_set_error(&h.a, ERR_BAD_FORMAT, nullptr);
  EXPECT_EQ(archive_errno(&h.a), ERR_BAD_FORMAT);
  // The stored pointer itself is null, so the placeholder text comes from the getter and is not
  // kept in the record.
  EXPECT_EQ(h.a.error_message, nullptr);
  EXPECT_STREQ(archive_error_string(&h.a), "(Empty error message)");
}

TEST(ErrorRecord, CopyError) {
  stack_handle src, dst;
  archive_set_error(&src.a, ERR_MISUSE, "bad %s", "call");
  // The destination starts with a number and text of its own, so the copy has to overwrite both
  // rather than fill an empty record.
  archive_set_error(&dst.a, EIO, "something else");
  archive_copy_error(&dst.a, &src.a);
  EXPECT_EQ(archive_errno(&dst.a), ERR_MISUSE);
  EXPECT_STREQ(archive_error_string(&dst.a), "bad call");
  // The copy is dst's own: changing src leaves it alone.
  archive_set_error(&src.a, EIO, "changed");
  EXPECT_STREQ(archive_error_string(&dst.a), "bad call");
  // Each record must point at its own storage. A shared pointer would change with src's next
  // message and dangle once src's buffer is freed.
  EXPECT_NE(dst.a.error_message, src.a.error_message);

  // A source whose message was withdrawn hands over no stale text.
  archive_set_error(&src.a, ENOSPC, nullptr);
  archive_copy_error(&dst.a, &src.a);
  EXPECT_EQ(archive_errno(&dst.a), ENOSPC);
  EXPECT_STREQ(archive_error_string(&dst.a), "(Empty error message)");
}

TEST(Reporting, GettersReturnRecordFields) {
  // The fields are filled in by hand, so the getters are tested with no archive open and must
  // return what the record holds.
  stack_handle h;
  h.a.format_code = FMT_TAR_USTAR;
  h.a.format_description = "POSIX ustar format";
  h.a.compression_id = COMP_GZIP;
  h.a.compression_description = "gzip";
  h.a.entry_count = 3;
  // Both offsets need more than 32 bits: cut to 32, they would come back as 0 and 5. Their
  // different values also show a mix-up of raw_offset, behind the compressed position, and
  // data_offset, behind the uncompressed one.
  h.a.raw_offset = INT64_C(1) << 40;
  h.a.data_offset = (INT64_C(1) << 41) + 5;
  EXPECT_EQ(archive_format(&h.a), FMT_TAR_USTAR);
  EXPECT_STREQ(archive_format_name(&h.a), "POSIX ustar format");
  EXPECT_EQ(archive_compression(&h.a), COMP_GZIP);
  EXPECT_STREQ(archive_compression_name(&h.a), "gzip");
  EXPECT_EQ(archive_file_count(&h.a), 3);
  EXPECT_EQ(archive_position_compressed(&h.a), INT64_C(1) << 40);
  EXPECT_EQ(archive_position_uncompressed(&h.a), (INT64_C(1) << 41) + 5);
}

TEST(Version, NumbersAndText) {
  // The number packs the version in steps of a thousand: 2 * 1000000 + 8 * 1000 + 4 = 2008004,
  // which agrees with the "2.8.4" in the text. A version change has to update both forms, and the
  // interface numbers 2 and 8 as well.
  EXPECT_EQ(archive_version_number(), 2008004);
  EXPECT_EQ(archive_version_stamp(), 2008004);
  EXPECT_STREQ(archive_version_string(), "tessera 2.8.4");
  EXPECT_STREQ(archive_version(), "tessera 2.8.4");
  EXPECT_EQ(archive_api_version(), 2);
  EXPECT_EQ(archive_api_feature(), 8);
}

TEST(CheckMagic, ReturnsForAllowedStates) {
  stack_handle h(MAGIC_WRITE, STATE_DATA);
  __archive_check_magic(&h.a, MAGIC_WRITE, STATE_ANY, "archive_write_close");
  __archive_check_magic(&h.a, MAGIC_WRITE, STATE_HEADER | STATE_DATA,
                        "archive_write_header");
  // STATE_ANY covers the fatal bit too, so an operation that passes it, as finishing does here,
  // can still be called on a handle that has failed.
  h.a.handle_state = STATE_FATAL;
  __archive_check_magic(&h.a, MAGIC_WRITE, STATE_ANY, "archive_write_finish");
  SUCCEED();  // reaching here is the check: misuse would have aborted
}

using CheckMagicDeathTest = ::testing::Test;

TEST_F(CheckMagicDeathTest, WrongKindAborts) {
  // STATE_HEADER is in the allowed mask, so the magic is the only thing that can fail. The message
  // for a wrong kind names the function but no states.
  stack_handle h(MAGIC_WRITE, STATE_HEADER);
  EXPECT_EXIT(__archive_check_magic(&h.a, MAGIC_READ, STATE_HEADER | STATE_DATA,
                                    "archive_read_next_header"),
              ::testing::KilledBySignal(SIGABRT),
              "^INTERNAL ERROR: Function archive_read_next_header invoked "
              "with invalid struct archive structure\\.\n$");
  // A freed handle has magic 0.
  stack_handle freed(0, STATE_CLOSED);
  // STATE_ANY accepts the closed state, so the abort can only come from the zero magic.
  EXPECT_EXIT(__archive_check_magic(&freed.a, MAGIC_READ, STATE_ANY,
                                    "archive_read_finish"),
              ::testing::KilledBySignal(SIGABRT),
              "^INTERNAL ERROR: Function archive_read_finish invoked with "
              "invalid struct archive structure\\.\n$");
}

TEST_F(CheckMagicDeathTest, WrongStateAbortsNamingBothStates) {
  // Each row gives the handle's actual state, the mask of allowed states and the full text
  // expected. The magic is right in every row, so the state check is what aborts.
  struct state_case {
    uint32_t state;
    uint32_t mask;
    const char* function;
    const char* message;  // regex of the whole standard error
  };
  constexpr state_case cases[] = {
      {STATE_HEADER, STATE_DATA, "archive_read_data_block",
       "^INTERNAL ERROR: Function 'archive_read_data_block' invoked with "
       "archive structure in state 'header', should be in state 'data'\n$"},
      {STATE_NEW, STATE_HEADER | STATE_DATA, "archive_read_next_header",
       "^INTERNAL ERROR: Function 'archive_read_next_header' invoked with "
       "archive structure in state 'new', should be in state "
       "'header/data'\n$"},
      {STATE_FATAL, STATE_NEW | STATE_EOF | STATE_CLOSED, "f",
       "^INTERNAL ERROR: Function 'f' invoked with archive structure in "
       "state 'fatal', should be in state 'new/eof/closed'\n$"},
      // Bit 0x8 names no state.
      {0x8, STATE_NEW | 0x8 << 8, "g",
       "^INTERNAL ERROR: Function 'g' invoked with archive structure in "
       "state '\\?\\?', should be in state 'new/\\?\\?'\n$"},
  };
  for (const auto& c : cases) {
    // The trace labels a failure with the row's expected text, since all rows share the same
    // assertion line.
    SCOPED_TRACE(c.message);
    stack_handle h(MAGIC_READ, c.state);
    EXPECT_EXIT(__archive_check_magic(&h.a, MAGIC_READ, c.mask, c.function),
                ::testing::KilledBySignal(SIGABRT), c.message);
  }
}

// Unlike the magic check, this helper takes no handle and ends by a normal exit with the caller's
// status, not by SIGABRT.
TEST_F(CheckMagicDeathTest, ErrxExitsWithBanner) {
  EXPECT_EXIT(__archive_errx(1, "Out of memory"), ::testing::ExitedWithCode(1),
              "^Fatal Internal Error in tessera: Out of memory\n$");
  // A second status shows that the code is passed through and not fixed at 1.
  EXPECT_EXIT(__archive_errx(3, "x"), ::testing::ExitedWithCode(3),
              "^Fatal Internal Error in tessera: x\n$");
}

// Operations that record which slot ran.
int last_slot = 0;
// The comma expression stores the slot number first and then yields the status. Each of the four
// int fakes returns a different status, so the returned value alone also tells which one ran.
int fake_close(archive*) { return last_slot = 1, STATUS_OK; }
int fake_finish(archive*) { return last_slot = 2, STATUS_WARN; }
int fake_header(archive*, archive_entry*) {
  return last_slot = 3, STATUS_FAILED;
}
int fake_finish_entry(archive*) { return last_slot = 4, STATUS_RETRY; }
// Returning one less than the size gives a short count, 9 for 10 bytes, which the generic function
// must hand back unchanged and not round up or turn into an error.
ssize_t fake_data(archive*, const void*, size_t n) {
  last_slot = 5;
  return static_cast<ssize_t>(n) - 1;
}
// Returning the offset proves that the last argument reaches the slot, because nothing else in the
// call has that value.
ssize_t fake_data_block(archive*, const void*, size_t, int64_t offset) {
  last_slot = 6;
  return static_cast<ssize_t>(offset);
}

TEST(GenericOperations, DispatchToTheSlot) {
  // The record holds only a pointer to this table, so the table must outlive every call made
  // through h.
  archive_vtable ops;
  ops.op_close = fake_close;
  ops.op_finish = fake_finish;
  ops.op_write_header = fake_header;
  ops.op_finish_entry = fake_finish_entry;
  ops.op_write_data = fake_data;
  ops.op_write_data_block = fake_data_block;
  // One disk-writing record is used with both the read and the write names below. Those generic
  // calls go by the table alone and do not insist on a particular kind of handle.
  stack_handle h(MAGIC_WRITE_DISK, STATE_HEADER);
  h.a.ops = &ops;
  char bytes[10] = {};
  EXPECT_EQ(archive_read_close(&h.a), STATUS_OK);
  EXPECT_EQ(last_slot, 1);
  // The read and write forms of close share op_close, just as both forms of finish share
  // op_finish, so the second call of each pair must give the same status as the first.
  EXPECT_EQ(archive_write_close(&h.a), STATUS_OK);
  EXPECT_EQ(archive_read_finish(&h.a), STATUS_WARN);
  EXPECT_EQ(last_slot, 2);
  EXPECT_EQ(archive_write_finish(&h.a), STATUS_WARN);
  EXPECT_EQ(archive_write_header(&h.a, nullptr), STATUS_FAILED);
  EXPECT_EQ(last_slot, 3);
  EXPECT_EQ(archive_write_finish_entry(&h.a), STATUS_RETRY);
  EXPECT_EQ(last_slot, 4);
  EXPECT_EQ(archive_write_data(&h.a, bytes, sizeof bytes), 9);
  EXPECT_EQ(last_slot, 5);
  // An offset of 12345 lies far from the size of 10, so a swap of the two arguments would show in
  // the result.
  EXPECT_EQ(archive_write_data_block(&h.a, bytes, sizeof bytes, 12345), 12345);
  EXPECT_EQ(last_slot, 6);
}

TEST(GenericOperations, EmptySlotReportsMisuse) {
  archive_vtable ops;  // a reading handle fills only close and finish
  ops.op_close = fake_close;
  ops.op_finish = fake_finish;
  stack_handle h(MAGIC_READ, STATE_HEADER);
  h.a.ops = &ops;
  char bytes[4] = {};
  // ssize_t holds both the int statuses of the header calls and the byte counts of the data calls,
  // so one row type fits all four.
  struct empty_case {
    const char* name;
    ssize_t result;
  };
  // The four calls run here, in row order, while the array is being built. By the time the loop
  // checks the results, the error record holds what the last call left.
  const empty_case cases[] = {
      {"archive_write_header", archive_write_header(&h.a, nullptr)},
      {"archive_write_finish_entry", archive_write_finish_entry(&h.a)},
      {"archive_write_data", archive_write_data(&h.a, bytes, sizeof bytes)},
      {"archive_write_data_block",
       archive_write_data_block(&h.a, bytes, sizeof bytes, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, STATUS_FATAL);
  }
  EXPECT_EQ(archive_errno(&h.a), ERR_MISUSE);
  // The text names archive_write_data_block because each misuse replaces the message before it.
  // Adding a row after it changes this expectation.
  EXPECT_STREQ(archive_error_string(&h.a),
               "archive_write_data_block is not supported by this handle");
}

TEST(GenericOperations, WriteHeaderCountsEvenWhenItFails) {
  archive_vtable ops;
  ops.op_write_header = fake_header;
  stack_handle h(MAGIC_WRITE, STATE_HEADER);
  h.a.ops = &ops;
  // The count goes up once per call whatever the slot returns: two failing calls give 2, and the
  // later call with an empty slot still makes it 3.
  EXPECT_EQ(archive_write_header(&h.a, nullptr), STATUS_FAILED);
  EXPECT_EQ(archive_write_header(&h.a, nullptr), STATUS_FAILED);
  EXPECT_EQ(archive_file_count(&h.a), 2);
  ops.op_write_header = nullptr;
  EXPECT_EQ(archive_write_header(&h.a, nullptr), STATUS_FATAL);
  EXPECT_EQ(archive_file_count(&h.a), 3);
}

TEST(GenericOperationsDeathTest, HandleWithoutTableAborts) {
  // The magic is a valid one, so the null table is what triggers the abort. It is reported in the
  // same words as a handle of the wrong kind.
  stack_handle h(MAGIC_READ, STATE_NEW);  // ops left null
  EXPECT_EXIT(archive_read_close(&h.a), ::testing::KilledBySignal(SIGABRT),
              "INTERNAL ERROR: Function archive_read_close invoked with "
              "invalid struct archive structure\\.");
}

// Real handles: the checks run at the top of the public operations.
ssize_t read_nothing(struct archive*, void*, const void** buffer) {
  *buffer = nullptr;
  // Zero bytes means end of input, so a handle reading through this callback sees an archive with
  // nothing in it.
  return 0;
}

TEST(RealHandles, WritingHandleHasNoDataBlockOperation) {
  struct archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  const char byte = 0;
  EXPECT_EQ(archive_write_data_block(a, &byte, 1, 0), STATUS_FATAL);
  EXPECT_EQ(archive_errno(a), ERR_MISUSE);
  // The refused call returned STATUS_FATAL, yet the handle itself is still usable and must finish
  // normally.
  EXPECT_EQ(archive_write_finish(a), STATUS_OK);
}

TEST(RealHandlesDeathTest, ReadingOperationOnWritingHandle) {
  struct archive* w = archive_write_new();
  ASSERT_NE(w, nullptr);
  struct archive_entry* entry = nullptr;
  // The statement runs in a child process, so the abort ends only the child. The parent's handle
  // is untouched and still has to be finished below.
  EXPECT_EXIT(archive_read_next_header(w, &entry),
              ::testing::KilledBySignal(SIGABRT),
              "^INTERNAL ERROR: Function archive_read_next_header invoked "
              "with invalid struct archive structure\\.\n$");
  archive_write_finish(w);
}

TEST(RealHandlesDeathTest, DataBlockBeforeAnyHeader) {
  struct archive* r = archive_read_new();
  ASSERT_NE(r, nullptr);
  // With no input bytes at all, the empty format is the one that can accept this archive, so it
  // has to be enabled before opening.
  ASSERT_EQ(archive_read_support_format_empty(r), STATUS_OK);
  ASSERT_EQ(archive_read_open(r, nullptr, nullptr, read_nothing, nullptr),
            STATUS_OK);
  const void* buffer = nullptr;
  size_t size = 0;
  int64_t offset = 0;
  // Opening leaves the handle in the 'header' state, and data may be read only in the 'data'
  // state. The kind is right here, so the longer message that names both states is expected.
  EXPECT_EXIT(archive_read_data_block(r, &buffer, &size, &offset),
              ::testing::KilledBySignal(SIGABRT),
              "^INTERNAL ERROR: Function 'archive_read_data_block' invoked "
              "with archive structure in state 'header', should be in state "
              "'data'\n$");
  EXPECT_EQ(archive_read_finish(r), STATUS_OK);
}

// The disk setters that take no state check still check the kind: a handle
// of another kind has other fields where they write.
TEST(RealHandlesDeathTest, DiskSettersOnTheWrongKind) {
  struct archive* r = archive_read_new();
  ASSERT_NE(r, nullptr);
  // The call member takes just the handle, so setters with different parameters fit in one table.
  struct case_row {
    const char* function;
    int (*call)(struct archive*);
  };
  // The options setter needs a second argument, so a lambda supplies it. The lambda captures
  // nothing, which lets it convert to the plain function pointer; the symlink setters already have
  // the right signature.
  const case_row rows[] = {
      {"archive_write_disk_set_options",
       [](struct archive* a) { return archive_write_disk_set_options(a, 0); }},
      {"archive_read_disk_set_symlink_physical",
       archive_read_disk_set_symlink_physical},
      {"archive_read_disk_set_symlink_logical",
       archive_read_disk_set_symlink_logical},
      {"archive_read_disk_set_symlink_hybrid",
       archive_read_disk_set_symlink_hybrid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.function);
    // Each row aborts in its own child process, so the single reading handle r can serve all of
    // them.
    EXPECT_EXIT(row.call(r), ::testing::KilledBySignal(SIGABRT),
                std::string("^INTERNAL ERROR: Function ") + row.function +
                    " invoked with invalid struct archive structure\\.\n$");
  }
  archive_read_finish(r);
  // The right kinds take them in any state.
  struct archive* w = archive_write_disk_new();
  struct archive* d = archive_read_disk_new();
  // These calls are made straight after creation, before anything else has been done with either
  // handle.
  EXPECT_EQ(archive_write_disk_set_options(w, DISK_RESTORE_TIMES), STATUS_OK);
  EXPECT_EQ(archive_read_disk_set_symlink_logical(d), STATUS_OK);
  archive_write_finish(w);
  archive_read_finish(d);
}

}  // namespace
