/*
 * Looks up the newest version on the website, downloads it with its Ed25519 signature, verifies it
 * and puts it in place of the running program. update_loop does all of this by itself in the
 * background, while update_status, fetch_update, swap_in_update and exit_soon offer the same steps
 * one at a time to the window's commands. The steps hand on a file path: download_update saves the
 * update and a ".sig" beside it, and swap_in_update reads and verifies both again. After a swap
 * the program has to end, because the new copy waits for its lock.
 */
#include "app/update.h"
#include "core/json_fields.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_config.h"
#include "core/async.h"
#include "core/http_client.h"
#include "core/services.h"
#include "core/store.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

using Key = std::array<uint8_t, 32>;

// Expects a hex digit and doesn't test for one: '7' gives 7, 'c' and 'C' both give 12.
// key_from_override_file therefore tests its text before converting it.
constexpr uint8_t hex_digit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
}

// Reads exactly 64 digits, two for each byte: "1f" gives 1 << 4 | 15, which is 31.
constexpr Key key_from_hex(std::string_view hex) {
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]);
  return key;
}

// The key whose private half signs the update files; set at build time.
constexpr Key k_update_public_key = key_from_hex(TOVAN_UPDATE_PUBLIC_KEY);
// key_from_hex ignores what follows the 64th digit, so a key that is too long would otherwise
// compile unnoticed.
static_assert(std::string_view(TOVAN_UPDATE_PUBLIC_KEY).size() == 64);

constexpr size_t k_signature_size = 64;
// swap_in_update refuses a smaller file even when its signature is valid.
constexpr size_t k_update_size_floor = 500'000;
// No build of this program comes near it; a larger file is refused before it
// is read into memory.
constexpr uint64_t k_update_size_ceiling = 256ull * 1024 * 1024;
constexpr int64_t k_manifest_time_limit_ms = 20'000;
constexpr std::string_view k_default_update_name = "Tovan-Desktop-update";
#ifdef _WIN32
constexpr std::string_view k_program_file_mark = "MZ";
#else
// The literal is in two pieces because a hex escape takes in every hex digit that follows: in one
// piece the E of ELF would become part of the escape.
constexpr std::string_view k_program_file_mark = "\x7F" "ELF";
#endif

// One swap at a time, and none once one has succeeded: the program is ending.
std::mutex g_swap_mutex;
bool g_swapped = false;

#ifdef TOVAN_TEST_HOOKS
std::mutex g_hooks_mutex;
std::optional<Key> g_test_key;
std::optional<fs::path> g_test_program;
std::atomic<bool> g_fail_writes{false};

