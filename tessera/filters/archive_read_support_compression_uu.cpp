// The uudecode read filter: finds a uuencoded ("begin") or base64
// ("begin-base64") body in the leading lines of a text, such as a mail
// message, and hands out the decoded bytes; text around the body is
// ignored.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "tessera.h"

#include "archive_private.h"
#include "archive_read_private.h"
#include "archive_string.h"

using namespace tessera;

namespace {

constexpr size_t uu_out_block_size = 64 * 1024;
// How far into the input the bid looks for a begin line, so that a large
// text without one is not buffered whole.
constexpr size_t uu_bid_window = 128 * 1024;
// Encoded lines are short; a longer line inside a body is damage, and one
// outside it is skipped without being kept.
constexpr size_t uu_max_line = 1024 * 1024;
constexpr size_t uu_max_line_bytes = 45;  // what one uuencoded line holds
constexpr int uu_bonus_first_line = 20;

enum class uu_phase { before_begin, uuencoded, expect_end, base64 };
enum class begin_kind { none, uuencode, base64 };

bool is_line_text(unsigned char c) { return c >= 0x20 && c <= 0x7e; }
bool is_uu_char(unsigned char c) { return c >= 0x20 && c <= 0x60; }
int uu_value(unsigned char c) { return (c - 0x20) & 0x3f; }

// The value of a base64 character, 64 for "=", -1 for anything else.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// "begin 644 name" or "begin-base64 644 name": the keyword, three octal
// digits of the mode, a space and a name of at least one character.
begin_kind begin_line(std::string_view line) {
  auto mode_follows = [&](size_t at) {
    return line.size() > at + 4 && is_octal(line[at]) &&
           is_octal(line[at + 1]) && is_octal(line[at + 2]) &&
           line[at + 3] == ' ';
  };
  if (line.starts_with("begin ") && mode_follows(6))
    return begin_kind::uuencode;
  if (line.starts_with("begin-base64 ") && mode_follows(13))
    return begin_kind::base64;
  return begin_kind::none;
}

// One line of the upstream read-ahead for the bid, without its terminator.
struct bid_line {
  size_t start = 0;
  size_t length = 0;
  size_t next = 0;  // where the next line starts
};

// Finds the line starting at `start`, reading further ahead as needed.
// False for an unterminated line, an invalid byte or the end of the window.
bool next_bid_line(archive_read_filter* upstream, size_t start, bid_line* out,
                   const unsigned char** base) {
  size_t want = start + 1;
  for (;;) {
    ssize_t avail = 0;
    const auto* p = static_cast<const unsigned char*>(
        __archive_read_filter_ahead(upstream, want, &avail));
    if (p == nullptr) {
      if (avail <= static_cast<ssize_t>(start)) return false;
      // The end of the input: ask only for what is there.
      p = static_cast<const unsigned char*>(__archive_read_filter_ahead(
          upstream, static_cast<size_t>(avail), &avail));
      if (p == nullptr) return false;
    }
    const auto end = static_cast<size_t>(avail);
    for (size_t i = start; i < end; ++i) {
      if (p[i] == '\n' || p[i] == '\r') {
        out->start = start;
        out->length = i - start;
        out->next = i + 1;
        if (p[i] == '\r' && i + 1 < end && p[i + 1] == '\n') ++out->next;
        *base = p;
        return true;
      }
      if (!is_line_text(p[i])) return false;
    }
    if (end < want || end >= uu_bid_window) return false;  // unterminated
    want = end + 160;
  }
}

// Whether the line holds the characters its length character promises.
bool is_uu_body_line(std::string_view line) {
  if (line.empty() || !is_uu_char(static_cast<unsigned char>(line[0])))
    return false;
  const size_t count = static_cast<size_t>(uu_value(line[0]));
  if (count > uu_max_line_bytes) return false;
  // Two characters for the first byte of each group of three, one for
  // each of the other two.
  const size_t needed = count + (count + 2) / 3;
  if (line.size() - 1 < needed) return false;
  for (size_t i = 1; i <= needed; ++i)
    if (!is_uu_char(static_cast<unsigned char>(line[i]))) return false;
  return true;
}

// The byte at `offset` of the upstream data, or -1 past its end.
int peek_byte(archive_read_filter* upstream, size_t offset) {
  const auto* p = static_cast<const unsigned char*>(
      __archive_read_filter_ahead(upstream, offset + 1, nullptr));
  return p != nullptr ? p[offset] : -1;
}

int uu_bidder_bid(archive_read_filter_bidder*, archive_read_filter* upstream) {
  if (__archive_read_filter_ahead(upstream, 1, nullptr) == nullptr) return 0;
  const unsigned char* p = nullptr;
  bid_line line;
  size_t at = 0;
  begin_kind kind = begin_kind::none;
  int bonus = uu_bonus_first_line;
  for (;;) {
    if (!next_bid_line(upstream, at, &line, &p)) return 0;
    kind = begin_line(std::string_view(
        reinterpret_cast<const char*>(p) + line.start, line.length));
    if (kind != begin_kind::none) break;
    bonus = 0;
    at = line.next;
  }
  bid_line body;
  if (!next_bid_line(upstream, line.next, &body, &p)) return 0;
  // The line is judged before any further peek moves the bytes under it.
  const std::string_view text(reinterpret_cast<const char*>(p) + body.start,
                              body.length);
  if (kind == begin_kind::uuencode && !is_uu_body_line(text)) return 0;
  if (kind == begin_kind::base64) {
    for (char c : text)
      if (base64_value(static_cast<unsigned char>(c)) < 0) return 0;
  }
  const int first_after = peek_byte(upstream, body.next);
  if (kind == begin_kind::uuencode) {
    return first_after >= 0 &&
                   is_uu_char(static_cast<unsigned char>(first_after))
               ? 30 + bonus
               : 0;
  }
  const auto* end = static_cast<const unsigned char*>(
      __archive_read_filter_ahead(upstream, body.next + 5, nullptr));
  if (end != nullptr && std::memcmp(end + body.next, "====", 4) == 0) {
    const int c = end[body.next + 4];
    if (c == '\n' || (c == '\r' && peek_byte(upstream, body.next + 5) == '\n'))
      return 40 + bonus;
  }
  return first_after >= 0 &&
                 base64_value(static_cast<unsigned char>(first_after)) >= 0
             ? 30 + bonus
             : 0;
}

struct uu_read_state {
  int64_t total = 0;
  archive_string pending;      // an incomplete line carried to the next read
  bool skipping_line = false;  // inside an over-long line outside a body
  std::unique_ptr<unsigned char[]> out_block;
  size_t out_capacity = 0;
  size_t out_used = 0;
  uu_phase phase = uu_phase::before_begin;
  bool at_end = false;
};

ssize_t damaged(archive_read_filter* self) {
  archive_set_error(self->archive, ERR_GENERIC, "Insufficient compressed data");
  return STATUS_FATAL;
}

enum class room { ok, full, no_memory };

// Room for what `line_length` characters can decode to, growing the block
// only when it is empty (one long line); full: stop here for now.
room make_room(archive_read_filter* self, uu_read_state& s,
               size_t line_length) {
  const size_t need = line_length / 4 * 3 + 3;
  if (s.out_capacity - s.out_used >= need) return room::ok;
  if (s.out_used > 0) return room::full;
  auto bigger = try_make_buffer(need);
  if (!bigger) {
    archive_set_error(self->archive, ENOMEM,
                      "Can't allocate data for uudecode");
    return room::no_memory;
  }
  s.out_block = std::move(bigger);
  s.out_capacity = need;
  return room::ok;
}

// Decodes one complete line. STATUS_OK or STATUS_FATAL.
int decode_line(archive_read_filter* self, uu_read_state& s,
                std::string_view line) {
  if (s.phase == uu_phase::before_begin) {
    switch (begin_line(line)) {
    case begin_kind::uuencode: s.phase = uu_phase::uuencoded; break;
    case begin_kind::base64: s.phase = uu_phase::base64; break;
    case begin_kind::none: break;  // text around the body
    }
    return STATUS_OK;
  }
  for (char c : line)
    if (!is_line_text(static_cast<unsigned char>(c)))
      return static_cast<int>(damaged(self));
  unsigned char* out = s.out_block.get() + s.out_used;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();

  switch (s.phase) {
  case uu_phase::uuencoded: {
    if (n == 0 || !is_uu_char(p[0])) return static_cast<int>(damaged(self));
    size_t count = static_cast<size_t>(uu_value(p[0]));
    if (count == 0) {
      s.phase = uu_phase::expect_end;
      return STATUS_OK;
    }
    size_t i = 1;
    while (count > 0) {
      // A group of four characters makes three bytes; a short last group
      // needs one character more than the bytes it makes.
      const size_t chars = std::min<size_t>(count, 3) + 1;
      if (i + chars > n) return static_cast<int>(damaged(self));
      int v[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < chars; ++k) {
        if (!is_uu_char(p[i + k])) return static_cast<int>(damaged(self));
        v[k] = uu_value(p[i + k]);
      }
      *out++ = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
      if (count >= 2)
        *out++ = static_cast<unsigned char>(v[1] << 4 | v[2] >> 2);
      if (count >= 3) *out++ = static_cast<unsigned char>(v[2] << 6 | v[3]);
      count -= std::min<size_t>(count, 3);
      i += 4;
    }
    break;
  }
  case uu_phase::expect_end:
    if (line != "end") return static_cast<int>(damaged(self));
    s.phase = uu_phase::before_begin;  // another file may follow
    break;
  case uu_phase::base64: {
    if (line.starts_with("===")) {
      s.phase = uu_phase::before_begin;
      break;
    }
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < n; ++i) {
      const int v = base64_value(p[i]);
      if (v < 0) return static_cast<int>(damaged(self));
      if (v == 64) break;  // "=" ends the line's data
      bits = bits << 6 | static_cast<uint32_t>(v);
      held += 6;
      if (held >= 8) {
        held -= 8;
        *out++ = static_cast<unsigned char>(bits >> held);
      }
    }
    break;
  }
  case uu_phase::before_begin: break;
  }
  s.out_used = static_cast<size_t>(out - s.out_block.get());
  return STATUS_OK;
}

