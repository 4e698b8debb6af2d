#pragma once
// One HTTP/1.1 exchange with an AI tool on a loopback port (ComfyUI and the
// like), read on the run time itself: the answer's body is read straight into
// the pieces handed to the caller, a few pieces ahead of it, so a large answer
// (a video, a model file) passes with no thread between the socket and the
// caller and no copy of its bytes on the way.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "core/http_client.h"

namespace tovan {

struct ToolCall {
  uint16_t port = 0;
  std::string method = "GET";
  std::string target = "/";  // the path and query as the tool gets them, not decoded
  std::optional<std::string> content_type;  // the only header of the caller's passed on
  std::string body;
  // Connecting may take this long, and the whole exchange, the body's reading
  // included, this long.
  int64_t connect_limit_ms = 20'000;
  int64_t limit_ms = 600'000;
  // Bytes of the body one piece carries at most.
  size_t piece_size = 256 * 1024;
  // Pieces read ahead of the caller hold the tool back beyond this many bytes.
  size_t queued_limit = 1024 * 1024;
};

struct ToolLink;

struct ToolAnswer {
  int status = 0;
  HttpHeaders headers;
  // The body's length when the tool gave one (also for a HEAD) and the body
  // does not come in chunks.
  std::optional<uint64_t> length;
  std::shared_ptr<ToolLink> link;  // reads the body (next_tool_body_piece)
};

// The answer's body straight off the tool's socket, for a caller that moves
// it on inside the kernel.
struct ToolSocket {
  int fd = -1;        // the connected socket; the taker closes it
  std::string first;  // body bytes read with the head, which go first
  std::chrono::steady_clock::time_point deadline;  // the exchange's time limit
};

// Connects, sends the request and reads the answer's head; nothing when no
// head arrived (nothing listens, the tool closed or stayed silent too long).
Task<std::optional<ToolAnswer>> call_tool(ToolCall call);

// The body's next piece (never empty); nothing at its end; the error when the
// body broke off (cut short, cut off, the time limit).
Task<std::expected<std::optional<std::string>, std::string>> next_tool_body_piece(std::shared_ptr<ToolLink> link);

// Hands the body's socket over instead of reading it: only before the first
// next_tool_body_piece, and only for a body sent as it is (not in chunks, not
// for a HEAD); nothing otherwise, and next_tool_body_piece then reads it.
Task<std::optional<ToolSocket>> take_tool_socket(std::shared_ptr<ToolLink> link);

// A piece the caller has written out: its buffer carries a later piece.
void recycle_tool_piece(ToolLink& link, std::string&& piece);

// Nobody reads any more: the connection to the tool closes, also while a
// piece waits for room.
void stop_tool_link(const std::shared_ptr<ToolLink>& link);

}  // namespace tovan
