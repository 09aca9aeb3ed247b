// A build of http::Server without sockets or TLS, for fuzzing the request paths: linked in
// place of server.cc (with the sessions compiled over MemoryStream, see internal.h), it keeps
// the options and the handler that Server::New is given and serves one connection at a time
// from memory with the real HTTP/1.1 and HTTP/2 sessions.
//
// Listen, Serve and ListenAndServeTLS fail; Shutdown only marks the server as shutting down.
// Used from one thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "lib/http/server.h"

namespace tp::http::testing {

enum class Protocol { kHttp1, kHttp2 };

// How one connection went.
struct Exchange {
  std::string written;       // every byte the server wrote
  bool ended = false;        // the session ended and closed the connection
  bool sent_close_notify = false;
  std::size_t unread = 0;    // client bytes the server never read
  std::size_t handlers = 0;  // handlers run: the io_context's steps, in all
  bool out_of_steps = false;
};

struct Script {
  // The client's writes, in order. Each arrives once everything the previous one set off has
  // run (the server waits for more); then the client closes its sending side.
  std::span<const std::string> writes;
  // The server begins its graceful shutdown before this write arrives (writes.size(): before
  // the client's end; anything larger: never).
  std::size_t shutdown_before = static_cast<std::size_t>(-1);
  // A bound on the handlers run, so that no input runs for long.
  std::size_t max_steps = 200000;
};

// Serves one connection of `protocol` from `script` on a fresh io_context of its own. No
// timer fires on wall time unless a run takes as long as the server's limits.
Exchange ServeInMemory(Server& server, Protocol protocol, const Script& script);

}  // namespace tp::http::testing
