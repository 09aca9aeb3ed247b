// One request on its way through libcurl: the easy handle configured from a Request, the
// answer as it arrives, and the finished exchange turned into a Result<Response>.
//
// Threads: a Transfer is built on the thread that calls Do() and from then on used only on the
// client's strand. Ownership: the Transfer owns its easy handle and the Request, whose URL and
// body curl reads in place while the exchange runs, and whose producer it pulls from.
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
Error InitCurlOnce();

// A malformed request's kInvalidRequest error, or ok.
Error CheckRequest(const Request& request);

class Transfer {
 public:
  // An easy handle for `request` (which CheckRequest accepted) with the whole-exchange limit
  // `timeout`. A producer's first kWholeBodyLimit bytes are taken here: its error is returned.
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

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* buffer, size_t size, size_t count, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  // Takes the producer's first pieces: the whole body when it ends within kWholeBodyLimit
  // (the producer is then dropped), else the start of a body sent as it is made.
  Error TakeFirstPieces();
  // Fills curl's upload buffer from the start taken, then from the producer.
  size_t ReadBody(char* buffer, size_t room);
  static int OnStart(void* self, char* primary_ip, char* local_ip, int primary_port,
                     int local_port);

  Request request_;
  // A produced body goes out as it is made; request_.body holds its start until sent.
  bool streamed_ = false;
  // What is left to hand to curl of the start or of the producer's latest piece.
  std::string_view piece_;
  // The start has gone to curl and been let go; the producer has ended the body.
  bool start_sent_ = false;
  bool produced_all_ = false;
  // The producer's error that ended the exchange.
  Error producer_error_;
  // The request has gone out once.
  bool started_ = false;
  // libcurl tried to send it again, and was refused.
  bool resend_refused_ = false;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  Response response_;
  // The phrase of the latest status line (its code is curl's CURLINFO_RESPONSE_CODE); interim
  // (1xx) answers are replaced by the final one.
  std::string reason_;
  // The final answer's head ended (its blank line arrived).
  bool head_done_ = false;
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace tp::httpclient
