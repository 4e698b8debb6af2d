/*
 * Answers a chat request through ChatGPT's event-stream back end. chat_via_chatgpt gets a token,
 * translates the request and waits for the response head; after that read_events does the reading
 * for both kinds of reply. A whole reply is gathered and returned as one JSON body. For a streamed
 * reply a separate task writes chunks into an Outbox while the phone's body takes them out, so the
 * two sides share only that queue, guarded by its mutex. The phone's side can vanish without
 * stopping the reading task.
 */
#include "models/chatgpt_chat.h"
#include "core/json_fields.h"

#include <deque>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "core/async.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/codes.h"
#include "core/http_client.h"
#include "core/services.h"
#include "core/text.h"
#include "core/utf8.h"
#include "models/chat_messages.h"
#include "models/chatgpt_tokens.h"
#include "models/created_pictures.h"
#include "models/upstream_transfer.h"

namespace tovan {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Both hints start with a space because they are appended straight onto the instructions.
constexpr std::string_view k_search_hint =
    " Search the web yourself when a question needs current information. Don't include links or source citations "
    "unless the user asks for them.";
constexpr std::string_view k_picture_hint =
    " When the user asks for a picture, drawing, logo or any image, create it with the image generation tool.";

using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The message of a refused request: error.message, detail or the clipped body.
std::string refusal_message(const std::string& body) {
  // The first string found wins: error.message, then detail. A body that isn't JSON, or has
  // neither, is shown itself, clipped to 300.
  auto j = parse_other_json(body);
  if (!j.is_discarded()) {
    if (auto* error = field(j, "error"); error)
      if (auto* message = field(*error, "message"); message && message->is_string()) return message->get<std::string>();
    if (auto* detail = field(j, "detail"); detail && detail->is_string()) return detail->get<std::string>();
  }
  return squash_and_clip(body, 300);
}

// How a read of the events ended.
struct ReadEnd {
  bool failed = false;
  std::string message;
};

// The reply's pieces for the phone, unbounded so the reader never waits for it.
struct Outbox {
  // Guards pieces, closed and reader_gone; the bell is rung after the lock is released.
  std::mutex mutex;
  std::deque<std::string> pieces;
  bool closed = false;
  bool reader_gone = false;
  // Room for one ring is enough: a ring means "look again", not "one piece", so a try_send refused
  // because a ring is already waiting loses nothing.
  Bell bell{io().get_executor(), 1};

  void send(std::string piece) {
    {
      std::lock_guard lock(mutex);
      // With nobody left to take them, further pieces would only pile up until the stream ends.
      if (reader_gone) return;
      pieces.push_back(std::move(piece));
    }
    bell.try_send(boost::system::error_code{});
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      // Pieces already queued stay; the reader empties the queue before it looks at closed.
      closed = true;
    }
    bell.try_send(boost::system::error_code{});
  }
};

// Held by the reply's body: dropping it tells the reader its sends go nowhere.
struct OutboxReader {
  explicit OutboxReader(std::shared_ptr<Outbox> b) : box(std::move(b)) {}
  // Destroying a copy would mark the reader as gone while the real one still reads, so copying is
  // ruled out and the object is shared by pointer.
  OutboxReader(const OutboxReader&) = delete;
  std::shared_ptr<Outbox> box;
  ~OutboxReader() {
    std::lock_guard lock(box->mutex);
    box->reader_gone = true;
    box->pieces.clear();
  }
};

// Looks at the queue first and waits only when it is empty and open. Three sends before the first
// read leave three pieces and one ring: three calls return without waiting, the fourth uses up the
// old ring, finds nothing, and waits again.
Task<std::optional<std::string>> next_outbox_piece(std::shared_ptr<OutboxReader> reader) {
  auto& box = *reader->box;
  for (;;) {
    {
      std::lock_guard lock(box.mutex);
      if (!box.pieces.empty()) {
        auto piece = std::move(box.pieces.front());
        box.pieces.pop_front();
        co_return piece;
      }
      if (box.closed) co_return std::nullopt;
    }
    co_await box.bell.async_receive(asio::use_awaitable);
  }
}

std::string data_event(const json& value) { return "data: " + compact_json(value) + "\n\n"; }

// Reads the back end's events until completion, a failure or the body's end.
// Each text delta goes to on_delta; each picture is saved on this PC first and
// then goes to on_picture. Returns the joined answer and how the read ended.
struct EventsRead {
  std::string answer;
  ReadEnd end;
};

