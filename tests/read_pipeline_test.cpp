// The reading handle: filter bidding, the read-ahead/consume/skip contract,
// format bidding, the header/data state table, hole filling and the option
// setters, driven through test filters and formats of our own.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessera.h"
#include "tessera_entry.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "test_support.h"

using namespace tessera;

namespace {

using test_support::failing_source;
using test_support::memory_source;
using test_support::random_bytes;

using handle_ptr = test_support::read_handle_ptr;

handle_ptr new_handle() { return handle_ptr(archive_read_new()); }

archive_read* as_read(archive* a) { return static_cast<archive_read*>(a); }

// ---- A test filter kind: recognises a magic prefix and strips it.

struct wrap_kind {
  std::string magic = "WRAP";
  int score = 32;
  const char* name = "wrap";
  int attach_result = STATUS_OK;
  bool fail_reads = false;  // every read of the new filter fails
  int bids = 0;
  int releases = 0;
  std::vector<std::pair<std::string, std::string>> options;
};

struct wrap_state {
  wrap_kind* kind = nullptr;
  bool stripped = false;
};

wrap_kind* kind_of(archive_read_filter_bidder* b) {
  return b->context.as<wrap_kind>();
}

int wrap_bid(archive_read_filter_bidder* self, archive_read_filter* upstream) {
  wrap_kind* k = kind_of(self);
  ++k->bids;
  const void* p =
      __archive_read_filter_ahead(upstream, k->magic.size(), nullptr);
  if (p == nullptr || std::memcmp(p, k->magic.data(), k->magic.size()) != 0)
    return 0;
  return k->score;
}

ssize_t wrap_read(archive_read_filter* f, const void** buff) {
  auto* s = f->state.as<wrap_state>();
  if (s->kind->fail_reads) {
    archive_set_error(f->archive, EIO, "wrap read failed");
    return STATUS_FATAL;
  }
  if (!s->stripped) {
    if (__archive_read_filter_ahead(f->upstream, s->kind->magic.size(),
                                    nullptr) == nullptr)
      return STATUS_FATAL;
    __archive_read_filter_consume(f->upstream,
                                  static_cast<int64_t>(s->kind->magic.size()));
    s->stripped = true;
  }
  ssize_t avail = 0;
  const void* p = __archive_read_filter_ahead(f->upstream, 1, &avail);
  if (p == nullptr) return avail < 0 ? avail : 0;
  // The upstream block stays valid until our next ahead on it, which comes
  // only with our next read.
  __archive_read_filter_consume(f->upstream, avail);
  *buff = p;
  return avail;
}

constexpr read_filter_ops wrap_stage_ops = {.read = wrap_read};

int wrap_init(archive_read_filter* f) {
  wrap_kind* k = kind_of(f->bidder);
  if (k->attach_result != STATUS_OK) return k->attach_result;
  auto s = std::make_unique<wrap_state>();
  s->kind = k;
  f->state = std::move(s);
  f->name = k->name;
  f->ops = &wrap_stage_ops;
  return STATUS_OK;
}

int wrap_set_option(archive_read_filter_bidder* self, const char* key,
                    const char* value) {
  kind_of(self)->options.emplace_back(key, value ? value : "(none)");
  return STATUS_OK;
}

int wrap_release(archive_read_filter_bidder* self) {
  ++kind_of(self)->releases;
  return STATUS_OK;
}

constexpr read_filter_kind_ops wrap_kind_ops = {
    .name = "wrap",
    .code = COMP_UU,
    .bid = wrap_bid,
    .init = wrap_init,
    .set_option = wrap_set_option,
    .release = wrap_release,
};

void register_wrap(archive* a, wrap_kind* k) {
  ASSERT_EQ(__archive_read_register_filter(a, &wrap_kind_ops,
                                           module_state::unowned(k)),
            STATUS_OK);
}

// ---- A test format: "LINES\n", then entries "name size\n" + data, then
// "END\n". Names starting with "!" force a read_header result.

struct lines_format {
  bool with_skip = true;
  int releases = 0;
  std::vector<std::pair<std::string, std::string>> options;
  int option_result = STATUS_OK;
  // Per-archive state.
  bool started = false;
  int64_t remaining = 0;
  int64_t offset = 0;
  int64_t unconsumed = 0;
};

lines_format* lines_of(archive_read* a) {
  return __archive_read_format_state<lines_format>(a);
}

void lines_consume_pending(archive_read* a, lines_format* s) {
  if (s->unconsumed > 0) __archive_read_consume(a, s->unconsumed);
  s->unconsumed = 0;
}

int lines_bid(archive_read* a) {
  const void* p = __archive_read_ahead(a, 6, nullptr);
  return p != nullptr && std::memcmp(p, "LINES\n", 6) == 0 ? 48 : 0;
}

// One line without its newline, or false at the end of the data.
bool lines_next_line(archive_read* a, std::string* line) {
  for (size_t want = 1;; ++want) {
    ssize_t avail = 0;
    const char* p =
        static_cast<const char*>(__archive_read_ahead(a, want, &avail));
    if (p == nullptr) return false;
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(avail));
    if (nl != nullptr) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - p);
      line->assign(p, n);
      __archive_read_consume(a, static_cast<int64_t>(n + 1));
      return true;
    }
    want = static_cast<size_t>(avail);
  }
}

int lines_read_header(archive_read* a, archive_entry* entry) {
  lines_format* s = lines_of(a);
  lines_consume_pending(a, s);
  std::string line;
  if (!s->started) {
    if (!lines_next_line(a, &line)) return STATUS_FATAL;
    s->started = true;
  }
  if (!lines_next_line(a, &line)) {
    archive_set_error(a, ERR_BAD_FORMAT, "lines: truncated header");
    return STATUS_FATAL;
  }
  if (line == "END") return STATUS_EOF;
  const auto space = line.find(' ');
  const std::string name = line.substr(0, space);
  const int64_t size =
      space == std::string::npos ? 0 : std::stoll(line.substr(space + 1));
  a->format_code = FMT_TAR;  // any code; the test only reads it back
  a->format_description = "lines";
  if (name == "!retry") return STATUS_RETRY;
  if (name == "!failed") return STATUS_FAILED;
  if (name == "!fatal") return STATUS_FATAL;
  archive_entry_copy_pathname(entry, name.c_str());
  archive_entry_set_size(entry, size);
  s->remaining = size;
  s->offset = 0;
  if (name == "!warn") {
    archive_set_error(a, ERR_GENERIC, "lines: a warning");
    return STATUS_WARN;
  }
  return STATUS_OK;
}

