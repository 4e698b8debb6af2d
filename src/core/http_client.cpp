#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>

#include <poll.h>

#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/connection_threads.h"
#include "core/plain_http.h"
#include "core/runtime.h"

#include "core/services.h"
#include "platform/files.h"

namespace tovan {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct HttpCancelAccess {
  // False when the request was cancelled already. `wake` runs under the
  // cancel's lock, so it must only hand the news on.
  static bool add(HttpCancel& c, const void* transfer, std::function<void()> wake) {
    std::lock_guard lock(c.mutex_);
    if (c.cancelled_) return false;
    c.waiting_.emplace_back(transfer, std::move(wake));
    return true;
  }
  static void remove(HttpCancel& c, const void* transfer) {
    std::lock_guard lock(c.mutex_);
    std::erase_if(c.waiting_, [transfer](const auto& w) { return w.first == transfer; });
  }
};

void HttpCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // Removal takes this lock before the transfer is cleaned up, so each is alive.
  for (const auto& [transfer, wake] : waiting_) wake();
}

bool HttpCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    if (std::equal(k.begin(), k.end(), name.begin(),
                   [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
      return v;
  }
  return std::nullopt;
}

namespace {

constexpr int k_max_redirects = 10;
// A non-2xx answer of a download is kept in memory up to this size.
constexpr size_t k_error_body_limit = 1 << 20;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What every transfer shares, whichever multi handle or thread runs it: the
// names looked up and the TLS sessions made. Connections themselves stay
// with their multi handle (libcurl cannot share them between threads), so a
// phone's next connection, served on another connection thread, opens one of
// its own to the service: with these shared it looks no name up again, and
// its TLS handshake resumes a session another thread made.
class SharedLookups {
 public:
  SharedLookups() {
    init_curl_once();
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  static std::mutex& mutex_of(void* self, curl_lock_data data) {
    auto& mutexes = static_cast<SharedLookups*>(self)->mutexes_;
    return mutexes[static_cast<size_t>(data) % mutexes.size()];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) { mutex_of(self, data).lock(); }
  static void unlock(CURL*, curl_lock_data data, void* self) { mutex_of(self, data).unlock(); }
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Never destroyed: transfers may still run while the process ends.
CURLSH* shared_lookups() {
  static auto* shared = new SharedLookups();
  return shared->get();
}

// Idle multi handles, each keeping the connections of its earlier transfers
// open for the next one: a new TCP (and TLS) handshake for every request to a
// provider costs far more than the request. Taken newest first, so a run of
// requests keeps using one connection. A transfer that ends early closes its
// connection (libcurl never reuses one left in the middle of an answer).
class MultiPool {
 public:
  // A multi handle and, when it ran a transfer before, that transfer's easy
  // handle, whose buffers the next transfer reuses after a reset.
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  Handles take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Handles handles = idle_.back();
        idle_.pop_back();
        return handles;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, k_connections_kept);
    return {multi, nullptr};
  }
  void give_back(Handles handles) {
    if (!handles.multi) {
      if (handles.easy) curl_easy_cleanup(handles.easy);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < k_idle_limit) {
        idle_.push_back(handles);
        return;
      }
    }
    if (handles.easy) curl_easy_cleanup(handles.easy);
    curl_multi_cleanup(handles.multi);
  }

 private:
  static constexpr size_t k_idle_limit = 16;
  static constexpr long k_connections_kept = 4;
  std::mutex mutex_;
  std::vector<Handles> idle_;
};

// Never destroyed: transfers may still run while the process ends.
MultiPool& multi_pool() {
  static auto* pool = new MultiPool();
  return *pool;
}

// The handles of one transfer: pooled ones go back together (the easy handle
// reset, so nothing of this request's options reaches the next), a pinned
// request's own ones are freed, the easy handle before its multi handle.
class TransferHandles {
 public:
  explicit TransferHandles(bool pooled) : pooled_(pooled) {
    if (pooled_) {
      handles_ = multi_pool().take();
      if (handles_.easy) curl_easy_reset(handles_.easy);
    } else {
      handles_.multi = curl_multi_init();
    }
    if (!handles_.easy) handles_.easy = curl_easy_init();
  }
  ~TransferHandles() {
    // Already out of its multi handle unless the transfer ended by an exception.
    if (handles_.multi && handles_.easy) curl_multi_remove_handle(handles_.multi, handles_.easy);
    if (pooled_ && handles_.multi && handles_.easy) {
      multi_pool().give_back(handles_);
      return;
    }
    if (handles_.easy) curl_easy_cleanup(handles_.easy);
    if (!handles_.multi) return;
    if (pooled_)
      multi_pool().give_back({handles_.multi, nullptr});
    else
      curl_multi_cleanup(handles_.multi);
  }
  TransferHandles(const TransferHandles&) = delete;
  TransferHandles& operator=(const TransferHandles&) = delete;
  CURLM* multi() const { return handles_.multi; }
  CURL* easy() const { return handles_.easy; }

 private:
  bool pooled_;
  MultiPool::Handles handles_;
};

#ifdef TOVAN_TEST_HOOKS
std::mutex g_hooks_mutex;
std::optional<fs::path> g_ca_file;
std::atomic<bool> g_fail_lookups{false};
#endif

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string scheme_of(std::string_view url) {
  auto end = url.find("://");
  return end == std::string_view::npos ? std::string() : lower(url.substr(0, end));
}

// scheme://host:port, for telling whether a redirect leaves the origin.
std::string origin_of(std::string_view url) {
  const auto scheme = scheme_of(url);
  auto rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string authority = lower(rest);
  const auto bracket = authority.rfind(']');
  const bool has_port = authority.find(':', bracket == std::string::npos ? 0 : bracket) != std::string::npos;
  if (!has_port) authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

bool credential_header(std::string_view name) {
  const auto n = lower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
         n.find("key") != std::string::npos || n.find("token") != std::string::npos ||
         n.find("secret") != std::string::npos;
}

std::string unresolved_text(std::string_view host) { return fmt::format("Couldn't find the server {}.", host); }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

enum class Sink { memory, stream, file };

// One request to one address (a redirect makes another).
struct Exchange {
  Sink sink = Sink::memory;
  bool follow = true;
  const HttpStreamHandlers* handlers = nullptr;
  const HttpProgress* progress = nullptr;
  platform::FileReplacement* file = nullptr;  // the download's file
  CURL* easy = nullptr;

  int status = 0;
  HttpHeaders headers;
  bool head_done = false;  // the final answer's head has arrived
  bool redirecting = false;
  bool stopped = false;    // a handler said stop
  std::string local_error;  // the download's file could not be written
  std::string file_error;   // and the system's reason why
  std::string body;
  std::string gathered;  // slices of the current read, for handlers that gather
  uint64_t received = 0;
  std::optional<uint64_t> total;
  // A body given piece by piece: the piece being sent and how much of it went.
  const std::function<std::expected<std::string, std::string>()>* source = nullptr;
  std::string piece;
  size_t piece_sent = 0;
  // On the event loop: false holds the transfer back (paused) until resumed.
  const std::function<bool()>* room = nullptr;
  bool paused = false;
  // An exchange the event loop speaks itself (no easy handle): whether its
  // connection was made, and where its redirect leads.
  bool connected = false;
  std::string redirect_url;
};

// Hands the gathered slices on; false when the handler said stop.
bool pass_gathered(Exchange& ex) {
  if (ex.gathered.empty() || ex.stopped) return !ex.stopped;
  const bool go_on = ex.handlers->on_chunk(ex.gathered);
  ex.gathered.clear();
  if (!go_on) ex.stopped = true;
  return go_on;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (ex->head_done) return n;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->headers.clear();
    return n;
  }
  if (!line.empty()) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
  }
  // The blank line that ends a head.
  long code = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) {
    ex->headers.clear();
    return n;
  }
  ex->status = static_cast<int>(code);
  if (ex->follow && is_redirect(ex->status) && find_header(ex->headers, "location")) {
    ex->redirecting = true;
    return n;
  }
  ex->head_done = true;
  curl_off_t length = -1;
  curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) ex->total = static_cast<uint64_t>(length);
  if (ex->sink == Sink::stream && ex->handlers->on_head && !ex->handlers->on_head(ex->status, ex->headers)) {
    ex->stopped = true;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->redirecting || !ex->head_done) return n;
  const std::string_view piece(data, n);
  switch (ex->sink) {
    case Sink::memory:
      ex->body.append(piece);
      return n;
    case Sink::stream:
      if (!ex->handlers->on_chunk) return n;
      if (ex->room && *ex->room && !(*ex->room)()) {
        // libcurl hands the same bytes over again once the transfer goes on.
        ex->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (ex->handlers->gather > 0) {
        ex->gathered.append(piece);
        if (ex->gathered.size() >= ex->handlers->gather && !pass_gathered(*ex)) return 0;
        return n;
      }
      if (!ex->handlers->on_chunk(piece)) {
        ex->stopped = true;
        return 0;
      }
      return n;
    case Sink::file: {
      if (ex->status < 200 || ex->status > 299) {
        if (ex->body.size() < k_error_body_limit) ex->body.append(piece.substr(0, k_error_body_limit - ex->body.size()));
        return n;
      }
      if (auto written = ex->file->write(piece); !written) {
        ex->file_error = os_error_text(written.error().code);
        ex->local_error = fmt::format("Couldn't save the download: {}", ex->file_error);
        return 0;
      }
      ex->received += n;
      if (ex->progress && *ex->progress && !(*ex->progress)(ex->received, ex->total)) {
        ex->stopped = true;
        return 0;
      }
      return n;
    }
  }
  return n;
}

