#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/services.h"
#include "platform/files.h"

namespace tovan {

namespace fs = std::filesystem;

struct HttpCancelAccess {
  // False when the request was cancelled already.
  static bool add(HttpCancel& c, CURLM* multi) {
    std::lock_guard lock(c.mutex_);
    if (c.cancelled_) return false;
    c.waiting_.push_back(multi);
    return true;
  }
  static void remove(HttpCancel& c, CURLM* multi) {
    std::lock_guard lock(c.mutex_);
    std::erase(c.waiting_, static_cast<void*>(multi));
  }
};

void HttpCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // Removal takes this lock before the transfer is cleaned up, so each is alive.
  for (void* multi : waiting_) curl_multi_wakeup(static_cast<CURLM*>(multi));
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
      curl_off_t connected = 0;
      curl_easy_getinfo(ex.easy, CURLINFO_CONNECT_TIME_T, &connected);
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

HttpResult<HttpResponse> run_transfer(const Transfer& t) {
  init_curl_once();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();

  std::string url = t.request.url;
  std::string method = t.request.method.empty() ? "GET" : t.request.method;
  std::string body = t.request.body;
  HttpHeaders headers = t.request.headers;
  for (const auto& [k, v] : headers)
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos || k.empty())
      return std::unexpected(HttpError{"A request header isn't valid.", 0, false});

  for (int hop = 0;; ++hop) {
    const auto scheme = scheme_of(url);
    if (scheme != "http" && scheme != "https")
      return std::unexpected(HttpError{"The address isn't a valid web address.", 0, false});
    auto host = url_host(url);
    while (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host_is_reserved_invalid(url)) return std::unexpected(HttpError{unresolved_text(host), 0, false});

    std::optional<long> timeout_ms;
    if (t.request.timeout_ms) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      const auto left = *t.request.timeout_ms - spent;
      if (left <= 0) return std::unexpected(HttpError{fmt::format("{} took too long to answer.", host), 0, false});
      timeout_ms = static_cast<long>(left);
    }

    const bool pinned = !t.request.connect_address.empty();
    TransferHandles handles(!pinned);
    if (!handles.easy() || !handles.multi()) return std::unexpected(HttpError{"The request couldn't be prepared.", 0, false});
    CURL* e = handles.easy();
    CURLM* multi = handles.multi();

    Exchange ex;
    ex.sink = t.sink;
    ex.follow = t.request.follow_redirects && !t.request.body_source;
    if (t.request.body_source) ex.source = &t.request.body_source;
    ex.handlers = t.handlers;
    ex.progress = t.progress;
    ex.file = t.file;
    ex.easy = e;

    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) {
      // "Name;" sends an empty value; "Name:" would remove the header.
      const auto line = v.empty() ? k + ";" : k + ": " + v;
      list = curl_slist_append(list, line.c_str());
    }
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);
    curl_slist* connect_to = nullptr;
    if (pinned) {
      const auto& a = t.request.connect_address;
      const auto entry = a.find(':') != std::string::npos ? fmt::format("::[{}]:", a) : fmt::format("::{}:", a);
      connect_to = curl_slist_append(nullptr, entry.c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_list(connect_to, &curl_slist_free_all);

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    if (t.request.receive_buffer > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, t.request.receive_buffer);
    if (t.client.connect_timeout_ms > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.client.connect_timeout_ms));
    if (timeout_ms) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, *timeout_ms);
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
      } else if (method == "POST" || !body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      }
    }

    curl_multi_add_handle(multi, e);
    bool cancelled = false;
    if (t.request.cancel && !HttpCancelAccess::add(*t.request.cancel, multi)) cancelled = true;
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
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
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

    const int head_status = ex.head_done ? ex.status : 0;
    if (cancelled || ex.stopped) return std::unexpected(cancelled_error(head_status));
    if (!ex.local_error.empty()) {
      HttpError failed{ex.local_error, head_status, false};
      failed.file_error = ex.file_error;
      return std::unexpected(failed);
    }
    if (multi_failed) return std::unexpected(HttpError{fmt::format("The request to {} failed.", host), head_status, false});
    if (rc == CURLE_OPERATION_TIMEDOUT && t.request.idle_limit_ms && !timeout_ms && ex.head_done) {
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
    if (hop + 1 > k_max_redirects)
      return std::unexpected(HttpError{fmt::format("{} sent the request on too many times.", host), 0, false});
    char* next_raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next_raw);
    if (!next_raw) return std::unexpected(HttpError{fmt::format("{} sent the request on without a valid address.", host), 0, false});
    std::string next(next_raw);
    const auto next_scheme = scheme_of(next);
    if (next_scheme != "http" && next_scheme != "https")
      return std::unexpected(HttpError{fmt::format("{} sent the request on to an address that can't be used.", host), 0, false});
    if (scheme == "https" && next_scheme != "https")
      return std::unexpected(
          HttpError{fmt::format("{} sent the request on to an address that isn't secure, so it wasn't followed.", host), 0, false});
    if (origin_of(next) != origin_of(url)) std::erase_if(headers, [](const auto& h) { return credential_header(h.first); });
    const bool to_get = ex.status == 303 ? method != "HEAD" : ((ex.status == 301 || ex.status == 302) && method == "POST");
    if (to_get) {
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const auto& h) {
        const auto n = lower(h.first);
        return n == "content-type" || n == "content-length";
      });
    }
    url = std::move(next);
  }
}

}  // namespace

HttpResult<HttpResponse> http_send(const HttpClientConfig& client, const HttpRequest& request) {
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

#ifdef TOVAN_TEST_HOOKS
void set_http_ca_file_for_tests(std::optional<fs::path> ca_file) {
  std::lock_guard lock(g_hooks_mutex);
  g_ca_file = std::move(ca_file);
}

void fail_http_lookups_for_tests(bool fail) { g_fail_lookups = fail; }
#endif

}  // namespace tovan
