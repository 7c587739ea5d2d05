// A tiny ustar header builder for stowel's tests: archives whose fields a
// peer would not let us choose (hostile names, exact times, odd owners).
#ifndef TESSERA_TESTS_TAR_FIXTURE_H_INCLUDED
#define TESSERA_TESTS_TAR_FIXTURE_H_INCLUDED

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tar_fixture {

struct member {
  std::string name;
  char type =
      '0';  // '0' file, '1' hard link, '2' symlink, '3' chr, '4' blk, '5' dir
  std::string data;
  std::string link;
  unsigned mode = 0644;
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::string uname;
  std::string gname;
  std::int64_t mtime = 0;
  unsigned devmajor = 0;
  unsigned devminor = 0;
};

inline void put_octal(char* field, std::size_t width, std::uint64_t value) {
  // width - 1 digits and a NUL, the plain ustar form.
  field[width - 1] = '\0';
  for (std::size_t i = width - 1; i-- > 0; value >>= 3)
    field[i] = static_cast<char>('0' + (value & 7));
}

inline void put_text(char* field, std::size_t width, const std::string& s) {
  std::memcpy(field, s.data(), s.size() < width ? s.size() : width);
}

// Regular files carry their data; so does any other member given data (a
// hard link with a body, as some writers make).
inline bool has_body(const member& m) {
  return m.type == '0' || !m.data.empty();
}

// One 512-byte header. Names longer than 100 bytes are cut, which is fine
// for the short names the tests use.
inline std::string header(const member& m) {
  char h[512];
  std::memset(h, 0, sizeof h);
  put_text(h, 100, m.name);
  put_octal(h + 100, 8, m.mode);
  put_octal(h + 108, 8, m.uid);
  put_octal(h + 116, 8, m.gid);
  put_octal(h + 124, 12, has_body(m) ? m.data.size() : 0);
  put_octal(h + 136, 12, static_cast<std::uint64_t>(m.mtime));
  std::memset(h + 148, ' ', 8);
  h[156] = m.type;
  put_text(h + 157, 100, m.link);
  std::memcpy(h + 257, "ustar", 6);  // "ustar" NUL
  std::memcpy(h + 263, "00", 2);
  put_text(h + 265, 32, m.uname);
  put_text(h + 297, 32, m.gname);
  put_octal(h + 329, 8, m.devmajor);
  put_octal(h + 337, 8, m.devminor);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put_octal(h + 148, 7, sum);  // six digits, NUL, then the space
  h[155] = ' ';
  return std::string(h, sizeof h);
}

// Header, data padded to whole blocks.
inline std::string entry(const member& m) {
  std::string out = header(m);
  if (has_body(m)) {
    out += m.data;
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  return out;
}

// Every member, then the two zero blocks that end an archive.
inline std::string archive(const std::vector<member>& members) {
  std::string out;
  for (const auto& m : members) out += entry(m);
  out.append(1024, '\0');
  return out;
}

}  // namespace tar_fixture

#endif  // TESSERA_TESTS_TAR_FIXTURE_H_INCLUDED
