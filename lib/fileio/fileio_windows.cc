#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "lib/fileio/fileio.h"
#include "lib/syserr/syserr.h"
#include "lib/syserr/utf16.h"

namespace tp::fileio {

namespace {

Error PathError(std::string_view op, const std::string& path, DWORD code) {
  std::string context;
  context.append(op).append(" ").append(path);
  return syserr::SystemErrorf(context, static_cast<int>(code));
}

// Paths arrive as UTF-8; the wide API takes them as UTF-16 so that every name works. A NUL
// inside the path would silently cut the name short.
Result<std::wstring> WidePath(std::string_view op, const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return PathError(op, path, ERROR_INVALID_NAME);
  }
  return syserr::Widen(path);
}

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  auto wide = WidePath("open", path);
  if (!wide.ok()) {
    return wide.error();
  }
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return PathError("open", path, GetLastError());
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return PathError("read", path, code);
    }
    if (n == 0) {
      break;
    }
    content.append(buf, n);
  }
  CloseHandle(h);
  return content;
}

void UseBinaryStdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

Result<File> File::Create(const std::string& path, int mode, bool read_write) {
  auto wide = WidePath("open", path);
  if (!wide.ok()) {
    return wide.error();
  }
  DWORD access = GENERIC_WRITE | (read_write ? GENERIC_READ : 0);
  // Permission bits mean nothing here but the read-only attribute of a new file.
  DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // Shared for reading and writing so that the same path may be open twice at once, as it is
  // on POSIX systems.
  HANDLE h = CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_ALWAYS, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return PathError("open", path, GetLastError());
  }
  return File(path, reinterpret_cast<intptr_t>(h));
}

Result<File> File::OpenAppend(const std::string& path, int mode) {
  auto wide = WidePath("open", path);
  if (!wide.ok()) {
    return wide.error();
  }
  DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at the end of the
  // file, as O_APPEND does.
  HANDLE h = CreateFileW(wide->c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return PathError("open", path, GetLastError());
  }
  return File(path, reinterpret_cast<intptr_t>(h));
}

Error File::Write(std::string_view data) {
  if (handle_ == kClosed) {
    return PathError("write", path_, ERROR_INVALID_HANDLE);
  }
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(AsHandle(handle_), data.data(), chunk, &n, nullptr)) {
      return PathError("write", path_, GetLastError());
    }
    if (n == 0) {
      return Error::Wrap("write " + path_, Error::New("short write"));
    }
    data.remove_prefix(n);
  }
  return Error();
}

Error File::Close() {
  if (handle_ == kClosed) {
    return Error();
  }
  HANDLE h = AsHandle(std::exchange(handle_, kClosed));
  if (!CloseHandle(h)) {
    return PathError("close", path_, GetLastError());
  }
  return Error();
}

}  // namespace tp::fileio
