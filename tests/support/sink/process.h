// A program run by a test as a child process, with its standard output and standard error
// going to files that the test reads while it runs and after it ended.
//
// Threads: one test thread drives a ChildProcess. Ownership: the test owns it; destroying it
// kills the child (SIGKILL) and reaps it when it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
    // The program path first, then its arguments; the path is run as given (no PATH lookup).
    std::vector<std::string> argv;
    // Working directory of the child; empty keeps the test's.
    std::string cwd;
    // Files that receive the child's standard output and standard error (created or
    // truncated). Standard input is /dev/null.
    std::string stdout_path;
    std::string stderr_path;
  };

  // Starts the program. The child inherits no descriptor but the three standard ones.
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

 private:
  ChildProcess(pid_t pid, Options options) : pid_(pid), options_(std::move(options)) {}

  pid_t pid_;
  Options options_;
  std::optional<int> status_;
  int ending_signal_ = 0;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// A loopback port that nothing listened on a moment ago (bound to port 0, then released).
Result<uint16_t> FreeLoopbackPort();

}  // namespace tp::testing
