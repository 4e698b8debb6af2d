/*
 * Streams a request's answer into memory, keeping at most cap bytes of the body and marking
 * whether more came.
 */
#include "peers/peer_http.h"

namespace tovan {

HttpResult<CappedAnswer> send_with_capped_answer(const HttpClientConfig& client, const HttpRequest& request, size_t cap,
                                                 bool stop_when_over) {
  CappedAnswer answer;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](int status, const HttpHeaders& headers) {
    answer.response.status = status;
    answer.response.headers = headers;
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    auto& body = answer.response.body;
    if (body.size() + chunk.size() > cap) {
      answer.over = true;
      // The body never exceeds cap, so the subtraction can't wrap: with cap 10 and 8 bytes held, a
      // 5-byte chunk adds 2.
      body.append(chunk.substr(0, cap - body.size()));
      return !stop_when_over;
    }
    body.append(chunk);
    return true;
  };
  auto sent = http_stream(client, request, handlers);
  if (!sent) {
    // An error after the deliberate stop still counts as an answer, cut at the cap.
    if (answer.over && stop_when_over) return answer;
    return std::unexpected(std::move(sent.error()));
  }
  answer.response.status = sent->status;
  answer.response.headers = std::move(sent->headers);
  return answer;
}

}  // namespace tovan
