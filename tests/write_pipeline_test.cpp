// The writing handle: blocking and final-block padding, sinks, result
// combination, state checks, the skip file, format selection and options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_write_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::temp_dir;

// Everything the test format writer and the test sink did, in order.
using event_log = std::vector<std::string>;

// Results the test format writer reports, and what it emits.
struct format_script {
  // The log is only borrowed. The tests declare log, script and handle in that order, so the
  // handle goes first on scope exit and can still call back into a living script.
  explicit format_script(event_log* log) : events(log) {}
  event_log* events;
  // These results are read at the moment a callback returns, not when the format is installed, so
  // a test may change them between two calls on the same handle, as
  // CombinesThePreviousEntrysResult does.
  int header_result = STATUS_OK;
  int end_entry_result = STATUS_OK;
  int close_result = STATUS_OK;
  int release_result = STATUS_OK;
  std::string trailer;  // emitted by close
};

// Holds a pointer rather than the script itself: the handle takes ownership of this state through
// a unique_ptr, while the script stays with the test, which keeps reading and changing it.
struct test_format_state {
  format_script* script;
};

format_script* script_of(archive_write* a) {
  return __archive_write_format_state<test_format_state>(a)->script;
}

// Ignores the entry and emits no header bytes. The sink therefore receives just the entry data,
// the trailer and padding, which lets the tests compare its contents with plain strings.
int test_header(archive_write* a, archive_entry*) {
  script_of(a)->events->push_back("header");
  return script_of(a)->header_result;
}

// Passes the caller's bytes on untouched, so the sink sees the caller's memory.
ssize_t test_data(archive_write* a, const void* buffer, size_t length) {
  script_of(a)->events->push_back("data");
  const int r = __archive_write_output(a, buffer, length);
  // The output call reports a status, whereas a data callback reports a byte count. Success
  // becomes the full length, and a failing status is returned in place of the count.
  return r == STATUS_OK ? static_cast<ssize_t>(length) : r;
}

int test_end_entry(archive_write* a) {
  script_of(a)->events->push_back("end_entry");
  return script_of(a)->end_entry_result;
}

// The event is logged before the trailer goes out, so the log shows the call even when the output
// fails. A failed output returns its own status and close_result is then not used.
int test_close(archive_write* a) {
  format_script* s = script_of(a);
  s->events->push_back("close");
  if (!s->trailer.empty()) {
    const int r =
        __archive_write_output(a, s->trailer.data(), s->trailer.size());
    if (r != STATUS_OK) return r;
  }
  return s->close_result;
}

// Frees nothing, because the script belongs to the test. The logged event is what shows that the
// handle let go of this writer, and how often.
int test_release(archive_write* a) {
  script_of(a)->events->push_back("release");
  return script_of(a)->release_result;
}

// Rejects every key but "known"; "fatal" ends the option parsing.
int test_option(archive_write* a, const char* key, const char* value) {
  // The value pointer is null for a negated option such as "!known", so it must be replaced before
  // it is appended to the string. A bare "known" arrives with the value "1" instead.
  script_of(a)->events->push_back(std::string("option ") + key + "=" +
                                  (value ? value : "(none)"));
  if (std::strcmp(key, "known") == 0) return STATUS_OK;
  if (std::strcmp(key, "fatal") == 0) return STATUS_FATAL;
  // A warning means that the key is not supported here. Parsing goes on to the next option after
  // it, so "bogus,known=2" still reaches the "known" branch.
  return STATUS_WARN;
}

// Has static storage, so the address handed to the handle at installation stays valid for as long
// as any handle uses it.
constexpr write_format_ops test_format_ops = {
    .name = "testfmt",
    .set_option = test_option,
    .header = test_header,
    .data = test_data,
    .end_entry = test_end_entry,
    .close = test_close,
    .release = test_release,
};

// A format writer installed the way every real format setter does it.
void set_test_format(archive* handle, format_script* script) {
  // The cast is unchecked: the handle must come from archive_write_new. The two fields set after
  // the installation are what format queries report, and the callbacks above do not depend on
  // them.
  auto* a = static_cast<archive_write*>(handle);
  __archive_write_install_format(
      a, &test_format_ops,
      std::make_unique<test_format_state>(test_format_state{script}));
  a->format_code = FMT_TAR_USTAR;
  a->format_description = "test format";
}

// A sink that records every call. It can take at most `max_per_call` bytes
// per call (a short writer) and fail at a chosen call.
struct memory_sink {
  // May stay null. Only opening and closing are logged here, never writes, so the expected event
  // lists do not depend on how many blocks the data is cut into.
  event_log* events = nullptr;
  std::string data;
  // Holds the size offered, not the size taken: with a limit of 77, a 512-byte offer records 512
  // while data grows by 77. A call that is made to fail records 0.
  std::vector<size_t> calls;
  // A failing call adds no pointer, so an index here matches the same index in calls only up to
  // the first failure.
  std::vector<const void*> pointers;
  size_t max_per_call = 0;  // 0: everything offered
  // Counted from zero and compared with the number of calls so far, so -1 never matches. The
  // failure happens once: it adds a record to calls, which moves the count past this index, and
  // later writes succeed again.
  int fail_at_call = -1;
  // Negative stands for an error, 0 for a sink that accepted nothing. The tests expect both to end
  // as a fatal result, since retrying a sink that takes nothing would make no progress.
  ssize_t fail_result = -1;
  int open_result = STATUS_OK;
  int close_result = STATUS_OK;

  static int open_cb(archive*, void* self) {
    auto* s = static_cast<memory_sink*>(self);
    if (s->events) s->events->push_back("sink_open");
    return s->open_result;
  }
  static ssize_t write_cb(archive* a, void* self, const void* p, size_t n) {
    auto* s = static_cast<memory_sink*>(self);
    if (static_cast<int>(s->calls.size()) == s->fail_at_call) {
      s->calls.push_back(0);
      // The error is set even when the result is 0, so the tests can check that the sink's own
      // message reaches the caller and is not replaced by a general one.
      archive_set_error(a, EIO, "Test sink failed");
      return s->fail_result;
    }
    const size_t taken = s->max_per_call ? std::min(n, s->max_per_call) : n;
    s->calls.push_back(n);
    s->pointers.push_back(p);
    s->data.append(static_cast<const char*>(p), taken);
    return static_cast<ssize_t>(taken);
  }
  static int close_cb(archive*, void* self) {
    auto* s = static_cast<memory_sink*>(self);
    if (s->events) s->events->push_back("sink_close");
    return s->close_result;
  }
  // Passes its own address as the callback data. The sink must therefore not move after opening
  // and must outlive the handle, which may still call close_cb while it is being freed.
  int open(archive* a) {
    return archive_write_open(a, this, open_cb, write_cb, close_cb);
  }
};

using test_support::entry_ptr;

