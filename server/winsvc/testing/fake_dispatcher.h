// An in-process stand-in for the Windows service dispatcher, for tests of the service runner
// and the service body.
//
// StartServiceCtrlDispatcherW runs the service main function on a thread of its own, as the
// system does, and turns the calling thread into the dispatcher's thread: it calls the
// registered control handler with each control that the test queues, in order, until the
// service main function has returned (or, when told to, until a stopped status was set, as
// the system may). Every SetServiceStatus call is recorded; single calls can be told to fail,
// and a test can hook into them.
//
// Threads: the test thread queues controls and reads the record while the runner runs on
// others; every member is safe from any thread. Every wait is bounded by the limit passed in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/winsvc/service_runner.h"

namespace tp::winsvc::testing {

class FakeDispatcher final : public ServiceDispatcher {
 public:
  struct Options {
    // What the service main function receives.
    std::vector<std::string> start_args;
    // Return from StartServiceCtrlDispatcherW once a stopped status was set, without waiting
    // for the service main function (which the destructor then joins).
    bool return_on_stopped = false;
    // Nonzero: StartServiceCtrlDispatcherW / RegisterServiceCtrlHandlerExW fail with it.
    int start_error = 0;
    int register_error = 0;
    // SetServiceStatus call number (from 0) -> the system error it fails with.
    std::map<std::size_t, int> status_errors;
    // Called first by every SetServiceStatus, on the caller's thread; the caller (and with it
    // the body that made the report) waits until it returns.
    std::function<void(const ServiceStatus&)> on_status;
  };

  FakeDispatcher() : FakeDispatcher(Options{}) {}
  explicit FakeDispatcher(Options options) : options_(std::move(options)) {}
  ~FakeDispatcher() override;

  Error StartServiceCtrlDispatcherW(const std::string& name, ServiceMain main) override;
  Result<StatusHandle> RegisterServiceCtrlHandlerExW(const std::string& name,
                                                    ControlHandler handler) override;
  Error SetServiceStatus(StatusHandle handle, const ServiceStatus& status) override;

  // Queues a control for the dispatcher's thread; the future gets the handler's return value
  // once the handler has returned.
  std::future<uint32_t> Send(uint32_t code, uint32_t event_type = 0, uintptr_t event_data = 0);
  // Send and wait up to `limit` for the handler to return; false when it did not.
  bool Control(uint32_t code, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Waits until at least `count` SetServiceStatus calls were made (failed ones included).
  bool WaitForStatuses(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The statuses passed to SetServiceStatus, failed calls included, in call order.
  std::vector<ServiceStatus> Statuses() const;
  // The names passed to StartServiceCtrlDispatcherW and RegisterServiceCtrlHandlerExW.
  std::vector<std::string> Names() const;

 private:
  struct Pending {
    uint32_t code;
    uint32_t event_type;
    uintptr_t event_data;
    std::promise<uint32_t> result;
  };

  static constexpr StatusHandle kHandle = 0x5151;

  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Pending> controls_;
  ControlHandler handler_;
  bool main_finished_ = false;
  bool stopped_set_ = false;
  std::vector<ServiceStatus> statuses_;
  std::vector<std::string> names_;
  std::thread main_;
};

}  // namespace tp::winsvc::testing
