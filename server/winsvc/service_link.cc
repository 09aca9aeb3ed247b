#include "server/winsvc/service_link.h"

#include <utility>

namespace tp::winsvc {

namespace {

// A stop or shutdown is answered with stop pending and an interrogation with the current
// status; any other code gets no report, so nothing could release its call.
bool AwaitsAnswer(uint32_t code) {
  return code == kControlStop || code == kControlShutdown || code == kControlInterrogate;
}

}  // namespace

void ServiceLink::Open(SendStatus send) { send_ = std::move(send); }

void ServiceLink::Close() {
  send_ = nullptr;
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

void ServiceLink::Control(uint32_t code, uint32_t event_type, uintptr_t event_data) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || (!waiting_ && !answer_due_); });
  if (closed_) {
    return;
  }
  waiting_ = ControlRequest{code, event_type, event_data, StatusReport{}};
  answer_due_ = AwaitsAnswer(code);
  changed_.notify_all();
  changed_.wait(lock, [&] { return closed_ || !answer_due_; });
}

std::optional<ControlRequest> ServiceLink::Receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [&] { return closed_ || waiting_.has_value(); });
  if (stop.stop_requested() || closed_) {
    return std::nullopt;
  }
  ControlRequest request = *waiting_;
  waiting_.reset();
  request.current = current_;
  changed_.notify_all();
  return request;
}

void ServiceLink::Report(const StatusReport& report) {
  // Not under the lock: the manager's call may take its time, and the handler must be able to
  // hand a request over meanwhile.
  const bool passed = send_ && send_(report).ok();
  std::lock_guard lock(mu_);
  if (passed) {
    current_ = report;
  }
  // Only a report made after the body took the request answers it.
  if (answer_due_ && !waiting_) {
    answer_due_ = false;
    changed_.notify_all();
  }
}

}  // namespace tp::winsvc
