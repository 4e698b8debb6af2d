/*
 * Copies a chat answer into a stored chat while the answer is still being sent. start_live_copy
 * queues the user's message and returns the ids under which LiveReplyState gathers the answer.
 * Pieces pass through decode_into, which holds back split characters, then take_stream_lines,
 * which collects the delta texts; live_reply_text gives the text so far. post_write puts that text
 * in a single slot shared with the job that empties it, so slow writes lose intermediate versions
 * but not the latest. The reply state expects one caller at a time, while LiveWrites has a mutex
 * because its job may run elsewhere.
 */
#include "chats/live_copy.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "chats/chat_sync.h"
#include "core/json_fields.h"
#include "core/clock.h"
#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan::chats {

// The writes of one reply, shared with the jobs that run them.
struct LiveWrites {
  std::shared_ptr<AppState> state;
  LiveCopy copy;
  std::mutex mutex;
  struct Write {
    std::string text;
    bool unfinished = false;
    bool streaming = false;  // a rewrite while the body goes on
  };
  // The newest text not yet taken by a job. This and running are touched only under the mutex.
  std::optional<Write> waiting;
  bool running = false;
};

namespace {

int64_t now_unix_ms() { return std::max<int64_t>(now_ms(), 0); }

// The text of a message's content: a string, or the "text" strings of its
// parts joined with "\n".
std::string content_text(const json* content) {
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (!content->is_array()) return out;
  bool first = true;
  for (const auto& part : *content) {
    // A part without text adds no separator: "a", a picture and "b" give "a\nb".
    const std::string* text = string_field(part, "text");
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

// How many bytes at the end start a character that the next piece completes:
// a lead byte and the continuation bytes so far, when they are a valid start.
size_t incomplete_utf8_tail(std::string_view bytes) {
  // A character has at most four bytes, so at most three can be an unfinished start.
  const size_t back = std::min<size_t>(3, bytes.size());
  for (size_t i = 1; i <= back; ++i) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - i]);
    if (b >= 0x80 && b <= 0xBF) continue;
    size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) need = 2;
    else if (b >= 0xE0 && b <= 0xEF) need = 3;
    else if (b >= 0xF0 && b <= 0xF4) need = 4;
    // For the bytes E2 82, i is 2 at the lead byte and three are needed, so 2 is returned and both
    // bytes wait. Once the third byte is there, i is 3 and nothing waits.
    if (i >= need) return 0;  // complete, or not a lead byte
    if (i >= 2) {
      const auto second = static_cast<unsigned char>(bytes[bytes.size() - i + 1]);
      // Some lead bytes allow a narrower second byte. A pair outside that range can never become a
      // character, so it is not held back but decoded at once.
      unsigned char lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (second < lo || second > hi) return 0;
    }
    return i;
  }
  return 0;
}

// "+" or "-", then digits only, within the signed 64-bit range.
std::optional<int64_t> decimal_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no "+"
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

void run_waiting_writes(const std::shared_ptr<LiveWrites>& writes) {
  for (;;) {
    LiveWrites::Write next;
    {
      // Finding the slot empty and clearing running happen under one lock. Otherwise a text posted
      // between the two would see a running job and be left with nobody to write it. The write
      // itself runs outside the lock, so post_write does not wait for it.
      std::lock_guard lock(writes->mutex);
      if (!writes->waiting) {
        writes->running = false;
        return;
      }
      next = std::move(*writes->waiting);
      writes->waiting.reset();
    }
    write_live_reply(*writes->state, writes->copy, next.text, next.unfinished, next.streaming);
  }
}