// Pieces of the request body a caller reads on demand.
constexpr long k_upload_buffer = 1024 * 1024;

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->piece_sent >= ex->piece.size()) {
    auto next = (*ex->source)();
    if (!next) {
      ex->local_error = std::move(next.error());
      return CURL_READFUNC_ABORT;
    }
    ex->piece = std::move(*next);
    ex->piece_sent = 0;
    if (ex->piece.empty()) return 0;
  }
  const size_t n = std::min(size * count, ex->piece.size() - ex->piece_sent);
  std::memcpy(buffer, ex->piece.data() + ex->piece_sent, n);
  ex->piece_sent += n;
  return n;
}

#ifdef TOVAN_TEST_HOOKS
int refuse_lookup(void*, void*, void*) { return 1; }
#endif

std::string error_text(CURLcode rc, const Exchange& ex, std::string_view host) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return unresolved_text(host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Couldn't find the proxy server.";
    case CURLE_COULDNT_CONNECT:
      return fmt::format("Couldn't connect to {}.", host);
    case CURLE_OPERATION_TIMEDOUT: {
      if (ex.head_done) return fmt::format("The answer from {} took too long to arrive.", host);
      curl_off_t connected = ex.connected ? 1 : 0;
      if (ex.easy) curl_easy_getinfo(ex.easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected <= 0) return fmt::format("Connecting to {} took too long.", host);
      return fmt::format("{} took too long to answer.", host);
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return fmt::format("The secure connection to {} couldn't be verified.", host);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return fmt::format("Couldn't set up a secure connection to {}.", host);
    case CURLE_GOT_NOTHING:
      return fmt::format("{} closed the connection without answering.", host);
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return fmt::format("The connection to {} broke off.", host);
    case CURLE_SEND_ERROR:
      return fmt::format("Couldn't send the request to {}.", host);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "The address isn't a valid web address.";
    default:
      return fmt::format("The request to {} failed ({}).", host, curl_easy_strerror(rc));
  }
}

struct Transfer {
  const HttpClientConfig& client;
  const HttpRequest& request;
  Sink sink;
  const HttpStreamHandlers* handlers = nullptr;
  const HttpProgress* progress = nullptr;
  platform::FileReplacement* file = nullptr;
};

HttpError cancelled_error(int status) { return HttpError{"The request was cancelled.", status, true}; }

using Clock = std::chrono::steady_clock;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The request as the next hop sends it; a redirect changes it.
struct HopRequest {
  std::string url;
  std::string method;
  std::string body;  // libcurl reads the posted body from here while the hop runs
  HttpHeaders headers;
};

HopRequest first_hop(const HttpRequest& request) {
  return {request.url, request.method.empty() ? "GET" : request.method, request.body, request.headers};
}

