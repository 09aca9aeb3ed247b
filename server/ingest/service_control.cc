#include "server/ingest/service_control.h"

#include <span>
#include <utility>

#include "lib/flags/flags.h"
#include "lib/paths/paths.h"
#include "lib/text/text.h"
#include "server/ingest/service.h"

namespace tp::ingest {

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

Result<ScHandle> connect(ServiceManager& scm) {
  auto manager = scm.OpenSCManagerW(kScManagerAllAccess);
  if (!manager.ok()) {
    return Error::Wrap("connecting to the service manager (are you elevated?)", manager.error());
  }
  return *manager;
}

std::string serviceName() { return kServiceName; }

// Connects, opens the service and runs `use` with its handle; then closes the service's
// handle and the manager's, in that order. A failure to open the service is wrapped in
// `notFound`.
template <typename Use>
Error withService(ServiceManager& scm, const std::string& notFound, Use&& use) {
  auto managerHandle = connect(scm);
  if (!managerHandle.ok()) {
    return managerHandle.error();
  }
  ScopedHandle manager(scm, *managerHandle);
  auto serviceHandle = scm.OpenServiceW(manager.get(), serviceName(), kServiceAllAccess);
  if (!serviceHandle.ok()) {
    return Error::Wrap(notFound, serviceHandle.error());
  }
  ScopedHandle service(scm, *serviceHandle);
  return use(service.get());
}

}  // namespace

std::string quoteArg(std::string_view arg) {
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

std::string serviceCommandLine(std::string_view exePath, std::string_view configPath) {
  return quoteArg(exePath) + " " + quoteArg("-config") + " " + quoteArg(configPath);
}

std::string fullPathFromCwd(std::string_view path, std::string_view cwd) {
  return paths::windows::Clean(paths::windows::AbsFromCwd(path.empty() ? "." : path, cwd));
}

Error installService(ServiceManager& scm, const std::string& configPath, std::ostream& out) {
  auto exe = scm.GetModuleFileNameW();
  if (!exe.ok()) {
    return exe.error();
  }
  auto managerHandle = connect(scm);
  if (!managerHandle.ok()) {
    return managerHandle.error();
  }
  ScopedHandle manager(scm, *managerHandle);
  {
    // Any failure to open is taken to mean that there is no such service yet.
    auto existing = scm.OpenServiceW(manager.get(), serviceName(), kServiceAllAccess);
    if (existing.ok()) {
      ScopedHandle close(scm, *existing);
      return Error::New("service " + serviceName() +
                        " already exists -- run 'tallyport.exe remove' first");
    }
  }

  ServiceRegistration reg;
  reg.serviceName = serviceName();
  reg.displayName = std::string(kServiceDisplayName);
  reg.desiredAccess = kServiceAllAccess;
  reg.serviceType = kServiceWin32OwnProcess;
  reg.startType = kServiceAutoStart;
  reg.errorControl = kServiceErrorIgnore;
  reg.binaryPathName = serviceCommandLine(*exe, configPath);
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
  out << "Installed service " << text::Quote(serviceName()) << " (binPath: " << text::Quote(*exe)
      << " -config " << text::Quote(configPath) << ")\n";
  out << "Start it with: tallyport.exe start   (or: net start " << serviceName() << ")\n";
  return Error();
}

Error removeService(ServiceManager& scm, std::ostream& out) {
  return withService(scm, "service " + serviceName() + " not found", [&](ScHandle service) {
    // A stopped service refuses the stop; either way it is marked for deletion, which the
    // manager carries out once it has stopped.
    (void)scm.ControlService(service, kControlStop);
    if (Error err = scm.DeleteService(service); !err.ok()) {
      return err;
    }
    out << "Removed service " << serviceName() << "\n";
    return Error();
  });
}

Error startService(ServiceManager& scm, std::ostream& out) {
  const std::string notFound =
      "service " + serviceName() + " not found -- run 'tallyport.exe install' first";
  return withService(scm, notFound, [&](ScHandle service) {
    if (Error err = scm.StartServiceW(service); !err.ok()) {
      return err;
    }
    out << "Started " << serviceName() << "\n";
    return Error();
  });
}

Error stopService(ServiceManager& scm, std::ostream& out) {
  return withService(scm, "service " + serviceName() + " not found", [&](ScHandle service) {
    auto status = scm.ControlService(service, kControlStop);
    if (!status.ok()) {
      return status.error();
    }
    out << "Stop requested, state=" << status->currentState << "\n";
    return Error();
  });
}

ControlOutcome runControl(ServiceManager& scm, const std::string& word,
                          const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& flagOut) {
  if (word == "install") {
    flags::FlagSet set("install");
    std::string* config = set.String("config", "config.json", "path to tallyport config JSON");
    const flags::Outcome parsed = set.Parse(args, flagOut);
    if (parsed != flags::Outcome::kOk) {
      return ControlOutcome{Error(), flags::ExitStatus(parsed)};
    }
    auto abs = scm.GetFullPathNameW(*config);
    if (!abs.ok()) {
      return ControlOutcome{abs.error(), std::nullopt};
    }
    return ControlOutcome{installService(scm, *abs, out), std::nullopt};
  }
  if (word == "remove") {
    return ControlOutcome{removeService(scm, out), std::nullopt};
  }
  if (word == "start") {
    return ControlOutcome{startService(scm, out), std::nullopt};
  }
  if (word == "stop") {
    return ControlOutcome{stopService(scm, out), std::nullopt};
  }
  return ControlOutcome{Error::New("unknown subcommand " + text::Quote(word)), std::nullopt};
}

}  // namespace tp::ingest