void post_write(LiveReplyState& live, std::string text, bool unfinished, bool streaming) {
  if (text.empty() && !unfinished) return;
  // The job holds its own share of the writes, so it may still run after the reply state is gone.
  auto writes = live.writes;
  {
    std::lock_guard lock(writes->mutex);
    writes->waiting = LiveWrites::Write{std::move(text), unfinished, streaming};
    if (writes->running) return;  // the running job takes it next
    writes->running = true;
  }
  try {
    live.run_writes([writes] { run_waiting_writes(writes); });
  } catch (...) {
    // The runner refused the job. Clearing running lets a later post start one; the answer itself
    // goes on.
    std::lock_guard lock(writes->mutex);
    writes->running = false;
  }
}

void decode_into(LiveReplyState& live, std::string_view bytes, bool last) {
  // Declared out here because bytes may become a view into it for the rest of the function.
  std::string joined;
  if (!live.utf8_carry.empty()) {
    joined = std::move(live.utf8_carry) + std::string(bytes);
    live.utf8_carry.clear();
    bytes = joined;
  }
  // On the last call no byte can follow, so an incomplete character goes through the lossy
  // decoding instead of waiting.
  const size_t keep = last ? 0 : incomplete_utf8_tail(bytes);
  live.utf8_carry.assign(bytes.substr(bytes.size() - keep));
  const std::string text = utf8_lossy(bytes.substr(0, bytes.size() - keep));
  live.pending_text += text;
  if (!live.stream_seen) live.body_text += text;
}

void take_stream_lines(LiveReplyState& live) {
  std::string_view pending = live.pending_text;
  size_t start = 0;
  // Takes whole lines only; a line cut between two pieces stays in pending_text until its newline
  // comes. Trimming also removes the "\r" of a CRLF line end.
  for (size_t end; (end = pending.find('\n', start)) != std::string_view::npos; start = end + 1) {
    const std::string_view line = trim_white_view(pending.substr(start, end - start + 1));
    if (!line.starts_with("data:")) continue;
    const std::string_view rest = trim_white_view(line.substr(5));
    if (rest.empty() || rest == "[DONE]") continue;
    const json event = parse_other_json(rest);
    if (event.is_discarded()) continue;
    // The first data line that parses as JSON settles that the body is a stream, even when it
    // carries no choices.
    if (!live.stream_seen) {
      live.stream_seen = true;
      std::string().swap(live.body_text);  // never read again once this is a stream
    }
    const json* choices = field(event, "choices");
    if (!choices || !choices->is_array() || choices->empty()) continue;
    const json* delta = field(choices->front(), "delta");
    if (const std::string* piece = delta ? string_field(*delta, "content") : nullptr) live.streamed_text += *piece;
  }
  // Erased once after the loop, since pending is a view into this very string.
  live.pending_text.erase(0, start);
}

}  // namespace

int64_t read_time_field(const json& value, std::string_view key) {
  if (const std::string* text = string_field(value, key); text && !text->empty()) {
    if (auto number = decimal_integer(*text)) return *number;
  }
  return read_int_field(value, key);
}

std::optional<LiveCopy> start_live_copy(AppState& state, const json& request, std::string_view model) {
  const std::string* chat = string_field(request, "tovan_chat");
  const std::string* reply = string_field(request, "tovan_reply");
  if (!chat || chat->empty() || !reply || reply->empty()) return std::nullopt;

  if (const std::string_view said = text_field(request, "tovan_said"); !said.empty()) {
    const json* user = nullptr;
    if (const json* messages = field(request, "messages"); messages && messages->is_array()) {
      // Searches from the end, because the request carries the conversation so far and the newest
      // user message is the one just said. If there is none, the message is still queued with an
      // empty text.
      for (auto it = messages->rbegin(); it != messages->rend() && !user; ++it)
        if (it->is_object() && text_field(*it, "role") == "user") user = &*it;
    }
    int64_t said_at = read_time_field(request, "tovan_said_at");
    if (said_at < 1) said_at = now_unix_ms();
    json message = {{"id", std::string(said)},
                          {"role", "user"},
                          {"text", user ? content_text(field(*user, "content")) : std::string()},
                          {"time", said_at},
                          {"model", ""}};
    try {
      (void)queue_chat_message(state, *chat, std::move(message));
    } catch (...) {
      // The answer goes on without its copy.
    }
  }

  int64_t reply_at = read_time_field(request, "tovan_reply_at");
  if (reply_at < 1) reply_at = now_unix_ms();
  return LiveCopy{*chat, *reply, std::string(model), reply_at};
}