int lines_read_data(archive_read* a, const void** buff, size_t* size,
                    int64_t* offset) {
  lines_format* s = lines_of(a);
  lines_consume_pending(a, s);
  *offset = s->offset;
  *size = 0;
  if (s->remaining == 0) return STATUS_EOF;
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(a, 1, &avail);
  if (p == nullptr) {
    archive_set_error(a, EIO, "lines: truncated data");
    return STATUS_FATAL;
  }
  const int64_t n = std::min<int64_t>(avail, s->remaining);
  *buff = p;
  *size = static_cast<size_t>(n);
  s->unconsumed = n;
  s->remaining -= n;
  s->offset += n;
  return STATUS_OK;
}

int lines_skip(archive_read* a) {
  lines_format* s = lines_of(a);
  lines_consume_pending(a, s);
  const int64_t r = __archive_read_skip_lenient(a, s->remaining);
  if (r < 0) return STATUS_FATAL;
  const bool short_skip = r < s->remaining;
  s->remaining = 0;
  return short_skip ? STATUS_EOF : STATUS_OK;
}

int lines_set_option(archive_read* a, const char* key, const char* value) {
  lines_format* s = lines_of(a);
  s->options.emplace_back(key, value ? value : "(none)");
  return s->option_result;
}

int lines_release(archive_read* a) {
  lines_format* s = lines_of(a);
  ++s->releases;
  return STATUS_OK;
}

constexpr read_format_ops lines_ops = {.name = "lines",
                                       .bid = lines_bid,
                                       .set_option = lines_set_option,
                                       .read_header = lines_read_header,
                                       .read_data = lines_read_data,
                                       .skip_data = lines_skip,
                                       .cleanup = lines_release};
constexpr read_format_ops lines_without_skip_ops = {
    .name = "lines",
    .bid = lines_bid,
    .set_option = lines_set_option,
    .read_header = lines_read_header,
    .read_data = lines_read_data,
    .cleanup = lines_release};

int register_lines(archive* a, lines_format* f) {
  return __archive_read_register_format(
      a, f->with_skip ? &lines_ops : &lines_without_skip_ops,
      module_state::unowned(f));
}

// ---- A format that hands out a fixed list of blocks for one entry.

using test_support::block_list;
using test_support::register_block_list;

// Opens a handle on the block list over any one-byte input.
handle_ptr open_blocks(block_list* list, memory_source* src) {
  handle_ptr a = new_handle();
  EXPECT_EQ(register_block_list(a.get(), list), STATUS_OK);
  EXPECT_EQ(src->open(a.get()), STATUS_OK);
  archive_entry* e = nullptr;
  EXPECT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
  return a;
}

std::string lines_archive(
    const std::vector<std::pair<std::string, std::string>>& entries,
    bool with_end = true) {
  std::string s = "LINES\n";
  for (const auto& [name, data] : entries)
    s += name + " " + std::to_string(data.size()) + "\n" + data;
  if (with_end) s += "END\n";
  return s;
}

// ---------------------------------------------------------------------------

TEST(ReadFilterBidding, NoKindLeavesTheSourceOnTop) {
  for (const std::string& input : {std::string(), std::string("plain data")}) {
    handle_ptr a = new_handle();
    wrap_kind k;
    register_wrap(a.get(), &k);
    memory_source src(input, 3);
    ASSERT_EQ(src.open(a.get()), STATUS_OK);
    EXPECT_EQ(as_read(a.get())->handle_state, STATE_HEADER);
    EXPECT_STREQ(archive_compression_name(a.get()), "none");
    EXPECT_EQ(archive_compression(a.get()), COMP_NONE);
    EXPECT_EQ(as_read(a.get())->chain_top->upstream, nullptr);
    EXPECT_EQ(k.bids, 1);
    ssize_t avail = -1;
    const void* p = __archive_read_ahead(as_read(a.get()), 1, &avail);
    if (input.empty()) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(avail, 0);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(*static_cast<const char*>(p), 'p');
    }
  }
}

TEST(ReadFilterBidding, RoundsStackFiltersUntilNoKindBids) {
  handle_ptr a = new_handle();
  wrap_kind k;
  register_wrap(a.get(), &k);
  const std::string payload = random_bytes(3000, 7);
  memory_source src("WRAPWRAP" + payload, 511);
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  EXPECT_EQ(k.bids, 3);  // two winning rounds and the round nobody wins
  EXPECT_STREQ(archive_compression_name(a.get()), "wrap");
  EXPECT_EQ(archive_compression(a.get()), COMP_UU);
  archive_read_filter* top = as_read(a.get())->chain_top;
  ASSERT_NE(top->upstream, nullptr);
  ASSERT_NE(top->upstream->upstream, nullptr);
  EXPECT_EQ(top->upstream->upstream->upstream, nullptr);
  EXPECT_STREQ(top->upstream->upstream->name, "none");

  std::string got;
  for (;;) {
    ssize_t avail = 0;
    const void* p = __archive_read_ahead(as_read(a.get()), 1, &avail);
    if (p == nullptr) {
      ASSERT_EQ(avail, 0);
      break;
    }
    got.append(static_cast<const char*>(p), static_cast<size_t>(avail));
    __archive_read_consume(as_read(a.get()), avail);
  }
  EXPECT_EQ(got, payload);
  EXPECT_EQ(archive_position_uncompressed(a.get()),
            static_cast<int64_t>(payload.size()));
  EXPECT_EQ(archive_position_compressed(a.get()),
            static_cast<int64_t>(payload.size() + 8));
}

TEST(ReadFilterBidding, HighestScoreWinsAndTiesGoToTheFirstRegistered) {
  struct bid_case {
    int first_score, second_score;
    const char* winner;
  };
  constexpr bid_case cases[] = {
      {10, 10, "first"}, {10, 11, "second"}, {11, 10, "first"},
      {0, 5, "second"},  {-3, 0, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_score) + " vs " +
                 std::to_string(c.second_score));
    handle_ptr a = new_handle();
    wrap_kind first, second;
    first.score = c.first_score;
    first.name = "first";
    second.score = c.second_score;
    second.name = "second";
    register_wrap(a.get(), &first);
    register_wrap(a.get(), &second);
    // Each kind strips its magic, so after one round neither bids again.
    memory_source src("WRAPdata");
    ASSERT_EQ(src.open(a.get()), STATUS_OK);
    EXPECT_STREQ(archive_compression_name(a.get()), c.winner);
  }
}

