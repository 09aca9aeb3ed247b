#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "lib/httpclient/platform.h"

namespace tp::httpclient {

CURLcode ApplySystemTrust(CURL* easy) {
  // Windows keeps its trusted roots in the certificate store, not in a file.
  return curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

curl_socket_t DuplicateSocket(curl_socket_t s) {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(s, GetCurrentProcessId(), &info) != 0) {
    return CURL_SOCKET_BAD;
  }
  SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                           WSA_FLAG_OVERLAPPED);
  return copy == INVALID_SOCKET ? CURL_SOCKET_BAD : copy;
}

bool SameSocket(curl_socket_t copy, curl_socket_t original) {
  // Handles have no identity to compare, but the sockets curl opens on its own are bound
  // loopback TCP sockets whose local addresses differ, so equal names mean the same socket.
  sockaddr_storage a{};
  sockaddr_storage b{};
  int a_len = sizeof(a);
  int b_len = sizeof(b);
  if (getsockname(copy, reinterpret_cast<sockaddr*>(&a), &a_len) != 0 ||
      getsockname(original, reinterpret_cast<sockaddr*>(&b), &b_len) != 0) {
    return false;
  }
  return a_len == b_len && std::memcmp(&a, &b, static_cast<size_t>(a_len)) == 0;
}

void CloseSocket(curl_socket_t s) { closesocket(s); }

}  // namespace tp::httpclient
