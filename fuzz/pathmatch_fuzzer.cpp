// Drives the wildcard matcher and the -s substitution rules over arbitrary
// text. The input is split at newlines: the last line is a path name, every
// line before it (at most four) is used both as a wildcard pattern and as a
// substitution expression. Every pattern is tried with all four anchoring
// flags; the rules are applied to the path once for names and once for link
// targets.
#include <regex.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pathmatch.h"
#include "stowel.h"

namespace {

constexpr std::size_t max_lines = 5;
// glibc's regexec is exponential on some expressions; long ones only slow
// the run down without reaching new code in ours.
constexpr std::size_t max_expression = 64;
constexpr std::size_t max_path = 512;

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_wildcard(std::string_view s) {
  return s.find_first_of("*?[\\^$") != std::string_view::npos;
}

// What add_substitution would accept without ending the process, and
// whether the rule carries the s flag. Back-references inside the
// expression are left out: glibc can recurse without bound on them.
bool acceptable_rule(const std::string& spec, bool* applies_to_links) {
  if (spec.empty() || spec.size() > max_expression) return false;
  const char sep = spec[0];
  const std::size_t end_pattern = spec.find(sep, 1);
  if (end_pattern == std::string::npos) return false;
  const std::size_t end_replacement = spec.find(sep, end_pattern + 1);
  if (end_replacement == std::string::npos) return false;
  *applies_to_links = false;
  for (std::size_t i = end_replacement + 1; i < spec.size(); ++i) {
    switch (spec[i]) {
    case 'g':
    case 'G':
    case 'p':
    case 'P': break;
    case 's':
    case 'S': *applies_to_links = true; break;
    default: return false;
    }
  }
  const std::string pattern = spec.substr(1, end_pattern - 1);
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (pattern[i + 1] >= '1' && pattern[i + 1] <= '9') return false;
      ++i;
    }
  }
  regex_t re;
  if (regcomp(&re, pattern.c_str(), 0) != 0) return false;
  regfree(&re);
  return true;
}

void fuzz_pathmatch(const std::vector<std::string>& patterns,
                    const std::string& path) {
  for (int flags = 0; flags <= (MATCH_FLOAT_START | MATCH_FLOAT_END); ++flags) {
    for (const std::string& p : patterns) {
      const int r = orle_pathmatch(p.c_str(), path.c_str(), flags);
      check(r == 0 || r == 1);
      // Text without wildcards matches itself.
      if (!has_wildcard(p))
        check(orle_pathmatch(p.c_str(), p.c_str(), flags) == 1);
    }
    check(orle_pathmatch("*", path.c_str(), flags) == 1);
    check(orle_pathmatch(nullptr, path.c_str(), flags) ==
          (path.empty() ? 1 : 0));
  }
}

void fuzz_substitution(const std::vector<std::string>& specs,
                       const std::string& path) {
  stowel st{};
  bool any_for_links = false;
  for (const std::string& spec : specs) {
    bool for_links = false;
    if (!acceptable_rule(spec, &for_links)) continue;
    any_for_links = any_for_links || for_links;
    add_substitution(&st, spec.c_str());
  }
  for (int links_only = 0; links_only <= 1; ++links_only) {
    char* result = nullptr;
    const int r = apply_substitution(&st, path.c_str(), &result, links_only);
    check(r == -1 || r == 0 || r == 1);
    check((r == 1) == (result != nullptr));
    if (links_only && !any_for_links) check(r == 0);
    std::free(result);
  }
  cleanup_substitution(&st);
  check(st.substitutions == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (lines.size() < max_lines) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // C strings end at the first NUL, as names from an archive do.
    line = line.substr(0, line.find('\0'));
    lines.emplace_back(line.substr(0, max_path));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::string path = lines.back();
  lines.pop_back();
  fuzz_pathmatch(lines, path);
  fuzz_substitution(lines, path);
  return 0;
}