TEST(ReadFilterBidding, AttachFailureIsReturnedAndTheHandleStaysNew) {
  handle_ptr a = new_handle();
  wrap_kind k;
  k.attach_result = STATUS_FAILED;
  register_wrap(a.get(), &k);
  memory_source src("WRAPdata");
  EXPECT_EQ(src.open(a.get()), STATUS_FAILED);
  EXPECT_EQ(as_read(a.get())->handle_state, STATE_NEW);
  EXPECT_EQ(src.close_calls(), 0);  // the source stays attached until close
  EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);
  EXPECT_EQ(src.close_calls(), 1);
  EXPECT_EQ(k.releases, 1);
}

TEST(ReadFilterBidding, FailingFirstReadOfANewFilterTearsDownTheChain) {
  handle_ptr a = new_handle();
  wrap_kind k;
  k.fail_reads = true;
  register_wrap(a.get(), &k);
  memory_source src("WRAPdata");
  EXPECT_EQ(src.open(a.get()), STATUS_FATAL);
  EXPECT_STREQ(archive_error_string(a.get()), "wrap read failed");
  EXPECT_EQ(as_read(a.get())->handle_state, STATE_NEW);
  EXPECT_EQ(as_read(a.get())->chain_top, nullptr);
  EXPECT_EQ(src.close_calls(), 1);
  archive_read_close(a.get());
  EXPECT_EQ(src.close_calls(), 1);
}

TEST(ReadFilterBidding, SourceErrorDuringOpenIsFatal) {
  handle_ptr a = new_handle();
  wrap_kind k;
  register_wrap(a.get(), &k);
  failing_source src("WRAPdata", 0);
  EXPECT_EQ(src.open(a.get()), STATUS_FATAL);
  EXPECT_EQ(archive_errno(a.get()), EIO);
  EXPECT_STREQ(archive_error_string(a.get()),
               "Test source failed after 0 bytes");
  EXPECT_EQ(as_read(a.get())->handle_state, STATE_NEW);

  // Opening again (the handle is still new) releases the failed source
  // first instead of leaking it, and reads from the new one.
  memory_source second("WRAPagain");
  ASSERT_EQ(second.open(a.get()), STATUS_OK);
  EXPECT_EQ(src.close_calls(), 1);
  ssize_t avail = 0;
  const void* p = __archive_read_ahead(as_read(a.get()), 5, &avail);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(
      std::string(static_cast<const char*>(p), static_cast<size_t>(avail)),
      "again");
  EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);
  EXPECT_EQ(src.close_calls(), 1);
  EXPECT_EQ(second.close_calls(), 1);
}

TEST(ReadFilterBidding, OpenerFailureCallsTheCloserAndKeepsTheHandleNew) {
  handle_ptr a = new_handle();
  memory_source src("data");
  auto opener = [](archive* h, void*) -> int {
    archive_set_error(h, ENOENT, "opener says no");
    return STATUS_FATAL;
  };
  EXPECT_EQ(archive_read_open(a.get(), &src, opener, memory_source::read_cb,
                              memory_source::close_cb),
            STATUS_FATAL);
  EXPECT_STREQ(archive_error_string(a.get()), "opener says no");
  EXPECT_EQ(src.close_calls(), 1);
  EXPECT_EQ(src.read_calls(), 0);
  EXPECT_EQ(as_read(a.get())->handle_state, STATE_NEW);
}

TEST(ReadHandle, CloseCallsTheCloserOnceAndReleasesKindsOnce) {
  wrap_kind k;
  memory_source src("WRAPdata");
  {
    handle_ptr a = new_handle();
    register_wrap(a.get(), &k);
    ASSERT_EQ(src.open(a.get()), STATUS_OK);
    EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);
    EXPECT_EQ(as_read(a.get())->handle_state, STATE_CLOSED);
    EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);
  }  // finish after close does not close again
  EXPECT_EQ(src.close_calls(), 1);
  EXPECT_EQ(k.releases, 1);
}

TEST(ReadHandle, FinishWithoutCloseClosesAndReleasesFormats) {
  memory_source src(lines_archive({}));
  lines_format lines;
  {
    handle_ptr a = new_handle();
    ASSERT_EQ(register_lines(a.get(), &lines), STATUS_OK);
    ASSERT_EQ(src.open(a.get()), STATUS_OK);
  }
  EXPECT_EQ(src.close_calls(), 1);
  EXPECT_EQ(lines.releases, 1);
}

// ---- The read-ahead/consume/skip contract at awkward chunk sizes.

class ReadAheadContract : public ::testing::TestWithParam<size_t> {};

