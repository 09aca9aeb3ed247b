#include "lib/http/tls.h"

#include <cstring>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

#include "lib/fileio/fileio.h"

namespace tp::http {

namespace {

// What one read() of a TLS connection may take in: four full records.
constexpr std::size_t kReadAheadBytes = 4 * (16 * 1024 + 256);

namespace ssl = boost::asio::ssl;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string OpensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "unknown error";
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The client's list is a sequence of length-prefixed names; h2 wins over http/1.1.
  const unsigned char* chosen = nullptr;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) {
      break;
    }
    const unsigned char* name = in + i + 1;
    if (len == 2 && std::memcmp(name, "h2", 2) == 0) {
      chosen = in + i;
      break;
    }
    if (len == 8 && std::memcmp(name, "http/1.1", 8) == 0 && chosen == nullptr) {
      chosen = in + i;
    }
    i += 1 + len;
  }
  if (chosen == nullptr) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen + 1;
  *outlen = chosen[0];
  return SSL_TLSEXT_ERR_OK;
}

// Refuses every request for a pass phrase, so OpenSSL never prompts on the terminal.
int NoPassPhrase(char*, int, int, void*) { return -1; }

// PEM text whose private key is encrypted: PKCS #8 ("ENCRYPTED PRIVATE KEY") or the older
// form with a "Proc-Type: 4,ENCRYPTED" header.
bool IsEncryptedKey(std::string_view pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

// When a file holds what the other file should (a key where the certificate belongs, or the
// reverse), the hint that names both files.
std::string WrongWayRound(std::string_view pem, std::string_view other_kind,
                          const std::string& cert_file, const std::string& key_file) {
  if (pem.find(std::string(" ") + std::string(other_kind) + "-----") == std::string_view::npos) {
    return "";
  }
  return " (certificate " + cert_file + ", key " + key_file +
         ": are the two files given the wrong way round?)";
}

}  // namespace

Result<std::unique_ptr<ssl::context>> NewServerTlsContext(const std::string& cert_file,
                                                          const std::string& key_file) {
  auto cert_pem = fileio::ReadFile(cert_file);
  if (!cert_pem.ok()) {
    return cert_pem.error();
  }
  auto key_pem = fileio::ReadFile(key_file);
  if (!key_pem.ok()) {
    return key_pem.error();
  }

  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // A client that ends its sending half without close_notify may still read our answer
  // (a 400 for a body cut short): treat that end like a clean one instead of failing the
  // connection for writing too.
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Buffers only while a record is in flight; writes may be partial and retried from a
  // buffer that moved (Beast rebuilds its buffer sequences between calls).
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read ahead: one read() takes in whatever has arrived, several records at a time, instead
  // of two calls per record (its header, then the rest). With the buffers released when
  // drained, an idle connection still holds none.
  SSL_CTX_set_read_ahead(native, 1);
  SSL_CTX_set_default_read_buffer_len(native, kReadAheadBytes);
  // No TLS 1.3 session tickets: issuing them leaves about 7 KB behind on every connection
  // (7 MB more per 1,000 idle ones), and resuming saves an agent little: the key exchange is
  // made again on resumption all the same.
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);

  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> cert_bio(
      BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return Error::New("tls: failed to find a certificate in " + cert_file +
                      WrongWayRound(*cert_pem, "PRIVATE KEY", cert_file, key_file));
  }
  if (SSL_CTX_use_certificate(native, leaf.get()) != 1) {
    return Error::New("tls: " + OpensslError());
  }
  for (;;) {
    X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    if (extra == nullptr) {
      ERR_clear_error();  // the end of the chain
      break;
    }
    if (SSL_CTX_add0_chain_cert(native, extra) != 1) {
      X509_free(extra);
      return Error::New("tls: " + OpensslError());
    }
  }

  std::unique_ptr<BIO, BioFree> key_bio(
      BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  if (IsEncryptedKey(*key_pem)) {
    // Never ask for a pass phrase: a service has no terminal, and a prompt would hang it.
    return Error::New("tls: the private key in " + key_file +
                      " is encrypted, which is not supported: decrypt it with \"openssl pkey -in " +
                      key_file + " -out <new key file>\"");
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassPhrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return Error::New("tls: failed to find a private key in " + key_file +
                      WrongWayRound(*key_pem, "CERTIFICATE", cert_file, key_file));
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key (certificate " + cert_file +
                      ", key " + key_file + ")");
  }
  return ctx;
}

bool NegotiatedHttp2(detail::TlsStream& stream) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  return len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

std::string TlsErrorText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == ssl::error::stream_truncated) {
    return "EOF";
  }
  return ec.message();
}

}  // namespace tp::http
