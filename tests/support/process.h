// A program run by a test as a child process, with its standard output and standard error
// going to files that the test reads while it runs and after it ended (named files, or
// unnamed ones the ChildProcess holds), and a bounded run to the end for short programs.
//
// Threads: one test thread drives a ChildProcess. Ownership: the test owns it; destroying it
// kills the child (SIGKILL) and reaps it when it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace tp::testing {

class ChildProcess {
 public:
  struct Options {
    // The program first, then its arguments.
    std::vector<std::string> argv;
    // Working directory of the child; empty keeps the test's.
    std::string cwd;
    // Files that receive the child's standard output and standard error (created or
    // truncated); empty: an unnamed file that only Stdout() / Stderr() read. Standard input
    // is /dev/null.
    std::string stdout_path;
    std::string stderr_path;
  };
  // How the program is found and the umask it starts with.
  struct Setup {
    // False runs argv[0] as given; true looks a name without a slash up in PATH.
    bool search_path = false;
    // The child's umask; nullopt keeps the test's.
    std::optional<mode_t> umask;
  };

  // Starts the program. The child inherits no descriptor but the three standard ones. A
  // program that cannot be run ends with status 127.
  static Result<std::unique_ptr<ChildProcess>> Spawn(Options options, Setup setup);
  static Result<std::unique_ptr<ChildProcess>> Spawn(Options options);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits at most `limit` for the child to end. Its exit status, -1 when a signal ended it,
  // or nullopt when it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // The signal that ended the child, once WaitExit saw it end; 0 when it exited by itself or
  // was ended by Kill().
  int EndingSignal() const { return ending_signal_; }
  // Ends the child with SIGKILL and reaps it; nothing when it has ended already.
  void Kill();
  bool Running();

  // What the child wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits at most `limit` until the standard output holds `text`; stops early when the
  // child ends without it. True when it appeared.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds limit);
  // Waits at most `limit` until the standard output holds a whole line that starts with
  // `prefix`, and returns the rest of that line; nullopt when the time passes or the child
  // ends first.
  std::optional<std::string> WaitForLine(std::string_view prefix, std::chrono::milliseconds limit);

 private:
  // Polls `found` until it holds, the child ends (then one last look) or `limit` passes.
  bool WaitForOutput(const std::function<bool()>& found, std::chrono::milliseconds limit);

  ChildProcess(pid_t pid, Options options, int out_fd, int err_fd)
      : pid_(pid), options_(std::move(options)), out_fd_(out_fd), err_fd_(err_fd) {}

  pid_t pid_;
  Options options_;
  // The unnamed output files, or -1 where the output goes to a named one.
  int out_fd_;
  int err_fd_;
  std::optional<int> status_;
  int ending_signal_ = 0;
};

// A program run to its end (see ChildProcess::Options; outputs unnamed unless named there).
struct RunResult {
  bool finished = false;  // false: it could not start or was killed after the limit
  int exit_status = -1;   // -1 when a signal ended it
  std::string out;
  std::string err;
};
RunResult RunProgram(ChildProcess::Options options, ChildProcess::Setup setup,
                     std::chrono::milliseconds limit);

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// A loopback port that nothing listened on a moment ago (bound to port 0, then released).
Result<uint16_t> FreeLoopbackPort();

}  // namespace tp::testing
