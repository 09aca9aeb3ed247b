#include "server/ingest/service_server.h"

#include <mutex>
#include <utility>

#include "lib/http/server.h"
#include "server/ingest/config.h"

namespace tp::ingest {

namespace {

class ServiceServer final : public winsvc::ServiceServer {
 public:
  ServiceServer(Config cfg, std::unique_ptr<BuiltServer> built,
                std::function<void(unsigned short)> listening)
      : cfg_(std::move(cfg)), built_(std::move(built)), listening_(std::move(listening)) {}

  Error Serve() override {
    http::Server& server = *built_->http;
    Error err;
    {
      std::lock_guard lock(gate_);
      if (stopping_) {
        return Error::Of(http::kServerClosed, std::string(http::kServerClosed.name));
      }
      err = server.Listen(cfg_.tls_cert_path, cfg_.tls_key_path);
      if (err.ok()) {
        err = built_->StartMetrics();
      }
    }
    if (err.ok()) {
      if (listening_) {
        listening_(server.Port());
      }
      err = server.Serve();
    }
    return err.ok() ? Error::New("http: listener ended") : err;
  }

  void Shutdown(std::chrono::steady_clock::time_point deadline) override {
    {
      // The server's shutdown closes only a listener that is already bound: wait for a bind in
      // progress, and stop one that has not begun from binding, since nothing would close it.
      std::lock_guard lock(gate_);
      stopping_ = true;
    }
    // A request still running at the deadline is not waited for any longer.
    (void)built_->http->Shutdown(deadline);
  }

 private:
  const Config cfg_;
  std::unique_ptr<BuiltServer> built_;
  std::function<void(unsigned short)> listening_;
  std::mutex gate_;
  bool stopping_ = false;
};

}  // namespace

Result<std::unique_ptr<winsvc::ServiceServer>> MakeServiceServer(const std::string& config_path,
                                                                 ServiceServerOptions options) {
  auto cfg = LoadConfig(config_path);
  if (!cfg.ok()) {
    return Error::Wrap("config error", cfg.error());
  }
  auto built = BuildServer(*cfg, options.limits);
  if (!built.ok()) {
    return built.error();
  }
  return std::unique_ptr<winsvc::ServiceServer>(std::make_unique<ServiceServer>(
      std::move(*cfg), std::move(*built), std::move(options.listening)));
}

}  // namespace tp::ingest