TEST_P(ReadAheadContract, DeliversTheStreamWhateverTheChunking) {
  const std::string data = random_bytes(6000, 3);
  memory_source src(data, GetParam());
  handle_ptr a = new_handle();
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_read* ar = as_read(a.get());
  const char* src_begin = src.data().data();
  const char* src_end = src_begin + src.data().size();

  struct step {
    size_t ahead;     // 0: skip instead
    int64_t consume;  // or skip count
  };
  constexpr step steps[] = {
      {1, 1},       {10, 3},   {511, 511},  {512, 100}, {513, 513},
      {0, 700},     {1000, 0}, {1000, 999}, {3, 3},     {0, 1},
      {2048, 2048}, {0, 0},    {1, 1},
  };
  size_t pos = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("at " + std::to_string(pos) + " ahead " +
                 std::to_string(s.ahead) + " n " + std::to_string(s.consume));
    if (s.ahead == 0) {
      ASSERT_EQ(__archive_read_skip(ar, s.consume), s.consume);
    } else {
      ssize_t avail = 0;
      const char* p =
          static_cast<const char*>(__archive_read_ahead(ar, s.ahead, &avail));
      ASSERT_NE(p, nullptr);
      ASSERT_GE(avail, static_cast<ssize_t>(s.ahead));
      ASSERT_LE(pos + static_cast<size_t>(avail), data.size());
      EXPECT_EQ(std::memcmp(p, data.data() + pos, static_cast<size_t>(avail)),
                0);
      if (GetParam() == 0) {
        // One block holds everything: nothing is ever copied.
        EXPECT_TRUE(p >= src_begin && p < src_end);
      }
      EXPECT_EQ(__archive_read_consume(ar, s.consume), s.consume);
    }
    pos += static_cast<size_t>(s.consume);
    EXPECT_EQ(archive_position_uncompressed(a.get()),
              static_cast<int64_t>(pos));
  }

  // The end: fewer bytes than asked, then none, then exactly what is left.
  const size_t left = data.size() - pos;
  ASSERT_GT(left, 0u);
  ssize_t avail = -1;
  EXPECT_EQ(__archive_read_ahead(ar, left + 1, &avail), nullptr);
  EXPECT_EQ(avail, static_cast<ssize_t>(left));
  EXPECT_EQ(__archive_read_ahead(ar, left + 1, &avail), nullptr);
  EXPECT_EQ(avail, 0);
  const char* p =
      static_cast<const char*>(__archive_read_ahead(ar, left, &avail));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(avail, static_cast<ssize_t>(left));
  EXPECT_EQ(std::memcmp(p, data.data() + pos, left), 0);
  __archive_read_consume(ar, static_cast<int64_t>(left));
  EXPECT_EQ(__archive_read_ahead(ar, 1, &avail), nullptr);
  EXPECT_EQ(avail, 0);
  EXPECT_EQ(archive_position_compressed(a.get()),
            static_cast<int64_t>(data.size()));
  EXPECT_EQ(archive_position_uncompressed(a.get()),
            static_cast<int64_t>(data.size()));
}

TEST_P(ReadAheadContract, SkipPastTheEndReportsTruncation) {
  const std::string data = random_bytes(1600, 4);
  for (bool seekable : {false, true}) {
    SCOPED_TRACE(seekable ? "seekable" : "read and discard");
    memory_source src(data, GetParam());
    src.with_skip(seekable);
    handle_ptr a = new_handle();
    ASSERT_EQ(src.open(a.get()), STATUS_OK);
    archive_read* ar = as_read(a.get());
    ASSERT_NE(__archive_read_ahead(ar, 1000, nullptr), nullptr);
    __archive_read_consume(ar, 1000);
    EXPECT_EQ(__archive_read_skip(ar, 1000), STATUS_FATAL);
    EXPECT_EQ(archive_errno(a.get()), ERR_GENERIC);
    EXPECT_STREQ(
        archive_error_string(a.get()),
        "Truncated input file (needed 1000 bytes, only 600 available)");
    EXPECT_EQ(archive_position_uncompressed(a.get()), 1600);
  }
  memory_source src(data, GetParam());
  handle_ptr a = new_handle();
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_read* ar = as_read(a.get());
  EXPECT_EQ(__archive_read_skip_lenient(ar, 1000), 1000);
  EXPECT_EQ(__archive_read_skip_lenient(ar, 1000), 600);
  EXPECT_EQ(__archive_read_skip_lenient(ar, 1000), 0);
  EXPECT_EQ(archive_position_uncompressed(a.get()), 1600);
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, ReadAheadContract,
                         ::testing::Values(1, 511, 512, 513, 0),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return info.param == 0
                                      ? std::string("AllAtOnce")
                                      : "Chunk" + std::to_string(info.param);
                         });

TEST(ReadAhead, RecordsInsideOneBlockAreNeverCopied) {
  const std::string data = random_bytes(512 * 20, 5);
  memory_source src(data, 10240);
  handle_ptr a = new_handle();
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_read* ar = as_read(a.get());
  for (size_t pos = 0; pos < data.size(); pos += 512) {
    const void* p = __archive_read_ahead(ar, 512, nullptr);
    ASSERT_EQ(p, src.data().data() + pos);
    __archive_read_consume(ar, 512);
  }
  EXPECT_EQ(ar->chain_top->buffer.copy_capacity, 0u);
}

TEST(ReadAhead, CopiedBytesFromTheCurrentBlockAreHandedBack) {
  // A straddling request, then one that fits in the block it ended in: the
  // second is served from the block itself.
  const std::string data = random_bytes(1024, 6);
  memory_source src(data, 512);
  handle_ptr a = new_handle();
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_read* ar = as_read(a.get());
  ASSERT_NE(__archive_read_ahead(ar, 500, nullptr), nullptr);
  __archive_read_consume(ar, 500);
  ASSERT_NE(__archive_read_ahead(ar, 20, nullptr), nullptr);  // 500..520
  __archive_read_consume(ar, 12);  // the 8 copied bytes left are all block 2's
  const void* p = __archive_read_ahead(ar, 100, nullptr);
  EXPECT_EQ(p, src.data().data() + 512);
}

TEST(ReadAhead, CopyBufferStartsAtTheRequestAndGrowsByDoubling) {
  memory_source src(random_bytes(100, 8), 3);
  handle_ptr a = new_handle();
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_read* ar = as_read(a.get());
  ssize_t avail = 0;
  ASSERT_NE(__archive_read_ahead(ar, 10, &avail), nullptr);
  EXPECT_EQ(avail, 10);
  EXPECT_EQ(ar->chain_top->buffer.copy_capacity, 10u);
  const void* p = __archive_read_ahead(ar, 25, &avail);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(avail, 25);
  EXPECT_EQ(ar->chain_top->buffer.copy_capacity, 40u);
  EXPECT_EQ(std::memcmp(p, src.data().data(), 25), 0);
}

TEST(ReadAhead, FailingSourceStaysFailed) {
  const std::string data = random_bytes(2000, 9);
  failing_source src(data, 1000, 300);
  handle_ptr a = new_handle();
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_read* ar = as_read(a.get());
  ssize_t avail = 0;
  ASSERT_NE(__archive_read_ahead(ar, 900, &avail), nullptr);
  __archive_read_consume(ar, 900);
  EXPECT_EQ(__archive_read_ahead(ar, 200, &avail), nullptr);
  EXPECT_EQ(avail, STATUS_FATAL);
  EXPECT_EQ(archive_errno(a.get()), EIO);
  EXPECT_STREQ(archive_error_string(a.get()),
               "Test source failed after 1000 bytes");
  const int reads = src.read_calls();
  EXPECT_EQ(__archive_read_ahead(ar, 1, &avail), nullptr);
  EXPECT_EQ(avail, STATUS_FATAL);
  EXPECT_LT(__archive_read_filter_skip(ar->chain_top, 10), 0);
  EXPECT_EQ(src.read_calls(), reads);  // a failed filter is not read again
  EXPECT_EQ(archive_position_compressed(a.get()), 1000);
}

