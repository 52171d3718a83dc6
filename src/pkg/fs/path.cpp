/*
 * Normalises and splits paths purely as text. DirOf and JoinPath pass their results through
 * CleanPath, while BaseOf only cuts, so its result can still be "..".
 */
#include "pkg/fs/path.h"

#include <vector>

namespace ferrolane::fs {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
      // skip
    } else if (e == "..") {
      // A ".." removes the element before it, unless that is itself a kept "..". With nothing to
      // remove it is dropped at the root and kept otherwise: "/a/../../b" gives "/b", "a/../../b"
      // gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirOf(std::string_view p) {
  std::size_t i = p.rfind('/');
  // The slash stays in the cut so that "/b" yields "/" and not ".".
  return CleanPath(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string BaseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Without this case, "" and "b" would join to the rooted "/b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace ferrolane::fs