Task<EventsRead> read_events(std::shared_ptr<UpstreamTransfer> x, std::function<void(const std::string&)> on_delta,
                             std::function<void(std::string)> on_picture) {
  EventsRead out;
  // Lives across pieces, since an event's line may be cut anywhere by the network.
  std::string buffer;
  bool complete = false;
  while (!complete && !out.end.failed) {
    auto piece = co_await next_upstream_piece(x);
    if (!piece) {
      // The end of the body counts as a failure only when the transfer recorded an error;
      // otherwise the text gathered so far is the answer.
      if (auto error = upstream_progress(*x).error) out.end = {true, error->message};
      break;
    }
    for (const auto& payload : take_sse_data(buffer, *piece)) {
      auto event = read_chatgpt_event(payload);
      if (event.kind == ChatgptEvent::delta) {
        out.answer += event.text;
        on_delta(event.text);
      } else if (event.kind == ChatgptEvent::picture) {
        // The closure takes its own copy because event.text is moved to on_picture afterwards. The
        // save runs on the blocking pool and is awaited, so file work doesn't hold up this thread
        // and the order of saving before sending holds.
        auto save = [picture = event.text] { save_created_picture(picture); };
        co_await on_blocking_pool(std::move(save));
        on_picture(std::move(event.text));
      } else if (event.kind == ChatgptEvent::completed) {
        complete = true;
      } else if (event.kind == ChatgptEvent::failed) {
        out.end = {true, event.text};
      }
      // Leaves the payload loop at once, so events after the final one in the same piece are not
      // handled; the outer loop then ends on the same condition.
      if (complete || out.end.failed) break;
    }
  }
  co_return out;
}

// Reads the back end's events for a streamed reply and sends each one on to
// the phone; it reads to the end even when the phone has gone, so pictures
// are still saved and the answer still logged.
Task<void> read_chatgpt_stream(std::shared_ptr<UpstreamTransfer> x, std::string reply_id, std::string model_id,
                               std::shared_ptr<Outbox> sender, std::shared_ptr<AppState> state) {
  // Capturing by reference works because read_events is awaited inside this coroutine, whose frame
  // keeps the ids and the sender alive until the reading is over.
  std::function<void(const std::string&)> on_delta = [&](const std::string& text) {
    sender->send(build_chunk(reply_id, model_id, ordered_json{{"content", text}}, std::nullopt));
  };
  std::function<void(std::string)> on_picture = [&](std::string picture) {
    sender->send(data_event(json{{"tovan_image", std::move(picture)}}));
  };
  auto read = co_await read_events(x, std::move(on_delta), std::move(on_picture));
  const ReadEnd& end = read.end;
  const std::string& answer = read.answer;
  // chat_via_chatgpt disarmed its guard before starting this task, so the transfer is stopped
  // here.
  stop_upstream(*x);
  if (end.failed) {
    // A failed stream ends with this error event and gets neither a "stop" chunk nor "[DONE]";
    // text sent earlier stays with the phone.
    sender->send(data_event(json{{"error", {{"message", "ChatGPT: " + end.message}}}}));
    app_log(*state, "err", fmt::format("{}: {}", model_id, end.message));
  } else {
    sender->send(build_chunk(reply_id, model_id, ordered_json::object(), "stop"));
    sender->send("data: [DONE]\n\n");
    app_log(*state, "out", fmt::format("{} \u2192 {}", model_id, squash_and_clip(answer, 160)));
  }
  // Must come after the last send: it lets next_outbox_piece return nullopt, and without it the
  // phone's side would wait on the bell for good.
  sender->close();
}

Task<ChatReply> whole_reply(std::shared_ptr<UpstreamTransfer> x, std::string reply_id, std::string model_id,
                            std::shared_ptr<AppState> state) {
  std::vector<std::string> pictures;
  // Nothing to do for each delta, as read_events joins the answer itself.
  std::function<void(const std::string&)> on_delta = [](const std::string&) {};
  std::function<void(std::string)> on_picture = [&](std::string picture) { pictures.push_back(std::move(picture)); };
  auto read = co_await read_events(x, std::move(on_delta), std::move(on_picture));
  const ReadEnd& end = read.end;
  const std::string& answer = read.answer;
  // A failure replaces the whole reply, so the text and pictures gathered so far are not returned,
  // though those pictures have been saved by then.
  if (end.failed) co_return error_reply(*state, 502, "ChatGPT: " + end.message);
  app_log(*state, "out", fmt::format("{} \u2192 {}", model_id, squash_and_clip(answer, 160)));
  // The ordered type keeps the keys in the order they are set here, where plain json would sort
  // them.
  ordered_json reply;
  reply["id"] = reply_id;
  reply["object"] = "chat.completion";
  reply["created"] = now_ms() / 1000;
  reply["model"] = model_id;
  ordered_json choice;
  choice["index"] = 0;
  choice["message"] = {{"role", "assistant"}, {"content", answer}};
  choice["finish_reason"] = "stop";
  reply["choices"] = ordered_json::array({choice});
  reply["tovan_images"] = pictures;
  ChatReply out;
  out.status = 200;
  out.content_type = "application/json";
  out.body = compact_json(reply);
  co_return out;
}

}  // namespace