TEST(ReadSkip, UsesTheClientSkipperBeyondTheCurrentBlock) {
  const std::string data = random_bytes(100000, 10);
  memory_source src(data, 512);
  src.with_skip();
  handle_ptr a = new_handle();
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_read* ar = as_read(a.get());
  ASSERT_NE(__archive_read_ahead(ar, 100, nullptr), nullptr);
  __archive_read_consume(ar, 100);
  EXPECT_EQ(__archive_read_skip(ar, 90000), 90000);
  EXPECT_EQ(src.bytes_skipped(), 90000 - 412);
  EXPECT_EQ(src.bytes_read(), 512u);
  const void* p = __archive_read_ahead(ar, 16, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, data.data() + 90100, 16), 0);
  EXPECT_EQ(archive_position_uncompressed(a.get()), 90100);
  EXPECT_EQ(archive_position_compressed(a.get()), 90100 + 512);
}

// A client whose skipper pretends to move as far as asked, or fails.
struct recording_skipper {
  std::vector<int64_t> requests;
  bool fails = false;

  static ssize_t read(archive*, void*, const void** buff) {
    static const char byte = 'z';
    *buff = &byte;
    return 1;
  }
  static int64_t skip(archive* a, void* self, int64_t request) {
    auto* s = static_cast<recording_skipper*>(self);
    s->requests.push_back(request);
    if (s->fails) {
      archive_set_error(a, ESPIPE, "cannot seek here");
      return -1;
    }
    return request;
  }
};

TEST(ReadSkip, HugeSkipsAreAskedForInSteps) {
  recording_skipper client;
  handle_ptr a = new_handle();
  ASSERT_EQ(
      archive_read_open2(a.get(), &client, nullptr, recording_skipper::read,
                         recording_skipper::skip, nullptr),
      STATUS_OK);
  const int64_t huge = (int64_t{1} << 62) + 10;
  EXPECT_EQ(__archive_read_skip(as_read(a.get()), huge), huge);
  const std::vector<int64_t> expected = {int64_t{1} << 62, 10};
  EXPECT_EQ(client.requests, expected);
  EXPECT_EQ(archive_position_compressed(a.get()), huge);
  EXPECT_EQ(archive_position_uncompressed(a.get()), huge);
}

TEST(ReadSkip, FailingSkipperFailsTheFilter) {
  recording_skipper client;
  client.fails = true;
  handle_ptr a = new_handle();
  ASSERT_EQ(
      archive_read_open2(a.get(), &client, nullptr, recording_skipper::read,
                         recording_skipper::skip, nullptr),
      STATUS_OK);
  archive_read* ar = as_read(a.get());
  EXPECT_LT(__archive_read_skip_lenient(ar, 100), 0);
  EXPECT_STREQ(archive_error_string(a.get()), "cannot seek here");
  EXPECT_EQ(archive_position_uncompressed(a.get()), 0);
  ssize_t avail = 0;
  EXPECT_EQ(__archive_read_ahead(ar, 1, &avail), nullptr);
  EXPECT_EQ(avail, STATUS_FATAL);
  EXPECT_EQ(__archive_read_skip(ar, 5), STATUS_FATAL);
  EXPECT_STREQ(archive_error_string(a.get()),
               "Truncated input file (needed 5 bytes, only 0 available)");
}

// ---- Format bidding and the state table.

TEST(ReadFormat, EmptyInputIsAnArchiveWithNoEntries) {
  for (size_t chunk : {0u, 1u}) {
    handle_ptr a = new_handle();
    lines_format lines;
    ASSERT_EQ(register_lines(a.get(), &lines), STATUS_OK);
    ASSERT_EQ(archive_read_support_format_empty(a.get()), STATUS_OK);
    memory_source src("", chunk);
    ASSERT_EQ(src.open(a.get()), STATUS_OK);
    archive_entry* e = nullptr;
    EXPECT_EQ(archive_read_next_header(a.get(), &e), STATUS_EOF);
    EXPECT_NE(e, nullptr);
    EXPECT_STREQ(archive_format_name(a.get()), "Empty file");
    EXPECT_EQ(archive_format(a.get()), FMT_EMPTY);
    EXPECT_EQ(as_read(a.get())->handle_state, STATE_EOF);
    EXPECT_EQ(archive_file_count(a.get()), 1);
  }
}

TEST(ReadFormat, RandomBytesAreUnrecognized) {
  handle_ptr a = new_handle();
  lines_format lines;
  ASSERT_EQ(register_lines(a.get(), &lines), STATUS_OK);
  ASSERT_EQ(archive_read_support_format_empty(a.get()), STATUS_OK);
  memory_source src(random_bytes(4096, 11), 512);
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_entry* e = nullptr;
  EXPECT_EQ(archive_read_next_header(a.get(), &e), STATUS_FATAL);
  EXPECT_EQ(archive_errno(a.get()), ERR_BAD_FORMAT);
  EXPECT_STREQ(archive_error_string(a.get()), "Unrecognized archive format");
  EXPECT_EQ(as_read(a.get())->handle_state, STATE_FATAL);
  EXPECT_DEATH(archive_read_next_header(a.get(), &e),
               "INTERNAL ERROR: Function 'archive_read_next_header' invoked "
               "with archive structure in state 'fatal'");
  EXPECT_EQ(archive_read_close(a.get()), STATUS_OK);
}

TEST(ReadFormat, ReadErrorDuringBiddingKeepsItsMessage) {
  handle_ptr a = new_handle();
  ASSERT_EQ(archive_read_support_format_empty(a.get()), STATUS_OK);
  failing_source src("whatever", 0);
  ASSERT_EQ(src.open(a.get()), STATUS_OK);  // nothing is read without kinds
  archive_entry* e = nullptr;
  EXPECT_EQ(archive_read_next_header(a.get(), &e), STATUS_FATAL);
  EXPECT_STREQ(archive_error_string(a.get()),
               "Test source failed after 0 bytes");
  EXPECT_EQ(as_read(a.get())->handle_state, STATE_FATAL);
}

