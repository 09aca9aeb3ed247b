// The lexical rules of both systems. Clean is shared: the two differ only in the volume, the
// separator and a guard against relative Windows paths turning into drive paths.
#include <algorithm>
#include <string>

#include "lib/paths/paths.h"

namespace tp::paths {

namespace {

bool IsWinSlash(char c) { return c == '\\' || c == '/'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string FromSlash(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// `s` starts with `prefix` (letters compared without case, any separator matching a
// separator) and the prefix ends there or at a separator.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsWinSlash(prefix[i])) {
      if (!IsWinSlash(s[i])) {
        return false;
      }
    } else if (Upper(prefix[i]) != Upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsWinSlash(s[prefix.size()]);
}

// Length of "\\host\share" given where the host starts: up to the second separator after it.
size_t UncLen(std::string_view path, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < path.size(); ++i) {
    if (IsWinSlash(path[i]) && ++count == 2) {
      return i;
    }
  }
  return path.size();
}

size_t WinVolumeLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsLetter(path[0])) {
    return 2;
  }
  if (path.empty() || !IsWinSlash(path[0])) {
    return 0;
  }
  if (HasPrefixFold(path, R"(\\.\UNC)")) {
    return UncLen(path, 8);
  }
  if (HasPrefixFold(path, R"(\\.)") || HasPrefixFold(path, R"(\\?)") ||
      HasPrefixFold(path, R"(\??)")) {
    // A device path: the element after the prefix belongs to the volume, so that cleaning
    // "\\?\C:\" keeps its last separator.
    if (path.size() == 3) {
      return 3;
    }
    const std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (IsWinSlash(rest[i])) {
        return 4 + i;
      }
    }
    return path.size();
  }
  if (path.size() >= 2 && IsWinSlash(path[1])) {
    return UncLen(path, 2);
  }
  return 0;
}

// The output of Clean, built lazily: as long as it is a prefix of the input, nothing is
// copied. Whether a copy was needed matters to the Windows guard below.
class Buffer {
 public:
  Buffer(std::string_view path, std::string_view vol_and_path, size_t vol_len)
      : path_(path), vol_and_path_(vol_and_path), vol_len_(vol_len) {}

  char at(size_t i) const { return copied_ ? buf_[i] : path_[i]; }
  size_t size() const { return w_; }
  void truncate(size_t w) { w_ = w; }
  bool copied() const { return copied_; }

  void append(char c) {
    if (!copied_) {
      if (w_ < path_.size() && path_[w_] == c) {
        ++w_;
        return;
      }
      buf_.assign(path_.substr(0, w_));
      copied_ = true;
    }
    buf_.resize(w_);
    buf_.push_back(c);
    ++w_;
  }

  void prepend(std::string_view prefix) {
    buf_.resize(w_);
    buf_.insert(0, prefix);
    w_ += prefix.size();
  }

  std::string_view CopiedText() const { return std::string_view(buf_).substr(0, w_); }

  std::string str() const {
    if (!copied_) {
      return std::string(vol_and_path_.substr(0, vol_len_ + w_));
    }
    std::string out(vol_and_path_.substr(0, vol_len_));
    out.append(buf_, 0, w_);
    return out;
  }

 private:
  std::string_view path_;
  std::string_view vol_and_path_;
  size_t vol_len_;
  std::string buf_;
  bool copied_ = false;
  size_t w_ = 0;
};

template <bool kWindows>
bool IsSep(char c) {
  if constexpr (kWindows) {
    return IsWinSlash(c);
  } else {
    return c == '/';
  }
}

