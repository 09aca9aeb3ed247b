// tp-svcquery: reads and drives a Windows service for the tests of tallyport's service mode
// under Wine (scripts/test-windows). Each command prints one or a few "key=value" lines on
// standard output; a failing system call prints "error=<code>" and exits 1.
//
//   tp-svcquery config NAME            the registration: type, start, error, binpath, display,
//                                      account, description
//   tp-svcquery status NAME            state, accepted controls, the two exit codes
//   tp-svcquery control NAME CODE      sends a control code; prints the returned status
//   tp-svcquery start NAME ARGS...     starts the service with start arguments
//   tp-svcquery message CODE           the text tallyport prints for a system error code
//   tp-svcquery sleep SECS             keeps a Wine session alive for SECS
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/syserr/syserr.h"
#include "lib/syserr/utf16.h"

namespace {

using tp::syserr::Narrow;
using tp::syserr::Widen;

int Fail() {
  std::printf("error=%lu\n", static_cast<unsigned long>(::GetLastError()));
  return 1;
}

struct Handle {
  SC_HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

void PrintStatus(const SERVICE_STATUS& s) {
  std::printf("state=%lu accepted=%lu win32=%lu specific=%lu\n",
              static_cast<unsigned long>(s.dwCurrentState),
              static_cast<unsigned long>(s.dwControlsAccepted),
              static_cast<unsigned long>(s.dwWin32ExitCode),
              static_cast<unsigned long>(s.dwServiceSpecificExitCode));
}

std::string Text(const wchar_t* s) { return s == nullptr ? "(null)" : Narrow(s); }

int Config(SC_HANDLE service) {
  DWORD needed = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed + 1);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(service, cfg, static_cast<DWORD>(buf.size()), &needed)) {
    return Fail();
  }
  std::printf("type=%lu\nstart=%lu\nerror=%lu\n", static_cast<unsigned long>(cfg->dwServiceType),
              static_cast<unsigned long>(cfg->dwStartType),
              static_cast<unsigned long>(cfg->dwErrorControl));
  std::printf("binpath=%s\ndisplay=%s\naccount=%s\n", Text(cfg->lpBinaryPathName).c_str(),
              Text(cfg->lpDisplayName).c_str(), Text(cfg->lpServiceStartName).c_str());
  needed = 0;
  ::QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<unsigned char> desc(needed + sizeof(SERVICE_DESCRIPTIONW));
  auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc.data());
  if (!::QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, desc.data(),
                              static_cast<DWORD>(desc.size()), &needed)) {
    return Fail();
  }
  std::printf("description=%s\n", Text(d->lpDescription).c_str());
  return 0;
}

int Run(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  if (cmd == "message") {
    std::printf("%s\n", tp::syserr::SystemMessage(std::atoi(argv[2])).c_str());
    return 0;
  }
  if (cmd == "sleep") {
    ::Sleep(static_cast<DWORD>(std::atoi(argv[2])) * 1000);
    return 0;
  }
  Handle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (manager.h == nullptr) return Fail();
  Handle service{::OpenServiceW(manager.h, Widen(argv[2]).c_str(), SERVICE_ALL_ACCESS)};
  if (service.h == nullptr) return Fail();

  if (cmd == "config") return Config(service.h);
  if (cmd == "status") {
    SERVICE_STATUS s{};
    if (!::QueryServiceStatus(service.h, &s)) return Fail();
    PrintStatus(s);
    return 0;
  }
  if (cmd == "control" && argc > 3) {
    SERVICE_STATUS s{};
    if (!::ControlService(service.h, std::strtoul(argv[3], nullptr, 10), &s)) return Fail();
    PrintStatus(s);
    return 0;
  }
  if (cmd == "start") {
    std::vector<std::wstring> wide;
    for (int i = 3; i < argc; ++i) wide.push_back(Widen(argv[i]));
    std::vector<LPCWSTR> args;
    for (const auto& w : wide) args.push_back(w.c_str());
    if (!::StartServiceW(service.h, static_cast<DWORD>(args.size()),
                         args.empty() ? nullptr : args.data())) {
      return Fail();
    }
    std::printf("started\n");
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = Run(argc, argv);
  if (status == 2) std::fprintf(stderr, "usage: tp-svcquery COMMAND NAME [ARGS...]\n");
  std::fflush(stdout);
  return status;
}
