// One request on its way through libcurl: the easy handle configured from a Request, the
// answer as it arrives, and the finished exchange turned into a Result<Response>.
//
// Threads: a Transfer is built on the thread that calls Do() and from then on used only on the
// client's strand. Ownership: the Transfer owns its easy handle and the Request, whose URL and
// body curl reads in place while the exchange runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "lib/error/error.h"
#include "lib/httpclient/httpclient.h"

namespace tp::httpclient {

// How every connection's socket is opened and closed, so that the client owns the sockets that
// it watches. `context` is passed to both callbacks and must outlive every connection.
struct SocketHooks {
  curl_opensocket_callback open = nullptr;
  curl_closesocket_callback close = nullptr;
  void* context = nullptr;
};

// Starts curl's global state once per process; safe from any thread.
Error initCurlOnce();

// A malformed request's kInvalidRequest error, or ok.
Error checkRequest(const Request& request);

class Transfer {
 public:
  // An easy handle for `request` (which checkRequest accepted) with the whole-exchange limit
  // `timeout`.
  static Result<std::unique_ptr<Transfer>> New(Request request, std::chrono::milliseconds timeout,
                                               const SocketHooks& hooks);
  ~Transfer();

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The handle to add to a multi handle; it stays owned by this Transfer.
  CURL* easy() const { return easy_; }

  // The outcome once curl reports the exchange done with `code`: the Response when the answer's
  // head arrived, else the error. Call once.
  Result<Response> Finish(CURLcode code);

 private:
  explicit Transfer(Request request);

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onStart(void* self, char* primary_ip, char* local_ip, int primary_port,
                     int local_port);

  Request request_;
  // The request has gone out once.
  bool started_ = false;
  // libcurl tried to send it again, and was refused.
  bool resend_refused_ = false;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  Response response_;
  // The code and phrase of the latest status line; interim (1xx) answers are replaced by the
  // final one.
  int line_code_ = 0;
  std::string reason_;
  // The final answer's head ended (its blank line arrived).
  bool head_done_ = false;
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace tp::httpclient