template <bool kWindows>
std::string CleanAs(std::string_view original) {
  constexpr char kSep = kWindows ? '\\' : '/';
  const size_t vol_len = kWindows ? WinVolumeLen(original) : 0;
  const std::string_view path = original.substr(vol_len);
  if (path.empty()) {
    if (kWindows && vol_len > 1 && IsWinSlash(original[0]) && IsWinSlash(original[1])) {
      return FromSlash(std::string(original));  // a UNC share alone
    }
    return std::string(original) + ".";
  }
  const bool rooted = IsSep<kWindows>(path[0]);
  const size_t n = path.size();
  Buffer out(path, original, vol_len);
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out.append(kSep);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (IsSep<kWindows>(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSep<kWindows>(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || IsSep<kWindows>(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSep<kWindows>(out.at(w))) {
          --w;
        }
        out.truncate(w);
      } else if (!rooted) {
        if (out.size() > 0) {
          out.append(kSep);
        }
        out.append('.');
        out.append('.');
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && out.size() != 0)) {
        out.append(kSep);
      }
      for (; r < n && !IsSep<kWindows>(path[r]); ++r) {
        out.append(path[r]);
      }
    }
  }
  if (out.size() == 0) {
    out.append('.');
  }
  if constexpr (kWindows) {
    // Removing elements must not turn a relative path into another kind: "a/../c:" would
    // read as drive C, "\a\..\??\c:" as a device path.
    if (vol_len == 0 && out.copied()) {
      const std::string_view text = out.CopiedText();
      for (const char c : text) {
        if (IsWinSlash(c)) {
          break;
        }
        if (c == ':') {
          out.prepend(".\\");
          return FromSlash(out.str());
        }
      }
      if (text.size() >= 3 && IsWinSlash(text[0]) && text[1] == '?' && text[2] == '?') {
        out.prepend("\\.");
      }
    }
    return FromSlash(out.str());
  } else {
    return out.str();
  }
}

template <bool kWindows>
std::string DirAs(std::string_view path) {
  const size_t vol_len = kWindows ? WinVolumeLen(path) : 0;
  size_t i = path.size();
  while (i > vol_len && !IsSep<kWindows>(path[i - 1])) {
    --i;
  }
  const std::string d = CleanAs<kWindows>(path.substr(vol_len, i - vol_len));
  if (kWindows && d == "." && vol_len > 2) {
    return windows::VolumeName(path);  // a UNC share: its directory is the share
  }
  if constexpr (kWindows) {
    return windows::VolumeName(path) + d;
  } else {
    return d;
  }
}

}  // namespace

namespace windows {

std::string VolumeName(std::string_view path) {
  return FromSlash(std::string(path.substr(0, WinVolumeLen(path))));
}

bool IsAbs(std::string_view path) {
  const size_t l = WinVolumeLen(path);
  if (l == 0) {
    return false;
  }
  if (IsWinSlash(path[0]) && IsWinSlash(path[1])) {
    return true;
  }
  return l < path.size() && IsWinSlash(path[l]);
}

std::string Clean(std::string_view path) { return CleanAs<true>(path); }

std::string Join(std::string_view dir, std::string_view p) {
  if (dir.empty()) {
    return p.empty() ? std::string() : Clean(p);
  }
  if (p.empty()) {
    return Clean(dir);
  }
  std::string joined(dir);
  const char last = dir.back();
  if (IsWinSlash(last)) {
    // Dropping the element's own leading separators keeps "\" + "\x" from forming a UNC
    // prefix out of two elements that are not UNC paths.
    while (!p.empty() && IsWinSlash(p.front())) {
      p.remove_prefix(1);
    }
    if (joined.size() == 1 && p.substr(0, 2) == "??" && (p.size() == 2 || IsWinSlash(p[2]))) {
      joined += ".\\";
    }
  } else if (last != ':') {
    // After a bare drive no separator is added: "C:" + "x" stays relative to drive C.
    joined += '\\';
  }
  joined.append(p);
  return Clean(joined);
}

std::string Dir(std::string_view path) { return DirAs<true>(path); }

std::string AbsFromCwd(std::string_view path, std::string_view cwd) {
  if (IsAbs(path)) {
    return Clean(path);
  }
  const size_t vol_len = WinVolumeLen(path);
  if (vol_len == 2) {
    const std::string cwd_vol = VolumeName(cwd);
    const std::string_view rest = path.substr(2);
    if (cwd_vol.size() == 2 && Upper(cwd_vol[0]) == Upper(path[0])) {
      return Join(cwd, rest);
    }
    // Another drive: its own working directory is unknown here, so its root stands in.
    std::string rooted(path.substr(0, 2));
    rooted += '\\';
    rooted.append(rest);
    return Clean(rooted);
  }
  if (!path.empty() && IsWinSlash(path[0])) {
    return Clean(VolumeName(cwd) + std::string(path));
  }
  return Join(cwd, path);
}

}  // namespace windows

namespace posix {

std::string VolumeName(std::string_view) { return std::string(); }

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string Clean(std::string_view path) { return CleanAs<false>(path); }

std::string Join(std::string_view dir, std::string_view p) {
  if (dir.empty()) {
    return p.empty() ? std::string() : Clean(p);
  }
  std::string joined(dir);
  joined += '/';
  joined.append(p);
  return Clean(joined);
}

std::string Dir(std::string_view path) { return DirAs<false>(path); }

}  // namespace posix

}  // namespace tp::paths
