// The storage URLs: their form, and with -connect whether OpenSearch and Loki answer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/httpclient/httpclient.h"
#include "lib/json/json.h"
#include "lib/text/text.h"
#include "server/check/check.h"
#include "server/ingest/redact.h"

namespace tp::check {

namespace {

namespace net = boost::asio;

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// `base` + `path`, without doubling the slash of a base that ends with one.
std::string Below(std::string_view base, std::string_view path) {
  if (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  return std::string(base) + std::string(path);
}

// "<name> <url, password hidden>".
std::string Named(std::string_view name, const std::string& url) {
  return std::string(name) + " " + ingest::RedactURL(url);
}

struct Answer {
  std::optional<httpclient::Response> response;
  std::string failure;  // when no answer came
};

Answer Get(net::io_context& ioc, httpclient::Client& client, const std::string& url) {
  Answer answer;
  net::co_spawn(
      ioc,
      [&client, &answer, url]() -> net::awaitable<void> {
        httpclient::Request request;
        request.method = "GET";
        request.url = url;
        auto r = co_await client.Do(std::move(request));
        if (r.ok()) {
          answer.response = std::move(*r);
        } else {
          answer.failure = r.error().message();
        }
      },
      [&answer](std::exception_ptr e) {
        if (e) {
          answer.failure = "internal error";
        }
      });
  ioc.restart();
  ioc.run();
  return answer;
}

void CheckOpenSearch(net::io_context& ioc, httpclient::Client& client, const std::string& url,
                     Findings& findings) {
  const std::string what = Named("opensearch_url", url);
  Answer a = Get(ioc, client, Below(url, "/"));
  if (!a.response) {
    findings.Error(what + " does not answer: " + ingest::RedactSecret(a.failure, url) +
                   " (is OpenSearch running and reachable from here, through the proxy if "
                   "one is set?)");
    return;
  }
  const httpclient::Response& r = *a.response;
  if (r.status == 401 || r.status == 403) {
    findings.Error(what + " answers " + r.status_text +
                   ": put a user allowed to write events-* and agent-heartbeat into the URL "
                   "(https://user:password@host:9200)");
    return;
  }
  if (r.status < 200 || r.status > 299) {
    findings.Error(what + " answers " + r.status_text + " to GET /: is it OpenSearch?");
    return;
  }
  auto doc = json::Document::Parse(r.body);
  const json::Value* version = doc.ok() ? doc->root().Find("version") : nullptr;
  const json::Value* number = version != nullptr ? version->Find("number") : nullptr;
  if (number == nullptr || number->type() != json::Type::kString) {
    findings.Warning(what + " answers GET / but without a version: is it OpenSearch?");
    return;
  }
  std::string line = what + " answers: version " + std::string(number->AsString());
  if (const json::Value* cluster = doc->root().Find("cluster_name");
      cluster != nullptr && cluster->type() == json::Type::kString) {
    line += ", cluster " + text::Quote(cluster->AsString());
  }
  findings.Note(line);
}

void CheckLoki(net::io_context& ioc, httpclient::Client& client, const std::string& url,
               Findings& findings) {
  const std::string what = Named("loki_url", url);
  Answer a = Get(ioc, client, Below(url, "/ready"));
  if (!a.response) {
    findings.Error(what + " does not answer: " + ingest::RedactSecret(a.failure, url) +
                   " (is Loki running and reachable from here?)");
  } else if (a.response->status != 200) {
    findings.Error(what + " answers " + a.response->status_text +
                   " to GET /ready: Loki is not ready (or this is not Loki's base URL)");
  } else {
    findings.Note(what + " is ready");
  }
}

}  // namespace

bool CheckUrlForm(std::string_view name, const std::string& url, Findings& findings) {
  const std::string what = Named(name, url);
  const std::size_t scheme_end = url.find("://");
  const std::string scheme = Lowered(url.substr(0, scheme_end));
  if (scheme_end == std::string::npos || (scheme != "http" && scheme != "https")) {
    findings.Error(what + ": start it with http:// or https://");
    return false;
  }
  std::string_view authority(url);
  authority.remove_prefix(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const bool has_user = authority.find('@') != std::string_view::npos;
  if (has_user) {
    authority.remove_prefix(authority.rfind('@') + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    port = close == std::string_view::npos ? std::string_view() : host.substr(close + 1);
    host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty() || host == "[]") {
    findings.Error(what + ": no host; write " + scheme + "://host:port");
    return false;
  }
  if (port.starts_with(':')) {
    port.remove_prefix(1);
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || std::stoul(std::string(port)) > 65535) {
      findings.Error(what + ": the port must be a number from 1 to 65535");
      return false;
    }
  }
  if (has_user && scheme == "http" && url.find(':', scheme_end + 3) < url.rfind('@')) {
    findings.Warning(what + ": the password goes over plain http; use https");
  }
  return true;
}

void CheckConnections(const std::string& opensearch_url, const std::string& loki_url,
                      std::chrono::milliseconds timeout, Findings& findings) {
  net::io_context ioc;
  auto client = httpclient::Client::New(ioc.get_executor(), timeout);
  if (!client.ok()) {
    findings.Error("cannot make an HTTP client: " + client.error().message());
    return;
  }
  CheckOpenSearch(ioc, **client, opensearch_url, findings);
  if (!loki_url.empty()) {
    CheckLoki(ioc, **client, loki_url, findings);
  }
  // The client goes before the event loop it runs on; its idle connections close with it.
  client->reset();
  ioc.restart();
  ioc.poll();
}

}  // namespace tp::check
