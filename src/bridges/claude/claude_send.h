#pragma once
// A phone message into a Claude Desktop chat: the last user message of an
// OpenAI-style request made into one text plus files saved on this PC, typed
// in one delivery at a time (claude_send_lock, waiters in order of arrival,
// at most claude_send_wait) by type_message_job under claude_type_limit; and
// the claude-desktop chat backend built on it.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/async.h"
#include "core/state.h"
#include "models/chat_backends.h"
#include "models/chat_replies.h"

namespace tovan {

// The message of a request as it will be typed.
struct PhoneMessage {
  std::string text;     // the last user message's text, without the notes
  std::string message;  // the text with a note line per saved file
  std::vector<std::filesystem::path> attach;   // pictures and files pasted into the chat
  std::vector<std::filesystem::path> mention;  // files only named in the notes
};

// Reads the last user message and saves its pictures and files into folder
// (files 0600 in 0700 folders under the program's own folder).
PhoneMessage prepare_phone_message(const nlohmann::json& body, const std::filesystem::path& folder);

// A file name from the phone made safe to write: path and reserved characters
// and control characters become "_", the ends trimmed, at most 255 bytes with
// its extension kept; "document.pdf" when nothing is left.
std::string safe_file_name(std::string_view name);

// The final outcome of one typing job. The phone's answer has a time limit
// but the job has not: a job may end, typed or not, after its caller answered
// (or went away), and whoever keeps a message from being typed twice must
// wait for that end, not for the answer.
class TypingEnd {
 public:
  enum class Stage { not_started, running, typed, failed };
  Stage stage() const;
  // f(typed) once the job has ended; at once when it ended already, or with
  // false when no job was ever started for it. Called on the thread that
  // ends the job, so f must not block.
  void settle(std::function<void(bool typed)> f);
  // The typing side.
  void start();
  void finish(bool typed);

 private:
  mutable std::mutex mutex_;
  Stage stage_ = Stage::not_started;
  std::vector<std::function<void(bool)>> waiting_;
};
// Waits for settle without taking a thread.
boost::asio::awaitable<bool> typing_ended(std::shared_ptr<TypingEnd> end);

// Types the request's last user message into the chat of that title and
// answers {"delivered":true}, or an error reply (400, 502, 503). When end is
// given it learns the typing job's own outcome, also one that comes after
// the answer.
boost::asio::awaitable<ChatReply> send_to_claude_desktop(std::shared_ptr<AppState> state, std::string title,
                                                         nlohmann::json body,
                                                         std::shared_ptr<TypingEnd> end = nullptr);

// One phone message at a time; the others wait their turn in order of arrival.
FifoLock& claude_send_lock();

// Presses "Switch model" once Claude Desktop offers it (up to 10 tries).
void switch_model_job(AppState& state);

// After claude_send_now_pause, presses the first of "Send now", "Send Now"
// and "Send immediately" that Claude Desktop offers; false when none is, or
// its window is not there.
bool press_send_now_job(AppState& state);

// The claude-desktop and claude-desktop-id deliveries without a message id.
boost::asio::awaitable<ChatReply> deliver_without_message_id(std::shared_ptr<AppState> state, nlohmann::json body,
                                                             ChatDelivery where);

// Registers the delivery with the chat route and the sidebar reader with the
// model refresh.
void register_claude_desktop_backend();

}  // namespace tovan
