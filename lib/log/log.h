// Line loggers.
//
// A Logger writes each message as one line: its prefix, the local date and time as
// "YYYY/MM/DD HH:MM:SS ", the message, and a line feed (added unless the message ends with
// one). Each line is handed to the output in one write, under a lock, so lines from
// concurrent callers never interleave. Fatal() writes the line and ends the process with
// exit status 1.
//
// Default() is the process-wide logger: standard error, no prefix. The foreground server
// writes its start-up line through a second Logger on standard output with the prefix
// "[tallyport] ".
//
// CopyLinesTo() sends every line that the loggers on file descriptors write (the process-wide
// one, the start-up line's) to one more place as well: the server's `log_file`.
//
// Threads: a Logger may be used from any number of threads at once. Default() lives until
// the process ends (it is never destroyed), so late log lines from other threads are safe.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tp::log {

class Logger {
 public:
  // Writes to a file descriptor (1 for standard output, 2 for standard error).
  Logger(int fd, std::string prefix);
  // Writes each whole line to `sink` (tests use this to capture lines).
  Logger(std::function<void(std::string_view line)> sink, std::string prefix);

  // Writes one line. A failed write is dropped: there is nowhere left to report it.
  void Print(std::string_view message);
  // Writes one line, flushes the C stdio streams and ends the process with status 1 without
  // running static destructors (other threads may still be working).
  [[noreturn]] void Fatal(std::string_view message);

 private:
  friend std::function<void(std::string_view)> SetDefaultSinkForTest(
      std::function<void(std::string_view line)> sink);

  std::mutex mu_;
  std::function<void(std::string_view)> sink_;
  std::string prefix_;
};

// The process-wide logger (standard error, no prefix).
Logger& Default();

// Replaces where the process-wide logger writes; returns the previous sink. For tests.
std::function<void(std::string_view)> SetDefaultSinkForTest(
    std::function<void(std::string_view line)> sink);

// From now on every line that a Logger made with a file descriptor writes is also handed to
// `copy`, once the descriptor has it; an empty function stops the copying. Loggers made with
// a sink are not copied. `copy` is called under a lock of its own, one whole line at a time,
// from whichever thread logs, so lines of different loggers never interleave in the copy.
void CopyLinesTo(std::function<void(std::string_view line)> copy);

// Shorthands for the process-wide logger.
void Print(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

// The "YYYY/MM/DD HH:MM:SS " stamp for the current local time.
std::string LocalStamp();

// The same stamp for the instant `t`, in the local time zone.
std::string StampAt(std::time_t t);

}  // namespace tp::log
