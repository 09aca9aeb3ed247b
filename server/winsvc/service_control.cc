#include "server/winsvc/service_control.h"

#include <span>
#include <utility>

#include "lib/flags/flags.h"
#include "lib/paths/paths.h"
#include "lib/text/text.h"
#include "server/winsvc/service.h"

namespace tp::winsvc {

namespace {

// Closes a handle when the command leaves its scope. Declared after the manager's handle, a
// service handle is closed before it.
class ScopedHandle {
 public:
  ScopedHandle(ServiceManager& scm, ScHandle h) : scm_(scm), h_(h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (h_ != 0) {
      scm_.CloseServiceHandle(h_);
    }
  }
  ScHandle get() const { return h_; }

 private:
  ServiceManager& scm_;
  ScHandle h_;
};

Result<ScHandle> Connect(ServiceManager& scm) {
  auto manager = scm.OpenSCManagerW(kScManagerAllAccess);
  if (!manager.ok()) {
    return Error::Wrap("connecting to the service manager (are you elevated?)", manager.error());
  }
  return *manager;
}

std::string ServiceName() { return kServiceName; }

// Connects, opens the service and runs `use` with its handle; then closes the service's
// handle and the manager's, in that order. A failure to open the service is wrapped in
// `not_found`.
template <typename Use>
Error WithService(ServiceManager& scm, const std::string& not_found, Use&& use) {
  auto manager_handle = Connect(scm);
  if (!manager_handle.ok()) {
    return manager_handle.error();
  }
  ScopedHandle manager(scm, *manager_handle);
  auto service_handle = scm.OpenServiceW(manager.get(), ServiceName(), kServiceAllAccess);
  if (!service_handle.ok()) {
    return Error::Wrap(not_found, service_handle.error());
  }
  ScopedHandle service(scm, *service_handle);
  return use(service.get());
}

}  // namespace

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) {
    return "\"\"";
  }
  bool wrap = false;
  bool escape = false;
  for (char c : arg) {
    wrap = wrap || c == ' ' || c == '\t';
    escape = escape || c == '"' || c == '\\';
  }
  if (!wrap && !escape) {
    return std::string(arg);
  }
  std::string out;
  if (wrap) {
    out += '"';
  }
  std::size_t backslashes = 0;  // the run of backslashes just written
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The reader takes 2n backslashes and \" as n backslashes and a quote.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  if (wrap) {
    // Else the closing quote would read as an escaped one.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string ServiceCommandLine(std::string_view exe_path, std::string_view config_path) {
  return QuoteArg(exe_path) + " " + QuoteArg("-config") + " " + QuoteArg(config_path);
}

std::string FullPathFromCwd(std::string_view path, std::string_view cwd) {
  return paths::windows::Clean(paths::windows::AbsFromCwd(path.empty() ? "." : path, cwd));
}

Error InstallService(ServiceManager& scm, const std::string& config_path, std::ostream& out) {
  auto exe = scm.GetModuleFileNameW();
  if (!exe.ok()) {
    return exe.error();
  }
  auto manager_handle = Connect(scm);
  if (!manager_handle.ok()) {
    return manager_handle.error();
  }
  ScopedHandle manager(scm, *manager_handle);
  {
    // Any failure to open is taken to mean that there is no such service yet.
    auto existing = scm.OpenServiceW(manager.get(), ServiceName(), kServiceAllAccess);
    if (existing.ok()) {
      ScopedHandle close(scm, *existing);
      return Error::New("service " + ServiceName() +
                        " already exists -- run 'tallyport.exe remove' first");
    }
  }

  ServiceRegistration reg;
  reg.service_name = ServiceName();
  reg.display_name = std::string(kServiceDisplayName);
  reg.desired_access = kServiceAllAccess;
  reg.service_type = kServiceWin32OwnProcess;
  reg.start_type = kServiceAutoStart;
  reg.error_control = kServiceErrorIgnore;
  reg.binary_path_name = ServiceCommandLine(*exe, config_path);
  auto created = scm.CreateServiceW(manager.get(), reg);
  if (!created.ok()) {
    return created.error();
  }
  ScopedHandle service(scm, *created);
  if (Error err = scm.ChangeServiceConfig2W(service.get(), kServiceConfigDescription,
                                           std::string(kServiceDescription));
      !err.ok()) {
    // Leave no half-configured registration behind. The deletion's own result adds nothing.
    (void)scm.DeleteService(service.get());
    return err;
  }
  out << "Installed service " << text::Quote(ServiceName()) << " (binPath: " << text::Quote(*exe)
      << " -config " << text::Quote(config_path) << ")\n";
  out << "Start it with: tallyport.exe start   (or: net start " << ServiceName() << ")\n";
  return Error();
}

Error RemoveService(ServiceManager& scm, std::ostream& out) {
  return WithService(scm, "service " + ServiceName() + " not found", [&](ScHandle service) {
    // A stopped service refuses the stop; either way it is marked for deletion, which the
    // manager carries out once it has stopped.
    (void)scm.ControlService(service, kControlStop);
    if (Error err = scm.DeleteService(service); !err.ok()) {
      return err;
    }
    out << "Removed service " << ServiceName() << "\n";
    return Error();
  });
}

Error StartService(ServiceManager& scm, std::ostream& out) {
  const std::string not_found =
      "service " + ServiceName() + " not found -- run 'tallyport.exe install' first";
  return WithService(scm, not_found, [&](ScHandle service) {
    if (Error err = scm.StartServiceW(service); !err.ok()) {
      return err;
    }
    out << "Started " << ServiceName() << "\n";
    return Error();
  });
}

Error StopService(ServiceManager& scm, std::ostream& out) {
  return WithService(scm, "service " + ServiceName() + " not found", [&](ScHandle service) {
    auto status = scm.ControlService(service, kControlStop);
    if (!status.ok()) {
      return status.error();
    }
    out << "Stop requested, state=" << status->current_state << "\n";
    return Error();
  });
}

ControlOutcome RunControl(ServiceManager& scm, const std::string& word,
                          const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& flag_out) {
  if (word == "install") {
    flags::FlagSet set("install");
    std::string* config = set.String("config", "config.json", "path to tallyport config JSON");
    const flags::Outcome parsed = set.Parse(args, flag_out);
    if (parsed != flags::Outcome::kOk) {
      return ControlOutcome{Error(), flags::ExitStatus(parsed)};
    }
    auto abs = scm.GetFullPathNameW(*config);
    if (!abs.ok()) {
      return ControlOutcome{abs.error(), std::nullopt};
    }
    return ControlOutcome{InstallService(scm, *abs, out), std::nullopt};
  }
  if (word == "remove") {
    return ControlOutcome{RemoveService(scm, out), std::nullopt};
  }
  if (word == "start") {
    return ControlOutcome{StartService(scm, out), std::nullopt};
  }
  if (word == "stop") {
    return ControlOutcome{StopService(scm, out), std::nullopt};
  }
  return ControlOutcome{Error::New("unknown subcommand " + text::Quote(word)), std::nullopt};
}

}  // namespace tp::winsvc