// Splits the conversation in two: system and developer messages become the instructions text, and
// the others become input messages in their original order. Parts of kinds not handled here are
// left out.
json chatgpt_request_body(const std::string& model, const json& request, const std::string& session_id) {
  std::vector<std::string> system_texts;
  json input = json::array();
  const json* messages = field(request, "messages");
  if (messages && messages->is_array()) {
    for (const auto& message : *messages) {
      const json* role_value = field(message, "role");
      // A missing or non-string role counts as "user", and so does any other unknown role when the
      // input message is built below.
      const std::string role = role_value && role_value->is_string() ? role_value->get<std::string>() : "user";
      const json* content = field(message, "content");
      if (role == "system" || role == "developer") {
        system_texts.push_back(flatten_content(content ? *content : json()));
        continue;
      }
      const bool assistant = role == "assistant";
      // The text part's type depends on who spoke: earlier answers go back as output_text,
      // everything else as input_text.
      const char* text_kind = assistant ? "output_text" : "input_text";
      json parts = json::array();
      if (content && content->is_string()) {
        parts.push_back({{"type", text_kind}, {"text", content->get<std::string>()}});
      } else if (content && content->is_array()) {
        for (const auto& element : *content) {
          const std::string type = string_or_empty(element, "type");
          if (type == "text") {
            // A text part whose text is missing still adds a part, with empty text.
            parts.push_back({{"type", text_kind}, {"text", string_or_empty(element, "text")}});
          } else if (type == "image_url" && !assistant) {
            // Two shapes are accepted, {"image_url":{"url":"..."}} and {"image_url":"..."}.
            // Pictures in assistant messages are skipped.
            const json* image = field(element, "image_url");
            if (!image) continue;
            if (const json* url = field(*image, "url"); url && url->is_string())
              parts.push_back({{"type", "input_image"}, {"image_url", url->get<std::string>()}});
            else if (image->is_string())
              parts.push_back({{"type", "input_image"}, {"image_url", image->get<std::string>()}});
          }
        }
      }
      // A message can end up with no parts, such as an assistant message holding only pictures; it
      // is dropped instead of being sent with empty content.
      if (parts.empty()) continue;
      input.push_back({{"type", "message"}, {"role", assistant ? "assistant" : "user"}, {"content", std::move(parts)}});
    }
  }
  std::string instructions;
  for (size_t i = 0; i < system_texts.size(); ++i) {
    // A blank line separates the texts: "A" and "B" give "A\n\nB".
    if (i) instructions += "\n\n";
    instructions += system_texts[i];
  }
  // The default stands in only when the system texts are blank. The hints come after this test;
  // added earlier, they would make the text non-blank and the default would never be used.
  if (trim_white(instructions).empty()) instructions = std::string(k_chatgpt_default_instructions);
  instructions += k_search_hint;
  instructions += k_picture_hint;
  // "stream" is true whatever the phone asked for, because read_events understands only events; a
  // whole reply is put together from them afterwards.
  return json{
      {"model", model},
      {"instructions", instructions},
      {"input", std::move(input)},
      {"tools", json::array({{{"type", "image_generation"}, {"size", "auto"}}, {{"type", "web_search"}}})},
      {"tool_choice", "auto"},
      {"parallel_tool_calls", false},
      {"store", false},
      {"stream", true},
      {"include", json::array()},
      {"prompt_cache_key", session_id},
  };
}

