/*
 * Turns paths into a clean, link-free form and expresses one path relative to another. Symlink
 * resolution is the only part that asks the file system: it builds a resolved prefix one component
 * at a time, splices each link's target into the text still to be walked, and passes the result
 * through the lexical cleaner. The cleaner and the relative form work on split components alone. A
 * successful resolution is therefore never empty, which lets a caller take an empty result as
 * failure.
 */
#include "resolve/local_path.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "sys_error.h"
#include <vector>

namespace mvw {
namespace {

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

// The index of the last "/" of `dest` at or after `from`.
bool lastSlash(const std::string& dest, size_t from, size_t& at) {
  // The test compares before it decrements, so the body sees indexes from `size() - 1` down to
  // `from` and the unsigned counter cannot wrap there. `at` is left untouched when nothing is
  // found.
  for (size_t k = dest.size(); k-- > from;) {
    if (dest[k] == '/') {
      at = k;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string cleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  for (const auto& part : splitPath(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it but never an earlier "..". At the root it is dropped; in
      // a relative path it is kept. So "a/../../b" pushes and pops "a", then keeps "..", giving
      // "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

std::string resolveSymlinks(const std::string& input, std::string& error) {
  std::string path = input;
  const bool rooted = !path.empty() && path[0] == '/';
  std::string dest = rooted ? "/" : "";
  size_t volLen = rooted ? 1 : 0;  // the leading "/" that ".." never removes
  int links = 0;
  size_t start = volLen, end = volLen;
  for (; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    const std::string part = path.substr(start, end - start);
    if (part == ".") continue;
    if (part == "..") {
      // Back up to the previous component when there is one; otherwise keep the "..".
      size_t r = 0;
      const bool slash = lastSlash(dest, volLen, r);
      // With "/a/../b", `dest` is "/a" and has no slash after the root, so ".." is appended; the
      // final clean reduces "/a/../b" to "/b".
      if (!slash || dest.compare(r + 1, std::string::npos, "..") == 0) {
        if (dest.size() > volLen) dest += '/';
        dest += "..";
      } else {
        dest.resize(r);
      }
      continue;
    }
    if (dest.size() > volLen && dest.back() != '/') dest += '/';
    dest += part;
    struct stat st {};
    // `lstat` reports the link itself, where `stat` would silently follow it.
    if (::lstat(dest.c_str(), &st) != 0) {
      error = "lstat " + dest + ": " + vel::errno_text(errno);
      return "";
    }
    if (!S_ISLNK(st.st_mode)) {
      // Even a bare trailing slash counts as remaining text, so "file/" fails here.
      if (!S_ISDIR(st.st_mode) && end < path.size()) {
        error = vel::errno_text(ENOTDIR);
        return "";
      }
      continue;
    }
    // The count covers the whole walk, so links that point to each other end here instead of
    // looping.
    if (++links > 255) {
      error = "too many links";
      return "";
    }
    // `readlink` writes no terminator, so the returned length sets the size; 256 stands in when
    // the reported size is zero.
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
    if (n < 0) {
      error = "readlink " + dest + ": " + vel::errno_text(errno);
      return "";
    }
    link.resize(static_cast<size_t>(n));
    // Only the unwalked tail is kept, since earlier components already live in `dest`. For
    // "/card/rel/x" with `rel` leading to "dir", the walk restarts on "dir/x" with `dest` cut back
    // to "/card".
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      volLen = 1;
      end = 1;
    } else {
      // A relative link replaces the last component of what was resolved so far.
      size_t r = 0;
      if (lastSlash(dest, volLen, r)) {
        dest.resize(r);
      } else {
        dest.resize(volLen);
      }
      end = 0;
    }
  }
  return cleanPath(dest.empty() ? "." : dest);
}

std::string relativePath(const std::string& base, const std::string& target) {
  // Comparing whole components keeps "/mnt/SDCARD2" from passing as a child of "/mnt/SDCARD": only
  // "mnt" is shared, giving "../SDCARD2".
  const auto b = splitPath(base), t = splitPath(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace mvw