TEST(ReadFormat, BestBidWinsAndTiesGoToTheFirstRegistered) {
  // The block format bids 1 on anything and the lines format 48 on its
  // magic; the empty format -1 on data.
  block_list list;
  lines_format lines;
  handle_ptr a = new_handle();
  ASSERT_EQ(register_block_list(a.get(), &list), STATUS_OK);
  ASSERT_EQ(register_lines(a.get(), &lines), STATUS_OK);
  memory_source src(lines_archive({{"a", "x"}}));
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "a");
  EXPECT_STREQ(archive_format_name(a.get()), "lines");
}

TEST(ReadFormat, RegisteringTheSameReaderTwiceWarnsAndTakesOneSlot) {
  handle_ptr a = new_handle();
  EXPECT_EQ(archive_read_support_format_empty(a.get()), STATUS_OK);
  EXPECT_EQ(archive_read_support_format_empty(a.get()), STATUS_WARN);
  int used = 0;
  for (const auto& slot : as_read(a.get())->format_slots)
    used += slot.ops != nullptr;
  EXPECT_EQ(used, 1);
}

int bid_a(archive_read*) { return 0; }
int bid_b(archive_read*) { return 0; }
int bid_c(archive_read*) { return 0; }
int bid_d(archive_read*) { return 0; }
int bid_e(archive_read*) { return 0; }
int bid_f(archive_read*) { return 0; }
int bid_g(archive_read*) { return 0; }
int bid_h(archive_read*) { return 0; }
int bid_i(archive_read*) { return 0; }
int bid_j(archive_read*) { return 0; }
int header_none(archive_read*, archive_entry*) { return STATUS_EOF; }

TEST(ReadFormatDeathTest, SlotsRunOut) {
  // Ten readers that differ in their bid operation.
  static constexpr read_format_ops readers[] = {
      {.bid = bid_a, .read_header = header_none},
      {.bid = bid_b, .read_header = header_none},
      {.bid = bid_c, .read_header = header_none},
      {.bid = bid_d, .read_header = header_none},
      {.bid = bid_e, .read_header = header_none},
      {.bid = bid_f, .read_header = header_none},
      {.bid = bid_g, .read_header = header_none},
      {.bid = bid_h, .read_header = header_none},
      {.bid = bid_i, .read_header = header_none},
      {.bid = bid_j, .read_header = header_none}};
  EXPECT_DEATH(
      {
        archive* a = archive_read_new();
        for (const auto& ops : readers) __archive_read_register_format(a, &ops);
      },
      "Fatal Internal Error in tessera: Not enough slots for format "
      "registration");
  EXPECT_DEATH(
      {
        archive* a = archive_read_new();
        for (int i = 0; i <= read_filter_kind_slots; ++i)
          __archive_read_register_filter(a, &wrap_kind_ops);
      },
      "Fatal Internal Error in tessera: Not enough slots for compression "
      "registration");
}

// Consuming more than the last read-ahead offered would move the positions
// past the bytes there are; it is a module's programming error and aborts.
TEST(ReadAheadDeathTest, ConsumingMoreThanTheAheadOfferedAborts) {
  memory_source src("0123456789", 4);
  handle_ptr a = new_handle();
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_read* r = as_read(a.get());
  ssize_t avail = 0;
  ASSERT_NE(__archive_read_ahead(r, 2, &avail), nullptr);
  ASSERT_EQ(avail, 4);
  // Within what was offered, in pieces, is fine.
  EXPECT_EQ(__archive_read_consume(r, 1), 1);
  EXPECT_EQ(__archive_read_consume(r, 3), 3);
  const char* const message =
      "INTERNAL ERROR: Function '__archive_read_filter_consume' asked to "
      "consume more than the preceding read-ahead made available";
  EXPECT_DEATH(__archive_read_consume(r, 1), message);
  ASSERT_NE(__archive_read_ahead(r, 6, &avail), nullptr);
  EXPECT_EQ(avail, 6);
  EXPECT_DEATH(__archive_read_consume(r, 7), message);
  // A skip moves the bytes an ahead offered: ask again before consuming.
  EXPECT_EQ(__archive_read_skip(r, 1), 1);
  EXPECT_DEATH(__archive_read_consume(r, 1), message);
}

TEST(ReadFormatDeathTest, MisuseAndMissingPieces) {
  memory_source src("data");
  EXPECT_DEATH(
      {
        archive* a = archive_read_new();
        archive_read_open(a, &src, nullptr, nullptr, nullptr);
      },
      "Fatal Internal Error in tessera: No reader function provided to "
      "archive_read_open");
  EXPECT_DEATH(
      {
        archive* a = archive_read_new();
        src.open(a);
        archive_entry* e;
        archive_read_next_header(a, &e);
      },
      "No formats were registered; you must invoke at least one "
      "archive_read_support_format_XXX function in order to successfully "
      "read an archive.");
  EXPECT_DEATH(
      {
        archive* a = archive_read_new();
        archive_read_support_format_empty(a);
        src.open(a);
        const void* p;
        size_t n;
        int64_t o;
        archive_read_data_block(a, &p, &n, &o);
      },
      "INTERNAL ERROR: Function 'archive_read_data_block' invoked with "
      "archive structure in state 'header', should be in state 'data'");
  EXPECT_DEATH(
      {
        archive* a = archive_read_new();
        archive_read_support_format_empty(a);
        src.open(a);
        archive_read_support_format_empty(a);
      },
      "INTERNAL ERROR: Function '__archive_read_register_format' invoked "
      "with archive structure in state 'header', should be in state 'new'");
}

