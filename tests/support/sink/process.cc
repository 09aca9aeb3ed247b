/*
 * Runs a test's helper program as a forked child whose output goes to files, and offers two small
 * helpers: reading a whole file and picking a free loopback port. Spawn builds the argv pointer
 * array before fork, and the child only calls ExecChild. The parent keeps the pid and options; the
 * first reap, by WaitExit or Kill, stores the status in `status_`, and later calls return that
 * stored value instead of calling waitpid again. The destructor calls Kill. WaitForStdout polls
 * the output file and the child's state every 5 ms.
 */
#include "tests/support/sink/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

// Sleep between polls in WaitExit and WaitForStdout; also the finest timing they can resolve.
constexpr std::chrono::milliseconds kPollStep{5};

Error PosixError(std::string_view context, int err) {
  return Error::System(err, std::string(context) + ": " + std::strerror(err));
}

// Between fork and exec only async-signal-safe calls are allowed: everything the child needs
// is prepared before the fork, and any failure ends the child with status 127.
[[noreturn]] void ExecChild(const char* cwd, const char* out, const char* err,
                            char* const* argv) {
  // chdir comes first, so a relative output path is opened inside the new working directory.
  if (cwd != nullptr && chdir(cwd) != 0) {
    _exit(127);
  }
  int in_fd = open("/dev/null", O_RDONLY);
  int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err_fd = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failure here ends the child with 127, which the parent cannot tell apart from the program
  // itself exiting with 127.
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
      dup2(err_fd, 2) < 0) {
    _exit(127);
  }
  // The test's sockets (stand-ins, listeners) must not live on in the child: a listening
  // socket kept open there would keep accepting after the test closed it.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      close(fd);
    }
  }
  // execv uses argv[0] as a path with no PATH search; it returns only on failure.
  execv(argv[0], argv);
  _exit(127);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(Options options) {
  if (options.argv.empty()) {
    return Error::New("spawn: no program given");
  }
  // The pointers point into the strings of `options.argv`; only the child uses them, before it
  // execs, so moving `options` into the object afterwards does not affect them.
  std::vector<char*> argv;
  for (std::string& arg : options.argv) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  pid_t pid = fork();
  if (pid < 0) {
    return PosixError("fork", errno);
  }
  if (pid == 0) {
    ExecChild(cwd, options.stdout_path.c_str(), options.stderr_path.c_str(), argv.data());
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(options)));
}

ChildProcess::~ChildProcess() { Kill(); }

// Once reaped, the stored status is returned; calling waitpid again on a reaped pid would fail.
std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  if (status_) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      // A child ended by a signal gets status -1 and records the signal; one that exited records
      // signal 0.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      ending_signal_ = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
      return status_;
    }
    // EINTR falls through to the deadline check and retries; any other error, such as the child
    // already being reaped elsewhere, is treated as an end with status -1.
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

// A zero limit makes WaitExit check exactly once, without sleeping.
bool ChildProcess::Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::Kill() {
  if (status_) {
    return;
  }
  // Blocks until the killed child is reaped, retrying on EINTR; `ending_signal_` stays 0, so a
  // killed child shows no ending signal.
  kill(pid_, SIGKILL);
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = -1;
}

std::string ChildProcess::Stdout() const { return ReadWholeFile(options_.stdout_path); }

std::string ChildProcess::Stderr() const { return ReadWholeFile(options_.stderr_path); }

bool ChildProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Stdout().find(text) != std::string::npos) {
      return true;
    }
    if (!Running()) {
      // It may have written the text just before it ended.
      return Stdout().find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

// A missing or unreadable file yields an empty string, not an error.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Result<uint16_t> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return PosixError("socket", errno);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    close(fd);
    return PosixError("binding a loopback port", err);
  }
  // The port is released here, so another process can take it before the caller binds it.
  close(fd);
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

}  // namespace tp::testing
