// TLS settings of the HTTPS server: the context built from the PEM files, ALPN, error texts.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "lib/error/error.h"
#include "lib/http/internal.h"

namespace tp::http {

// A server context for TLS 1.2 and 1.3 with the certificate chain (leaf first) and the
// private key read from PEM files; fails when either cannot be read or they do not match.
// ALPN selects "h2" when the client offers it, else "http/1.1".
Result<std::unique_ptr<boost::asio::ssl::context>> NewServerTlsContext(const std::string& cert_file,
                                                                       const std::string& key_file);

// True when the handshake chose HTTP/2.
bool NegotiatedHttp2(detail::TlsStream& stream);

// The text of a handshake or TLS I/O failure.
std::string TlsErrorText(const boost::system::error_code& ec);

}  // namespace tp::http