std::optional<HttpError> refused_headers(const HttpHeaders& headers) {
  for (const auto& [k, v] : headers)
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos || k.empty())
      return HttpError{"A request header isn't valid.", 0, false};
  return std::nullopt;
}

// What one hop holds while it runs; the easy handle's options point into it.
struct Hop {
  Exchange ex;
  std::string scheme;
  std::string host;
  std::optional<long> timeout_ms;
  SlistPtr header_list{nullptr, &curl_slist_free_all};
  SlistPtr connect_list{nullptr, &curl_slist_free_all};
};

// The checks before a hop: its address and the time the request has left.
std::optional<HttpError> check_hop(Hop& hop, const Transfer& t, const HopRequest& r, Clock::time_point start) {
  hop.scheme = scheme_of(r.url);
  if (hop.scheme != "http" && hop.scheme != "https") return HttpError{"The address isn't a valid web address.", 0, false};
  hop.host = url_host(r.url);
  while (hop.host.size() > 1 && hop.host.back() == '.') hop.host.pop_back();
  if (host_is_reserved_invalid(r.url)) return HttpError{unresolved_text(hop.host), 0, false};
  hop.timeout_ms.reset();
  if (t.request.timeout_ms) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const auto left = *t.request.timeout_ms - spent;
    if (left <= 0) return HttpError{fmt::format("{} took too long to answer.", hop.host), 0, false};
    hop.timeout_ms = static_cast<long>(left);
  }
  return std::nullopt;
}

// Sets every option of one hop on a fresh (or reset) easy handle.
void set_up_hop(CURL* e, Hop& hop, const Transfer& t, const HopRequest& r) {
  Exchange& ex = hop.ex;
  ex.sink = t.sink;
  ex.follow = t.request.follow_redirects && !t.request.body_source;
  if (t.request.body_source) ex.source = &t.request.body_source;
  ex.handlers = t.handlers;
  ex.progress = t.progress;
  ex.file = t.file;
  ex.easy = e;

  curl_slist* list = nullptr;
  for (const auto& [k, v] : r.headers) {
    // "Name;" sends an empty value; "Name:" would remove the header.
    const auto line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  hop.header_list.reset(list);
  const bool pinned = !t.request.connect_address.empty();
  if (pinned) {
    const auto& a = t.request.connect_address;
    const auto entry = a.find(':') != std::string::npos ? fmt::format("::[{}]:", a) : fmt::format("::{}:", a);
    hop.connect_list.reset(curl_slist_append(nullptr, entry.c_str()));
  }

  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (CURLSH* shared = shared_lookups()) curl_easy_setopt(e, CURLOPT_SHARE, shared);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  if (hop.connect_list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, hop.connect_list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  if (t.request.receive_buffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, t.request.receive_buffer);
  if (t.client.connect_timeout_ms > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.client.connect_timeout_ms));
  if (hop.timeout_ms) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, *hop.timeout_ms);
  if (t.request.idle_limit_ms) {
    const long seconds = static_cast<long>(std::max<int64_t>(1, (*t.request.idle_limit_ms + 999) / 1000));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds);
  }
#ifdef TOVAN_TEST_HOOKS
  std::string ca_file;
  {
    std::lock_guard lock(g_hooks_mutex);
    if (g_ca_file) ca_file = g_ca_file->string();
  }
  if (ca_file.empty()) ca_file = test_override_text("http_ca_file").value_or("");
  if (!ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (g_fail_lookups) curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &refuse_lookup);
#endif

  const std::string& method = r.method;
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (ex.source) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body_source_length));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &ex);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, k_upload_buffer);
    } else if (method == "POST" || !r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
  }
}

// How a hop that ran ended: the answer, a failure, or (nothing) a redirect to
// follow, for which `r` now holds the next hop's request. `e` is the hop's
// easy handle, or null for an exchange the event loop spoke itself.
std::optional<HttpResult<HttpResponse>> end_hop(Hop& hop, CURL* e, CURLcode rc, bool cancelled, bool multi_failed,
                                                const Transfer& t, HopRequest& r, int hop_number) {
  Exchange& ex = hop.ex;
  const std::string& host = hop.host;
  const int head_status = ex.head_done ? ex.status : 0;
  if (cancelled || ex.stopped) return std::unexpected(cancelled_error(head_status));
  if (!ex.local_error.empty()) {
    HttpError failed{ex.local_error, head_status, false};
    failed.file_error = ex.file_error;
    return std::unexpected(failed);
  }
  if (multi_failed) return std::unexpected(HttpError{fmt::format("The request to {} failed.", host), head_status, false});
  if (rc == CURLE_OPERATION_TIMEDOUT && t.request.idle_limit_ms && !hop.timeout_ms && ex.head_done) {
    HttpError stalled{fmt::format("{} stopped sending.", host), head_status, false};
    stalled.idle = true;
    return std::unexpected(stalled);
  }
  if (rc != CURLE_OK) return std::unexpected(HttpError{error_text(rc, ex, host), head_status, false});

  if (!ex.redirecting) {
    HttpResponse response;
    response.status = ex.status;
    response.headers = std::move(ex.headers);
    response.body = std::move(ex.body);
    return response;
  }

  // Follow the redirect ourselves, so each hop passes the same checks.
  if (hop_number + 1 > k_max_redirects)
    return std::unexpected(HttpError{fmt::format("{} sent the request on too many times.", host), 0, false});
  char* next_raw = nullptr;
  if (e)
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next_raw);
  else if (!ex.redirect_url.empty())
    next_raw = ex.redirect_url.data();
  if (!next_raw) return std::unexpected(HttpError{fmt::format("{} sent the request on without a valid address.", host), 0, false});
  std::string next(next_raw);
  const auto next_scheme = scheme_of(next);
  if (next_scheme != "http" && next_scheme != "https")
    return std::unexpected(HttpError{fmt::format("{} sent the request on to an address that can't be used.", host), 0, false});
  if (hop.scheme == "https" && next_scheme != "https")
    return std::unexpected(
        HttpError{fmt::format("{} sent the request on to an address that isn't secure, so it wasn't followed.", host), 0, false});
  if (origin_of(next) != origin_of(r.url)) std::erase_if(r.headers, [](const auto& h) { return credential_header(h.first); });
  const bool to_get =
      ex.status == 303 ? r.method != "HEAD" : ((ex.status == 301 || ex.status == 302) && r.method == "POST");
  if (to_get) {
    r.method = "GET";
    r.body.clear();
    std::erase_if(r.headers, [](const auto& h) {
      const auto n = lower(h.first);
      return n == "content-type" || n == "content-length";
    });
  }
  r.url = std::move(next);
  return std::nullopt;
}