TEST(ReadIteration, StateTable) {
  // Each row: the entries, and the expected result and state after each
  // header request.
  struct step {
    int result;
    uint32_t state;
  };
  struct table_case {
    const char* what;
    std::string input;
    std::vector<step> steps;
  };
  const table_case cases[] = {
      {"entries then end",
       lines_archive({{"a", "12345"}, {"b", ""}}),
       {{STATUS_OK, STATE_DATA},
        {STATUS_OK, STATE_DATA},
        {STATUS_EOF, STATE_EOF}}},
      {"warning gives an entry",
       lines_archive({{"!warn", "xy"}, {"c", "z"}}),
       {{STATUS_WARN, STATE_DATA},
        {STATUS_OK, STATE_DATA},
        {STATUS_EOF, STATE_EOF}}},
      {"retry and failed keep the state",
       lines_archive({{"a", "1"}, {"!retry", ""}, {"!failed", ""}, {"b", "2"}}),
       {{STATUS_OK, STATE_DATA},
        {STATUS_RETRY, STATE_HEADER},
        {STATUS_FAILED, STATE_HEADER},
        {STATUS_OK, STATE_DATA},
        {STATUS_EOF, STATE_EOF}}},
      {"retry before any data",
       lines_archive({{"!retry", ""}, {"b", "2"}}),
       {{STATUS_RETRY, STATE_HEADER},
        {STATUS_OK, STATE_DATA},
        {STATUS_EOF, STATE_EOF}}},
      {"fatal header",
       lines_archive({{"a", "1"}, {"!fatal", ""}}),
       {{STATUS_OK, STATE_DATA}, {STATUS_FATAL, STATE_FATAL}}},
      {"data cut short while skipping",
       lines_archive({{"a", "123456789"}}, false).substr(0, 14),
       {{STATUS_OK, STATE_DATA}, {STATUS_FATAL, STATE_FATAL}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handle_ptr a = new_handle();
    lines_format lines;
    ASSERT_EQ(register_lines(a.get(), &lines), STATUS_OK);
    memory_source src(c.input, 5);
    ASSERT_EQ(src.open(a.get()), STATUS_OK);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("header request " + std::to_string(i + 1));
      archive_entry* e = nullptr;
      EXPECT_EQ(archive_read_next_header(a.get(), &e), c.steps[i].result);
      EXPECT_EQ(as_read(a.get())->handle_state, c.steps[i].state);
      EXPECT_EQ(archive_file_count(a.get()), static_cast<int>(i + 1));
    }
  }
}

TEST(ReadIteration, SkippingUnreadDataWithAndWithoutASkipOperation) {
  for (bool with_skip : {true, false}) {
    SCOPED_TRACE(with_skip ? "format skip" : "read and discard");
    const std::string input =
        lines_archive({{"one", std::string(3000, 'x')}, {"two", "abc"}});
    handle_ptr a = new_handle();
    lines_format lines;
    lines.with_skip = with_skip;
    ASSERT_EQ(register_lines(a.get(), &lines), STATUS_OK);
    memory_source src(input, 512);
    ASSERT_EQ(src.open(a.get()), STATUS_OK);
    EXPECT_EQ(archive_read_header_position(a.get()), 0);
    archive_entry* e = nullptr;
    ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
    EXPECT_STREQ(archive_entry_pathname(e), "one");
    EXPECT_EQ(archive_read_header_position(a.get()), 0);  // magic included
    char buf[10];
    EXPECT_EQ(archive_read_data(a.get(), buf, sizeof buf), 10);
    ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
    EXPECT_STREQ(archive_entry_pathname(e), "two");
    EXPECT_EQ(archive_read_header_position(a.get()), 6 + 9 + 3000);
    EXPECT_EQ(archive_read_data_skip(a.get()), STATUS_OK);
    EXPECT_EQ(as_read(a.get())->handle_state, STATE_HEADER);
    ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_EOF);
  }
}

TEST(ReadIteration, NextHeader2FillsTheCallersEntry) {
  handle_ptr a = new_handle();
  lines_format lines;
  ASSERT_EQ(register_lines(a.get(), &lines), STATUS_OK);
  memory_source src(lines_archive({{"mine", "data"}}));
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  test_support::entry_ptr e(archive_entry_new());
  archive_entry_copy_pathname(e.get(), "stale");
  ASSERT_EQ(archive_read_next_header2(a.get(), e.get()), STATUS_OK);
  EXPECT_STREQ(archive_entry_pathname(e.get()), "mine");
  char buf[16];
  EXPECT_EQ(archive_read_data(a.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  EXPECT_EQ(archive_read_data(a.get(), buf, sizeof buf), 0);
  EXPECT_EQ(as_read(a.get())->handle_state, STATE_DATA);
}

TEST(ReadIteration, FormatWithoutDataOperation) {
  block_list list;
  handle_ptr a = new_handle();
  ASSERT_EQ(register_block_list(a.get(), &list, false), STATUS_OK);
  memory_source src("x");
  ASSERT_EQ(src.open(a.get()), STATUS_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a.get(), &e), STATUS_OK);
  const void* p;
  size_t n;
  int64_t o;
  EXPECT_EQ(archive_read_data_block(a.get(), &p, &n, &o), STATUS_FATAL);
  EXPECT_EQ(archive_errno(a.get()), ERR_MISUSE);
  EXPECT_STREQ(archive_error_string(a.get()),
               "Internal error: No format_read_data_block function registered");
}

// ---- Hole filling in archive_read_data.

TEST(ReadData, HolesBeforeBlocksAreZeroFilled) {
  // One call goes on to the next block while the buffer has room.
  block_list list;
  list.blocks = {{0, "0123456789"}, {100, "abcdefghij"}};
  memory_source src("x");
  handle_ptr a = open_blocks(&list, &src);
  std::vector<char> buf(1000, '?');
  EXPECT_EQ(archive_read_data(a.get(), buf.data(), buf.size()), 110);
  EXPECT_EQ(std::string(buf.data(), 110),
            "0123456789" + std::string(90, '\0') + "abcdefghij");
  EXPECT_EQ(buf[110], '?');
  EXPECT_EQ(archive_read_data(a.get(), buf.data(), buf.size()), 0);
  EXPECT_EQ(archive_read_data(a.get(), buf.data(), buf.size()), 0);
}

TEST(ReadData, RequestEndingInsideAHoleLeavesTheBlockForLater) {
  block_list list;
  list.blocks = {{0, "0123456789"}, {100, "abcdefghij"}, {110, "K"}};
  memory_source src("x");
  handle_ptr a = open_blocks(&list, &src);
  char buf[64];
  EXPECT_EQ(archive_read_data(a.get(), buf, 10), 10);
  std::memset(buf, '?', sizeof buf);
  EXPECT_EQ(archive_read_data(a.get(), buf, 50), 50);
  EXPECT_EQ(std::string(buf, 50), std::string(50, '\0'));
  EXPECT_EQ(archive_read_data(a.get(), buf, 45), 45);
  EXPECT_EQ(std::string(buf, 45), std::string(40, '\0') + "abcde");
  EXPECT_EQ(archive_read_data(a.get(), buf, 64), 6);
  EXPECT_EQ(std::string(buf, 6), "fghijK");
  EXPECT_EQ(archive_read_data(a.get(), buf, 64), 0);
}

TEST(ReadData, SmallPiecesReassembleTheSparseFile) {
  block_list list;
  list.blocks = {{5, "abc"}, {20, "defgh"}, {20 + 5, "ij"}, {40, ""}};
  const std::string expected = std::string(5, '\0') + "abc" +
                               std::string(12, '\0') + "defghij" +
                               std::string(13, '\0');
  for (size_t piece : {1u, 3u, 7u, 64u}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    list.next = 0;
    list.header_done = false;
    memory_source src("x");
    handle_ptr a = open_blocks(&list, &src);
    std::string got;
    std::vector<char> buf(piece);
    for (;;) {
      const ssize_t r = archive_read_data(a.get(), buf.data(), buf.size());
      ASSERT_GE(r, 0);
      if (r == 0) break;
      got.append(buf.data(), static_cast<size_t>(r));
    }
    EXPECT_EQ(got, expected);  // a zero-length block at 40 marks the end hole
  }
}

TEST(ReadData, OutOfOrderBlocksAreRejected) {
  block_list list;
  list.blocks = {{0, "0123456789"}, {5, "abc"}};
  memory_source src("x");
  handle_ptr a = open_blocks(&list, &src);
  char buf[100];
  EXPECT_EQ(archive_read_data(a.get(), buf, 10), 10);
  EXPECT_EQ(archive_read_data(a.get(), buf, sizeof buf), STATUS_RETRY);
  EXPECT_EQ(archive_errno(a.get()), ERR_BAD_FORMAT);
  EXPECT_STREQ(archive_error_string(a.get()),
               "Encountered out-of-order sparse blocks");
  EXPECT_EQ(archive_read_data_into_buffer(a.get(), buf, sizeof buf), STATUS_OK);
}

// ---- Option setters.

TEST(ReadOptions, FormatOptionsReachNamedReadersOnly) {
  handle_ptr a = new_handle();
  lines_format lines;
  ASSERT_EQ(register_lines(a.get(), &lines), STATUS_OK);
  ASSERT_EQ(archive_read_support_format_empty(a.get()), STATUS_OK);
  EXPECT_EQ(archive_read_set_format_options(
                a.get(), "lines:depth=3,!verbose,other:x=1,all"),
            STATUS_OK);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"depth", "3"}, {"verbose", "(none)"}, {"all", "1"}};
  EXPECT_EQ(lines.options, expected);
  EXPECT_EQ(as_read(a.get())->active_format, nullptr);
  EXPECT_EQ(archive_read_set_format_options(a.get(), ""), STATUS_OK);
  EXPECT_EQ(archive_read_set_format_options(a.get(), nullptr), STATUS_OK);
  EXPECT_EQ(lines.options.size(), 3u);
}

