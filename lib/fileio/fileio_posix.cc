#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fileio/fileio.h"
#include "lib/syserr/syserr.h"

namespace tp::fileio {

namespace {

// "<op> <path>: <system text>", keeping errno as the cause's code.
Error PathError(std::string_view op, const std::string& path, int err) {
  std::string context;
  context.append(op).append(" ").append(path);
  return syserr::SystemErrorf(context, err);
}

// A NUL inside the path would silently cut the name short at the system call.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

int CloseRetrying(int fd) {
  // A close interrupted by a signal has still released the descriptor on Linux; retrying
  // could close a descriptor another thread just opened, so EINTR counts as done.
  int rc = ::close(fd);
  if (rc != 0 && errno == EINTR) {
    return 0;
  }
  return rc;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  if (HasNul(path)) {
    return PathError("open", path, EINVAL);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return PathError("open", path, errno);
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int err = errno;
      CloseRetrying(fd);
      return PathError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    content.append(buf, static_cast<size_t>(n));
  }
  CloseRetrying(fd);
  return content;
}

void UseBinaryStdio() {}

Result<File> File::Create(const std::string& path, int mode, bool read_write) {
  if (HasNul(path)) {
    return PathError("open", path, EINVAL);
  }
  int flags = O_CREAT | O_TRUNC | O_CLOEXEC | (read_write ? O_RDWR : O_WRONLY);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return PathError("open", path, errno);
  }
  return File(path, fd);
}

Result<File> File::OpenAppend(const std::string& path, int mode) {
  if (HasNul(path)) {
    return PathError("open", path, EINVAL);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return PathError("open", path, errno);
  }
  return File(path, fd);
}

Error File::Write(std::string_view data) {
  if (handle_ == kClosed) {
    return PathError("write", path_, EBADF);
  }
  int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return PathError("write", path_, errno);
    }
    if (n == 0) {
      // No progress and no error: retrying could spin for ever.
      return Error::Wrap("write " + path_, Error::New("short write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error File::Close() {
  if (handle_ == kClosed) {
    return Error();
  }
  int fd = static_cast<int>(std::exchange(handle_, kClosed));
  if (CloseRetrying(fd) != 0) {
    return PathError("close", path_, errno);
  }
  return Error();
}

}  // namespace tp::fileio