// Several tests leave the size at 0 and then write data. That works because the test format
// ignores the entry and passes on whatever it is given.
entry_ptr make_entry(const char* name, int64_t size = 0) {
  entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), name);
  archive_entry_set_mode(e.get(), AE_IFREG | 0644);
  archive_entry_set_size(e.get(), size);
  return e;
}

using handle_ptr = test_support::write_handle_ptr;

// A handle with the test format and the given block sizes (-2: default).
handle_ptr new_handle(format_script& script, int bytes_per_block = -2,
                      int bytes_in_last_block = -2) {
  // The format and block sizes are set while the handle is still new, because setting the block
  // size on an opened handle aborts. The caller gets the handle unopened and chooses the sink.
  handle_ptr a(archive_write_new());
  set_test_format(a.get(), &script);
  if (bytes_per_block != -2) {
    // EXPECT is used because an ASSERT macro returns without a value, which does not compile in a
    // function that returns a handle.
    EXPECT_EQ(archive_write_set_bytes_per_block(a.get(), bytes_per_block),
              STATUS_OK);
  }
  if (bytes_in_last_block != -2)
    archive_write_set_bytes_in_last_block(a.get(), bytes_in_last_block);
  return a;
}

// The letters repeat every 26 bytes, which does not divide the block sizes used: 512 bytes shift
// the pattern by 18 letters, 10240 by 22. A lost, repeated or swapped block thus shows up in a
// comparison. No byte is zero, so data cannot be taken for padding, and a shorter pattern is a
// prefix of a longer one.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// ---- Blocking

struct blocking_case {
  const char* name;
  int bytes_per_block;      // -2: default 10240
  int bytes_in_last_block;  // -2: default -1
  std::vector<size_t> writes;
  // Both lists count from the opening of the sink, so the list after close starts with the calls
  // made before it.
  std::vector<size_t> calls_before_close;
  std::vector<size_t> calls_after_close;
};

// In the 512-byte case, the second 300 bring the total to 600: one block goes out and 88 stay. The
// third makes 388, which close sends unpadded. In the rounding case, 9000 rounded up to a multiple
// of 4096 would be 12288, so the block size caps it at 10240. In the large write, 5 + 30725 bytes
// are 30730, three blocks and a tail of 10.
const blocking_case blocking_cases[] = {
    {"one full block is held until close", -2, -2, {10240}, {}, {10240}},
    {"one byte more sends a block at once",
     -2,
     -2,
     {10241},
     {10240},
     {10240, 10240}},
    {"last block rounded to 512", -2, 512, {100}, {}, {512}},
    {"last block padded to a full block", -2, -1, {100}, {}, {10240}},
    {"last block padded to a full block with 0", -2, 0, {100}, {}, {10240}},
    {"last block unpadded", -2, 1, {100}, {}, {100}},
    {"rounding never exceeds the block", -2, 4096, {9000}, {}, {10240}},
    {"nothing written, nothing sent", -2, -2, {}, {}, {}},
    {"small writes fill blocks", 512, 1, {300, 300, 300}, {512}, {512, 388}},
    {"unblocked writes pass straight through",
     0,
     -2,
     {3, 5000},
     {3, 5000},
     {3, 5000}},
    {"unblocked close adds nothing", 0, 1, {}, {}, {}},
    {"large write: whole blocks direct, tail kept",
     -2,
     1,
     {5, 3 * 10240 + 5},
     {10240, 10240, 10240},
     {10240, 10240, 10240, 10}},
};

TEST(WriteBlocking, SinkCallsAndPadding) {
  for (const auto& c : blocking_cases) {
    SCOPED_TRACE(c.name);
    event_log events;
    format_script script(&events);
    memory_sink sink;
    handle_ptr a = new_handle(script, c.bytes_per_block, c.bytes_in_last_block);
    ASSERT_EQ(sink.open(a.get()), STATUS_OK);
    size_t total = 0;
    for (size_t n : c.writes) total += n;
    const std::string data = pattern(total);
    auto e = make_entry("f", static_cast<int64_t>(total));
    ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
    size_t offset = 0;
    for (size_t n : c.writes) {
      ASSERT_EQ(archive_write_data(a.get(), data.data() + offset, n),
                static_cast<ssize_t>(n));
      offset += n;
    }
    // Checked before closing to tell bytes sent during the write from bytes held back. A block
    // that is exactly full still waits here, since it may turn out to be the last one.
    EXPECT_EQ(sink.calls, c.calls_before_close);
    EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
    EXPECT_EQ(sink.calls, c.calls_after_close);
    // The bytes arrive in order, followed by zero padding only.
    size_t sent = 0;
    // Adding up the offered sizes gives the bytes received only because this sink has no limit and
    // takes each offer whole.
    for (size_t n : sink.calls) sent += n;
    ASSERT_EQ(sink.data.size(), sent);
    // Must stop the test on failure: with fewer bytes than were written, substr(total) below would
    // throw and sent - total would wrap around to a huge length.
    ASSERT_GE(sent, total);
    EXPECT_EQ(sink.data.substr(0, total), data);
    EXPECT_EQ(sink.data.substr(total), std::string(sent - total, '\0'));
    // The uncompressed position leaves out the padding and the compressed one includes it. For 100
    // bytes with a last block of 512 they are 100 and 512.
    EXPECT_EQ(archive_position_uncompressed(a.get()),
              static_cast<int64_t>(total));
    EXPECT_EQ(archive_position_compressed(a.get()), static_cast<int64_t>(sent));
    EXPECT_STREQ(archive_compression_name(a.get()), "none");
    EXPECT_EQ(archive_compression(a.get()), COMP_NONE);
  }
}

TEST(WriteBlocking, WholeBlocksComeStraightFromCallerMemory) {
  event_log events;
  format_script script(&events);
  memory_sink sink;
  handle_ptr a = new_handle(script, 1024, 1);
  ASSERT_EQ(sink.open(a.get()), STATUS_OK);
  const std::string head = pattern(100);
  const std::string big = pattern(5 * 1024 + 50);
  auto e = make_entry("f");
  ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
  ASSERT_EQ(archive_write_data(a.get(), head.data(), head.size()), 100);
  ASSERT_EQ(archive_write_data(a.get(), big.data(), big.size()),
            static_cast<ssize_t>(big.size()));
  // The first block mixes both writes and is copied; the next four are the
  // caller's bytes handed over in place.
  ASSERT_EQ(sink.calls.size(), 5u);
  for (size_t i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The 100 bytes of head leave room for 924 bytes of big in the first block, so the direct
    // blocks start at 924, 1948, 2972 and 3996. The remaining 150 bytes wait for close.
    EXPECT_EQ(sink.pointers[i], big.data() + 924 + (i - 1) * 1024);
  }
  EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
  EXPECT_EQ(sink.data, head + big);
}