HttpResult<HttpResponse> run_transfer(const Transfer& t) {
  init_curl_once();
  const auto start = Clock::now();
  if (auto refused = refused_headers(t.request.headers)) return std::unexpected(*refused);
  HopRequest r = first_hop(t.request);

  for (int hop_number = 0;; ++hop_number) {
    Hop hop;
    if (auto refused = check_hop(hop, t, r, start)) return std::unexpected(*refused);

    const bool pinned = !t.request.connect_address.empty();
    TransferHandles handles(!pinned);
    if (!handles.easy() || !handles.multi()) return std::unexpected(HttpError{"The request couldn't be prepared.", 0, false});
    CURL* e = handles.easy();
    CURLM* multi = handles.multi();
    set_up_hop(e, hop, t, r);
    Exchange& ex = hop.ex;

    curl_multi_add_handle(multi, e);
    bool cancelled = false;
    if (t.request.cancel && !HttpCancelAccess::add(*t.request.cancel, multi, [multi] { curl_multi_wakeup(multi); }))
      cancelled = true;
    CURLcode rc = CURLE_OK;
    bool multi_failed = false;
    while (!cancelled) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        multi_failed = true;
        break;
      }
      // What this round read goes on now, before waiting for more.
      if (ex.sink == Sink::stream && !pass_gathered(ex)) break;
      if (!running) break;
      if (t.request.cancel && t.request.cancel->cancelled()) {
        cancelled = true;
        break;
      }
      // A cancel wakes the poll at once; the look is only a backstop.
      if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(timing_ms("http_look")), nullptr) != CURLM_OK) {
        multi_failed = true;
        break;
      }
      if (t.request.cancel && t.request.cancel->cancelled()) cancelled = true;
    }
    if (t.request.cancel) HttpCancelAccess::remove(*t.request.cancel, multi);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE) rc = m->data.result;
    curl_multi_remove_handle(multi, e);

    if (auto result = end_hop(hop, e, rc, cancelled, multi_failed, t, r, hop_number)) return std::move(*result);
  }
}

// ---- Transfers on the event loop ----
//
// A multi handle driven by the run time: libcurl says which sockets it waits
// on (on_socket) and when it wants to be called back (on_timer); their
// readiness comes from the run time's own reactor. Each connection thread has
// a multi handle of its own, so a request started there goes from the route to
// the service and back on that one thread; other callers share one on a strand
// of the run time. Everything that touches a multi handle runs on its executor.

}  // namespace

// What callers hold; the transfer itself is below.
struct HttpAsyncTransfer {};

namespace {

namespace http = boost::beast::http;

// One hop spoken over plain HTTP by the event loop itself (see plain_http.h).
struct PlainRun {
  explicit PlainRun(const asio::any_io_executor& executor) : socket(executor), deadline(executor), limit(executor) {}
  PlainHttpTarget target;
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;  // the hop's time limit
  asio::steady_timer limit;     // connecting, then the idle limit
  std::string out;              // the request as sent
  boost::beast::flat_buffer in;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::string piece;  // body bytes not handed on yet
  size_t read_size = 16 * 1024;
  size_t endpoint = 0;  // the address tried now
  bool head_only = false;
  bool reused = false;     // a kept connection: a silent end is retried once on a new one
  bool got_bytes = false;  // of this exchange's answer
  bool head_seen = false;  // of the current answer (an interim 1xx answer comes first)
  bool interim = false;
  bool idle_armed = false;
  std::chrono::steady_clock::time_point last_read;
  bool over = false;
};

struct AsyncTransfer : HttpAsyncTransfer {
  AsyncTransfer(const HttpClientConfig& c, HttpRequest r, HttpAsyncHandlers h)
      : client(c), request(std::move(r)), handlers(std::move(h)) {}
  HttpClientConfig client;
  HttpRequest request;
  HttpAsyncHandlers handlers;
  Transfer transfer{client, request, Sink::stream, &handlers.stream};
  HopRequest next;
  std::unique_ptr<Hop> hop;
  int hop_number = 0;
  Clock::time_point start = Clock::now();
  CURL* easy = nullptr;  // while a hop runs with libcurl
  std::shared_ptr<PlainRun> plain;  // while a hop runs over plain HTTP
  bool ended = false;
  class EventLoopClient* loop = nullptr;  // the one that runs it
};

class EventLoopClient {
 public:
  // One thread at a time: a single-thread context, or a strand.
  explicit EventLoopClient(asio::any_io_executor executor) : strand_(std::move(executor)), timer_(strand_) {}

