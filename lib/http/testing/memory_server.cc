#include "lib/http/testing/memory_server.h"

#include <map>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/http/internal.h"

namespace tp::http {

namespace net = boost::asio;

struct Server::Impl {
  std::shared_ptr<detail::Shared> shared = std::make_shared<detail::Shared>();
  // Only for executors(): the writers made for the server keep theirs but never use them here.
  net::io_context ioc{1};
};

namespace {

// The servers alive, for ServeInMemory to find what New was given.
std::map<const Server*, std::shared_ptr<detail::Shared>>& Servers() {
  // Never destroyed: servers held by static objects may go after it at exit.
  static auto& all = *new std::map<const Server*, std::shared_ptr<detail::Shared>>;
  return all;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Servers()[this] = impl_->shared;
}

Server::~Server() { Servers().erase(this); }

std::unique_ptr<Server> Server::New(Options options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  if (options.memory_budget != 0) {
    impl->shared->budget = std::make_unique<MemoryBudget>(options.memory_budget);
  }
  impl->shared->options = std::move(options);
  impl->shared->handler = std::move(handler);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Stop() {}

std::vector<net::any_io_executor> Server::executors() const { return {impl_->ioc.get_executor()}; }

// None: the connection's own loop is all that runs here, so handlers do their work inline.
net::any_io_executor Server::workers() const { return {}; }

Error Server::Listen(const std::string&, const std::string&) {
  return Error::New("http: the in-memory server does not listen");
}

Error Server::ListenPlain() { return Error::New("http: the in-memory server does not listen"); }

std::optional<std::int64_t> Server::CertificateNotAfter() const { return std::nullopt; }

unsigned short Server::Port() const { return 0; }

MemoryBudget* Server::memory_budget() const { return impl_->shared->Budget(); }

Error Server::Serve() { return Error::New("http: the in-memory server does not listen"); }

Error Server::ListenAndServeTLS(const std::string& cert_file, const std::string& key_file) {
  return Listen(cert_file, key_file);
}

Error Server::Shutdown(std::chrono::steady_clock::time_point) {
  impl_->shared->shutting_down = true;
  return Error();
}

namespace testing {

Exchange ServeInMemory(Server& server, Protocol protocol, const Script& script) {
  const std::shared_ptr<detail::Shared> shared = Servers().at(&server);
  const std::string remote = "192.0.2.1:4711";
  Exchange out;
  // Declared first, destroyed last: what the handlers still hold goes with it.
  net::io_context ioc(1);
  auto stream = std::make_shared<MemoryStream>(ioc.get_executor());
  auto watchdog = std::make_shared<detail::Watchdog>(stream);
  watchdog->Start();
  bool http2_ended = false;
  if (protocol == Protocol::kHttp1) {
    detail::StartHttp1(shared, stream, watchdog, remote);
  } else {
    // As the listener serves a connection that chose h2: the session keeps its own time.
    watchdog->Stop();
    net::co_spawn(ioc, detail::ServeHttp2(shared, stream, remote),
                  [&http2_ended, stream, watchdog](std::exception_ptr) {
                    http2_ended = true;
                    watchdog->Stop();
                    stream->Close();
                  });
  }

  std::size_t next = 0;
  bool input_ended = false;
  bool shut = false;
  for (;;) {
    if (ioc.stopped()) {
      ioc.restart();
    }
    const std::size_t ran = ioc.poll();
    out.handlers += ran;
    if (out.handlers > script.max_steps) {
      out.out_of_steps = true;
      break;
    }
    if (ran > 0) {
      continue;
    }
    // Nothing is ready: the server waits for the client.
    if (!shut && next == script.shutdown_before) {
      shut = true;
      shared->shutting_down = true;
      std::lock_guard lock(shared->mu);
      shared->BeginShutdowns();
      continue;
    }
    if (next < script.writes.size()) {
      stream->Arrive(script.writes[next++]);
      continue;
    }
    if (!input_ended) {
      input_ended = true;
      stream->EndInput();
      continue;
    }
    break;
  }
  shared->shutting_down = false;
  out.ended = protocol == Protocol::kHttp1 ? stream->closed() : http2_ended;
  out.written = stream->written();
  out.sent_close_notify = stream->sent_close_notify();
  out.unread = stream->unread();
  return out;
}

}  // namespace testing

}  // namespace tp::http
