#pragma once
// The one HTTP client of the program: every outgoing request goes through it.
// Calls block; run them on the blocking pool. Any thread may call at any time.
//
// Redirects are followed up to 10 times over http and https only, never from
// https down to http. Headers that carry credentials (Authorization, Cookie,
// names holding "key", "token" or "secret") are dropped when a redirect leaves
// the origin. TLS certificates and host names are always verified. A host under
// ".invalid" is refused before any name lookup, with the text of a host that
// cannot be found.
//
// Error texts never hold the address's path, query or credentials, nor any
// header value, so they may be shown and logged.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovan {

// How a client is built. The shared client of AppState has a 20 s connect
// limit; 0 leaves the library's default (a fresh client).
struct HttpClientConfig {
  int64_t connect_timeout_ms = 20'000;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (case-insensitive).
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// The address a redirect's Location names, relative to the address it came from.
std::string resolve_location(std::string_view base, std::string_view location);

// Stops running requests from any thread, also one that waits for data.
class HttpCancel {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend struct HttpCancelAccess;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  // The running transfers, each with what wakes it.
  std::vector<std::pair<const void*, std::function<void()>>> waiting_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // The whole request, redirects and the body included; none when unset.
  std::optional<int64_t> timeout_ms;
  // Stops a request that receives nothing for this long (whole seconds, at
  // least one), however long it may take in all; none when unset.
  std::optional<int64_t> idle_limit_ms;
  bool follow_redirects = true;
  std::shared_ptr<HttpCancel> cancel;
  // Connects to this IP address instead of looking the host up, so a caller
  // that checked the host's addresses talks to the one it checked. The host
  // name still serves the Host header and the TLS checks. Such a request shares
  // no connection with other requests. It holds for every hop: a caller that
  // pins follows redirects itself.
  std::string connect_address;
  // Bytes read off the connection at once, so a large streamed answer comes in
  // fewer, larger pieces; 0 keeps libcurl's default (16 KiB).
  long receive_buffer = 0;
  // A body read piece by piece instead of `body`: each call gives the next
  // piece (empty at the end), or a text that stops the request with it as the
  // error. The request declares body_source_length as its length, sends no
  // "Expect: 100-continue" and follows no redirect (the body can't be sent twice).
  std::function<std::expected<std::string, std::string>()> body_source;
  uint64_t body_source_length = 0;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer
  std::string body;     // empty for streamed answers and for saved downloads
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  bool ok() const { return status >= 200 && status <= 299; }
};

struct HttpError {
  std::string message;  // one sentence for the user
  int status = 0;       // the answer's status when its head had arrived, else 0
  bool cancelled = false;  // stopped by the caller (a handler or HttpCancel)
  bool idle = false;       // nothing arrived for the request's idle limit
  // A download whose own file couldn't be made, written or put in place: the
  // system's reason ("No space left on device"); empty for other failures.
  std::string file_error;
  bool head_received() const { return status != 0; }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// For a streamed answer: on_head once with the final answer's status and
// headers, then on_chunk for every piece as it arrives. Either returns false
// to stop; the request then ends with a cancelled error.
struct HttpStreamHandlers {
  std::function<bool(int status, const HttpHeaders& headers)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
  // Joins what one read off the connection brings (libcurl hands a read on in
  // slices of at most 16 KiB) into pieces of up to this many bytes; a piece
  // still goes on as soon as the read is done. 0 passes every slice on.
  size_t gather = 0;
};

// Called after each piece written; total is the announced length. False stops.
using HttpProgress = std::function<bool(uint64_t received, std::optional<uint64_t> total)>;

// The whole answer in memory; any status is a success here.
HttpResult<HttpResponse> http_send(const HttpClientConfig& client, const HttpRequest& request);
HttpResult<HttpResponse> http_get(const HttpClientConfig& client, std::string url, HttpHeaders headers = {},
                                  std::optional<int64_t> timeout_ms = std::nullopt);
HttpResult<HttpResponse> http_post(const HttpClientConfig& client, std::string url, std::string body,
                                   HttpHeaders headers = {}, std::optional<int64_t> timeout_ms = std::nullopt);

// The answer's body handed over piece by piece; the response's body stays empty.
HttpResult<HttpResponse> http_stream(const HttpClientConfig& client, const HttpRequest& request,
                                     const HttpStreamHandlers& handlers);

// A 2xx answer's body saved to the file (through "<file>.part", renamed when
// complete; nothing is left behind on failure). Another status saves nothing
// and comes back with its body in memory.
HttpResult<HttpResponse> http_download(const HttpClientConfig& client, const HttpRequest& request,
                                       const std::filesystem::path& file, const HttpProgress& progress = {});

// A streamed request run by the run time's event loop, so no thread waits for
// it: the handlers run one call at a time and must not block. Started on a
// connection's thread (connection_context), the transfer runs on that thread
// whole; started anywhere else, on the run time's threads. on_end is called
// exactly once, last. A request with a body_source or a connect_address can't
// run there (http_stream_async refuses it at once through on_end);
// http_runs_on_event_loop tells which can. A hop over plain http to an IP
// address or localhost is spoken by the loop itself (core/plain_http.h), with
// the same answers, failures and texts as libcurl's; a gathered piece is then
// what one read brought.
struct HttpAsyncHandlers {
  HttpStreamHandlers stream;
  // Asked before each piece is handed on; false holds the transfer back
  // until http_resume (the service is then read no further).
  std::function<bool()> room;
  std::function<void(HttpResult<HttpResponse>)> on_end;
};

struct HttpAsyncTransfer;

bool http_runs_on_event_loop(const HttpRequest& request);
std::shared_ptr<HttpAsyncTransfer> http_stream_async(const HttpClientConfig& client, HttpRequest request,
                                                     HttpAsyncHandlers handlers);
// Goes on with a transfer held back for want of room (nothing when it isn't).
void http_resume(const std::shared_ptr<HttpAsyncTransfer>& transfer);

#ifdef TOVAN_TEST_HOOKS
// Trusts only this CA file (nullopt: the system's store again). Without one,
// the override file's text "http_ca_file" names it.
void set_http_ca_file_for_tests(std::optional<std::filesystem::path> ca_file);
// Makes every name lookup fail at once, without asking any server.
void fail_http_lookups_for_tests(bool fail);
#endif

}  // namespace tovan