std::optional<Key> key_from_override_file() {
  // A static local is initialized once, so the override is read at the first call and a later
  // change to it has no effect in this run.
  static const std::optional<Key> key = []() -> std::optional<Key> {
    auto hex = test_override_text("update_public_key");
    if (!hex || hex->size() != 64 || hex->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::nullopt;
    return key_from_hex(*hex);
  }();
  return key;
}
#endif

// In a build with test hooks the key set by a test comes first, then the override, then the
// built-in key. Without the hooks only the built-in key is used.
Key update_public_key() {
#ifdef TOVAN_TEST_HOOKS
  {
    std::lock_guard lock(g_hooks_mutex);
    if (g_test_key) return *g_test_key;
  }
  if (auto key = key_from_override_file()) return *key;
#endif
  return k_update_public_key;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Trailing slashes are dropped because the callers append paths that begin with "/". The download
// prefix is compared character by character, so a doubled slash would matter there.
std::string update_base() {
  auto base = service_url("update");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Whether the 32 bytes decode as a point of edwards25519 (RFC 8032, 5.1.3).
bool point_decodes(const Key& key) {
  // An Ed25519 key holds y in little-endian order, with the sign of x in the top bit of the last
  // byte. Reversed for BN_bin2bn, that byte comes first, so the sign is bit 0x80 of big_endian[0]
  // and has to be masked off to leave y.
  std::array<uint8_t, 32> big_endian;
  std::reverse_copy(key.begin(), key.end(), big_endian.begin());
  const bool x_odd = big_endian[0] & 0x80;
  big_endian[0] &= 0x7F;
  BN_CTX* ctx = BN_CTX_new();
  if (!ctx) return false;
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* x2 = BN_CTX_get(ctx);
  bool ok = false;
  // p becomes 2^255 - 19. Testing x2 covers all the BN_CTX_get calls, because once one fails the
  // later ones return null too. A y of p or more isn't a canonical encoding and is refused.
  if (x2 && BN_set_bit(p, 255) && BN_sub_word(p, 19) && BN_bin2bn(big_endian.data(), 32, y) && BN_cmp(y, p) < 0) {
    // d = -121665 / 121666, u = y² - 1, v = d·y² + 1, x² = u / v.
    BN_set_word(t, 121666);
    BN_mod_inverse(d, t, p, ctx);
    // BN_mul_word doesn't reduce by p; the subtraction on the next line both reduces the product
    // and negates it.
    BN_mul_word(d, 121665);
    BN_mod_sub(d, p, d, p, ctx);
    BN_mod_sqr(t, y, p, ctx);
    BN_mod_sub(u, t, BN_value_one(), p, ctx);
    BN_mod_mul(v, d, t, p, ctx);
    BN_mod_add(v, v, BN_value_one(), p, ctx);
    if (BN_mod_inverse(v, v, p, ctx) && BN_mod_mul(x2, u, v, p, ctx)) {
      // When x is 0 there is no second root for the sign bit to choose, so an encoding with the
      // bit set is invalid. This happens for y = 1 and y = p - 1.
      if (BN_is_zero(x2)) {
        ok = !x_odd;
      } else {
        // Null means that x2 has no square root modulo p, so no point of the curve has this y.
        BIGNUM* x = BN_mod_sqrt(nullptr, x2, p, ctx);
        ok = x != nullptr;
        BN_free(x);
      }
    }
  }
  // A failed inverse or square root leaves entries in the thread's OpenSSL error queue, where
  // later calls on the same thread could take them for their own.
  ERR_clear_error();
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

struct SignedUpdate {
  std::string bytes;
  std::string signature;
};

// The update and its signature, the signature first: a path without one is
// answered before a byte of a large file is read. Only regular files are read
// (a pipe would hold the window's thread), and the update only up to a ceiling.
std::expected<SignedUpdate, std::string> read_signed_update(const std::string& path) {
  constexpr std::string_view no_signature = "The update has no signature, so it wasn't installed.";
  auto signature_file = platform::OpenFile::open(path + ".sig");
  if (!signature_file) return std::unexpected(std::string(no_signature));
  // One byte more than a signature holds is enough to find it damaged.
  auto signature = signature_file->read_range(0, k_signature_size + 1);
  if (!signature) return std::unexpected(std::string(no_signature));
  auto bytes = platform::read_file_at_most(path, k_update_size_ceiling);
  // EFBIG stands for a file above the ceiling and gets a message of its own; other read errors are
  // reported with the system's text.
  if (!bytes && bytes.error().code == EFBIG)
    return std::unexpected("The downloaded update looks wrong — check for updates again.");
  if (!bytes) return std::unexpected(fmt::format("Couldn't read the update: {}", os_error_text(bytes.error().code)));
  return SignedUpdate{std::move(*bytes), std::move(*signature)};
}

// Written whole through a fresh sibling, so a planted file or link in a shared
// temporary folder is replaced, never written through.
std::expected<void, std::string> save_whole(const fs::path& path, std::string_view bytes) {
  if (auto saved = platform::replace_file(path, bytes); !saved) return std::unexpected(os_error_text(saved.error().code));
  return {};
}

// The name under which a download is saved: the address's last part when it
// holds a "." and only [A-Za-z0-9._-] without a leading ".", so it stays in
// the temporary folder.
std::string update_file_name(std::string_view address) {
  // Without a "/" rfind gives npos, and npos + 1 is 0, so the whole address is the name.
  // "app-1.2.exe" is kept, while "app" (no dot), ".app.exe" (leading dot) and "app.exe?x=1" (other
  // characters) give the default name.
  const auto name = address.substr(address.rfind('/') + 1);
  const bool safe = !name.empty() && name.front() != '.' && name.find('.') != std::string_view::npos &&
                    name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                        std::string_view::npos;
  return std::string(safe ? name : k_default_update_name);
}

// With request_exit set this only asks for the end and returns, so callers go on running for a
// while. Without it the function doesn't return, and as std::_Exit runs no destructors, the
// stores, the log and the streams are flushed by hand first.
void end_program(AppState& state) {
  if (state.request_exit) {
    state.request_exit(0);
  } else {
    // No run loop to ask: end here, as the toolkit does when it cannot take the request.
    (void)flush_kept_stores(std::chrono::steady_clock::now() + k_stop_flush_limit);
    file_log("info", "Stopped");
    file_log_flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

// One pass of the loop: check, download, verify and swap in; true when an
// update was swapped in.
bool update_pass(AppState& state) {
  const auto status = check_for_update(state);
  // A "problem" status ends the pass as quietly as "current" does, so an unreachable website adds
  // no activity line at each pass.
  if (status.state != "available") return false;
  app_log(state, "info", fmt::format("Updating itself to {}", status.latest));
  auto path = download_update(state, status.url);
  if (!path) {
    app_log(state, "err", fmt::format("Couldn't update itself: {}", path.error()));
    return false;
  }
  // This checks the file as saved, whereas download_update checked the bytes in memory.
  // swap_in_update checks once more, on the very bytes it installs.
  if (auto checked = verify_update_file(*path); !checked) {
    app_log(state, "err", fmt::format("Couldn't update itself: {}", checked.error()));
    return false;
  }
  if (auto swapped = swap_in_update(state, *path); !swapped) {
    app_log(state, "err", fmt::format("Couldn't update itself: {}", swapped.error()));
    return false;
  }
  return true;
}

// The state is a by-value parameter, so the coroutine keeps it alive through the delay.
Task<void> exit_after_delay(std::shared_ptr<AppState> state) {
  co_await sleep_ms(timing_ms("update_exit_delay"));
  end_program(*state);
}

}  // namespace

std::string update_status_json(const UpdateStatus& s) {
  // ordered_json keeps the fields in the order they are added here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j;
  j["current"] = s.current;
  j["latest"] = s.latest;
  j["state"] = s.state;
  j["percent"] = s.percent;
  j["message"] = s.message;
  j["url"] = s.url;
  return compact_json(j);
}

std::string update_manifest_url() { return update_base() + "/downloads/desktop.json"; }
std::string update_download_prefix() { return update_base() + "/downloads/"; }

// Gives one number for each part between dots: "1.4.10" gives {1, 4, 10}. Spaces around a part and
// one leading "+" are accepted. A part that is empty, has other characters or doesn't fit 32 bits
// counts as 0, so "v2.5" gives {0, 5} and empty text gives {0}.
std::vector<uint32_t> parse_version(std::string_view text) {
  std::vector<uint32_t> parts;
  size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const auto part = trim_white(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    std::string_view digits(part);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint32_t value = 0;
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || end != digits.data() + digits.size()) value = 0;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Parts are compared as numbers from the left, and missing ones count as 0. So "1.10" is newer
// than "1.9", and "1.2" and "1.2.0" are equal, which isn't newer.
bool version_is_newer(std::string_view latest, std::string_view current) {
  const auto a = parse_version(latest);
  const auto b = parse_version(current);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint32_t x = i < a.size() ? a[i] : 0;
    const uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// Blocks on the network, so update_status and update_loop run it on the blocking pool. Failures
// don't come back as errors but as the state "problem" with a message; current is filled in every
// case.
UpdateStatus check_for_update(AppState& state) {
  UpdateStatus status;
  status.current = std::string(app_version);
  auto problem = [&](std::string message) {
    status.state = "problem";
    status.message = std::move(message);
    return status;
  };
  auto answer = http_get(state.http_client, update_manifest_url(), {}, k_manifest_time_limit_ms);
  if (!answer) {
    const auto& error = answer.error();
    // A failed request is told apart by how far it got: no response head means the site wasn't
    // reached, a head with a status outside 200 to 299 is reported by its number, and a good head
    // means the body failed.
    if (!error.head_received()) return problem(fmt::format("Couldn't reach the website: {}", error.message));
    if (error.status < 200 || error.status > 299) return problem(fmt::format("The website answered {}.", error.status));
    return problem("The website's answer didn't make sense.");
  }
  if (!answer->ok()) return problem(fmt::format("The website answered {}.", answer->status));
  const auto manifest = parse_other_json(answer->body);
  if (manifest.is_discarded()) return problem("The website's answer didn't make sense.");
  status.latest = string_or_empty(manifest, "version");
  status.url = string_or_empty(manifest, "url");
  if (status.latest.empty() || status.url.empty()) return problem("There's no newer version listed yet.");
  if (version_is_newer(status.latest, status.current)) {
    status.state = "available";
    status.message = fmt::format("Version {} is ready to install.", status.latest);
  } else {
    status.state = "current";
    status.message = "This is the newest version.";
  }
  return status;
}

std::expected<std::string, std::string> download_update(AppState& state, const std::string& address) {
  const auto prefix = update_download_prefix();
  // The address comes from the manifest or from the window's command, so it is tested before any
  // request. The prefix ends with "/", which rules out a longer host or folder name that merely
  // begins the same, and ".." could climb out of the downloads folder.
  if (address.size() < prefix.size() || !address.starts_with(prefix) || address.find("..") != std::string::npos)
    return std::unexpected(fmt::format("Updates only come from {}.", url_host(update_base())));

  HttpRequest request;
  request.url = address;
  auto file = http_send(state.http_client, request);
  if (!file) {
    const auto& error = file.error();
    if (!error.head_received()) return std::unexpected(fmt::format("Couldn't download the update: {}", error.message));
    if (error.status < 200 || error.status > 299)
      return std::unexpected(fmt::format("The download failed ({}).", error.status));
    return std::unexpected(fmt::format("The download stopped early: {}", error.message));
  }
  if (!file->ok()) return std::unexpected(fmt::format("The download failed ({}).", file->status));

  request.url = fmt::format("{}.sig", address);
  auto signature = http_send(state.http_client, request);
  if (!signature) {
    const auto& error = signature.error();
    // Only a break after a good response head counts as an interrupted download; every other
    // failure is reported as a missing signature.
    if (error.head_received() && error.status >= 200 && error.status <= 299)
      return std::unexpected(fmt::format("The download stopped early: {}", error.message));
    return std::unexpected("The update has no signature, so it wasn't downloaded.");
  }
  if (!signature->ok()) return std::unexpected("The update has no signature, so it wasn't downloaded.");

  // Verified while still in memory, so a download that fails the check is never written to the
  // temporary folder.
  if (auto checked = verify_update_signature(file->body, signature->body); !checked)
    return std::unexpected(checked.error());

  std::error_code ec;
  const auto folder = fs::temp_directory_path(ec);
  // There is no write to report here; the folder's error is wrapped as a failed one so that the
  // message gets the same beginning as the two saves below.
  if (ec) return std::unexpected(save_update_error(std::unexpected(os_error_text(ec.value()))).error());
  const auto path = folder / update_file_name(address);
  if (auto saved = save_update_error(save_whole(path, file->body)); !saved) return std::unexpected(saved.error());
  if (auto saved = save_update_error(save_whole(path.string() + ".sig", signature->body)); !saved)
    return std::unexpected(saved.error());
  // Whole units of 1,048,576 bytes, rounded down: 7,900,000 bytes are logged as 7 MB.
  app_log(state, "info", fmt::format("Downloaded version update ({} MB)", file->body.size() / 1'048'576));
  return path.string();
}

boost::asio::awaitable<UpdateStatus> update_status(std::shared_ptr<AppState> state) {
  // The job holds its own share of the state, so the state stays alive while the pool's thread
  // works on it.
  auto job = [state] { return check_for_update(*state); };
  co_return co_await on_blocking_pool(std::move(job));
}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_update(std::shared_ptr<AppState> state,
                                                                             std::string address) {
  auto job = [state, address] { return download_update(*state, address); };
  co_return co_await on_blocking_pool(std::move(job));
}

std::expected<void, std::string> save_update_error(const std::expected<void, std::string>& write) {
  if (write) return {};
  return std::unexpected(fmt::format("Couldn't save the update: {}", write.error()));
}

std::expected<void, std::string> verify_update_signature(std::string_view message, std::string_view signature) {
  const Key key = update_public_key();
  // Tested before the signature, so a key that is no curve point gets its own error and the update
  // isn't blamed for it.
  if (!point_decodes(key)) return std::unexpected("signature error: Cannot decompress Edwards point");
  // read_signed_update reads at most 65 bytes, so a longer signature file arrives here as 65 bytes
  // and is refused by its size.
  if (signature.size() != k_signature_size)
    return std::unexpected("The update's signature is damaged, so it wasn't installed.");
  // Stays false unless both OpenSSL calls return 1, so a failed allocation or setup ends as a
  // refused update.
  bool valid = false;
  if (EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size())) {
    if (EVP_MD_CTX* ctx = EVP_MD_CTX_new()) {
      // Pure Ed25519: no digest of our own, the whole message in one call.
      valid = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
      EVP_MD_CTX_free(ctx);
    }
    EVP_PKEY_free(pkey);
  }
  ERR_clear_error();
  if (!valid) return std::unexpected("The update isn't signed by Tovan, so it wasn't installed.");
  return {};
}

std::expected<void, std::string> verify_update_file(const std::string& path) {
  auto update = read_signed_update(path);
  if (!update) return std::unexpected(update.error());
  return verify_update_signature(update->bytes, update->signature);
}

// Replaces the last extension: "app.exe" becomes "app.old.exe", and so does "app" without one.
// run_main calls this too, to find the file it deletes, so both have to agree on the name.
fs::path old_copy_path(const fs::path& program) {
  auto old = program;
  old.replace_extension("old.exe");
  return old;
}

// The lock is held through the whole swap: a second caller waits and then finds g_swapped set.
// After a failure g_swapped stays false, so another try is possible.
std::expected<void, std::string> swap_in_update(AppState& state, const std::string& path) {
  std::lock_guard lock(g_swap_mutex);
  if (g_swapped) return std::unexpected("An update is already being installed.");

  // One read: the bytes checked are the bytes installed.
  auto update = read_signed_update(path);
  if (!update) return std::unexpected(update.error());
  const std::string& bytes = update->bytes;
  if (auto checked = verify_update_signature(bytes, update->signature); !checked)
    return std::unexpected(checked.error());
  if (bytes.size() < k_update_size_floor)
    return std::unexpected("The downloaded update looks wrong — check for updates again.");
  // A valid signature doesn't tell which platform the file is for. An ELF system refuses a signed
  // file that begins with "MZ" here, before the running program is touched.
  if (!bytes.starts_with(k_program_file_mark))
    return std::unexpected("The download was damaged or blocked — check for updates again.");

  std::optional<fs::path> program;
#ifdef TOVAN_TEST_HOOKS
  {
    std::lock_guard hooks(g_hooks_mutex);
    program = g_test_program;
  }
#endif
  if (!program) program = platform::own_program_path();
  if (!program) return std::unexpected(os_error_text(ENOENT));
  const auto old = old_copy_path(*program);

  // The new file keeps the old one's mode bits, so it can run.
  const auto info = platform::file_info(*program);
  // When the program's own mode can't be read, 0755 is used so that the new file can still be
  // started.
  const unsigned mode = info ? info->mode : 0755;

  (void)platform::remove_file(old);
  // Windows lets a running program be renamed but not overwritten, so the old file is moved aside
  // first. Until the new one is written, nothing lies under the program's name, which is why the
  // failures below try to move the old file back.
  if (auto moved = platform::rename_file(*program, old); !moved)
    return std::unexpected(fmt::format("Couldn't move the old version aside: {}", os_error_text(moved.error().code)));

  // 0 means no error so far; a simulated failure and a real one end in the same rollback.
  int write_error = 0;
#ifdef TOVAN_TEST_HOOKS
  if (g_fail_writes) write_error = EIO;
#endif
  // On disk in full before the new copy starts from it.
  if (!write_error) {
    if (auto written = platform::replace_file(*program, bytes, {.mode = mode}); !written)
      write_error = written.error().code;
  }
  if (write_error) {
    (void)platform::rename_file(old, *program);
    return std::unexpected(fmt::format("Couldn't write the new version: {}", os_error_text(write_error)));
  }

  // The new copy prints its window address where this one was started.
  auto child = platform::spawn_process({program->string(), "--after-update"}, {.takes_our_place = true});
  // The new file is removed first to free the name for the old one, and the running copy carries
  // on.
  if (!child) {
    (void)platform::remove_file(*program);
    (void)platform::rename_file(old, *program);
    return std::unexpected(fmt::format("Couldn't start the new version: {}", child.error()));
  }
  // Set only once the new copy has started. That copy waits for this one to give up the lock, so
  // the caller has to end the program soon, through exit_soon or as update_loop does.
  g_swapped = true;
  app_log(state, "info", "Updated to the new version");
  return {};
}

void exit_soon(std::shared_ptr<AppState> state) { spawn_task(exit_after_delay(std::move(state))); }

boost::asio::awaitable<void> update_loop(std::shared_ptr<AppState> state) {
  co_await sleep_ms(timing_ms("update_first_check"));
  for (;;) {
    auto pass = [state] { return update_pass(*state); };
    // The loop waits for the pass to finish, so its passes don't overlap, and the period is
    // counted from the end of one pass to the start of the next.
    const bool swapped = co_await on_blocking_pool(std::move(pass));
    if (swapped) {
      co_await sleep_ms(timing_ms("update_exit_delay"));
      // May return when the run loop is asked to stop. The loop then goes on to its next sleep,
      // and a further pass could not swap again because g_swapped is set.
      end_program(*state);
    }
    co_await sleep_ms(timing_ms("update_period"));
  }
}

#ifdef TOVAN_TEST_HOOKS
// nullopt takes the test key away again, so that the override or the built-in key applies.
void set_update_public_key_for_tests(std::optional<std::array<uint8_t, 32>> key) {
  std::lock_guard lock(g_hooks_mutex);
  g_test_key = key;
}

void set_program_path_for_tests(std::optional<fs::path> path) {
  std::lock_guard lock(g_hooks_mutex);
  g_test_program = std::move(path);
}

// Makes swap_in_update fail after the old program has been moved aside, which is the way to reach
// its rollback. The flag is atomic because it is read without g_hooks_mutex.
void fail_update_writes_for_tests(bool fail) { g_fail_writes = fail; }

// Needed between tests in one process, since a successful swap otherwise blocks all later ones.
void reset_update_swaps_for_tests() {
  std::lock_guard lock(g_swap_mutex);
  g_swapped = false;
}
#endif

}  // namespace tovan
