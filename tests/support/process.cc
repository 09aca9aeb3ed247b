/*
 * Starts test programs with fork and exec and sends their standard output and standard error to
 * named files or to memfd files the parent keeps, then polls for their exit or output. Spawn
 * prepares argv, the working directory and the descriptors before forking, so the child runs only
 * async-signal-safe calls before exec. WaitExit stores the status once the child is reaped, and
 * Kill, Running, WaitForOutput and the destructor all rely on that stored status. RunProgram puts
 * spawn, a bounded wait, kill and output reading together, and FreeLoopbackPort finds a port with
 * raw sockets.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tp::testing {

namespace {

// How long each polling loop sleeps between checks.
constexpr std::chrono::milliseconds kPollStep{5};

Error PosixError(std::string_view context, int err) {
  return Error::System(err, std::string(context) + ": " + std::strerror(err));
}

// Where one standard output goes: a named file, or the unnamed one the parent holds.
struct OutputTarget {
  const char* path;
  int fd;
};

// A named output is opened in the child and created with mode 0644 or truncated. This happens
// before the umask from Setup is applied, so the test's umask shapes it.
int OpenTarget(OutputTarget target) {
  return target.path != nullptr ? open(target.path, O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                : target.fd;
}

// Between fork and exec only async-signal-safe calls are allowed: everything the child needs
// is prepared before the fork, and any failure ends the child with status 127.
[[noreturn]] void ExecChild(const char* cwd, OutputTarget out, OutputTarget err,
                            const std::optional<mode_t>& mask, bool search_path,
                            char* const* argv) {
  if (cwd != nullptr && chdir(cwd) != 0) {
    _exit(127);
  }
  // Standard input always reads from /dev/null.
  int in_fd = open("/dev/null", O_RDONLY);
  int out_fd = OpenTarget(out);
  int err_fd = OpenTarget(err);
  // dup2 clears close-on-exec on the copies, so the memfd files survive exec on descriptors 1 and
  // 2 even though they were created with MFD_CLOEXEC.
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
      dup2(err_fd, 2) < 0) {
    _exit(127);
  }
  // The test's sockets (stand-ins, listeners) must not live on in the child: a listening
  // socket kept open there would keep accepting after the test closed it.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    // Used when close_range fails, for example when the kernel lacks it; descriptors from 3
    // through 65535 are closed one by one.
    for (int fd = 3; fd < 65536; ++fd) {
      close(fd);
    }
  }
  if (mask) {
    umask(*mask);
  }
  // execvp searches PATH for a name without a slash; execv takes argv[0] as a path.
  if (search_path) {
    execvp(argv[0], argv);
  } else {
    execv(argv[0], argv);
  }
  // Reached only when exec failed, so a program that cannot run ends with status 127.
  _exit(127);
}

// An unnamed file for an output that has no path, or -1 when it has one.
Result<int> UnnamedOutput(const std::string& path, const char* name) {
  if (!path.empty()) {
    return -1;
  }
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    return PosixError(std::string("memfd_create ") + name, errno);
  }
  return fd;
}

// The whole content of an unnamed output file, read from its start.
std::string ReadUnnamed(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    // pread at offset text.size() leaves the file offset alone, and that offset is shared with the
    // child's descriptor, so reading never moves where the child writes. The loop ends at end of
    // file or on an error other than EINTR.
    ssize_t got = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return text;
    }
    text.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(Options options) {
  return Spawn(std::move(options), Setup{});
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(Options options, Setup setup) {
  if (options.argv.empty()) {
    return Error::New("spawn: no program given");
  }
  // The pointers point into the strings of options.argv, which stay in place until the fork.
  std::vector<char*> argv;
  for (std::string& arg : options.argv) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  auto out_fd = UnnamedOutput(options.stdout_path, "stdout");
  if (!out_fd.ok()) {
    return out_fd.error();
  }
  auto err_fd = UnnamedOutput(options.stderr_path, "stderr");
  if (!err_fd.ok()) {
    // The stdout memfd is closed here so a failed stderr setup leaks no descriptor.
    if (*out_fd >= 0) {
      close(*out_fd);
    }
    return err_fd.error();
  }
  const auto target = [](const std::string& path, int fd) {
    return OutputTarget{path.empty() ? nullptr : path.c_str(), fd};
  };
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {*out_fd, *err_fd}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    return PosixError("fork", err);
  }
  // ExecChild never returns, so only the parent goes on past this point.
  if (pid == 0) {
    ExecChild(cwd, target(options.stdout_path, *out_fd), target(options.stderr_path, *err_fd),
              setup.umask, setup.search_path, argv.data());
  }
  // The parent keeps the memfd files, or -1 for an output that goes to a named file.
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, std::move(options), *out_fd, *err_fd));
}

ChildProcess::~ChildProcess() {
  Kill();
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

// A stored status is returned without waiting. Otherwise WNOHANG is polled every kPollStep until
// the limit, so a limit of 0 checks once. A signal gives status -1 and fills ending_signal_, and a
// waitpid error other than EINTR also stores -1.
std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  if (status_) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      ending_signal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
      return status_;
    }
    if (got < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

bool ChildProcess::Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

// The blocking waitpid reaps the child; ending_signal_ stays 0, so EndingSignal() reports 0 after
// Kill.
void ChildProcess::Kill() {
  if (status_) {
    return;
  }
  kill(pid_, SIGKILL);
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = -1;
}

// Each call reads the whole output again: the memfd from offset 0, or the named file.
std::string ChildProcess::Stdout() const {
  return out_fd_ >= 0 ? ReadUnnamed(out_fd_) : ReadWholeFile(options_.stdout_path);
}

std::string ChildProcess::Stderr() const {
  return err_fd_ >= 0 ? ReadUnnamed(err_fd_) : ReadWholeFile(options_.stderr_path);
}

bool ChildProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds limit) {
  return WaitForOutput([&] { return Stdout().find(text) != std::string::npos; }, limit);
}

std::optional<std::string> ChildProcess::WaitForLine(std::string_view prefix,
                                                     std::chrono::milliseconds limit) {
  std::optional<std::string> rest;
  WaitForOutput(
      [&] {
        const std::string out = Stdout();
        // Only lines ended by '\n' count, so a partial last line is not matched yet. Stdout
        // "port=8080\nrea" with the prefix "port=" yields "8080".
        for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
             start = end + 1) {
          std::string_view line(out.data() + start, end - start);
          if (line.starts_with(prefix)) {
            rest = std::string(line.substr(prefix.size()));
            return true;
          }
        }
        return false;
      },
      limit);
  return rest;
}

bool ChildProcess::WaitForOutput(const std::function<bool()>& found,
                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (found()) {
      return true;
    }
    // The child may have written the text just before it ended, so one last check follows.
    if (!Running()) {
      // It may have written it just before it ended.
      return found();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

// When spawning fails, the result stays at its defaults: not finished, status -1 and empty
// outputs. A child killed after the limit still gives back whatever it wrote.
RunResult RunProgram(ChildProcess::Options options, ChildProcess::Setup setup,
                     std::chrono::milliseconds limit) {
  RunResult result;
  auto child = ChildProcess::Spawn(std::move(options), setup);
  if (!child.ok()) {
    return result;
  }
  std::optional<int> status = (*child)->WaitExit(limit);
  if (!status) {
    (*child)->Kill();
  }
  result.finished = status.has_value();
  result.exit_status = status.value_or(-1);
  result.out = (*child)->Stdout();
  result.err = (*child)->Stderr();
  return result;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Binding port 0 makes the system pick a port, getsockname reads it back, and closing the socket
// releases it. The port arrives in network byte order and is converted with ntohs.
Result<uint16_t> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return PosixError("socket", errno);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    close(fd);
    return PosixError("binding a loopback port", err);
  }
  close(fd);
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

}  // namespace tp::testing
