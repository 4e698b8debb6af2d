#pragma once
// The live copy: a chat request that names a synced chat and a reply
// (tovan_chat, tovan_reply) gets its user message written into that chat when
// it arrives, and its answer written there while the answer body is sent (at
// most once per 3 s of arriving chunks) and once more when the body ends,
// fails or is dropped; a reply cut off is marked "unfinished".
//
// Free of HTTP types: the chat route feeds the body's pieces through
// live_copy_chunk and reports its end or failure; the state's destructor is
// the drop. Every write is handed to the chat's writer (queue_chat_message):
// nothing here reads or writes a file, so the answer never waits on its copy.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.h"

namespace tovan::chats {

struct LiveCopy {
  std::string chat_id;   // tovan_chat
  std::string reply_id;  // tovan_reply
  std::string model;     // the request's model text
  int64_t reply_time = 0;
};

// Reads a time: a non-empty string holding a signed decimal 64-bit integer
// ("+" or "-", then digits only), else read_int_field.
int64_t read_time_field(const nlohmann::json& value, std::string_view key);

// Nothing unless the request is an object with non-empty string tovan_chat and
// tovan_reply. With a non-empty tovan_said it first writes the last user
// message (id tovan_said, time tovan_said_at or now), handed to the chat's
// writer: touches no file.
std::optional<LiveCopy> start_live_copy(AppState& state, const nlohmann::json& request, std::string_view model);

// Writes the assistant message; an empty text is written only when unfinished.
// A failed write is ignored (the answer never waits on the copy). A rewrite
// while the body still streams (streaming) may wait longer for its save than
// the reply's last write.
void write_live_reply(AppState& state, const LiveCopy& copy, std::string_view text, bool unfinished,
                      bool streaming = false);

// Where the writes of one reply are handed over: inline by default. Writes of one reply run one at a time, in order; a
// rewrite still waiting is replaced by a newer one.
using LiveWriteRunner = std::function<void(std::function<void()>)>;
using LiveClock = std::function<std::chrono::steady_clock::time_point()>;

struct LiveWrites;

// One answer body being copied. Not copyable or movable: the chat route keeps
// it (in a unique_ptr) beside the body for the body's whole life.
struct LiveReplyState {
  LiveReplyState(std::shared_ptr<AppState> state, LiveCopy copy, LiveWriteRunner run_writes = {},
                 LiveClock clock = {});
  // The drop: the last write, as unfinished, unless the body ended or failed.
  ~LiveReplyState();
  LiveReplyState(const LiveReplyState&) = delete;
  LiveReplyState& operator=(const LiveReplyState&) = delete;

  LiveCopy copy;
  std::string pending_text;   // decoded body text not yet split into lines
  std::string body_text;      // the whole body, until an event-stream line shows it is a stream
  std::string streamed_text;  // delta contents gathered from the stream
  std::string utf8_carry;     // the start of a character whose other bytes are still to come
  bool stream_seen = false;
  bool completed = false;
  bool finished = false;
  std::chrono::steady_clock::time_point last_write;
  LiveClock clock;
  LiveWriteRunner run_writes;
  std::shared_ptr<LiveWrites> writes;
};

// The minimum time between two rewrites of a reply (timing "live_copy_rewrite").
std::chrono::milliseconds live_rewrite_interval();

// The three calls the sender of the answer body makes, from one task at a time
// (the body's own pieces pass on unchanged, whatever these do):
// each piece of the body, in order, before it is passed on;
void live_copy_chunk(LiveReplyState& live, std::string_view bytes);
// the body failed: the reply is written as unfinished;
void live_copy_failed(LiveReplyState& live);
// the body reached its end: the reply is written whole.
void live_copy_ended(LiveReplyState& live);

// The last write; runs once, however often it is called.
void finish_live_copy(LiveReplyState& live);
// The streamed text once a data line held JSON; else the whole body's
// choices[0].message.content; else "".
std::string live_reply_text(const LiveReplyState& live);

}  // namespace tovan::chats