TEST(WriteBlocking, ShortSinkWritesLoseNothing) {
  for (int bytes_per_block : {0, 512, 10240}) {
    SCOPED_TRACE(bytes_per_block);
    event_log events;
    format_script script(&events);
    memory_sink sink;
    // 77 divides neither 512 nor 10240, so a full block ends in an odd piece: 512 bytes need at
    // least seven calls, six of 77 and one of 50. The caller still has to see complete writes.
    sink.max_per_call = 77;
    handle_ptr a = new_handle(script, bytes_per_block, 1);
    ASSERT_EQ(sink.open(a.get()), STATUS_OK);
    const std::string data = pattern(30000);
    auto e = make_entry("f");
    ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
    // A single byte first leaves the block buffer partly filled, so with blocking on, the large
    // write has to top up that block before it can hand over whole blocks from the caller's
    // memory.
    ASSERT_EQ(archive_write_data(a.get(), data.data(), 1), 1);
    ASSERT_EQ(archive_write_data(a.get(), data.data() + 1, data.size() - 1),
              static_cast<ssize_t>(data.size() - 1));
    EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
    EXPECT_EQ(sink.data, data);
    // The position counts bytes the sink really took, not bytes offered again after a short write.
    // With a last block of 1 there is no padding to add.
    EXPECT_EQ(archive_position_compressed(a.get()), 30000);
  }
}

// ---- Failing sinks: the failure reaches the caller and nothing claims
// success afterwards.

