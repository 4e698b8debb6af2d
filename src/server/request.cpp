/*
 * Gives a request and a reply the small operations that the router and the handlers share,
 * whatever protocol fills them. Answers that cost something to get, the caller's user and the
 * signal that the caller left, are fetched on first demand and kept in mutable members, so they
 * work on a const Request. Body reading and stream pulling turn a protocol's callbacks into plain
 * results, which the caller must check before going on.
 */
#include "server/request.h"

#include "core/crash.h"
#include "core/fast_json.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/url_text.h"

namespace tovan {

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_equal_ignoring_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::string_view> Request::text_header(std::string_view name) const {
  auto value = header(name);
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return value;
}

// After anything but ok the caller must stop: the fallback has set its flag by then, and a further
// call would report ok with an empty piece, just like a normal end.
boost::asio::awaitable<BodyRead> Request::next_body_piece(uint64_t limit, std::string& piece) {
  piece.clear();
  if (read_body_piece) co_return co_await read_body_piece(limit, piece);
  // A protocol that reads bodies whole only: the whole body is the one piece.
  if (whole_body_given_) co_return BodyRead::ok;
  whole_body_given_ = true;
  if (read_body) {
    const BodyRead read = co_await read_body(limit);
    if (read != BodyRead::ok) co_return read;
  }
  // Covers a body that was put in memory with no reader set, which has met no limit yet.
  if (body.size() > limit) co_return BodyRead::too_large;
  piece = std::move(body);
  body.clear();
  co_return BodyRead::ok;
}

std::optional<uint32_t> ConnectionPeer::user() const {
  // Requests of one connection may ask at the same time; call_once lets one of them ask and makes
  // the others wait for its answer.
  std::call_once(asked_, [this] { user_ = platform::tcp_peer_user(ends_); });
  return user_;
}

std::optional<uint32_t> Request::peer_user() const {
  // The outer optional says whether the question was settled, the inner one holds the answer, so a
  // user that can't be told is remembered too and not asked for again.
  if (!peer_user_) {
    if (!peer_loopback)
      peer_user_ = std::optional<uint32_t>();
    else if (connection_peer)
      peer_user_ = connection_peer->user();
    else
      peer_user_ = tcp_ends ? platform::tcp_peer_user(*tcp_ends) : std::nullopt;
  }
  return *peer_user_;
}

std::shared_ptr<StopSignal> Request::caller_gone() const {
  if (!gone_) {
    gone_ = std::make_shared<StopSignal>();
    if (watch_caller) watch_caller(gone_);
  }
  return gone_;
}

void Response::set_header(std::string_view name, std::string_view value) {
  for (auto& h : headers) {
    if (ascii_equal_ignoring_case(h.name, name)) {
      h.value = std::string(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::string(value)});
}

uint64_t body_length(const Response& res) {
  if (res.body_parts.empty()) return res.body.size();
  uint64_t n = 0;
  for (const auto& part : res.body_parts)
    if (part) n += part->size();
  return n;
}

Response text_response(int status, std::string_view text) {
  Response res;
  res.status = status;
  res.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  res.body = std::string(text);
  return res;
}

Response json_response(int status, const Json& value) {
  Response res;
  res.status = status;
  res.headers.push_back({"content-type", "application/json"});
  // The same bytes as compact_json: a merged chat of many megabytes goes back this way.
  res.body = fast_compact_json(value);
  return res;
}

Response empty_response(int status) {
  Response res;
  res.status = status;
  return res;
}

bool is_json_content_type(std::string_view content_type) {
  // "application/json" or "application/<something>+json", parameters allowed.
  auto essence = trim_white_view(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = essence.substr(0, slash);
  const auto subtype = essence.substr(slash + 1);
  if (!ascii_equal_ignoring_case(type, "application")) return false;
  if (ascii_equal_ignoring_case(subtype, "json")) return true;
  // The length test comes first, or the subtraction would wrap round on a short subtype;
  // "problem+json" passes, a bare "+json" doesn't.
  return subtype.size() > 5 && ascii_equal_ignoring_case(subtype.substr(subtype.size() - 5), "+json");
}


std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  for (auto& [name, value] : platform::form_pairs(query)) {
    // Values are texts (ids, paths, names): bytes that are not UTF-8 become
    // replacement characters.
    if (name == key) return utf8_lossy(value);
  }
  return std::nullopt;
}

std::optional<std::string> query_value(const Request& req, std::string_view key) { return query_value(req.query, key); }

boost::asio::awaitable<StreamPiece> next_stream_piece(const BodyStream& stream) {
  StreamPiece next;
  try {
    next.piece = co_await stream();
  } catch (const BodyBrokenOff&) {
    // The piece stays empty here as it does at a normal end, so the caller has to look at
    // broken_off to tell the two apart.
    next.broken_off = true;
  } catch (...) {
    log_crash(current_exception_message());
    next.broken_off = true;
  }
  co_return next;
}

}  // namespace tovan
