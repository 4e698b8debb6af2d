// TLS for the loopback HTTP fake, apart from it so that a program without
// TLS tests (a benchmark) can use the fake without linking OpenSSL's TLS.
#include <openssl/ssl.h>
#include <signal.h>

#include <mutex>
#include <stdexcept>

#include "support/fake_http.h"

namespace tovan::test {

namespace {

class OpenSslLink : public FakeTlsLink {
 public:
  explicit OpenSslLink(SSL* ssl) : ssl_(ssl) {}
  ~OpenSslLink() override { SSL_free(ssl_); }
  long read(char* buf, size_t n) override {
    const int r = SSL_read(ssl_, buf, static_cast<int>(n));
    if (r > 0) return r;
    return SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const int w = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  void close() override { SSL_shutdown(ssl_); }

 private:
  SSL* ssl_;
};

class OpenSslServer : public FakeTls {
 public:
  OpenSslServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
      : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("the test server's certificate could not be loaded");
  }
  ~OpenSslServer() override { SSL_CTX_free(ctx_); }
  std::unique_ptr<FakeTlsLink> accept(int fd) override {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    return std::make_unique<OpenSslLink>(ssl);
  }

 private:
  SSL_CTX* ctx_;
};

}  // namespace

std::shared_ptr<FakeTls> fake_tls(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  // OpenSSL writes to the socket with write(): a client that goes away
  // mid-answer must not end the test with SIGPIPE.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  return std::make_shared<OpenSslServer>(certificate, key);
}

}  // namespace tovan::test