TEST(WriteSinkFailure, FailureDuringDataAndAtClose) {
  struct failure_case {
    const char* name;
    ssize_t fail_result;
    int fail_at_call;
    size_t write_size;
    // Tells whether the failing sink call happens inside archive_write_data or is put off until
    // close, because the data was only buffered.
    bool fails_in_data;
  };
  // With the default blocks of 10240, writing 20000 bytes sends a block during the data call, so
  // call 0 fails there. Writing 15000 sends one good block and leaves 4760, which become call 1 at
  // close. Writing 100 sends nothing until close, so call 0 is the final block.
  const failure_case cases[] = {
      {"error while sending a full block", -1, 0, 20000, true},
      {"sink taking nothing while sending a block", 0, 0, 20000, true},
      {"error at the final block", -1, 1, 15000, false},
      {"sink taking nothing at the final block", 0, 0, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    event_log events;
    format_script script(&events);
    memory_sink sink;
    sink.fail_result = c.fail_result;
    sink.fail_at_call = c.fail_at_call;
    handle_ptr a = new_handle(script);
    ASSERT_EQ(sink.open(a.get()), STATUS_OK);
    const std::string data = pattern(c.write_size);
    auto e = make_entry("f");
    ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
    const ssize_t w = archive_write_data(a.get(), data.data(), data.size());
    if (c.fails_in_data) {
      EXPECT_EQ(w, STATUS_FATAL);
      EXPECT_STREQ(archive_error_string(a.get()), "Test sink failed");
      EXPECT_EQ(archive_errno(a.get()), EIO);
    } else {
      EXPECT_EQ(w, static_cast<ssize_t>(data.size()));
    }
    // The sink fails just once and would accept a later write. In the cases that failed during the
    // data call, close must still report the fatal result and keep the first message.
    EXPECT_EQ(archive_write_close(a.get()), STATUS_FATAL);
    EXPECT_STREQ(archive_error_string(a.get()), "Test sink failed");
  }
}

TEST(WriteSinkFailure, NoWriteCallback) {
  event_log events;
  format_script script(&events);
  handle_ptr a = new_handle(script);
  // Opening without any callbacks succeeds. The absent open and close callbacks are no error, and
  // the absent write callback is noticed only when data arrives.
  ASSERT_EQ(archive_write_open(a.get(), nullptr, nullptr, nullptr, nullptr),
            STATUS_OK);
  auto e = make_entry("f");
  ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
  // Three bytes are far less than a block, so this failure shows that the callback is checked
  // before the data is buffered, not when a block is due.
  EXPECT_EQ(archive_write_data(a.get(), "abc", 3), STATUS_FATAL);
  EXPECT_EQ(archive_errno(a.get()), ERR_MISUSE);
  EXPECT_STREQ(archive_error_string(a.get()),
               "No write callback is registered?  This is probably an internal "
               "programming error.");
  EXPECT_EQ(archive_write_close(a.get()), STATUS_FATAL);
}

TEST(WriteSinkFailure, FailedSinkOpenLeavesHandleClosable) {
  event_log events;
  format_script script(&events);
  memory_sink sink;
  sink.events = &events;
  sink.open_result = STATUS_FAILED;
  handle_ptr a = new_handle(script);
  // The sink's own result reaches the caller unchanged; it is not turned into a fatal one.
  EXPECT_EQ(sink.open(a.get()), STATUS_FAILED);
  // The handle is in the header state but has no output.
  auto e = make_entry("f");
  EXPECT_EQ(archive_write_header(a.get(), e.get()), STATUS_FATAL);
  EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
  // No trailer was attempted, but everything was released.
  EXPECT_EQ(events, (event_log{"sink_open", "release", "sink_close"}));
  EXPECT_TRUE(sink.calls.empty());
}

// ---- Order of work and result combination

TEST(WriteClose, OrderOfWork) {
  event_log events;
  format_script script(&events);
  script.trailer = "TRAILER";
  memory_sink sink;
  sink.events = &events;
  handle_ptr a = new_handle(script, -2, 1);
  ASSERT_EQ(sink.open(a.get()), STATUS_OK);
  auto e = make_entry("f");
  ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
  // The second header ends the first entry by itself, without a call to
  // archive_write_finish_entry. Close does the same for the second entry, which is why end_entry
  // appears twice in the log.
  ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
  ASSERT_EQ(archive_write_data(a.get(), "xy", 2), 2);
  EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
  // The order matters at the end: the trailer has to be written while the format state still
  // exists, and the sink has to stay open until the last block has been sent.
  EXPECT_EQ(events,
            (event_log{"sink_open", "header", "end_entry", "header", "data",
                       "end_entry", "close", "release", "sink_close"}));
  EXPECT_EQ(sink.data, "xyTRAILER");
  EXPECT_EQ(archive_file_count(a.get()), 2);
  // A second close has nothing left to do.
  events.clear();
  EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
  EXPECT_TRUE(events.empty());
}

TEST(WriteClose, ResultIsTheMostSevereStep) {
  struct close_case {
    // The fields follow the order in which close performs the steps, and expected is the combined
    // result.
    int end_entry, close, release, sink_close, expected;
  };
  // Severity rises from OK through WARN and FAILED to FATAL, and neither the first nor the last
  // result wins by position. In the third row FAILED from the format outranks the later WARN from
  // the sink; in the fifth a late FAILED outranks an early WARN.
  const close_case cases[] = {
      {STATUS_OK, STATUS_OK, STATUS_OK, STATUS_OK, STATUS_OK},
      {STATUS_WARN, STATUS_OK, STATUS_OK, STATUS_OK, STATUS_WARN},
      {STATUS_OK, STATUS_FAILED, STATUS_OK, STATUS_WARN, STATUS_FAILED},
      {STATUS_OK, STATUS_OK, STATUS_FATAL, STATUS_OK, STATUS_FATAL},
      {STATUS_WARN, STATUS_OK, STATUS_OK, STATUS_FAILED, STATUS_FAILED},
      {STATUS_FATAL, STATUS_WARN, STATUS_OK, STATUS_OK, STATUS_FATAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.end_entry << " " << c.close << " "
                                    << c.release << " " << c.sink_close);
    event_log events;
    format_script script(&events);
    script.end_entry_result = c.end_entry;
    script.close_result = c.close;
    script.release_result = c.release;
    memory_sink sink;
    sink.events = &events;
    sink.close_result = c.sink_close;
    handle_ptr a = new_handle(script);
    ASSERT_EQ(sink.open(a.get()), STATUS_OK);
    auto e = make_entry("f");
    ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
    EXPECT_EQ(archive_write_close(a.get()), c.expected);
    // A failed step never stops the later ones.
    EXPECT_EQ(events, (event_log{"sink_open", "header", "end_entry", "close",
                                 "release", "sink_close"}));
  }
}

TEST(WriteHeader, CombinesThePreviousEntrysResult) {
  struct header_case {
    int end_entry, header, expected;
    // False when ending the previous entry fails so badly that the format's header callback must
    // not run.
    bool calls_writer;
  };
  // A warning from the previous entry lets the new header be written, and the worse of the two
  // results is returned. FAILED or FATAL stops the call at once, so the OK set for the header in
  // the last two rows is never read.
  const header_case cases[] = {
      {STATUS_OK, STATUS_OK, STATUS_OK, true},
      {STATUS_WARN, STATUS_OK, STATUS_WARN, true},
      {STATUS_OK, STATUS_WARN, STATUS_WARN, true},
      {STATUS_WARN, STATUS_FAILED, STATUS_FAILED, true},
      {STATUS_FAILED, STATUS_OK, STATUS_FAILED, false},
      {STATUS_FATAL, STATUS_OK, STATUS_FATAL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.end_entry << " " << c.header);
    event_log events;
    format_script script(&events);
    memory_sink sink;
    handle_ptr a = new_handle(script);
    ASSERT_EQ(sink.open(a.get()), STATUS_OK);
    auto e = make_entry("f");
    ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
    // Set only after the first header has succeeded, so the changed results apply to the second
    // call, the one that ends an entry and starts another.
    script.end_entry_result = c.end_entry;
    script.header_result = c.header;
    events.clear();
    EXPECT_EQ(archive_write_header(a.get(), e.get()), c.expected);
    EXPECT_EQ(events, (c.calls_writer ? event_log{"end_entry", "header"}
                                      : event_log{"end_entry"}));
    // The count goes up for the second header even in the rows where the format's writer was not
    // called for it.
    EXPECT_EQ(archive_file_count(a.get()), 2);
  }
}

TEST(WriteFinishEntry, OnlyInDataStateCallsTheWriter) {
  event_log events;
  format_script script(&events);
  script.end_entry_result = STATUS_WARN;
  memory_sink sink;
  handle_ptr a = new_handle(script);
  ASSERT_EQ(sink.open(a.get()), STATUS_OK);
  // No entry is open yet, so there is nothing to end: the call returns OK and leaves the writer
  // alone, although the script is set to warn.
  EXPECT_EQ(archive_write_finish_entry(a.get()), STATUS_OK);
  EXPECT_TRUE(events.empty());
  auto e = make_entry("f");
  ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
  EXPECT_EQ(archive_write_finish_entry(a.get()), STATUS_WARN);
  // The first call moved the handle back to the header state even though it returned a warning, so
  // this one does nothing and the warning is not reported again.
  EXPECT_EQ(archive_write_finish_entry(a.get()), STATUS_OK);
  EXPECT_EQ(events, (event_log{"header", "end_entry"}));
  // Back in the header state: writing data now is misuse.
  EXPECT_DEATH(
      archive_write_data(a.get(), "x", 1),
      "INTERNAL ERROR: Function 'archive_write_data' invoked with "
      "archive structure in state 'header', should be in state 'data'");
  EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
}

// ---- State checks

TEST(WriteStates, MisuseAborts) {
  event_log events;
  format_script script(&events);
  memory_sink sink;
  handle_ptr a = new_handle(script);
  // A death test runs its statement in a child process and matches the text against its error
  // output. The abort does not touch the handle in this process, so the checks below can go on
  // using it.
  EXPECT_DEATH(archive_write_data(a.get(), "x", 1),
               "INTERNAL ERROR: Function 'archive_write_data'");
  auto e = make_entry("f");
  EXPECT_DEATH(archive_write_header(a.get(), e.get()),
               "INTERNAL ERROR: Function 'archive_write_header' invoked with "
               "archive structure in state 'new', should be in state "
               "'header/data'");
  // The following checks need an opened handle: opening again, changing the block size, the
  // compression or the options is allowed only while the handle is new.
  ASSERT_EQ(sink.open(a.get()), STATUS_OK);
  EXPECT_DEATH(sink.open(a.get()),
               "INTERNAL ERROR: Function 'archive_write_open'");
  EXPECT_DEATH(archive_write_set_bytes_per_block(a.get(), 512),
               "INTERNAL ERROR: Function 'archive_write_set_bytes_per_block'");
  EXPECT_DEATH(archive_write_set_compression_gzip(a.get()),
               "INTERNAL ERROR: Function 'archive_write_set_compression_gzip'");
  EXPECT_DEATH(archive_write_set_options(a.get(), "x"),
               "INTERNAL ERROR: Function 'archive_write_set_options'");
  // Getters and these setters are legal in any state.
  EXPECT_EQ(archive_write_get_bytes_per_block(a.get()), 10240);
  EXPECT_EQ(archive_write_set_bytes_in_last_block(a.get(), 1), STATUS_OK);
  EXPECT_EQ(archive_write_get_bytes_in_last_block(a.get()), 1);
  EXPECT_EQ(archive_write_set_skip_file(a.get(), 1, 2), STATUS_OK);
  EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
  // After close the handle accepts no more entries, and this is treated as misuse that aborts, not
  // as an error to return.
  EXPECT_DEATH(archive_write_header(a.get(), e.get()),
               "should be in state 'header/data'");
}

TEST(WriteStates, ReadingOperationOnWritingHandleAborts) {
  handle_ptr a(archive_write_new());
  // The kind of handle is checked before its state. A handle made for writing is turned away by a
  // reading function even while it is new.
  EXPECT_DEATH(archive_read_support_compression_gzip(a.get()),
               "invoked with invalid struct archive structure");
}

TEST(WriteStates, NewHandleDefaults) {
  handle_ptr a(archive_write_new());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(archive_write_get_bytes_per_block(a.get()), 10240);
  EXPECT_EQ(archive_write_get_bytes_in_last_block(a.get()), -1);
  EXPECT_EQ(archive_compression(a.get()), COMP_NONE);
  // Reaches into the private structure because the zero block has no public getter. The cast is
  // valid for a handle created by archive_write_new.
  const auto* w = static_cast<archive_write*>(a.get());
  ASSERT_EQ(w->zero_block_size, 1024);
  EXPECT_EQ(std::count(w->zero_block.get(), w->zero_block.get() + 1024, 0),
            1024);
  // A refused block size leaves the old value in place, so the handle keeps its default and does
  // not end up half configured.
  EXPECT_EQ(archive_write_set_bytes_per_block(a.get(), -1), STATUS_FATAL);
  EXPECT_EQ(archive_write_get_bytes_per_block(a.get()), 10240);
}

TEST(WriteStates, DataBlockIsNotAWritingOperation) {
  event_log events;
  format_script script(&events);
  memory_sink sink;
  handle_ptr a = new_handle(script);
  ASSERT_EQ(sink.open(a.get()), STATUS_OK);
  // Unlike the state errors above, this call returns an error instead of aborting, so the result
  // and the error code can be checked directly.
  EXPECT_EQ(archive_write_data_block(a.get(), "x", 1, 0), STATUS_FATAL);
  EXPECT_EQ(archive_errno(a.get()), ERR_MISUSE);
}

// ---- Closing a handle that was never opened

TEST(WriteUnopened, CloseAndFinishDoNotFail) {
  {
    event_log events;
    format_script script(&events);
    script.trailer = "TRAILER";
    handle_ptr a = new_handle(script);
    EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
    // The trailer has nowhere to go; the writer is only released.
    EXPECT_EQ(events, event_log{"release"});
    // The smart pointer gives up the handle first, because archive_write_finish frees it;
    // otherwise the handle would be freed a second time at the end of the scope.
    EXPECT_EQ(archive_write_finish(a.release()), STATUS_OK);
  }
  {
    // Finishing directly, with a compressor configured but never started.
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    ASSERT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
    EXPECT_EQ(archive_write_finish(a.release()), STATUS_OK);
    EXPECT_EQ(events, event_log{"release"});
  }
  {
    handle_ptr a(archive_write_new());  // no format at all
    EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
  }
}

TEST(WriteUnopened, SwitchingReleasesThePreviousChoice) {
  event_log first_events, second_events;
  format_script first(&first_events), second(&second_events);
  handle_ptr a(archive_write_new());
  set_test_format(a.get(), &first);
  // Installing the second writer releases the first at once. The first log holds no "close",
  // because a writer that is replaced is not asked for a trailer.
  set_test_format(a.get(), &second);
  EXPECT_EQ(first_events, event_log{"release"});
  // Compressor configurations are released too (the sanitizer build checks
  // nothing leaks).
  ASSERT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
  ASSERT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
  EXPECT_STREQ(archive_compression_name(a.get()), "gzip");
  ASSERT_EQ(archive_write_set_compression_none(a.get()), STATUS_OK);
  EXPECT_STREQ(archive_compression_name(a.get()), "none");
  memory_sink sink;
  ASSERT_EQ(sink.open(a.get()), STATUS_OK);
  EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
  // No entry was started, so there is no "end_entry" in the log, but an opened archive still gets
  // the format's close and thus its trailer.
  EXPECT_EQ(second_events, (event_log{"close", "release"}));
}

// Close has already done its own release step when the format is installed, so finishing has to
// release the late writer itself or its state would leak.
TEST(WriteUnopened, FormatChosenAfterCloseIsFreedByFinish) {
  event_log events;
  format_script script(&events);
  handle_ptr a(archive_write_new());
  ASSERT_EQ(archive_write_close(a.get()), STATUS_OK);
  set_test_format(a.get(), &script);  // format selectors check no state
  EXPECT_EQ(archive_write_finish(a.release()), STATUS_OK);
  EXPECT_EQ(events, event_log{"release"});
}

// ---- The skip file

TEST(WriteSkipFile, ArchiveIsNotAddedToItself) {
  struct skip_case {
    dev_t skip_dev;
    uint64_t skip_ino;
    dev_t dev;
    uint64_t ino;
    bool refused;
  };
  // Device and inode must both match and both be nonzero. The last row guards the width of the
  // inode: 2 to the power of 40 cut down to 32 bits would be 0 and look like an unknown inode.
  const skip_case cases[] = {
      {5, 7, 5, 7, true},
      {5, 7, 5, 8, false},
      {5, 7, 6, 7, false},
      {0, 7, 0, 7, false},  // unknown device: nothing is refused
      {5, 0, 5, 0, false},  // unknown inode
      {5, uint64_t{1} << 40, 5, uint64_t{1} << 40, true},  // 64-bit inode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.skip_dev << "/" << c.skip_ino << " vs "
                                    << c.dev << "/" << c.ino);
    event_log events;
    format_script script(&events);
    memory_sink sink;
    handle_ptr a = new_handle(script);
    archive_write_set_skip_file(a.get(), c.skip_dev, c.skip_ino);
    ASSERT_EQ(sink.open(a.get()), STATUS_OK);
    auto e = make_entry("self");
    archive_entry_set_dev(e.get(), c.dev);
    archive_entry_set_ino64(e.get(), c.ino);
    const int r = archive_write_header(a.get(), e.get());
    if (c.refused) {
      EXPECT_EQ(r, STATUS_FAILED);
      // Being refused is not a system error, so the error number is 0 and only the message
      // explains the result.
      EXPECT_EQ(archive_errno(a.get()), 0);
      EXPECT_STREQ(archive_error_string(a.get()),
                   "Can't add archive to itself");
      // The entry is refused before the format hears of it, so no part of a header can end up in
      // the archive.
      EXPECT_TRUE(events.empty());
    } else {
      EXPECT_EQ(r, STATUS_OK);
    }
    // The handle takes the next entry either way.
    auto next = make_entry("next");
    // FAILED concerns a single entry. The handle stays usable, and a program can go on with its
    // remaining files.
    EXPECT_EQ(archive_write_header(a.get(), next.get()), STATUS_OK);
    EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
  }
}

