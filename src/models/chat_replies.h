#pragma once
// The replies of the chat routes: JSON and error bodies, event streams, and the
// answers of the backends that answer only when they are done (the command-line
// tools and Cursor's agent), kept alive by a comment every 10 s.
#include "core/json_fields.h"
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

// Gives the next piece of a streamed body, nullopt at its end; an exception
// breaks the reply off. Dropping it before the end drops what it reads from.
// An empty piece carries nothing and is skipped by the writer.
using BodyStream = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// A reply of a route of this subsystem, whole or streamed.
struct ChatReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  std::string body;
  BodyStream stream;  // set for a streamed body; body is then empty
};

// Compact JSON (keys in byte order) with the JSON content type.
ChatReply json_reply(int status, const nlohmann::json& value);
// {"error":{"message":text,"type":"tovan_desktop"}}, logged with kind "err".
ChatReply error_reply(AppState& state, int status, std::string_view text);
// Status 200, "text/event-stream", "Cache-Control: no-cache".
ChatReply event_stream_reply(BodyStream stream);

// What a whole-answer tool gave: its answer text, or a failure message.
using ToolOutcome = std::expected<std::string, std::string>;

// The answer's label (the "out" line and the "model" key, e.g. "claude-cli/opus")
// and the backend's name for failure messages (e.g. "Claude Code").
struct ReplyLabel {
  std::string label;
  std::string name;
};

// A tool's job running on the blocking pool.
class ToolRun;
// Hands the job to the blocking pool; a job that throws ends as a failure with
// the exception's description.
std::shared_ptr<ToolRun> start_tool_run(std::function<ToolOutcome()> job);

// Waits the given milliseconds. Must not be a capturing coroutine lambda;
// tests pass a clock they move by hand.
using WaitFn = std::function<boost::asio::awaitable<void>(int64_t ms)>;
// sleep_ms on the run time.
WaitFn real_wait();

// Writes the answer's activity line ("out" with the text, "err" with the failure).
const ToolOutcome& log_phone_reply(const ReplyLabel& label, AppState& state, const ToolOutcome& outcome);
// Waits for the tool, then answers a chat.completion or 502 "{name}: {failure}".
// A caller that goes away (caller_gone fires; may be null) ends the wait: the
// reply is dropped unlogged while the tool runs on to its end.
boost::asio::awaitable<ChatReply> whole_answer_reply(ReplyLabel label, std::shared_ptr<AppState> state,
                                                     std::shared_ptr<ToolRun> run,
                                                     std::shared_ptr<StopSignal> caller_gone = nullptr);
// The event-stream body: ": still thinking" every keepalive period while the
// tool works, then one chunk (or the error event) and "data: [DONE]".
// The period is the timing "chat_keepalive". A caller that goes away breaks
// the body off unlogged, as above.
BodyStream completion_stream(ReplyLabel label, std::shared_ptr<AppState> state, std::shared_ptr<ToolRun> run,
                             WaitFn wait = real_wait(), std::shared_ptr<StopSignal> caller_gone = nullptr);

// {"choices":[{"finish_reason":"stop","index":0,"message":{"content":text,"role":"assistant"}}],
//  "model":label,"object":"chat.completion"}; the model key is left out when label is empty.
nlohmann::json chat_completion(std::string_view label, std::string_view text);
// The one chunk of a whole answer sent as a stream.
nlohmann::json whole_answer_chunk(std::string_view label, std::string_view text);

}  // namespace tovan
