// Where the service's control handler, its body and the body's status reports meet.
//
// A control request waits in one slot until the body takes it. The control handler's call
// returns once its request is in the slot; for a stop, a shutdown or an interrogation only
// once the body has taken the request and its next report has reached the manager, since the
// system hands the status it has when the handler returns to whoever sent the control (so
// `sc stop` shows stop pending). While a request waits in the slot or a call waits for its
// answer, the next call waits its turn: the body takes requests one at a time and in order.
// A request carries the status last passed to the manager at the moment the body takes it.
// Once closed (the body has ended), a waiting call returns and later calls return at once.
//
// Threads: Control on the dispatcher's thread (any thread will do); Open, Receive, Report and
// Close on the one thread that runs the body. Ownership: the system may call the control
// handler after the service has stopped, so the handler shares the link (std::shared_ptr).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "lib/error/error.h"
#include "server/winsvc/service_types.h"

namespace tp::winsvc {

class ServiceLink {
 public:
  // Passes one report to the manager (SetServiceStatus).
  using SendStatus = std::function<Error(const StatusReport&)>;

  ServiceLink() = default;
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  // Reports go through `send` from now on, until Close.
  void Open(SendStatus send);
  // The body has ended: a call waiting for its answer returns, later calls return at once and
  // Receive gives nothing.
  void Close();

  // The control handler's part: hands the request over and returns as described above.
  void Control(uint32_t code, uint32_t event_type, uintptr_t event_data);

  // Waits for the next request and takes it. Nullopt once `stop` is requested (which wins over
  // a waiting request) or the link is closed.
  std::optional<ControlRequest> Receive(std::stop_token stop = {});

  // Passes `report` to the manager and returns once that call has returned. A report that the
  // manager refused does not become the status that requests carry.
  void Report(const StatusReport& report);

 private:
  SendStatus send_;  // only the body's thread touches it
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::optional<ControlRequest> waiting_;
  // The call that placed the request in the slot (or whose request the body took last) waits
  // for the body's answering report.
  bool answer_due_ = false;
  StatusReport current_;  // stopped, everything else 0, until a report reached the manager
  bool closed_ = false;
};

}  // namespace tp::winsvc