TEST(WriteSkipFile, SinksRecordTheArchiveFile) {
  temp_dir dir;
  const std::string path = dir.file("out.bin");
  // No skip file is set here: opening the sink has to record the device and inode of its output.
  // Both kinds of sink are tried on the same path.
  for (bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "file-name sink" : "descriptor sink");
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    int fd = -1;
    if (by_name) {
      ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), STATUS_OK);
    } else {
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(archive_write_open_fd(a.get(), fd), STATUS_OK);
    }
    struct stat st;
    // Read after the sink has been opened, because in the first round the file does not exist
    // before that.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    auto e = make_entry("out.bin");
    archive_entry_copy_stat(e.get(), &st);
    EXPECT_EQ(archive_write_header(a.get(), e.get()), STATUS_FAILED);
    EXPECT_STREQ(archive_error_string(a.get()), "Can't add archive to itself");
    EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
    if (fd >= 0) {
      // The descriptor sink leaves the caller's descriptor open.
      EXPECT_EQ(write(fd, "", 0), 0);
      close(fd);
    }
  }
}

// ---- Sinks and the padding they choose

// Writes `n` bytes as one entry through the test format and closes.
void write_bytes(archive* a, size_t n) {
  // An ASSERT that fails here leaves only this helper, not the calling test, which goes on to its
  // own checks of the output.
  const std::string data = pattern(n);
  auto e = make_entry("f", static_cast<int64_t>(n));
  ASSERT_EQ(archive_write_header(a, e.get()), STATUS_OK);
  ASSERT_EQ(archive_write_data(a, data.data(), n), static_cast<ssize_t>(n));
  ASSERT_EQ(archive_write_close(a), STATUS_OK);
}

