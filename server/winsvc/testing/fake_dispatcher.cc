/*
 * Implements the dispatcher around one mutex and one condition variable. Send queues a Pending
 * control with a promise, RegisterServiceCtrlHandlerExW installs the handler, and SetServiceStatus
 * records each status and marks a stopped one; each of them notifies cv_. The thread inside
 * StartServiceCtrlDispatcherW sleeps on cv_ and wakes to run queued controls through the handler.
 * It stops once the main function has finished or, with return_on_stopped, once a stopped status
 * was recorded. Any control still queued then gets kCannotAcceptControl, so no future is left
 * unanswered.
 */
#include "server/winsvc/testing/fake_dispatcher.h"

#include <utility>

#include "lib/syserr/syserr.h"

namespace tp::winsvc::testing {

namespace {

// ERROR_SERVICE_CANNOT_ACCEPT_CTRL: what a control gets that no handler ever received.
constexpr uint32_t kCannotAcceptControl = 1061;

}  // namespace

// Joins the main-function thread, which may still run when StartServiceCtrlDispatcherW returned
// early on a stopped status; destroying a joinable std::thread would end the process.
FakeDispatcher::~FakeDispatcher() {
  if (main_.joinable()) {
    main_.join();
  }
}

Error FakeDispatcher::StartServiceCtrlDispatcherW(const std::string& name, ServiceMain main) {
  {
    std::lock_guard lock(mu_);
    names_.push_back(name);
  }
  // The name is recorded before the injected failure, so Names shows the attempt even when
  // start_error makes it fail and the main function never runs.
  if (options_.start_error != 0) {
    return syserr::SystemError(options_.start_error);
  }
  // The thread sets main_finished_ under mu_ and notifies, which is what lets the loop below
  // leave; it captures this, and the destructor's join keeps the fake alive until the thread ends.
  main_ = std::thread([this, main = std::move(main)] {
    main(options_.start_args);
    std::lock_guard lock(mu_);
    main_finished_ = true;
    cv_.notify_all();
  });

  std::unique_lock lock(mu_);
  for (;;) {
    // Queued controls are only taken once a handler is registered, so a control sent before
    // RegisterServiceCtrlHandlerExW waits until then, or is rejected below if the loop ends first.
    cv_.wait(lock, [&] {
      return main_finished_ || (options_.return_on_stopped && stopped_set_) ||
             (handler_ && !controls_.empty());
    });
    // With a handler and queued controls the loop keeps handling them even after the main function
    // finished; it leaves only when there is nothing it can run.
    if (!handler_ || controls_.empty()) {
      break;
    }
    Pending next = std::move(controls_.front());
    controls_.pop_front();
    ControlHandler handler = handler_;
    // mu_ is released while the handler runs, so the handler can call SetServiceStatus, which
    // takes mu_, and the test can keep queuing; the handler was copied first because handler_ may
    // be replaced meanwhile.
    lock.unlock();
    next.result.set_value(handler(next.code, next.event_type, next.event_data));
    lock.lock();
  }
  for (Pending& p : controls_) {
    // These futures are ready too, so Control returns true for a control rejected this way.
    p.result.set_value(kCannotAcceptControl);
  }
  controls_.clear();
  return Error();
}

Result<ServiceDispatcher::StatusHandle> FakeDispatcher::RegisterServiceCtrlHandlerExW(
    const std::string& name, ControlHandler handler) {
  std::lock_guard lock(mu_);
  names_.push_back(name);
  if (options_.register_error != 0) {
    return syserr::SystemError(options_.register_error);
  }
  handler_ = std::move(handler);
  cv_.notify_all();
  return kHandle;
}

Error FakeDispatcher::SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
  // on_status runs before mu_ is taken, so a hook may block the reporting body or read the record
  // without deadlock.
  if (options_.on_status) {
    options_.on_status(status);
  }
  std::lock_guard lock(mu_);
  // The call number counts every earlier call, failed ones included, so the third call is 2. The
  // status is recorded and waiters woken before any error check, so failed calls show in Statuses
  // and count for WaitForStatuses.
  const std::size_t call = statuses_.size();
  statuses_.push_back(status);
  cv_.notify_all();
  if (handle != kHandle) {
    return syserr::SystemError(6);  // ERROR_INVALID_HANDLE
  }
  if (auto it = options_.status_errors.find(call); it != options_.status_errors.end()) {
    return syserr::SystemError(it->second);
  }
  // Only a successful report sets stopped_set_; a stopped status failing by wrong handle or
  // injection does not release return_on_stopped.
  if (status.current_state == kServiceStopped) {
    stopped_set_ = true;
  }
  return Error();
}

std::future<uint32_t> FakeDispatcher::Send(uint32_t code, uint32_t event_type,
                                           uintptr_t event_data) {
  std::lock_guard lock(mu_);
  controls_.push_back(Pending{code, event_type, event_data, {}});
  std::future<uint32_t> f = controls_.back().result.get_future();
  cv_.notify_all();
  return f;
}

bool FakeDispatcher::Control(uint32_t code, std::chrono::milliseconds limit) {
  return Send(code).wait_for(limit) == std::future_status::ready;
}

bool FakeDispatcher::WaitForStatuses(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Returns the predicate's last value, so false means fewer than count calls were made within the
  // limit.
  return cv_.wait_for(lock, limit, [&] { return statuses_.size() >= count; });
}

std::vector<ServiceStatus> FakeDispatcher::Statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

std::vector<std::string> FakeDispatcher::Names() const {
  std::lock_guard lock(mu_);
  return names_;
}

}  // namespace tp::winsvc::testing
