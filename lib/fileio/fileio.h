// Whole-file reads and created files with permission bits.
//
// Every operating-system failure comes back as an Error that prints like
// "open server.key: No such file or directory" (the operation, the path, the system's text)
// and keeps the system's code (errno on POSIX, the GetLastError value on Windows) for
// Error::SystemCode(). Paths are UTF-8 on every system; a path with a NUL byte is refused
// (EINVAL, ERROR_INVALID_NAME).
//
// A File owns its handle and closes it when destroyed; it is moved, never copied, and used
// from one thread at a time. The functions keep no state of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error/error.h"

namespace tp::fileio {

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// Makes standard output and standard error pass bytes through unchanged. Windows would
// otherwise write each line feed as CR LF; elsewhere this does nothing.
void UseBinaryStdio();

class File {
 public:
  // Creates the file at `path`, or truncates it to empty when it exists, opened for writing
  // (and reading too when `read_write`). `mode` holds the permission bits requested for a new
  // file (0666, 0600); the process's umask applies. On Windows only the owner-write bit
  // counts: without it a new file gets the read-only attribute. No folder is created.
  static Result<File> Create(const std::string& path, int mode, bool read_write);
  // Opens the file at `path` for appending, creating it when it does not exist; every Write
  // goes to the end of the file, also when another process appends to it too. `mode` is as
  // for Create and applies only to a new file (an existing file keeps its permissions). On
  // Windows a new file gets the default ACL of its folder.
  static Result<File> OpenAppend(const std::string& path, int mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file; an error of closing is dropped (call Close() to see it).
  ~File();

  // Writes all of `data` at the current position; a short write is retried until everything
  // is written or the system reports a failure ("write <path>: <text>").
  Error Write(std::string_view data);

  // Closes the file now. Later calls, and the destructor, do nothing.
  Error Close();

  const std::string& path() const { return path_; }

 private:
  // What handle_ holds once the file is closed or moved from (also INVALID_HANDLE_VALUE).
  static constexpr intptr_t kClosed = -1;

  File(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::string path_;
  // A POSIX descriptor or a Windows HANDLE.
  intptr_t handle_ = kClosed;
};

}  // namespace tp::fileio