TEST(WriteSinks, RegularFileEndsAfterItsLastByte) {
  temp_dir dir;
  const std::string path = dir.file("a.out");
  // Covers an empty archive, a partial block, exactly one block, and two blocks followed by 4520
  // bytes.
  for (size_t n : {size_t{0}, size_t{100}, size_t{10240}, size_t{25000}}) {
    SCOPED_TRACE(n);
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), STATUS_OK);
    // Opening replaces the unset value -1 by 1 for a regular file, which switches padding off. A
    // value chosen by the caller is kept, as CallerChosenLastBlockIsKept checks.
    EXPECT_EQ(archive_write_get_bytes_in_last_block(a.get()), 1);
    write_bytes(a.get(), n);
    EXPECT_EQ(test_support::read_file(path), pattern(n));
  }
}

// Into a regular file several blocks go out per write, and the file holds
// exactly what a sink that takes one block at a time receives, the final
// block padded the same way, whatever the block sizes.
TEST(WriteSinks, RegularFilesTakeSeveralBlocksPerWriteWithTheSameBytes) {
  temp_dir dir;
  const std::string path = dir.file("merged.out");
  // Includes a block of exactly 64 KiB and one above it, where several blocks cannot be gathered
  // within 64 KiB.
  const int block_sizes[] = {-2, 512, 65536, 100000};
  const int last_blocks[] = {-2, 512, 0};
  // The sizes sit at the limits of one 10240-byte block and of 61440 bytes, the six such blocks
  // that fit into 64 KiB; a seventh would make 71680. The last size is smaller than the one before
  // it, so the same path must be truncated on opening.
  const size_t sizes[] = {0,     100,   10240,  10241,
                          61440, 61441, 200000, 3 * 61440};
  for (int block : block_sizes) {
    for (int last : last_blocks) {
      for (size_t n : sizes) {
        SCOPED_TRACE(std::to_string(block) + "/" + std::to_string(last) + "/" +
                     std::to_string(n));
        event_log events;
        format_script reference_script(&events);
        memory_sink sink;
        // A sink of the caller's gets single blocks; its final block is
        // padded as a regular file's when the caller chose nothing.
        handle_ptr one =
            new_handle(reference_script, block, last == -2 ? 1 : last);
        ASSERT_EQ(sink.open(one.get()), STATUS_OK);
        write_bytes(one.get(), n);
        const size_t unit = block == -2 ? 10240 : static_cast<size_t>(block);
        // Makes sure the reference really is unmerged, since otherwise both sides could share the
        // same merging and the comparison would show little.
        for (size_t call : sink.calls) EXPECT_LE(call, unit);

        format_script script(&events);
        handle_ptr a = new_handle(script, block, last);
        ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()),
                  STATUS_OK);
        const std::string data = pattern(n);
        auto e = make_entry("f", static_cast<int64_t>(n));
        ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
        ASSERT_EQ(archive_write_data(a.get(), data.data(), n),
                  static_cast<ssize_t>(n));
        // Up to 64 KiB of whole blocks wait to go out together.
        if (unit == 10240 && n > 10240 && n <= 61440) {
          EXPECT_EQ(archive_position_compressed(a.get()), 0);
        }
        ASSERT_EQ(archive_write_close(a.get()), STATUS_OK);
        EXPECT_EQ(test_support::read_file(path), sink.data);
        EXPECT_EQ(archive_position_compressed(a.get()),
                  static_cast<int64_t>(sink.data.size()));
      }
    }
  }
}

TEST(WriteSinks, DescriptorOnRegularFileIsUnpadded) {
  temp_dir dir;
  const std::string path = dir.file("fd.out");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  event_log events;
  format_script script(&events);
  handle_ptr a = new_handle(script);
  ASSERT_EQ(archive_write_open_fd(a.get(), fd), STATUS_OK);
  write_bytes(a.get(), 100);
  // The descriptor still belongs to the test after the handle has been closed, so it is closed
  // here.
  close(fd);
  EXPECT_EQ(test_support::read_file(path), pattern(100));
}

TEST(WriteSinks, StandardOutputIsPaddedEvenWhenAFile) {
  temp_dir dir;
  const std::string path = dir.file("stdout.out");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Text waiting in the stdio buffer has to go out before descriptor 1 is redirected, or it would
  // land in the file and spoil the comparison.
  std::fflush(stdout);
  const int saved = dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, 1), 1);
  close(fd);
  int bytes_in_last_block = -2;
  {
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    // The result is kept rather than asserted, because leaving the test at this point would leave
    // standard output redirected. The checks follow once descriptor 1 has been restored.
    const int r = archive_write_open_filename(a.get(), "");
    bytes_in_last_block = archive_write_get_bytes_in_last_block(a.get());
    if (r == STATUS_OK) write_bytes(a.get(), 100);
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(bytes_in_last_block, 0);
  // The file holds the 100 bytes and 10140 zeros, one full block of 10240, although the same data
  // in a named regular file would stay unpadded.
  EXPECT_EQ(test_support::read_file(path),
            pattern(100) + std::string(10140, '\0'));
}

