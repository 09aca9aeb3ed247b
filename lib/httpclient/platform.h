// What differs between operating systems in the HTTP client: where trusted roots come from and
// how a socket that curl opened itself is watched. One source file per system implements this
// header (platform_posix.cc, platform_windows.cc); CMake picks the one to build.
//
// Threads: each function may be called from any thread.
#pragma once

#include <curl/curl.h>

namespace tp::httpclient {

// Makes `easy` verify server certificates against the system's trusted roots.
CURLcode ApplySystemTrust(CURL* easy);

// A second handle on socket `s` that stays valid after curl closes `s`, or CURL_SOCKET_BAD.
curl_socket_t DuplicateSocket(curl_socket_t s);

// Whether `copy`, made by DuplicateSocket, still refers to the socket that `original` names
// now (false once curl has closed `original` and its number was given to a new socket).
bool SameSocket(curl_socket_t copy, curl_socket_t original);

// Closes a socket that no watcher owns.
void CloseSocket(curl_socket_t s);

}  // namespace tp::httpclient
