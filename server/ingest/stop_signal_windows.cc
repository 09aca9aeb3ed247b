// Stop signals on Windows: a console control handler. The system calls it on a thread it
// starts for each event.
#include <windows.h>

#include <mutex>
#include <string_view>
#include <utility>

#include "lib/syserr/syserr.h"
#include "server/ingest/stop_signal.h"

namespace tp::ingest {

struct StopSignals::Impl {
  OnFirst on_first;
  bool fired = false;
  // A console close is being held (see the handler).
  bool holding_close = false;
};

namespace {

// The handler is a plain function: it finds the watcher here.
std::mutex mu;
StopSignals::Impl* active = nullptr;

std::string_view NameOf(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "console close";
    default:
      return {};
  }
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  const std::string_view name = NameOf(type);
  if (name.empty()) {
    return FALSE;  // log-off and shut-down: the system's default
  }
  {
    std::lock_guard lock(mu);
    if (active == nullptr || active->fired) {
      // A second one: the default handler ends the process at once.
      return FALSE;
    }
    active->fired = true;
    active->holding_close = type == CTRL_CLOSE_EVENT;
    active->on_first(name);
  }
  if (type == CTRL_CLOSE_EVENT) {
    // The system ends the process as soon as this returns: hold its thread, so the stop runs
    // until the process ends by itself or the system's limit for closing runs out.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::Watch(OnFirst on_first) {
  auto impl = std::make_unique<Impl>();
  impl->on_first = std::move(on_first);
  std::lock_guard lock(mu);
  if (active != nullptr) {
    return Error::New("watching stop signals: another watcher exists");
  }
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return Error::Wrap("setting the console control handler", syserr::LastSystemError());
  }
  active = impl.get();
  return std::unique_ptr<StopSignals>(new StopSignals(std::move(impl)));
}

StopSignals::StopSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignals::~StopSignals() {
  bool holding_close = false;
  {
    std::lock_guard lock(mu);
    active = nullptr;
    holding_close = impl_->holding_close;
  }
  // The system calls the handlers under a lock of its own, which a held console close keeps:
  // the handler then stays registered, and with no watcher it leaves every later event to the
  // system's default.
  if (!holding_close) {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  }
}

}  // namespace tp::ingest