TEST(WriteSinks, PipeAndDevNullArePadded) {
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    ASSERT_EQ(archive_write_open_fd(a.get(), fds[1]), STATUS_OK);
    EXPECT_EQ(archive_write_get_bytes_in_last_block(a.get()), 0);
    // Nobody reads the pipe yet, so the whole padded block has to fit into its buffer. 10240 bytes
    // do, as Linux pipes hold 64 KiB by default.
    write_bytes(a.get(), 100);
    // The read loop below ends only at end of file, which a pipe reports once its write end is
    // closed.
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
    close(fds[0]);
    EXPECT_EQ(got, pattern(100) + std::string(10140, '\0'));
  }
  {
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    ASSERT_EQ(archive_write_open_filename(a.get(), "/dev/null"), STATUS_OK);
    EXPECT_EQ(archive_write_get_bytes_in_last_block(a.get()), 0);
    write_bytes(a.get(), 100);
    // Nothing can be read back from this device, so the position is what shows that 100 bytes were
    // padded to a full block.
    EXPECT_EQ(archive_position_compressed(a.get()), 10240);
  }
}

TEST(WriteSinks, CallerChosenLastBlockIsKept) {
  temp_dir dir;
  const std::string path = dir.file("kept.out");
  {
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script, -2, 512);
    ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), STATUS_OK);
    EXPECT_EQ(archive_write_get_bytes_in_last_block(a.get()), 512);
    write_bytes(a.get(), 100);
    EXPECT_EQ(test_support::read_file(path).size(), 512u);
  }
  {
    // Reuses the file left by the block above, hence no O_CREAT. Truncating it keeps the old 512
    // bytes from counting in the size check.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    event_log events;
    format_script script(&events);
    // An explicit 0 has to be told apart from the unset value -1. On a regular file an unset value
    // would turn into 1, but the 0 stays and pads the output to 10240 bytes.
    handle_ptr a = new_handle(script, -2, 0);
    ASSERT_EQ(archive_write_open_fd(a.get(), fd), STATUS_OK);
    EXPECT_EQ(archive_write_get_bytes_in_last_block(a.get()), 0);
    write_bytes(a.get(), 100);
    close(fd);
    EXPECT_EQ(test_support::read_file(path).size(), 10240u);
  }
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script, -2, 1);
    ASSERT_EQ(archive_write_open_fd(a.get(), fds[1]), STATUS_OK);
    write_bytes(a.get(), 100);
    close(fds[1]);
    char buf[20000];
    // The buffer is larger than a padded block, so any padding would show up as a count above 100.
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 100);
    close(fds[0]);
  }
}

TEST(WriteSinks, OpenAndWriteErrors) {
  temp_dir dir;
  {
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    const std::string path = dir.file("missing/dir/out");
    EXPECT_EQ(archive_write_open_filename(a.get(), path.c_str()), STATUS_FATAL);
    // The sink creates the file but no parent directories, so the error from the system is passed
    // on, with the path in the message.
    EXPECT_EQ(archive_errno(a.get()), ENOENT);
    EXPECT_EQ(std::string(archive_error_string(a.get())),
              "Failed to open '" + path + "'");
    EXPECT_EQ(archive_write_close(a.get()), STATUS_OK);
  }
  {
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    const int fd = open("/dev/null", O_RDONLY);
    close(fd);  // a descriptor number that is certainly not open
    EXPECT_EQ(archive_write_open_fd(a.get(), fd), STATUS_FATAL);
    EXPECT_EQ(archive_errno(a.get()), EBADF);
    EXPECT_EQ(std::string(archive_error_string(a.get())),
              "Couldn't stat fd " + std::to_string(fd));
  }
  {
    // A descriptor open for reading only: the write itself fails.
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(archive_write_open_fd(a.get(), fd), STATUS_OK);
    auto e = make_entry("f");
    ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
    // The three bytes are accepted because they only fill the block buffer. The descriptor is
    // first written to when close sends the padded block, and there the error appears.
    ASSERT_EQ(archive_write_data(a.get(), "abc", 3), 3);
    EXPECT_EQ(archive_write_close(a.get()), STATUS_FATAL);
    EXPECT_EQ(archive_errno(a.get()), EBADF);
    EXPECT_STREQ(archive_error_string(a.get()), "Write error");
    close(fd);
  }
}

TEST(WriteSinks, FileIsCreatedWithUmaskedMode) {
  temp_dir dir;
  const std::string path = dir.file("mode.out");
  // The mask takes write permission from the group and all permissions from others, so a creation
  // mode such as 0666 ends as 0640. It applies to the whole process and is put back before the
  // file is checked.
  const mode_t old = umask(027);
  {
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), STATUS_OK);
    write_bytes(a.get(), 1);
  }
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// ---- Format selection

TEST(WriteFormatSelection, ByCode) {
  struct code_case {
    int code;
    int format_code;  // 0: unknown
    const char* description;
  };
  // The general tar code selects the restricted pax writer, so the format reported differs from
  // the code passed in. The refused codes include known formats, such as GNU tar, for which this
  // call offers no writer.
  const code_case cases[] = {
      {FMT_TAR, FMT_TAR_PAX_RESTRICTED, "restricted POSIX pax interchange"},
      {FMT_TAR_PAX, FMT_TAR_PAX, "POSIX pax interchange"},
      {FMT_TAR_PAX_RESTRICTED, FMT_TAR_PAX_RESTRICTED,
       "restricted POSIX pax interchange"},
      {FMT_TAR_USTAR, FMT_TAR_USTAR, "POSIX ustar"},
      {FMT_TAR_GNU, 0, nullptr},
      {FMT_AR_GNU, 0, nullptr},
      {FMT_CPIO_BIN_LE, 0, nullptr},
      {FMT_ISO9660, 0, nullptr},
      {FMT_EMPTY, 0, nullptr},
      {12345, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    handle_ptr a(archive_write_new());
    const int r = archive_write_set_format(a.get(), c.code);
    if (c.format_code == 0) {
      EXPECT_EQ(r, STATUS_FATAL);
      EXPECT_EQ(archive_errno(a.get()), ERR_MISUSE);
      EXPECT_STREQ(archive_error_string(a.get()), "No such format");
    } else {
      EXPECT_EQ(r, STATUS_OK);
      EXPECT_EQ(archive_format(a.get()), c.format_code);
      EXPECT_STREQ(archive_format_name(a.get()), c.description);
    }
  }
}

TEST(WriteFormatSelection, ByName) {
  struct name_case {
    const char* name;
    int format_code;  // 0: unknown
  };
  // Names are compared exactly: upper case, a trailing blank or an extra letter make a name
  // unknown. Two names lead to the same pax writer.
  const name_case cases[] = {
      {"pax", FMT_TAR_PAX}, {"posix", FMT_TAR_PAX}, {"ustar", FMT_TAR_USTAR},
      {"USTAR", 0},         {"ustar ", 0},          {"", 0},
      {"paxr", 0},          {"gnutar", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle_ptr a(archive_write_new());
    const int r = archive_write_set_format_by_name(a.get(), c.name);
    if (c.format_code == 0) {
      EXPECT_EQ(r, STATUS_FATAL);
      EXPECT_EQ(archive_errno(a.get()), ERR_MISUSE);
      EXPECT_EQ(std::string(archive_error_string(a.get())),
                std::string("No such format '") + c.name + "'");
    } else {
      EXPECT_EQ(r, STATUS_OK);
      EXPECT_EQ(archive_format(a.get()), c.format_code);
    }
  }
}

TEST(WriteFormatSelection, SelectedFormatDrivesThePipeline) {
  // Switching formats releases the previous writer; the last one writes.
  temp_dir dir;
  const std::string path = dir.file("x.tar");
  handle_ptr a(archive_write_new());
  ASSERT_EQ(archive_write_set_format_by_name(a.get(), "pax"), STATUS_OK);
  // Replaces the pax writer chosen just before. The size check below would notice if it were still
  // in use and had added a record of its own.
  ASSERT_EQ(archive_write_set_format(a.get(), FMT_TAR_USTAR), STATUS_OK);
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), STATUS_OK);
  auto e = make_entry("hello.txt", 5);
  ASSERT_EQ(archive_write_header(a.get(), e.get()), STATUS_OK);
  ASSERT_EQ(archive_write_data(a.get(), "hello", 5), 5);
  ASSERT_EQ(archive_write_close(a.get()), STATUS_OK);
  const std::string tar = test_support::read_file(path);
  // Header, one data block, two zero blocks; not padded to 10240 in a file.
  ASSERT_EQ(tar.size(), 4u * 512);
  // The ustar magic sits at offset 257 of the header and ends in a zero byte. The length 6 is
  // given because a string built from the literal alone would stop before that zero.
  EXPECT_EQ(tar.substr(257, 6), std::string("ustar\0", 6));
  // Comes after the checks on the bytes themselves, so those still count on a machine without tar.
  if (!test_support::have_program("tar"))
    GTEST_SKIP() << "GNU tar not installed";
  const auto listed = test_support::run_command({"tar", "-tvf", path});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("hello.txt"), std::string::npos);
}

