/*
 * Serves canned files over TLS on loopback, with a throwaway authority and host certificate made
 * by the openssl command, and can break off, stall or pause a body partway. The server's handler
 * copies the entry for the requested path under the mutex, then sends it unlocked. A pause is a
 * two-way signal: the handler sets paused_ for wait_for_pause() and waits until release() or the
 * destructor sets released_.
 */
#include "support/fake_downloads.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tovan::test {

namespace {

// ASSERT macros need a void function and cannot stand in a constructor, hence this helper. A
// failure returns from here only; the caller goes on.
void run_openssl(const std::vector<std::string>& argv) {
  auto result = platform::run_process(argv, "");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->exit_code, 0) << result->err;
}

}  // namespace

LoopbackCa::LoopbackCa() {
  const auto p = [&](const std::string& name) { return (dir_.path() / name).string(); };
  run_openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Tovan Test CA", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // Signing takes its extensions from this file, so it must exist before the x509 command. Clients
  // connecting by address match the IP entry, not the CN.
  write_file(dir_.path() / "host.ext",
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run_openssl({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               p("host.key"), "-out", p("host.csr"), "-subj", "/CN=loopback"});
  run_openssl({"openssl", "x509", "-req", "-in", p("host.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
               "-set_serial", "1", "-days", "2", "-out", p("host.pem"), "-extfile", p("host.ext")});
}

FakeHttpOptions LoopbackCa::options() const {
  return {fake_tls(dir_.path() / "host.pem", dir_.path() / "host.key")};
}

FakeDownloads::FakeDownloads() {
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest& r, FakeReply& reply) { answer(r, reply); },
                                             ca_.options());
}

FakeDownloads::~FakeDownloads() {
  {
    // Wakes a paused answer before the server goes; closing_ makes it return without sending the
    // rest.
    std::lock_guard lock(mutex_);
    closing_ = true;
    released_ = true;
  }
  changed_.notify_all();
  server_.reset();
}

void FakeDownloads::serve(const std::string& path, FakeDownload download) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(download);
}

// The flag stays set, so a release that comes before the pause is not lost.
void FakeDownloads::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool FakeDownloads::wait_for_pause(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return paused_; });
}

void FakeDownloads::answer(const FakeRequest& request, FakeReply& reply) {
  FakeDownload d;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(request.path);
    if (it == files_.end()) return reply.send(404, "Not Found");
    d = it->second;
  }
  // A redirect wins over status, and redirect_to is a path on this same server.
  if (!d.redirect_to.empty()) return reply.send(302, "", {{"Location", base_url() + d.redirect_to}});
  if (d.status != 200) return reply.send(d.status, "no");
  // Announces the full size even when the body will be cut, so the client can tell that bytes are
  // missing.
  reply.send_head(200, {{"Content-Type", "application/octet-stream"}}, d.bytes.size());
  // cut_at wins over stall_at, and that over pause_at; a point past the end is held to the size.
  // With 200,000 bytes and cut_at 100,000, pieces of 65,536 and 34,464 bytes go out.
  const size_t first = std::min(d.bytes.size(), d.cut_at.value_or(d.stall_at.value_or(d.pause_at.value_or(d.bytes.size()))));
  // Pieces of 64 KiB, so the client sees progress on the way.
  for (size_t at = 0; at < first; at += 65536)
    if (!reply.write(std::string_view(d.bytes).substr(at, std::min<size_t>(65536, first - at)))) return;
  if (d.cut_at) return;
  if (d.stall_at) {
    reply.wait_for_client_close(std::chrono::seconds(60));
    return;
  }
  if (d.pause_at) {
    std::unique_lock lock(mutex_);
    paused_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    if (closing_) return;
  }
  // Carries on from the pause point; without a pause, first is already the full size and nothing
  // is left to send.
  for (size_t at = first; at < d.bytes.size(); at += 65536)
    if (!reply.write(std::string_view(d.bytes).substr(at, std::min<size_t>(65536, d.bytes.size() - at)))) return;
}

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    // High half first, so 0xaf becomes "af"; the result is 64 lowercase digits.
    hex += k_hex[b >> 4];
    hex += k_hex[b & 15];
  }
  return hex;
}

}  // namespace tovan::test
