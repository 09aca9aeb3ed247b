// Path rules: lexical operations on path text, for both rule sets, plus making a path
// absolute on the running system.
//
// windows:: follows the Windows conventions: "\" and "/" both separate, results use "\", and a
// path may start with a volume: a drive ("C:") or a UNC share ("\\host\share"; also the device
// forms "\\.\X" and "\\?\X"). A path is absolute when a drive is followed by a separator
// ("C:\x", "C:/x") or when it starts with two separators; "\x" and "C:x" are relative.
// posix:: follows the POSIX conventions: "/" separates, and absolute means starting with "/".
// The unqualified functions apply the rules of the system the program was built for.
//
// Clean gives the shortest equivalent path by text alone: repeated separators merged, "."
// elements dropped, "name\.." pairs removed, ".." directly after the root dropped, leading
// ".." of a relative path kept, no trailing separator except on the root, and "." for an
// empty result. The file system is never consulted, except by MakeAbsolute.
//
// All functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/error/error.h"

namespace tp::paths {

namespace windows {

// The leading volume: "C:", "\\host\share" (separators turned into "\"), or "".
std::string VolumeName(std::string_view path);
// True for "C:\x", "C:/x" and paths that start with two separators.
bool IsAbs(std::string_view path);
// The clean form; keeps the volume ("C:" alone cleans to "C:.").
std::string Clean(std::string_view path);
// `dir` and `p` with one separator between them, cleaned. An empty argument is skipped; both
// empty give "". After a bare drive no separator is added (Join("C:", "x") is "C:x").
std::string Join(std::string_view dir, std::string_view p);
// All but the last element, cleaned: Dir("C:\srv\config.json") is "C:\srv", Dir("x") is ".".
std::string Dir(std::string_view path);
// The absolute form that the system gives `path` when the working directory is `cwd` (an
// absolute path): absolute paths are only cleaned; "\x" goes on the working directory's
// volume; "C:x" joins onto `cwd` when `cwd` is on drive C, else onto "C:\"; other relative
// paths join onto `cwd`.
std::string AbsFromCwd(std::string_view path, std::string_view cwd);

}  // namespace windows

namespace posix {

// Always "": POSIX paths have no volume.
std::string VolumeName(std::string_view path);
// True when `path` starts with "/".
bool IsAbs(std::string_view path);
// The clean form.
std::string Clean(std::string_view path);
// `dir` and `p` with "/" between them, cleaned; an empty argument is skipped, both empty give "".
std::string Join(std::string_view dir, std::string_view p);
// All but the last element, cleaned: Dir("/srv/config.json") is "/srv", Dir("x") is ".".
std::string Dir(std::string_view path);

}  // namespace posix

// The rules of the system this program was built for.
std::string VolumeName(std::string_view path);
bool IsAbs(std::string_view path);
std::string Clean(std::string_view path);
std::string Join(std::string_view dir, std::string_view p);
std::string Dir(std::string_view path);

// `path` made absolute against the current working directory and cleaned (on Windows through
// GetFullPathNameW, so per-drive working directories count). An empty path gives the working
// directory. Fails only when the system cannot tell the working directory or rejects the
// path; the error is the system's.
Result<std::string> MakeAbsolute(std::string_view path);

}  // namespace tp::paths
