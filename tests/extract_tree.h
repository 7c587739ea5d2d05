// Describing an extracted directory tree for comparisons in stowel's
// extraction tests: one line per object with its type, mode, owner, mtime,
// size, content digest or link text, and the names it shares an inode with.
#ifndef TESSERA_TESTS_EXTRACT_TREE_H_INCLUDED
#define TESSERA_TESTS_EXTRACT_TREE_H_INCLUDED

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace extract_tree {

struct object {
  struct stat st {};
  std::string content;  // file data or link text
};

// Every object below `root`, keyed by its path relative to `root`.
inline std::map<std::string, object> scan(const std::string& root) {
  std::map<std::string, object> out;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const auto& n : names) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      const std::string full = root + "/" + r;
      object o;
      if (lstat(full.c_str(), &o.st) != 0) continue;
      if (S_ISREG(o.st.st_mode)) {
        test_support::try_read_file(full, &o.content);
      } else if (S_ISLNK(o.st.st_mode)) {
        char buf[4096];
        const ssize_t len = readlink(full.c_str(), buf, sizeof buf);
        if (len > 0) o.content.assign(buf, static_cast<size_t>(len));
      }
      out.emplace(r, o);
      if (S_ISDIR(o.st.st_mode)) walk(r);
    }
  };
  walk("");
  return out;
}

inline std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

struct describe_options {
  bool times = true;            // compare modification times
  bool symlink_times = true;    // ... also of symbolic links
  bool directory_times = true;  // ... also of directories
  bool nanoseconds = true;
};

// A comparable text for the tree, sorted by path; long contents are cut to
// their size and a short digest of bytes, so failures stay readable.
inline std::string describe(const std::string& root,
                            const describe_options& opt = {}) {
  const auto tree = scan(root);
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> inodes;
  for (const auto& [name, o] : tree)
    if (!S_ISDIR(o.st.st_mode))
      inodes[{o.st.st_dev, o.st.st_ino}].push_back(name);
  std::string out;
  for (const auto& [name, o] : tree) {
    char line[256];
    std::snprintf(
        line, sizeof line, "%06o %u:%u", static_cast<unsigned>(o.st.st_mode),
        static_cast<unsigned>(o.st.st_uid), static_cast<unsigned>(o.st.st_gid));
    out += printable(name) + " " + line;
    const bool show_time = opt.times &&
                           (!S_ISLNK(o.st.st_mode) || opt.symlink_times) &&
                           (!S_ISDIR(o.st.st_mode) || opt.directory_times);
    if (show_time) {
      std::snprintf(line, sizeof line, " t=%lld.%09ld",
                    static_cast<long long>(o.st.st_mtim.tv_sec),
                    opt.nanoseconds ? o.st.st_mtim.tv_nsec : 0L);
      out += line;
    }
    if (S_ISREG(o.st.st_mode) || S_ISLNK(o.st.st_mode)) {
      std::size_t h = std::hash<std::string>{}(o.content);
      std::snprintf(line, sizeof line, " n=%zu h=%zx", o.content.size(), h);
      out += line;
      if (o.content.size() <= 64) out += " [" + printable(o.content) + "]";
    }
    if (!S_ISDIR(o.st.st_mode)) {
      const auto& same = inodes[{o.st.st_dev, o.st.st_ino}];
      if (same.size() > 1) {
        out += " links:";
        for (const auto& other : same)
          if (other != name) out += " " + printable(other);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace extract_tree

#endif  // TESSERA_TESTS_EXTRACT_TREE_H_INCLUDED