std::string build_chunk(std::string_view reply_id, std::string_view model_id, const ordered_json& delta,
                        std::optional<std::string_view> finish_reason) {
  ordered_json chunk;
  chunk["id"] = reply_id;
  chunk["object"] = "chat.completion.chunk";
  // Milliseconds to whole seconds, rounded down: 5999 gives 5.
  chunk["created"] = now_ms() / 1000;
  chunk["model"] = model_id;
  ordered_json choice;
  choice["index"] = 0;
  choice["delta"] = delta;
  // The key is present in every chunk, as null until the closing chunk carries a reason.
  choice["finish_reason"] = finish_reason ? ordered_json(std::string(*finish_reason)) : ordered_json(nullptr);
  chunk["choices"] = ordered_json::array({choice});
  return "data: " + compact_json(chunk) + "\n\n";
}

// Sorts one payload by its "type". Broken JSON, non-objects and types not listed here give a
// default event, so one odd line doesn't end the stream.
ChatgptEvent read_chatgpt_event(std::string_view payload) {
  auto j = parse_other_json(payload);
  if (j.is_discarded() || !j.is_object()) return {};
  const std::string type = string_or_empty(j, "type");
  if (type == "response.output_text.delta") return {ChatgptEvent::delta, string_or_empty(j, "delta")};
  if (type == "response.output_item.done") {
    const json* item = field(j, "item");
    if (item && string_or_empty(*item, "type") == "image_generation_call") {
      auto result = string_or_empty(*item, "result");
      // A finished picture item with an empty result falls through to the default event, so no
      // empty picture is saved or sent.
      if (!result.empty()) return {ChatgptEvent::picture, std::move(result)};
    }
    return {};
  }
  if (type == "response.completed") return {ChatgptEvent::completed, {}};
  if (type == "response.failed") {
    const json* response = field(j, "response");
    const json* error = response ? field(*response, "error") : nullptr;
    const json* text = error ? field(*error, "message") : nullptr;
    // Each step down to response.error.message may be missing, and the fixed text then keeps the
    // failure from having an empty message.
    return {ChatgptEvent::failed, text && text->is_string() ? text->get<std::string>() : std::string("Response failed")};
  }
  if (type == "error") {
    const json* text = field(j, "message");
    return {ChatgptEvent::failed, text && text->is_string() ? text->get<std::string>() : std::string("Stream error")};
  }
  return {};
}

Task<ChatReply> chat_via_chatgpt(std::shared_ptr<AppState> state, std::string model, json request, bool stream) {
  auto tokens = co_await chatgpt_access_token(state);
  if (!tokens) co_return error_reply(*state, 401, tokens.error());

  const std::string session_id = chatgpt_session_id();
  // One id serves three uses: the session of the upstream request, its prompt_cache_key and the id
  // the phone sees.
  const std::string reply_id = "chatcmpl-" + session_id;
  const std::string model_id = "chatgpt/" + model;

  HttpRequest upstream =
      chatgpt_responses_request(*tokens, session_id, compact_json(chatgpt_request_body(model, request, session_id)));
  // The reader takes every piece as it comes, so the transfer needs no bound.
  auto x = start_upstream_transfer(state->http_client, std::move(upstream), UpstreamOptions{});
  // Covers the returns below, from a failed connection to a finished whole reply, until it is
  // disarmed for streaming.
  StopUpstreamOnDrop guard{x};
  {
    const UpstreamProgress seen = co_await wait_for_upstream_head(x);
    // Without a head there is no status to pass on, so the phone gets 502.
    if (!seen.head)
      co_return error_reply(*state, 502, "Couldn't reach ChatGPT: " + (seen.error ? seen.error->message : std::string()));
    // A refusal keeps ChatGPT's own status, and its body is read to the end first because the
    // message is taken from it.
    if (seen.status < 200 || seen.status > 299) {
      const std::string body = co_await whole_upstream_body(x);
      co_return error_reply(*state, seen.status, "ChatGPT: " + refusal_message(body));
    }
    if (!stream) co_return co_await whole_reply(x, reply_id, model_id, state);
  }
  // The reader outlives this handler; only a whole reply stops with the phone.
  guard.armed = false;
  auto box = std::make_shared<Outbox>();
  // Queued before the reading task starts, so the chunk with the role is always the first the
  // phone gets.
  box->send(build_chunk(reply_id, model_id, ordered_json{{"role", "assistant"}, {"content", ""}}, std::nullopt));
  spawn_task(read_chatgpt_stream(x, reply_id, model_id, box, state));
  auto reader = std::make_shared<OutboxReader>(box);
  // The stream's closure keeps the OutboxReader alive; when the reply's body is dropped, the
  // reader's destructor marks the phone as gone.
  co_return event_stream_reply([reader] { return next_outbox_piece(reader); });
}

}  // namespace tovan
