/*
 * Downloads one file over https and reduces each way it can go wrong to a single DownloadFault.
 * The size cap is enforced while bytes arrive, through the progress callback, which also records
 * what the later fault choice needs. A pinned file is then read back from disk and compared by
 * size and SHA-256, and removed when either differs. Without a pin, only the cap and the client's
 * own result decide.
 */
#include "media/downloads.h"

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <span>

#include "core/download_pins.h"
#include "core/services.h"
#include "platform/files.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// The file's SHA-256 in lower-case hex, read piece by piece; nothing when unreadable.
std::optional<std::string> file_sha256(const fs::path& path) {
  auto file = platform::OpenFile::open(path, false);
  if (!file) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::string buffer(1 << 20, '\0');
  for (uint64_t offset = 0;;) {
    auto n = file->read_at(offset, std::span<char>(buffer.data(), buffer.size()));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    // Advances by what was actually read, so a short read is simply continued; only a read of zero
    // bytes ends the loop.
    offset += *n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    // Each byte gives two digits, high half first: 175 becomes "af".
    hex += k_hex[digest[i] >> 4];
    hex += k_hex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

std::expected<void, DownloadFailure> download_checked(const CheckedDownload& d) {
  if (!d.url.starts_with("https://")) return std::unexpected(DownloadFailure{DownloadFault::not_secure, {}, 0});
  const auto pin = download_pin(d.pin_name);
  // A pinned file may not exceed its exact size. An unpinned one may reach twice the expected
  // bytes, so 100 expected allows 200, and an expected size of 0 refuses the first byte.
  const uint64_t cap = pin ? pin->size : 2 * d.expected_bytes;

  HttpRequest request;
  request.url = d.url;
  request.cancel = d.cancel;
  request.idle_limit_ms = timing_ms("download_idle_limit");
  request.receive_buffer = 256 * 1024;
  bool too_large = false;
  uint64_t received = 0;
  std::optional<uint64_t> total;
  const HttpProgress progress = [&](uint64_t got, std::optional<uint64_t> length) {
    received = got;
    total = length;
    if (got > cap) {
      too_large = true;
      // Returning false makes the client stop; the flag tells the code below that the cap was the
      // reason.
      return false;
    }
    if (d.progress) d.progress(got, length);
    return true;
  };
  HttpClientConfig client;
  client.connect_timeout_ms = 0;
  auto answer = http_download(client, request, d.target, progress);
  if (!answer) {
    const auto& e = answer.error();
    // The order matters, as several of these can hold at once. The cap comes first because that
    // stop was made here, and a stop partway would otherwise also match the early case, where
    // fewer bytes came than announced.
    if (too_large) return std::unexpected(DownloadFailure{DownloadFault::too_large, {}, e.status});
    if (e.cancelled) return std::unexpected(DownloadFailure{DownloadFault::cancelled, e.message, e.status});
    if (e.idle) return std::unexpected(DownloadFailure{DownloadFault::idle, e.message, e.status});
    if (!e.head_received()) return std::unexpected(DownloadFailure{DownloadFault::send, e.message, 0});
    if (total && received < *total) return std::unexpected(DownloadFailure{DownloadFault::early, e.message, e.status});
    // Only the start of the client's message tells a failed write from a failed read, so this text
    // must match the client's wording.
    if (e.message.starts_with("Couldn't save")) return std::unexpected(DownloadFailure{DownloadFault::save, e.message, e.status});
    return std::unexpected(DownloadFailure{DownloadFault::read, e.message, e.status});
  }
  if (!answer->ok()) return std::unexpected(DownloadFailure{DownloadFault::status, {}, answer->status});
  if (pin) {
    const auto info = platform::file_info(d.target, false);
    const auto hash = file_sha256(d.target);
    // A file that cannot be examined or hashed counts as a mismatch too. The hash comparison is
    // exact, so pins must be in lower-case hex.
    if (!info || info->size != pin->size || !hash || *hash != pin->sha256) {
      (void)platform::remove_file(d.target);
      return std::unexpected(DownloadFailure{DownloadFault::mismatch, {}, answer->status});
    }
  }
  return {};
}

}  // namespace tovan