  // Deferred rather than posted: called from a run-time thread, the transfer
  // starts on that same thread once the caller's handler returns, instead of
  // waking another thread for it.
  void start(std::shared_ptr<AsyncTransfer> x) {
    asio::defer(strand_, [this, x = std::move(x)]() mutable { begin(std::move(x)); });
  }
  void resume(std::shared_ptr<AsyncTransfer> x) {
    asio::post(strand_, [this, x = std::move(x)] {
      if (x->ended || !x->hop || !x->hop->ex.paused) return;
      if (x->plain) return resume_plain(x);
      if (!x->easy) return;
      x->hop->ex.paused = false;
      curl_easy_pause(x->easy, CURLPAUSE_CONT);
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

 private:
  // A socket libcurl waits on, and which ways.
  struct Watched {
    Watched(const asio::any_io_executor& executor, curl_socket_t s) : descriptor(executor, s), fd(s) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int want = 0;  // CURL_POLL_IN / OUT / INOUT
    bool waiting[2] = {false, false};
    bool gone = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    // The reactor refusing the socket fails the transfers that use it.
    try {
      static_cast<EventLoopClient*>(self)->socket_changed(fd, what);
      return 0;
    } catch (const std::exception&) {
      return -1;
    }
  }
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<EventLoopClient*>(self)->timer_changed(timeout_ms);
    return 0;
  }

  void ensure_multi() {
    if (multi_) return;
    init_curl_once();
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, k_connections_kept);
  }

  void begin(std::shared_ptr<AsyncTransfer> x) {
    if (auto refused = refused_headers(x->request.headers)) return finish(x, std::unexpected(*refused));
    if (x->request.cancel) {
      std::weak_ptr<AsyncTransfer> weak = x;
      auto wake = [this, weak] {
        asio::post(strand_, [this, weak] {
          if (auto alive = weak.lock()) cancel(alive);
        });
      };
      if (!HttpCancelAccess::add(*x->request.cancel, x.get(), std::move(wake)))
        return finish(x, std::unexpected(cancelled_error(0)));
    }
    x->next = first_hop(x->request);
    start_hop(x);
  }

  void start_hop(const std::shared_ptr<AsyncTransfer>& x) {
    x->hop = std::make_unique<Hop>();
    if (auto refused = check_hop(*x->hop, x->transfer, x->next, x->start)) return finish(x, std::unexpected(*refused));
    if (auto target = plain_target(*x)) return start_plain(x, std::move(*target));
    // libcurl is loaded and set up only once a hop needs it.
    ensure_multi();
    if (!multi_) return finish(x, std::unexpected(HttpError{"The request couldn't be prepared.", 0, false}));
    CURL* e = take_easy();
    if (!e) return finish(x, std::unexpected(HttpError{"The request couldn't be prepared.", 0, false}));
    set_up_hop(e, *x->hop, x->transfer, x->next);
    x->hop->ex.room = &x->handlers.room;
    curl_easy_setopt(e, CURLOPT_PRIVATE, x.get());
    x->easy = e;
    running_.emplace(e, x);
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      running_.erase(e);
      x->easy = nullptr;
      give_back_easy(e);
      return finish(x, std::unexpected(HttpError{fmt::format("The request to {} failed.", x->hop->host), 0, false}));
    }
    // Start connecting now rather than on the timer's next turn.
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  void cancel(const std::shared_ptr<AsyncTransfer>& x) {
    if (x->ended) return;
    const int status = x->hop && x->hop->ex.head_done ? x->hop->ex.status : 0;
    if (x->easy) detach(x);
    if (x->plain) drop_plain(*x, false);
    finish(x, std::unexpected(cancelled_error(status)));
  }

  // ---- Hops over plain HTTP

  static std::optional<PlainHttpTarget> plain_target(const AsyncTransfer& x) {
    if (x.hop->scheme != "http") return std::nullopt;
#ifdef TOVAN_TEST_HOOKS
    if (g_fail_lookups) return std::nullopt;  // the hook fails libcurl's lookups
#endif
    return plain_http_target(x.next.url);
  }

  void start_plain(const std::shared_ptr<AsyncTransfer>& x, PlainHttpTarget target) {
    auto run = std::make_shared<PlainRun>(strand_);
    Exchange& ex = x->hop->ex;
    ex.sink = Sink::stream;
    ex.follow = x->request.follow_redirects;
    ex.handlers = &x->handlers.stream;
    ex.room = &x->handlers.room;
    run->target = std::move(target);
    run->out = plain_http_request(x->next.method, run->target, x->next.headers, x->next.body);
    run->head_only = x->next.method == "HEAD";
    if (x->request.receive_buffer > 0) run->read_size = static_cast<size_t>(x->request.receive_buffer);
    x->plain = run;
    if (x->hop->timeout_ms) {
      run->deadline.expires_after(std::chrono::milliseconds(*x->hop->timeout_ms));
      run->deadline.async_wait([this, x, run](boost::system::error_code ec) {
        if (!ec && !run->over) end_plain(x, CURLE_OPERATION_TIMEDOUT, false);
      });
    }
    if (auto kept = kept_.take(run->target.key)) {
      run->socket = std::move(*kept);
      run->reused = true;
      ex.connected = true;
      return write_plain(x, run);
    }
    connect_plain(x, run);
  }

  // Tries the target's addresses in turn.
  void connect_plain(const std::shared_ptr<AsyncTransfer>& x, const std::shared_ptr<PlainRun>& run) {
    if (run->endpoint >= run->target.endpoints.size()) return end_plain(x, CURLE_COULDNT_CONNECT, false);
    run->socket = asio::ip::tcp::socket(strand_);
    run->reused = false;
    if (x->client.connect_timeout_ms > 0) {
      run->limit.expires_after(std::chrono::milliseconds(x->client.connect_timeout_ms));
      run->limit.async_wait([this, x, run](boost::system::error_code ec) {
        if (!ec && !run->over && !x->hop->ex.connected) end_plain(x, CURLE_OPERATION_TIMEDOUT, false);
      });
    }
    run->socket.async_connect(run->target.endpoints[run->endpoint], [this, x, run](boost::system::error_code ec) {
      if (run->over) return;
      if (ec) {
        ++run->endpoint;
        return connect_plain(x, run);
      }
      run->limit.cancel();
      x->hop->ex.connected = true;
      boost::system::error_code ignored;
      run->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      write_plain(x, run);
    });
  }

  void write_plain(const std::shared_ptr<AsyncTransfer>& x, const std::shared_ptr<PlainRun>& run) {
    run->in.clear();
    run->piece.clear();
    run->got_bytes = false;
    run->head_seen = false;
    new_parser(*run);
    asio::async_write(run->socket, asio::buffer(run->out), [this, x, run](boost::system::error_code ec, size_t) {
      if (run->over) return;
      if (ec) return run->reused ? retry_plain(x, run) : end_plain(x, CURLE_SEND_ERROR, false);
      wait_idle(x, run);
      read_plain(x, run);
    });
  }

  static void new_parser(PlainRun& run) {
    run.parser.emplace();
    run.parser->header_limit(64 * 1024);
    run.parser->body_limit(boost::none);
    if (run.head_only) run.parser->skip(true);
    run.interim = false;
  }

  // A kept connection the service had closed meanwhile: the request goes
  // again on a new one, as nothing of it was answered.
  void retry_plain(const std::shared_ptr<AsyncTransfer>& x, const std::shared_ptr<PlainRun>& run) {
    boost::system::error_code ignored;
    run->socket.close(ignored);
    run->endpoint = 0;
    x->hop->ex.connected = false;
    connect_plain(x, run);
  }

  // The idle limit (whole seconds, as libcurl counts it) runs from the
  // request's end and from each read; a transfer held back for want of room
  // is not idle. The timer is moved only when it fires, not on every read.
  void wait_idle(const std::shared_ptr<AsyncTransfer>& x, const std::shared_ptr<PlainRun>& run) {
    if (!x->request.idle_limit_ms) return;
    run->last_read = Clock::now();
    if (!run->idle_armed) arm_idle(x, run, idle_limit(*x));
  }
  static Clock::duration idle_limit(const AsyncTransfer& x) {
    return std::chrono::seconds(std::max<int64_t>(1, (*x.request.idle_limit_ms + 999) / 1000));
  }
  void arm_idle(const std::shared_ptr<AsyncTransfer>& x, const std::shared_ptr<PlainRun>& run, Clock::duration after) {
    run->idle_armed = true;
    run->limit.expires_after(after);
    run->limit.async_wait([this, x, run](boost::system::error_code ec) {
      run->idle_armed = false;
      if (ec || run->over || x->hop->ex.paused) return;  // a resume arms it again
      const auto quiet = Clock::now() - run->last_read;
      if (quiet < idle_limit(*x)) return arm_idle(x, run, idle_limit(*x) - quiet);
      end_plain(x, CURLE_OPERATION_TIMEDOUT, false);
    });
  }

  void read_plain(const std::shared_ptr<AsyncTransfer>& x, const std::shared_ptr<PlainRun>& run) {
    run->socket.async_read_some(run->in.prepare(run->read_size), [this, x, run](boost::system::error_code ec, size_t n) {
      if (run->over) return;
      if (n > 0) {
        run->in.commit(n);
        run->got_bytes = true;
        wait_idle(x, run);
      }
      if (ec == asio::error::eof) return plain_service_closed(x, run);
      if (ec) {
        if (run->reused && !run->got_bytes) return retry_plain(x, run);
        return end_plain(x, CURLE_RECV_ERROR, false);
      }
      feed_plain(x, run);
    });
  }

  // The service closed the connection before the answer's end by its length:
  // an answer without one ends here, any other was cut short.
  void plain_service_closed(const std::shared_ptr<AsyncTransfer>& x, const std::shared_ptr<PlainRun>& run) {
    if (!run->got_bytes) return run->reused ? retry_plain(x, run) : end_plain(x, CURLE_GOT_NOTHING, false);
    boost::system::error_code ec;
    run->parser->put_eof(ec);
    if (ec) return end_plain(x, run->head_seen ? CURLE_PARTIAL_FILE : CURLE_RECV_ERROR, false);
    if (!run->piece.empty() && !deliver_plain(x, run)) return;
    end_plain(x, CURLE_OK, false);
  }

  // Parses what was read; the body bytes of this read go on together.
  void feed_plain(const std::shared_ptr<AsyncTransfer>& x, const std::shared_ptr<PlainRun>& run) {
    Exchange& ex = x->hop->ex;
    while (run->in.size() > 0) {
      auto& parser = *run->parser;
      if (parser.is_done()) {
        if (!run->interim) break;
        new_parser(*run);  // the final answer follows an interim one
        run->head_seen = false;
        continue;
      }
      // A body never outgrows the bytes it comes in.
      const size_t had = run->piece.size(), room = run->in.size();
      run->piece.resize(had + room);
      auto& body = parser.get().body();
      body.data = run->piece.data() + had;
      body.size = room;
      body.more = true;
      boost::system::error_code ec;
      const size_t used = parser.put(run->in.data(), ec);
      run->piece.resize(had + room - body.size);
      run->in.consume(used);
      if (ec == http::error::need_more) break;
      if (ec && ec != http::error::need_buffer) return end_plain(x, CURLE_WEIRD_SERVER_REPLY, false);
      if (parser.is_header_done() && !run->head_seen) {
        run->head_seen = true;
        if (!plain_head(x, run)) return;
      }
      if (used == 0 && !parser.is_done() && ec != http::error::need_buffer) break;
    }
    if (run->interim && run->parser->is_done()) {
      new_parser(*run);
      run->head_seen = false;
    }
    if (ex.redirecting || !ex.head_done) run->piece.clear();  // a redirect's body, an interim answer's
    if (!run->piece.empty() && !deliver_plain(x, run)) return;
    if (run->parser->is_done()) return end_plain(x, CURLE_OK, run->parser->keep_alive());
    read_plain(x, run);
  }

  // The answer's head, as libcurl's header callback takes it. False when the
  // transfer ended here.
  bool plain_head(const std::shared_ptr<AsyncTransfer>& x, const std::shared_ptr<PlainRun>& run) {
    Exchange& ex = x->hop->ex;
    const auto& message = run->parser->get();
    const int status = static_cast<int>(message.result_int());
    ex.headers.clear();
    if (status >= 100 && status < 200 && status != 101) {
      run->interim = true;
      return true;
    }
    for (const auto& field : message) ex.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    ex.status = status;
    if (ex.follow && is_redirect(status)) {
      if (const auto location = find_header(ex.headers, "location")) {
        ex.redirecting = true;
        ex.redirect_url = resolve_location(x->next.url, *location);
        return true;
      }
    }
    ex.head_done = true;
    if (const auto length = run->parser->content_length()) ex.total = *length;
    if (ex.handlers->on_head && !ex.handlers->on_head(ex.status, ex.headers)) ex.stopped = true;
    if (ex.stopped) {
      end_plain(x, CURLE_OK, false);
      return false;
    }
    return !run->over;
  }

  // Hands the body read so far on; false when the transfer is held back for
  // want of room or has ended.
  bool deliver_plain(const std::shared_ptr<AsyncTransfer>& x, const std::shared_ptr<PlainRun>& run) {
    Exchange& ex = x->hop->ex;
    if (ex.room && *ex.room && !(*ex.room)()) {
      ex.paused = true;
      return false;
    }
    std::string piece = std::move(run->piece);
    run->piece.clear();
    if (ex.handlers->on_chunk && !ex.handlers->on_chunk(piece)) {
      ex.stopped = true;
      end_plain(x, CURLE_OK, false);
      return false;
    }
    run->piece = std::move(piece);  // its buffer serves the next read
    run->piece.clear();
    return !run->over;
  }

  void resume_plain(const std::shared_ptr<AsyncTransfer>& x) {
    auto run = x->plain;
    x->hop->ex.paused = false;
    if (!run->piece.empty() && !deliver_plain(x, run)) return;
    if (run->parser->is_done()) return end_plain(x, CURLE_OK, run->parser->keep_alive());
    wait_idle(x, run);
    read_plain(x, run);
  }

  // Lets go of the hop's connection, kept for the next request when its
  // answer was read to the end and the service keeps it open.
  void drop_plain(AsyncTransfer& x, bool keep) {
    auto run = std::move(x.plain);
    run->over = true;
    run->deadline.cancel();
    run->limit.cancel();
    if (keep && !x.hop->ex.stopped) {
      kept_.keep(run->target.key, std::move(run->socket));
      return;
    }
    boost::system::error_code ignored;
    run->socket.close(ignored);
  }

  void end_plain(const std::shared_ptr<AsyncTransfer>& x, CURLcode rc, bool keep) {
    drop_plain(*x, keep && rc == CURLE_OK);
    auto result = end_hop(*x->hop, nullptr, rc, false, false, x->transfer, x->next, x->hop_number);
    if (result) return finish(x, std::move(*result));
    ++x->hop_number;
    start_hop(x);
  }

  // Takes the hop's easy handle out of the multi handle.
  void detach(const std::shared_ptr<AsyncTransfer>& x) {
    curl_multi_remove_handle(multi_, x->easy);
    running_.erase(x->easy);
    give_back_easy(x->easy);
    x->easy = nullptr;
  }

  void finish(const std::shared_ptr<AsyncTransfer>& x, HttpResult<HttpResponse> result) {
    if (x->ended) return;
    x->ended = true;
    if (x->request.cancel) HttpCancelAccess::remove(*x->request.cancel, x.get());
    x->hop.reset();
    if (auto on_end = std::move(x->handlers.on_end)) on_end(std::move(result));
    x->handlers = {};
  }

  void hop_done(const std::shared_ptr<AsyncTransfer>& x, CURLcode rc) {
    CURL* e = x->easy;
    curl_multi_remove_handle(multi_, e);
    running_.erase(e);
    x->easy = nullptr;
    pass_gathered(x->hop->ex);
    auto result = end_hop(*x->hop, e, rc, false, false, x->transfer, x->next, x->hop_number);
    give_back_easy(e);
    if (result) return finish(x, std::move(*result));
    ++x->hop_number;
    start_hop(x);
  }

  CURL* take_easy() {
    if (idle_easy_.empty()) return curl_easy_init();
    CURL* e = idle_easy_.back();
    idle_easy_.pop_back();
    curl_easy_reset(e);
    return e;
  }
  void give_back_easy(CURL* e) {
    if (idle_easy_.size() < k_idle_easy) {
      idle_easy_.push_back(e);
      return;
    }
    curl_easy_cleanup(e);
  }

  void socket_changed(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      auto it = sockets_.find(fd);
      if (it == sockets_.end()) return;
      auto w = it->second;
      sockets_.erase(it);
      w->gone = true;
      // libcurl closes the socket itself; the reactor only lets go of it.
      boost::system::error_code ignored;
      w->descriptor.cancel(ignored);
      (void)w->descriptor.release();
      return;
    }
    auto& w = sockets_[fd];
    if (!w) w = std::make_shared<Watched>(strand_, fd);
    w->want = what;
    arm(w);
  }

