#include "lib/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/log/log_os.h"
#include "lib/timefmt/timefmt.h"

namespace tp::log {

namespace {

// Where CopyLinesTo sends lines. Never destroyed: threads may still log while the process
// is ending.
struct LineCopy {
  std::mutex mu;
  std::function<void(std::string_view)> copy;
};

LineCopy& SharedLineCopy() {
  static LineCopy* const copy = new LineCopy;
  return *copy;
}

void CopyLine(std::string_view line) {
  LineCopy& c = SharedLineCopy();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.copy) {
    c.copy(line);
  }
}

}  // namespace

void CopyLinesTo(std::function<void(std::string_view line)> copy) {
  LineCopy& c = SharedLineCopy();
  std::lock_guard<std::mutex> lock(c.mu);
  c.copy = std::move(copy);
}

std::string StampAt(std::time_t t) {
  std::tm tm{};
  if (!os::LocalTime(t, &tm)) {
    // Out of the system's range: an obviously wrong stamp keeps the line's layout.
    return "0000/00/00 00:00:00 ";
  }
  std::string out;
  out.reserve(20);
  timefmt::AppendPadded(out, tm.tm_year + 1900, 4);
  out.push_back('/');
  timefmt::AppendPadded(out, tm.tm_mon + 1, 2);
  out.push_back('/');
  timefmt::AppendPadded(out, tm.tm_mday, 2);
  out.push_back(' ');
  timefmt::AppendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  timefmt::AppendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  timefmt::AppendPadded(out, tm.tm_sec, 2);
  out.push_back(' ');
  return out;
}

std::string LocalStamp() { return StampAt(std::time(nullptr)); }

Logger::Logger(int fd, std::string prefix)
    : sink_([fd](std::string_view line) {
        // A console that went away must not stop the copy (a service has none).
        (void)os::WriteAll(fd, line);
        CopyLine(line);
      }),
      prefix_(std::move(prefix)) {}

Logger::Logger(std::function<void(std::string_view line)> sink, std::string prefix)
    : sink_(std::move(sink)), prefix_(std::move(prefix)) {}

void Logger::Print(std::string_view message) {
  std::string line;
  line.reserve(prefix_.size() + 20 + message.size() + 1);
  std::lock_guard<std::mutex> lock(mu_);
  // The clock is read under the lock so that stamps never go backwards within the output.
  line.append(prefix_).append(LocalStamp()).append(message);
  if (message.empty() || message.back() != '\n') {
    line.push_back('\n');
  }
  if (sink_) {
    sink_(line);
  }
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger& Default() {
  // Never destroyed: threads may still log while the process is ending.
  static Logger* const logger = new Logger(2, "");
  return *logger;
}

std::function<void(std::string_view)> SetDefaultSinkForTest(
    std::function<void(std::string_view line)> sink) {
  Logger& logger = Default();
  std::lock_guard<std::mutex> lock(logger.mu_);
  std::swap(logger.sink_, sink);
  return sink;
}

void Print(std::string_view message) { Default().Print(message); }

void Fatal(std::string_view message) { Default().Fatal(message); }

}  // namespace tp::log