// ---- Option setters

TEST(WriteOptions, FormatOptions) {
  struct option_case {
    const char* text;
    int expected;
    const char* message;  // nullptr: no message
    event_log calls;
  };
  // A bare key gets the value "1" and a negated one a null value. A prefix limits an option to one
  // module, so "gzip:bogus" is passed over without a warning. An unsupported key does not stop the
  // parsing, but a fatal result or a malformed string does. Options before the malformed part have
  // already taken effect, as "known,Upper" shows.
  const option_case cases[] = {
      {"", STATUS_OK, nullptr, {}},
      {"known=1", STATUS_OK, nullptr, {"option known=1"}},
      {"known", STATUS_OK, nullptr, {"option known=1"}},
      {"!known", STATUS_OK, nullptr, {"option known=(none)"}},
      {"bogus=3",
       STATUS_WARN,
       "Unsupported option ``bogus''",
       {"option bogus=3"}},
      {"bogus,known=2",
       STATUS_WARN,
       "Unsupported option ``bogus''",
       {"option bogus=1", "option known=2"}},
      {"testfmt:bogus",
       STATUS_WARN,
       "Unsupported option ``bogus''",
       {"option bogus=1"}},
      {"gzip:bogus,known", STATUS_OK, nullptr, {"option known=1"}},
      {"fatal,known", STATUS_FATAL, nullptr, {"option fatal=1"}},
      {",a", STATUS_WARN, "Malformed options string.", {}},
      {"known,Upper",
       STATUS_WARN,
       "Malformed options string.",
       {"option known=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    EXPECT_EQ(archive_write_set_format_options(a.get(), c.text), c.expected);
    if (c.message) {
      EXPECT_STREQ(archive_error_string(a.get()), c.message);
      EXPECT_EQ(archive_errno(a.get()), ERR_GENERIC);
    }
    EXPECT_EQ(events, c.calls);
  }
  // A format without an option callback accepts anything.
  handle_ptr a(archive_write_new());
  // The ustar writer has no options of its own, so even an unknown key gives no warning here,
  // unlike with the test format.
  ASSERT_EQ(archive_write_set_format_ustar(a.get()), STATUS_OK);
  EXPECT_EQ(archive_write_set_format_options(a.get(), "anything=1"), STATUS_OK);
}

TEST(WriteOptions, CompressorOptions) {
  {
    // Without a compressor, the warning quotes the whole option text, value included. With gzip
    // selected, as below, it quotes only the key.
    handle_ptr a(archive_write_new());
    EXPECT_EQ(archive_write_set_compressor_options(a.get(), ""), STATUS_OK);
    EXPECT_EQ(
        archive_write_set_compressor_options(a.get(), "compression-level=9"),
        STATUS_WARN);
    EXPECT_STREQ(archive_error_string(a.get()),
                 "Unsupported option ``compression-level=9''");
  }
  struct option_case {
    const char* text;
    int expected;
    const char* message;
  };
  // The levels 0 and 9 are taken, while 10, a letter or a negated key are reported as unsupported.
  // A key with "=" but no value breaks the syntax, so it gives a different message.
  const option_case cases[] = {
      {"compression-level=9", STATUS_OK, nullptr},
      {"gzip:compression-level=0", STATUS_OK, nullptr},
      {"bzip2:compression-level=10", STATUS_OK, nullptr},  // not for gzip
      {"compression-level=10", STATUS_WARN,
       "Unsupported option ``compression-level''"},
      {"compression-level=x", STATUS_WARN,
       "Unsupported option ``compression-level''"},
      {"!compression-level", STATUS_WARN,
       "Unsupported option ``compression-level''"},
      {"level=3", STATUS_WARN, "Unsupported option ``level''"},
      {"compression-level=", STATUS_WARN, "Illegal format options."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    handle_ptr a(archive_write_new());
    ASSERT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
    EXPECT_EQ(archive_write_set_compressor_options(a.get(), c.text),
              c.expected);
    if (c.message) {
      EXPECT_STREQ(archive_error_string(a.get()), c.message);
    }
  }
}

// Each option string is offered to both the format and the compressor, and one of them accepting
// it is enough. For "known=1" the format returns OK and gzip a warning, and the result is OK. This
// is the reverse of close, where the worse result wins; only a fatal result prevails here too.
TEST(WriteOptions, CombinedSetterWarnsOnlyWhenBothReject) {
  struct combined_case {
    const char* text;
    int expected;
  };
  const combined_case cases[] = {
      {"known=1", STATUS_OK},              // format takes it, gzip rejects
      {"compression-level=9", STATUS_OK},  // gzip takes it, format rejects
      {"bogus", STATUS_WARN},              // both reject
      {"fatal", STATUS_FATAL},             // the format's fatal result stops
      {"", STATUS_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    event_log events;
    format_script script(&events);
    handle_ptr a = new_handle(script);
    ASSERT_EQ(archive_write_set_compression_gzip(a.get()), STATUS_OK);
    EXPECT_EQ(archive_write_set_options(a.get(), c.text), c.expected);
  }
}

}  // namespace