  // Waits for each way libcurl wants. The reactor reports edges only, and
  // libcurl may leave bytes unread for a later round, so a socket that is
  // ready already is acted on at once rather than waited for.
  void arm(const std::shared_ptr<Watched>& w) {
    for (int way = 0; way < 2; ++way) {
      const int flag = way == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(w->want & flag) || w->waiting[way]) continue;
      w->waiting[way] = true;
      pollfd p{w->fd, static_cast<short>(way == 0 ? POLLIN : POLLOUT), 0};
      const auto acted = [this, w, way](boost::system::error_code ec) {
        w->waiting[way] = false;
        if (ec || w->gone) return;
        act(w->fd, way == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (!w->gone) arm(w);
      };
      if (::poll(&p, 1, 0) > 0)
        asio::defer(strand_, [acted] { acted({}); });
      else
        w->descriptor.async_wait(way == 0 ? asio::posix::descriptor_base::wait_read
                                          : asio::posix::descriptor_base::wait_write,
                                 acted);
    }
  }

  // libcurl moves its timer on every transfer's start and end. Cancelling a
  // pending wait runs its handler on another thread, so a wait that fires no
  // later than wanted is kept: when it fires it looks at what is wanted then
  // (waiting on, or nothing). Only a wait that would fire too late is replaced.
  void timer_changed(long timeout_ms) {
    wanted_.reset();
    if (timeout_ms < 0) return;
    // Never call back into libcurl from inside its own callback.
    if (timeout_ms == 0) {
      asio::defer(strand_, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
      return;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    wanted_ = at;
    if (timer_waiting_ && timer_.expiry() <= at) return;
    timer_.expires_at(at);  // a later wait ends as cancelled
    wait_for_timer();
  }

  void wait_for_timer() {
    timer_waiting_ = true;
    const uint64_t wait = ++timer_wait_;
    timer_.async_wait([this, wait](boost::system::error_code ec) {
      if (wait != timer_wait_) return;  // replaced by a sooner one
      timer_waiting_ = false;
      if (ec || !wanted_) return;
      if (std::chrono::steady_clock::now() < *wanted_) {
        timer_.expires_at(*wanted_);
        wait_for_timer();
        return;
      }
      wanted_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    after_action();
  }

  void after_action() {
    // What this round read goes on now, before waiting for more.
    for (auto it = running_.begin(); it != running_.end();) {
      auto x = it++->second;
      if (x->hop && !x->hop->ex.gathered.empty() && !pass_gathered(x->hop->ex)) {
        const int status = x->hop->ex.head_done ? x->hop->ex.status : 0;
        detach(x);
        finish(x, std::unexpected(cancelled_error(status)));
        it = running_.begin();
      }
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      auto it = running_.find(m->easy_handle);
      const CURLcode rc = m->data.result;
      if (it == running_.end()) continue;
      auto x = it->second;
      hop_done(x, rc);
    }
  }

  // libcurl counts the connections in use against this too, and closes a
  // connection at its transfer's end while the count is over it. The list of
  // linked PCs runs 64 greetings at once through one relay; with fewer kept,
  // nearly every greeting would open a connection (and a TLS session) anew.
  static constexpr long k_connections_kept = 80;
  static constexpr size_t k_idle_easy = 16;
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> wanted_;  // when libcurl wants its timer call
  bool timer_waiting_ = false;
  uint64_t timer_wait_ = 0;  // the current wait's number
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watched>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<AsyncTransfer>> running_;
  std::vector<CURL*> idle_easy_;
  PlainHttpConnections kept_;  // of hops over plain HTTP
};

// Never destroyed: transfers may still run while the process ends. On a
// connection's thread, that thread's own (its context never ends either).
EventLoopClient& event_loop_client() {
  if (auto* context = this_threads_connection_context()) {
    thread_local auto* own = new EventLoopClient(context->get_executor());
    return *own;
  }
  static auto* shared = new EventLoopClient(asio::make_strand(io()));
  return *shared;
}

// A whole answer over plain http comes through the event loop too, so a
// program that only talks to servers on this PC and the local network never
// even loads libcurl. Not for a caller that is itself a thread of the run time
// (it would wait for its own loop), nor before the run time runs.
std::optional<HttpResult<HttpResponse>> send_on_event_loop(const HttpClientConfig& client, const HttpRequest& request) {
  if (!runtime_started() || this_threads_connection_context() || io().get_executor().running_in_this_thread())
    return std::nullopt;
  if (!http_runs_on_event_loop(request) || !plain_http_target(request.url)) return std::nullopt;
  struct Wait {
    std::mutex mutex;
    std::condition_variable ended;
    std::string body;  // written on the loop only, read once it ended
    std::optional<HttpResult<HttpResponse>> result;
  };
  auto wait = std::make_shared<Wait>();
  HttpAsyncHandlers handlers;
  handlers.stream.on_chunk = [wait](std::string_view piece) {
    wait->body.append(piece);
    return true;
  };
  handlers.on_end = [wait](HttpResult<HttpResponse> result) {
    if (result) result->body = std::move(wait->body);
    std::lock_guard lock(wait->mutex);
    wait->result = std::move(result);
    wait->ended.notify_all();
  };
  (void)http_stream_async(client, request, std::move(handlers));
  std::unique_lock lock(wait->mutex);
  wait->ended.wait(lock, [&] { return wait->result.has_value(); });
  return std::move(*wait->result);
}

}  // namespace

HttpResult<HttpResponse> http_send(const HttpClientConfig& client, const HttpRequest& request) {
  if (auto sent = send_on_event_loop(client, request)) return std::move(*sent);
  return run_transfer(Transfer{client, request, Sink::memory});
}

HttpResult<HttpResponse> http_get(const HttpClientConfig& client, std::string url, HttpHeaders headers,
                                  std::optional<int64_t> timeout_ms) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout_ms = timeout_ms;
  return http_send(client, request);
}

HttpResult<HttpResponse> http_post(const HttpClientConfig& client, std::string url, std::string body,
                                   HttpHeaders headers, std::optional<int64_t> timeout_ms) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.timeout_ms = timeout_ms;
  return http_send(client, request);
}

HttpResult<HttpResponse> http_stream(const HttpClientConfig& client, const HttpRequest& request,
                                     const HttpStreamHandlers& handlers) {
  return run_transfer(Transfer{client, request, Sink::stream, &handlers});
}

HttpResult<HttpResponse> http_download(const HttpClientConfig& client, const HttpRequest& request,
                                       const fs::path& file, const HttpProgress& progress) {
  auto part = file;
  part += ".part";
  auto saving = platform::FileReplacement::start(file, {.mode = 0644, .temp = part});
  if (!saving) {
    HttpError failed{fmt::format("Couldn't save the download: {}", os_error_text(saving.error().code)), 0, false};
    failed.file_error = os_error_text(saving.error().code);
    return std::unexpected(failed);
  }
  // Dropped without a commit (any failure, another status), the part file goes.
  auto result = run_transfer(Transfer{client, request, Sink::file, nullptr, &progress, &*saving});
  if (!result || !result->ok()) return result;
  if (auto saved = saving->commit(); !saved) {
    HttpError failed{fmt::format("Couldn't save the download: {}", os_error_text(saved.error().code)), result->status,
                     false};
    failed.file_error = os_error_text(saved.error().code);
    return std::unexpected(failed);
  }
  return result;
}

bool http_runs_on_event_loop(const HttpRequest& request) {
  return !request.body_source && request.connect_address.empty();
}

std::shared_ptr<HttpAsyncTransfer> http_stream_async(const HttpClientConfig& client, HttpRequest request,
                                                     HttpAsyncHandlers handlers) {
  const bool runs_here = http_runs_on_event_loop(request);
  auto x = std::make_shared<AsyncTransfer>(client, std::move(request), std::move(handlers));
  if (!runs_here) {
    x->ended = true;
    if (auto on_end = std::move(x->handlers.on_end))
      on_end(std::unexpected(HttpError{"The request couldn't be prepared.", 0, false}));
    return x;
  }
  x->loop = &event_loop_client();
  x->loop->start(x);
  return x;
}

void http_resume(const std::shared_ptr<HttpAsyncTransfer>& transfer) {
  auto x = std::static_pointer_cast<AsyncTransfer>(transfer);
  if (x->loop) x->loop->resume(std::move(x));
}

#ifdef TOVAN_TEST_HOOKS
void set_http_ca_file_for_tests(std::optional<fs::path> ca_file) {
  std::lock_guard lock(g_hooks_mutex);
  g_ca_file = std::move(ca_file);
}

void fail_http_lookups_for_tests(bool fail) { g_fail_lookups = fail; }
#endif

}  // namespace tovan
