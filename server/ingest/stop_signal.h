// The signals that stop the foreground run: SIGTERM, SIGINT and SIGHUP on POSIX systems;
// Ctrl+C, Ctrl+Break and the closing of the console window on Windows. One source file per
// system implements this header (stop_signal_posix.cc, stop_signal_windows.cc); CMake picks the
// one to build.
//
// While a StopSignals watcher exists, the first of these signals no longer ends the process:
// it is handed to `on_first` by name ("SIGTERM", "SIGINT", "SIGHUP", "Ctrl+C", "Ctrl+Break",
// "console close"), and the owner stops the process its own way. A second one ends the process
// at once, as if nothing watched it: on POSIX systems the process dies of that signal, on
// Windows the system's default handler ends it. A signal that the process ignored when Watch
// was called (as under nohup) stays ignored.
//
// POSIX: Watch blocks the signals in the calling thread and the threads it starts later inherit
// that mask, so call it before any other thread starts; a thread of the watcher's own takes the
// signals with sigwait, so no work runs in a signal handler. Windows: a console control handler;
// for the closing of the console the system ends the process as soon as the handler returns, so
// the handler holds the system's thread and the process ends when its owner has stopped, or
// when the system's own limit for closing (about 5 seconds) has run out.
//
// Threads: `on_first` runs at most once, on a thread that is not the caller's (never inside a
// signal handler), and must return promptly: a second signal is only seen after it returned.
// One watcher at a time in a process. Ownership: the caller owns the watcher; destroying it
// stops watching and must happen on the thread that called Watch (POSIX: that thread's signal
// mask is restored).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "lib/error/error.h"

namespace tp::ingest {

class StopSignals {
 public:
  using OnFirst = std::function<void(std::string_view name)>;

  // Starts watching. Fails when the system refuses the mask, the thread or the handler, or
  // when another watcher exists.
  static Result<std::unique_ptr<StopSignals>> Watch(OnFirst on_first);
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct Impl;

 private:
  explicit StopSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tp::ingest
