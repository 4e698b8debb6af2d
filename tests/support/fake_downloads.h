#pragma once
// A loopback download host for the voice and transcription tests, over TLS
// from a CA the test makes (trusted through set_http_ca_file_for_tests or the
// override file's "http_ca_file"). Each path serves a file, and may misbehave:
// cut short after announcing its length, stall, pause at a byte until the
// test releases it, or send the request on elsewhere. Other paths answer 404.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace tovan::test {

// A CA and a certificate for 127.0.0.1, made with the openssl command.
class LoopbackCa {
 public:
  LoopbackCa();
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  FakeHttpOptions options() const;

 private:
  TempDir dir_;
};

struct FakeDownload {
  std::string bytes;
  std::optional<size_t> cut_at;    // announce the whole length, close after this many
  std::optional<size_t> stall_at;  // send this many, then nothing until the client goes
  std::optional<size_t> pause_at;  // send this many, then wait for release()
  std::string redirect_to;         // a 302 to this path instead
  int status = 200;
};

class FakeDownloads {
 public:
  FakeDownloads();
  ~FakeDownloads();
  void serve(const std::string& path, FakeDownload download);
  // Lets every paused answer go on.
  void release();
  // True once an answer has stopped at its pause.
  bool wait_for_pause(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string base_url() const { return server_->base_url(); }
  std::filesystem::path ca_file() const { return ca_.ca_file(); }
  std::vector<FakeRequest> requests() const { return server_->requests(); }

 private:
  void answer(const FakeRequest& request, FakeReply& reply);
  LoopbackCa ca_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, FakeDownload> files_;
  bool released_ = false;
  bool paused_ = false;
  bool closing_ = false;
  std::unique_ptr<FakeHttpServer> server_;
};

// The SHA-256 of the bytes in lower-case hex.
std::string sha256_of(const std::string& bytes);

}  // namespace tovan::test
