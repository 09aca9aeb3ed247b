/*
 * Binds the unqualified path functions to the POSIX rules and makes paths absolute by joining them
 * onto getcwd's result.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/paths/paths.h"
#include "lib/syserr/syserr.h"

namespace tp::paths {

std::string VolumeName(std::string_view path) { return posix::VolumeName(path); }
bool IsAbs(std::string_view path) { return posix::IsAbs(path); }
std::string Clean(std::string_view path) { return posix::Clean(path); }
std::string Join(std::string_view dir, std::string_view p) { return posix::Join(dir, p); }
std::string Dir(std::string_view path) { return posix::Dir(path); }

Result<std::string> MakeAbsolute(std::string_view path) {
  // Absolute paths never query the working directory, so they still succeed after it is removed.
  if (posix::IsAbs(path)) {
    return posix::Clean(path);
  }
  std::string cwd(256, '\0');
  // ERANGE means the buffer is too small, so it doubles (256, 512, ...) until the path fits; any
  // other errno is returned.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      return syserr::SystemErrorf("getwd", errno);
    }
    cwd.resize(cwd.size() * 2);
  }
  // Keeps only the text before getcwd's terminating NUL.
  cwd.resize(cwd.find('\0'));
  return posix::Join(cwd, path);
}

}  // namespace tp::paths
