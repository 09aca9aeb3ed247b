// The server's HTTP/2 request path with the agent API's real handlers, fed an input as the
// bytes one client connection sends after choosing h2 (see http_harness.h for the first
// byte). Besides the sanitizers and the harness's checks: everything the server wrote is a
// sequence of whole, valid HTTP/2 frames starting with its SETTINGS; every header block
// decodes with one HPACK decoder for the connection, as a client's would, into a response
// that starts with a three-digit :status and carries no connection-specific header; a
// stream's DATA follows its HEADERS, ends at most once, and matches its content-length (or is
// absent, for HEAD); nothing follows a stream's end or its reset.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/http_harness.h"

namespace {

using tp::fuzz::Check;

struct StreamState {
  bool answered = false;  // the final HEADERS came
  bool ended = false;
  bool reset = false;
  std::optional<std::uint64_t> length;
  std::uint64_t data = 0;
};

std::uint32_t Read32(const uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

class Inflater {
 public:
  Inflater() { Check(nghttp2_hd_inflate_new(&inflater_) == 0); }
  ~Inflater() { nghttp2_hd_inflate_del(inflater_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes one response header block into `stream`.
  void Response(std::string_view block, StreamState& stream) {
    const auto* in = reinterpret_cast<const uint8_t*>(block.data());
    std::size_t left = block.size();
    bool first = true;
    std::optional<unsigned> status;
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      Check(used >= 0);
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        const std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (first) {
          Check(name == ":status" && value.size() == 3);
          unsigned code = 0;
          for (char c : value) {
            Check(c >= '0' && c <= '9');
            code = code * 10 + static_cast<unsigned>(c - '0');
          }
          Check(code >= 200 && code <= 599);
          status = code;
        } else {
          Check(!name.empty() && name.front() != ':');
          for (char c : name) {
            Check(!(c >= 'A' && c <= 'Z'));
          }
          Check(name != "connection" && name != "keep-alive" && name != "transfer-encoding" &&
                name != "upgrade" && name != "proxy-connection");
          if (name == "content-length") {
            Check(!stream.length.has_value() && !value.empty() && value.size() < 19);
            std::uint64_t n = 0;
            for (char c : value) {
              Check(c >= '0' && c <= '9');
              n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            stream.length = n;
          }
        }
        first = false;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      Check(used > 0 || (flags & NGHTTP2_HD_INFLATE_EMIT));
    }
    Check(left == 0 && status.has_value());
    const bool bodyless = *status == 204 || *status == 304;
    Check(bodyless != stream.length.has_value());
  }

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

void CheckFrames(std::string_view written) {
  Inflater inflater;
  std::map<std::uint32_t, StreamState> streams;
  const auto* p = reinterpret_cast<const uint8_t*>(written.data());
  std::size_t off = 0;
  bool first = true;
  const auto header = [&](std::size_t at, std::size_t& len, uint8_t& type, uint8_t& flags,
                          std::uint32_t& id) {
    Check(written.size() - at >= 9);
    len = static_cast<std::size_t>(p[at]) << 16 | static_cast<std::size_t>(p[at + 1]) << 8 |
          p[at + 2];
    type = p[at + 3];
    flags = p[at + 4];
    id = Read32(p + at + 5) & 0x7fffffffu;
    Check(written.size() - at - 9 >= len);
  };
  while (off < written.size()) {
    std::size_t len = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    std::uint32_t id = 0;
    header(off, len, type, flags, id);
    const uint8_t* payload = p + off + 9;
    off += 9 + len;
    if (first) {
      Check(type == NGHTTP2_SETTINGS && !(flags & NGHTTP2_FLAG_ACK));
      first = false;
    }
    switch (type) {
      case NGHTTP2_DATA: {
        Check(id % 2 == 1 && !(flags & NGHTTP2_FLAG_PADDED));
        StreamState& s = streams[id];
        Check(s.answered && !s.ended && !s.reset);
        s.data += len;
        Check(!s.length || s.data <= *s.length);
        if (flags & NGHTTP2_FLAG_END_STREAM) {
          s.ended = true;
          Check(s.data == 0 || !s.length || s.data == *s.length);
        }
        break;
      }
      case NGHTTP2_HEADERS: {
        Check(id % 2 == 1 && !(flags & (NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_PRIORITY)));
        std::string block(reinterpret_cast<const char*>(payload), len);
        bool end_headers = flags & NGHTTP2_FLAG_END_HEADERS;
        while (!end_headers) {
          std::size_t clen = 0;
          uint8_t ctype = 0;
          uint8_t cflags = 0;
          std::uint32_t cid = 0;
          header(off, clen, ctype, cflags, cid);
          Check(ctype == NGHTTP2_CONTINUATION && cid == id);
          block.append(written.data() + off + 9, clen);
          off += 9 + clen;
          end_headers = cflags & NGHTTP2_FLAG_END_HEADERS;
        }
        StreamState& s = streams[id];
        Check(!s.answered && !s.ended && !s.reset);  // no trailers, no second answer
        inflater.Response(block, s);
        s.answered = true;
        if (flags & NGHTTP2_FLAG_END_STREAM) {
          s.ended = true;
        }
        break;
      }
      case NGHTTP2_RST_STREAM:
        Check(len == 4 && id != 0);
        Check(!streams[id].reset);
        streams[id].reset = true;
        break;
      case NGHTTP2_SETTINGS:
        Check(id == 0 && ((flags & NGHTTP2_FLAG_ACK) ? len == 0 : len % 6 == 0));
        break;
      case NGHTTP2_PING:
        Check(id == 0 && len == 8 && (flags & NGHTTP2_FLAG_ACK));
        break;
      case NGHTTP2_GOAWAY:
        Check(id == 0 && len >= 8);
        break;
      case NGHTTP2_WINDOW_UPDATE:
        Check(len == 4 && (Read32(payload) & 0x7fffffffu) != 0);
        break;
      default:
        // No pushes, no stray CONTINUATION, no other types from this server.
        Check(false);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tp::http::testing::Exchange out =
      tp::fuzz::ServeInput(tp::http::testing::Protocol::kHttp2, data, size);
  CheckFrames(out.written);
  return 0;
}