void write_live_reply(AppState& state, const LiveCopy& copy, std::string_view text, bool unfinished, bool streaming) {
  if (text.empty() && !unfinished) return;
  try {
    // Each write carries the whole text so far, with the id and time fixed when the request came,
    // so rewrites differ in text and the unfinished mark alone.
    json message = {{"id", copy.reply_id},
                    {"role", "assistant"},
                    {"text", std::string(text)},
                    {"time", copy.reply_time},
                    {"model", copy.model}};
    if (unfinished) message["unfinished"] = true;
    (void)queue_chat_message(state, copy.chat_id, std::move(message),
                             streaming ? SaveUrgency::streaming : SaveUrgency::normal);
  } catch (...) {
    // A failed copy never touches the answer.
  }
}

std::chrono::milliseconds live_rewrite_interval() { return std::chrono::milliseconds(timing_ms("live_copy_rewrite")); }

LiveReplyState::LiveReplyState(std::shared_ptr<AppState> state, LiveCopy copy_in, LiveWriteRunner run_writes_in,
                               LiveClock clock_in)
    : copy(std::move(copy_in)),
      clock(clock_in ? std::move(clock_in) : LiveClock([] { return std::chrono::steady_clock::now(); })),
      run_writes(run_writes_in ? std::move(run_writes_in) : LiveWriteRunner([](std::function<void()> job) { job(); })),
      writes(std::make_shared<LiveWrites>()) {
  writes->state = std::move(state);
  writes->copy = copy;
  // Counting starts here, so the first rewrite also waits a full interval.
  last_write = clock();
}

LiveReplyState::~LiveReplyState() {
  // An exception leaving a destructor would end the program. After a normal end or a failure the
  // call below does nothing, as finished is already set.
  try {
    finish_live_copy(*this);
  } catch (...) {
  }
}

void live_copy_chunk(LiveReplyState& live, std::string_view bytes) {
  if (live.finished) return;
  decode_into(live, bytes, false);
  take_stream_lines(live);
  const auto now = live.clock();
  // Checked only when a piece arrives; there is no timer. With an interval of 3000 ms, a piece
  // 3000 ms after the last rewrite does not write, one at 3001 ms does.
  if (now - live.last_write > live_rewrite_interval()) {
    live.last_write = now;
    post_write(live, live_reply_text(live), false, true);
  }
}

void live_copy_failed(LiveReplyState& live) { finish_live_copy(live); }

void live_copy_ended(LiveReplyState& live) {
  if (live.finished) return;
  // Set before the last write, which marks the reply unfinished whenever this is false.
  live.completed = true;
  finish_live_copy(live);
}

void finish_live_copy(LiveReplyState& live) {
  if (live.finished) return;
  live.finished = true;
  // Bytes still held back must reach body_text before the text is taken from it below.
  if (!live.utf8_carry.empty()) decode_into(live, {}, true);
  // An empty reply that completed writes nothing, while an empty one that was cut off is still
  // written with its mark.
  post_write(live, live_reply_text(live), !live.completed, false);
}

std::string live_reply_text(const LiveReplyState& live) {
  if (live.stream_seen) return live.streamed_text;
  // A body that is not a stream parses only once it is whole. Until then this gives an empty text,
  // which post_write drops, so such an answer gets no rewrites along the way.
  const json answer = parse_other_json(live.body_text);
  const json* choices = field(answer, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return {};
  const json* message = field(choices->front(), "message");
  const std::string* content = message ? string_field(*message, "content") : nullptr;
  return content ? *content : std::string();
}

}  // namespace tovan::chats
