// The values and records of the Windows service functions, as plain C++ that every platform
// builds: states, control codes, the status record, and what the body and the manager
// exchange.
#pragma once

#include <cstdint>

namespace tp::winsvc {

// Service states (SERVICE_*).
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Control codes (SERVICE_CONTROL_*).
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// Accepted-control bits (SERVICE_ACCEPT_*).
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;

// One report from the body to the service control manager.
struct StatusReport {
  uint32_t state = kServiceStopped;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// One control request from the manager to the body, with the status last passed to the
// manager (a stopped report with all else 0 before the first).
struct ControlRequest {
  uint32_t code = 0;
  uint32_t event_type = 0;
  uintptr_t event_data = 0;
  StatusReport current;
};

// What a body returns: the exit code and whether it is service-specific.
struct ExitPair {
  bool service_specific = false;
  uint32_t code = 0;
  friend bool operator==(const ExitPair&, const ExitPair&) = default;
};

// The fields of the Win32 SERVICE_STATUS record, in its order.
struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

}  // namespace tp::winsvc