// Keeps a piece of an incomplete line; an over-long line outside a body is
// dropped, inside one it is damage.
int keep_pending(archive_read_filter* self, uu_read_state& s,
                 const unsigned char* p, size_t n) {
  if (s.skipping_line) return STATUS_OK;
  if (s.pending.used + n > uu_max_line) {
    if (s.phase != uu_phase::before_begin)
      return static_cast<int>(damaged(self));
    s.pending.clear();
    s.skipping_line = true;
    return STATUS_OK;
  }
  if (__archive_string_append(&s.pending, reinterpret_cast<const char*>(p),
                              n) == nullptr) {
    archive_set_error(self->archive, ENOMEM,
                      "Can't allocate data for uudecode");
    return STATUS_FATAL;
  }
  return STATUS_OK;
}

ssize_t uu_filter_read(archive_read_filter* self, const void** buff) {
  auto& s = *self->state.as<uu_read_state>();
  archive_read_filter* upstream = self->upstream;
  s.out_used = 0;

  while (!s.at_end && s.out_used == 0) {
    ssize_t avail = 0;
    const auto* p = static_cast<const unsigned char*>(
        __archive_read_filter_ahead(upstream, 1, &avail));
    if (p == nullptr) {
      if (avail < 0) return STATUS_FATAL;
      // The input ends inside a line: decode it as the last one.
      if (s.pending.used > 0 && !s.skipping_line) {
        const room r = make_room(self, s, s.pending.used);
        if (r == room::no_memory) return STATUS_FATAL;
        if (r == room::full) break;  // decoded on the next read
        if (decode_line(self, s, s.pending.view()) != STATUS_OK)
          return STATUS_FATAL;
      }
      s.pending.clear();
      s.at_end = true;
      break;
    }
    size_t end = static_cast<size_t>(avail);
    size_t off = 0;
    bool is_full = false;
    while (off < end) {
      size_t eol = off;
      while (eol < end && p[eol] != '\n' && p[eol] != '\r') ++eol;
      if (eol + 1 == end && p[eol] == '\r') {
        // A CR that ends the window may be the first half of CR LF: look
        // one byte further, unless the input ends here.
        ssize_t more = 0;
        const auto* q = static_cast<const unsigned char*>(
            __archive_read_filter_ahead(upstream, end + 1, &more));
        if (q == nullptr && more < 0) return STATUS_FATAL;
        if (q == nullptr) {
          // The input ends with the CR; peek again at what is there, so
          // that consuming it stays within the latest read-ahead.
          q = static_cast<const unsigned char*>(
              __archive_read_filter_ahead(upstream, end, &more));
          if (q == nullptr) return STATUS_FATAL;
        }
        p = q;
        end = static_cast<size_t>(more);
      }
      if (eol == end) {
        if (keep_pending(self, s, p + off, eol - off) != STATUS_OK)
          return STATUS_FATAL;
        off = eol;
        break;
      }
      const size_t term =
          p[eol] == '\r' && eol + 1 < end && p[eol + 1] == '\n' ? 2 : 1;
      if (s.skipping_line) {
        s.skipping_line = false;
        off = eol + term;
        continue;
      }
      std::string_view line(reinterpret_cast<const char*>(p) + off, eol - off);
      if (s.pending.used > 0) {
        if (keep_pending(self, s, p + off, eol - off) != STATUS_OK)
          return STATUS_FATAL;
        off = eol;  // the piece now lives in the pending line
        line = s.pending.view();
      }
      const room r = make_room(self, s, line.size());
      if (r == room::no_memory) return STATUS_FATAL;
      if (r == room::full) {
        is_full = true;  // the line waits for the next read
        break;
      }
      if (decode_line(self, s, line) != STATUS_OK) return STATUS_FATAL;
      s.pending.clear();
      off = eol + term;
    }
    __archive_read_filter_consume(upstream, static_cast<int64_t>(off));
    if (is_full) break;
  }

  s.total += static_cast<int64_t>(s.out_used);
  if (s.out_used == 0) {
    *buff = nullptr;
    return 0;
  }
  *buff = s.out_block.get();
  return static_cast<ssize_t>(s.out_used);
}

int uu_filter_close(archive_read_filter*) { return STATUS_OK; }

constexpr read_filter_ops uu_stage_ops = {.read = uu_filter_read,
                                          .close = uu_filter_close};

int uu_bidder_init(archive_read_filter* self) {
  auto state = try_make_unique<uu_read_state>();
  if (state) state->out_block = try_make_buffer(uu_out_block_size);
  if (!state || !state->out_block) {
    archive_set_error(self->archive, ENOMEM,
                      "Can't allocate data for uudecode");
    return STATUS_FATAL;
  }
  state->out_capacity = uu_out_block_size;
  self->state = std::move(state);
  self->ops = &uu_stage_ops;
  return STATUS_OK;
}

constexpr read_filter_kind_ops uu_kind_ops = {
    .name = "uu",
    .code = COMP_UU,
    .bid = uu_bidder_bid,
    .init = uu_bidder_init,
};

}  // namespace

int archive_read_support_compression_uu(struct archive* a) {
  const int r = __archive_read_register_filter(a, &uu_kind_ops);
  archive_clear_error(a);
  return r;
}
