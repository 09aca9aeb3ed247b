#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/httpclient/platform.h"

namespace tp::httpclient {

CURLcode ApplySystemTrust(CURL*) {
  // libcurl as built for the system already points at the system's bundle of trusted roots
  // (/etc/ssl/certs on Debian); setting nothing keeps it.
  return CURLE_OK;
}

curl_socket_t DuplicateSocket(curl_socket_t s) {
  int copy = fcntl(s, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? CURL_SOCKET_BAD : copy;
}

bool SameSocket(curl_socket_t copy, curl_socket_t original) {
  struct stat a {};
  struct stat b {};
  if (fstat(copy, &a) != 0 || fstat(original, &b) != 0) {
    return false;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void CloseSocket(curl_socket_t s) { ::close(s); }

}  // namespace tp::httpclient