TEST(ReadOptions, MalformedTextAndFatalResults) {
  handle_ptr a = new_handle();
  lines_format lines;
  ASSERT_EQ(register_lines(a.get(), &lines), STATUS_OK);
  struct option_case {
    const char* text;
    int option_result;
    int expected;
    const char* message;
  };
  const option_case cases[] = {
      {"Upper=1", STATUS_OK, STATUS_WARN, "Illegal format options."},
      {",a", STATUS_OK, STATUS_WARN, "Illegal format options."},
      {"a=", STATUS_OK, STATUS_WARN, "Illegal format options."},
      {"a=1", STATUS_WARN, STATUS_OK, nullptr},  // rejections are not reported
      {"a=1,b", STATUS_FATAL, STATUS_FATAL, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    archive_clear_error(a.get());
    lines.options.clear();
    lines.option_result = c.option_result;
    EXPECT_EQ(archive_read_set_options(a.get(), c.text), c.expected);
    if (c.message != nullptr) {
      EXPECT_EQ(archive_errno(a.get()), ERR_GENERIC);
      EXPECT_STREQ(archive_error_string(a.get()), c.message);
    }
  }
  EXPECT_EQ(lines.options.size(), 1u);  // fatal stops at the first option
}

TEST(ReadOptions, FilterOptionsBeforeOpenHaveNoEffect) {
  handle_ptr a = new_handle();
  wrap_kind k;
  register_wrap(a.get(), &k);
  EXPECT_EQ(archive_read_set_filter_options(a.get(), "wrap:level=3"),
            STATUS_OK);
  EXPECT_EQ(archive_read_set_filter_options(a.get(), "Bad,,text"), STATUS_OK);
  EXPECT_TRUE(k.options.empty());
}

TEST(ReadOptions, FilterOptionsReachFiltersOfTheChain) {
  // A failed open leaves the handle new with the chain built so far: the
  // first round stacks "wrap", the second kind's attach then fails.
  handle_ptr a = new_handle();
  wrap_kind outer, inner;
  inner.magic = "INNR";
  inner.name = "inner";
  inner.attach_result = STATUS_FATAL;
  register_wrap(a.get(), &outer);
  register_wrap(a.get(), &inner);
  memory_source src("WRAPINNRdata");
  EXPECT_EQ(src.open(a.get()), STATUS_FATAL);
  ASSERT_EQ(as_read(a.get())->handle_state, STATE_NEW);
  EXPECT_EQ(archive_read_set_filter_options(a.get(), "wrap:level=3,inner:x=1"),
            STATUS_OK);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"level", "3"}};
  EXPECT_EQ(outer.options, expected);
  EXPECT_TRUE(inner.options.empty());
  EXPECT_EQ(archive_read_set_filter_options(a.get(), "wrap:Bad"), STATUS_WARN);
  EXPECT_STREQ(archive_error_string(a.get()), "Illegal format options.");
}

TEST(ReadOptionsDeathTest, OnlyBeforeOpening) {
  memory_source src("data");
  EXPECT_DEATH(
      {
        archive* a = archive_read_new();
        archive_read_support_format_empty(a);
        src.open(a);
        archive_read_set_options(a, "a=1");
      },
      "INTERNAL ERROR: Function 'archive_read_set_options' invoked with "
      "archive structure in state 'header', should be in state 'new'");
}

}  // namespace
