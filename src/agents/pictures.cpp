/*
 * Gets a picture made from a prompt, first by the phone and otherwise through a ChatGPT request
 * from this PC. make_image puts an entry in a shared list and waits on its channel; the phone's
 * poll takes entries through hand_out_wanted_pictures, and answer_wanted_picture removes the entry
 * and passes the answer to the waiter. When the phone isn't polling, fails or is too late,
 * picture_through_chatgpt builds the request and run_picture_request reads its event stream on the
 * blocking pool. One mutex guards the list and the last id; the time of the last poll is atomic
 * and read without it.
 */
#include "agents/pictures.h"
#include "core/json_fields.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/async.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/codes.h"
#include "core/services.h"
#include "core/text.h"
#include "core/utf8.h"
#include "models/attachments.h"
#include "models/chat_messages.h"
#include "models/chatgpt_tokens.h"
#include "models/created_pictures.h"
#include "platform/files.h"

namespace tovan {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Used when picture_model finds no enabled ChatGPT model in the state.
constexpr std::string_view k_default_picture_model = "gpt-6-astra";
constexpr std::string_view k_picture_instructions =
    "Create the picture described with the image generation tool. No text reply is needed.";
constexpr size_t k_error_body_kept = 64 * 1024;

// For make_image, picture and cancelled end the work, while failed and timed_out send it on to
// this PC.
enum class Outcome { picture, failed, timed_out, cancelled };

struct Delivery {
  Outcome outcome = Outcome::failed;
  std::string text;  // the picture, or the phone's failure
};

// The answer has two layers: the outer error means the wait ended without an answer, the inner one
// that the phone answered with a failure. The text stays empty when no answer came.
Delivery delivery_of(const PhoneAnswer::Result& answer) {
  if (!answer) return {answer.error() == NoAnswer::cancelled ? Outcome::cancelled : Outcome::timed_out, {}};
  if (!*answer) return {Outcome::failed, answer->error()};
  return {Outcome::picture, **answer};
}

// Guards wanted_pictures and last_picture_id_ms. It isn't recursive, so remove_wanted must not be
// called while it is held.
std::mutex& wanted_mutex() {
  static std::mutex m;
  return m;
}
std::vector<WantedPicture>& wanted_pictures() {
  static std::vector<WantedPicture> list;
  return list;
}
int64_t& last_picture_id_ms() {
  static int64_t last = 0;
  return last;
}
std::atomic<int64_t>& last_poll() {
  static std::atomic<int64_t> at{0};
  return at;
}

// An id that is already gone changes nothing, so this can follow the erase in
// answer_wanted_picture and can run twice for one request.
void remove_wanted(const std::string& id) {
  std::lock_guard lock(wanted_mutex());
  std::erase_if(wanted_pictures(), [&](const WantedPicture& w) { return w.id == id; });
}

// Takes the request out of the list however the wait ends, also when the
// waiting task is dropped.
struct RemoveOnExit {
  std::string id;
  ~RemoveOnExit() { remove_wanted(id); }
};

// 429 gives "429 Too Many Requests"; a code without a known reason, such as 299, gives just the
// number.
std::string status_text(int status) {
  std::string_view reason;
  if (status >= 100 && status <= 999) {
    const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status));
    if (known != boost::beast::http::status::unknown) reason = boost::beast::http::obsolete_reason(known);
  }
  return reason.empty() ? fmt::to_string(status) : fmt::format("{} {}", status, reason);
}

// "{E}. {more}" without doubling a full stop that E already has.
std::string then(std::string_view first, std::string_view more) {
  while (!first.empty() && first.back() == '.') first.remove_suffix(1);
  return fmt::format("{}. {}", first, more);
}

// What the ChatGPT event stream gave.
struct PictureStream {
  std::vector<std::string> pictures;
  std::optional<std::string> failure;
};

// One picture request to the ChatGPT back end, read as an event stream.
// Blocking: runs on the blocking pool.
PictureStream run_picture_request(const HttpClientConfig& client, const HttpRequest& request) {
  // The handlers below fill these locals by reference while http_stream runs. A handler returns
  // false to end the stream early, so after the call an error result alone doesn't tell whether
  // the request failed.
  PictureStream out;
  int status = 0;
  std::string error_body;
  std::string buffer;
  bool completed = false;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](int s, const HttpHeaders&) {
    status = s;
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (status < 200 || status > 299) {
      // Only the start of an error body is kept: with 60 KiB held, an 8 KiB chunk adds 4 KiB.
      // Later chunks are still taken, so the stream can reach its end.
      if (error_body.size() < k_error_body_kept) error_body.append(chunk.substr(0, k_error_body_kept - error_body.size()));
      return true;
    }
    // buffer lives outside the handler, so whatever take_sse_data leaves in it is there for the
    // next chunk.
    for (const auto& payload : take_sse_data(buffer, chunk)) {
      auto event = parse_other_json(payload);
      if (!event.is_object()) continue;
      // A json default accepts a value of whatever type; a string default would make value() throw
      // if the field held, say, a number.
      const json type = event.value("type", json());
      if (type == "response.output_item.done") {
        const json item = event.value("item", json());
        if (item.is_object() && item.value("type", json()) == "image_generation_call") {
          const json result = item.value("result", json());
          if (result.is_string() && !result.get<std::string>().empty()) {
            // Saved as soon as it arrives, so a failure event later in the stream doesn't undo it.
            save_created_picture(result.get<std::string>());
            out.pictures.push_back(result.get<std::string>());
          }
        }
      } else if (type == "error") {
        const auto message = event.value("message", json());
        out.failure = message.is_string() ? message.get<std::string>() : std::string("Stream error");
        return false;
      } else if (type == "response.failed") {
        // Here the message lies deeper, at response.error.message. Each level is checked, and a
        // missing or odd one leaves the general text.
        const json* message = nullptr;
        if (auto r = event.find("response"); r != event.end() && r->is_object())
          if (auto e = r->find("error"); e != r->end() && e->is_object())
            if (auto m = e->find("message"); m != e->end() && m->is_string()) message = &*m;
        out.failure = message ? message->get<std::string>() : std::string("Response failed");
        return false;
      } else if (type == "response.completed") {
        completed = true;
        return false;
      }
    }
    return true;
  };
  auto result = http_stream(client, request, handlers);
  // A failure named by the stream itself comes first: the handler ended the stream on it, and a
  // transport error caused by that would say less.
  if (out.failure) return out;
  // Once response.completed was seen, an error from http_stream is ignored, because the handler
  // itself stopped the reading.
  if (!result && !completed) {
    if (!result.error().head_received()) {
      out.failure = fmt::format("Couldn't reach ChatGPT: {}", result.error().message);
      return out;
    }
    // The head was fine but the stream broke before its closing event, so the transport's own
    // message is the one to show.
    if (status >= 200 && status <= 299) {
      out.failure = result.error().message;
      return out;
    }
    error_body.clear();  // a body that broke off counts as none
  }
  if (status < 200 || status > 299) {
    out.failure = fmt::format("ChatGPT {}: {}", status_text(status), squash_and_clip(utf8_lossy(error_body), 300));
    return out;
  }
  // A stream can end well without a picture. Setting a failure here is what lets
  // picture_through_chatgpt take front() unchecked.
  if (out.pictures.empty()) out.failure = "ChatGPT made no picture for that";
  return out;
}

// Cancels the request when the task that waits for it is dropped.
struct CancelOnDrop {
  // Shared with the request's copies on the blocking pool, which can still be running when this
  // goes out of scope. Dropping the coroutine doesn't stop that thread; the cancel does. It also
  // fires on a normal return, when the request is already over.
  std::shared_ptr<HttpCancel> cancel;
  ~CancelOnDrop() { cancel->cancel(); }
};

// The picture made on this PC through the ChatGPT sign-in, or why not.
Task<std::expected<std::string, std::string>> picture_through_chatgpt(std::shared_ptr<AppState> state,
                                                                      std::string prompt,
                                                                      std::vector<std::string> images,
                                                                      std::shared_ptr<StopSignal> stop) {
  auto tokens = co_await chatgpt_access_token(state);
  if (!tokens) co_return std::unexpected(tokens.error());
  const std::string model = picture_model(*state);
  const std::string cache_key = chatgpt_session_id();

  HttpRequest request = chatgpt_responses_request(
      *tokens, cache_key,
      compact_json(chatgpt_picture_body(model, prompt, images, cache_key)));
  request.cancel = std::make_shared<HttpCancel>();
  CancelOnDrop cancel_on_drop{request.cancel};
  // Captures the shared pointer and nothing from the coroutine frame, as the signal may fire after
  // this coroutine has ended.
  if (stop) stop->on_fire([cancel = request.cancel] { cancel->cancel(); });

  // Captures copies, because the job may outlast this coroutine if the waiting task is dropped.
  // The copied request still points to the same HttpCancel.
  auto run = [client = state->http_client, request] { return run_picture_request(client, request); };
  auto outcome = co_await on_blocking_pool(std::move(run));
  if (outcome.failure) co_return std::unexpected(*outcome.failure);
  co_return outcome.pictures.front();
}

}  // namespace

Task<std::expected<std::string, std::string>> make_image(std::shared_ptr<AppState> state, std::string prompt,
                                                         std::vector<std::string> images,
                                                         std::shared_ptr<StopSignal> stop) {
  // Before the first poll last_poll is 0, which makes the gap huge, so the phone counts as closed.
  const bool phone_open = now_ms() - last_poll().load() < k_phone_open_ms;
  if (phone_open) {
    std::string phone_failure;
    if (now_ms() - last_poll().load() > k_phone_open_ms) {
      phone_failure = "Tovan isn't open on your phone, so it can't draw it either";
    } else {
      auto ex = co_await asio::this_coro::executor;
      auto answer = std::make_shared<PhoneAnswer>(ex);
      std::string id;
      {
        // The id and the entry are made under one lock, so the list stays in id order. If the last
        // id was 5000 and the clock still says 5000, the new one is p5001.
        std::lock_guard lock(wanted_mutex());
        // Strictly increasing, so two requests in one millisecond never share an id.
        const int64_t ms = std::max(now_ms(), last_picture_id_ms() + 1);
        last_picture_id_ms() = ms;
        id = fmt::format("p{}", ms);
        wanted_pictures().push_back({id, prompt, images, 0, answer});
      }
      RemoveOnExit remove_on_exit{id};
      // Cancelling the channel wakes the wait below with NoAnswer::cancelled, which ends in the
      // "no longer wanted" message instead of a try on this PC.
      if (stop) stop->on_fire([answer] { answer->cancel(); });

      const std::chrono::milliseconds limit(timing_ms("picture_phone_wait"));
      const auto answered = co_await PhoneAnswer::wait(answer, limit);
      // Removed now and not just at scope exit, because the ChatGPT attempt may follow: the phone
      // must not be handed a request that nobody waits for. An answer arriving after this finds no
      // entry.
      remove_wanted(id);
      const Delivery got = delivery_of(answered);

      switch (got.outcome) {
        case Outcome::picture: {
          // Decoding serves only the copy on disk; the caller gets the text just as the phone sent
          // it.
          if (const auto bytes = base64_decode_strict(trim_white(got.text))) {
            const auto folder = created_dir();
            // The phone's answer is used either way; only the copy on this PC is lost.
            if (auto made = make_files_folder(folder); !made)
              app_log(*state, "err", made.error());
            else if (auto saved = platform::replace_file(folder / fmt::format("phone-{}.png", now_ms()), *bytes); !saved)
              app_log(*state, "err", saved.error().text);
          }
          co_return got.text;
        }
        case Outcome::cancelled:
          co_return std::unexpected(std::string("The picture is no longer wanted."));
        case Outcome::failed:
          phone_failure = got.text;
          break;
        case Outcome::timed_out:
          phone_failure = "the phone didn't send the picture back in time";
          break;
      }
    }
    app_log(*state, "info", fmt::format("The phone couldn't make the picture ({}); trying this PC", phone_failure));
  }

  // The stop may have fired while the phone was failing or before anything began, so it is checked
  // before a ChatGPT request is started.
  if (stop && stop->fired()) co_return std::unexpected(std::string("The picture is no longer wanted."));
  // The prompt and images are moved only here; the phone's entry was given copies so that they
  // would still be whole for this attempt.
  auto made = co_await picture_through_chatgpt(state, std::move(prompt), std::move(images), stop);
  if (made) co_return std::move(*made);
  if (phone_open) co_return std::unexpected(then(made.error(), "The phone couldn't make it either."));
  co_return std::unexpected(then(made.error(), "Tovan isn't open on your phone, so it couldn't make it there either."));
}

// The poll time is stored even when nothing is waiting, since that is how make_image knows the
// phone is open. Entries stay in the list after being handed out; an answer or the end of the wait
// removes them.
json hand_out_wanted_pictures() {
  const int64_t now = now_ms();
  last_poll().store(now);
  json wanted = json::array();
  std::lock_guard lock(wanted_mutex());
  for (auto& w : wanted_pictures()) {
    // An entry offered at 1,000,000 is held back up to and including 1,180,000 and goes out again
    // from 1,180,001.
    if (w.offered_at != 0 && now - w.offered_at <= k_offer_again_ms) continue;
    w.offered_at = now;
    wanted.push_back({{"id", w.id}, {"prompt", w.prompt}, {"images", w.images}});
  }
  return wanted;
}

// The first answer takes the entry away, so a second one for the same id returns false, as does
// one that comes after the wait has ended.
bool answer_wanted_picture(std::string_view id, std::expected<std::string, std::string> answer) {
  std::shared_ptr<PhoneAnswer> channel;
  {
    std::lock_guard lock(wanted_mutex());
    auto& list = wanted_pictures();
    auto it = std::find_if(list.begin(), list.end(), [&](const WantedPicture& w) { return w.id == id; });
    if (it == list.end()) return false;
    channel = std::move(it->answer);
    list.erase(it);
  }
  if (!channel) return false;
  // Set after the lock is released, because the woken make_image takes the same mutex in
  // remove_wanted.
  return channel->set(std::move(answer));
}

int64_t last_wanted_poll() { return last_poll().load(); }

std::vector<std::string> wanted_picture_ids() {
  std::vector<std::string> ids;
  std::lock_guard lock(wanted_mutex());
  for (const auto& w : wanted_pictures()) ids.push_back(w.id);
  return ids;
}

// Looks for the cause only once strict decoding has failed. "ab$d" gives offset 2, "abcde" gives
// length 5, and "a===" has good symbols and length, so the padding is blamed. A "=" before the
// closing run counts as an invalid symbol.
std::optional<std::string> base64_problem(std::string_view text) {
  if (base64_decode_strict(text)) return std::nullopt;
  const auto symbol = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  for (size_t i = 0; i < end; ++i)
    if (!symbol(text[i])) return fmt::format("invalid symbol at offset {}", i);
  if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
  return std::string("invalid padding");
}

// The first enabled ChatGPT model in list order wins, and "chatgpt/" (8 characters) is cut from
// its id. The result is a copy, as the view into the list is only valid under the lock.
std::string picture_model(AppState& state) {
  std::lock_guard lock(state.models_mutex);
  for (const auto& m : state.models) {
    if (m.backend != "chatgpt" || !m.enabled) continue;
    std::string_view id = m.id;
    if (id.starts_with("chatgpt/")) id.remove_prefix(8);
    return std::string(id);
  }
  return std::string(k_default_picture_model);
}

// Four Base64 characters stand for the first three bytes, enough to tell these types apart without
// decoding. Everything else is called PNG, so the text must already be free of a data URL prefix
// and leading spaces.
std::string picture_mime(std::string_view b64) {
  if (b64.starts_with("/9j/")) return "image/jpeg";
  if (b64.starts_with("UklG")) return "image/webp";
  return "image/png";
}

ordered_json chatgpt_picture_body(std::string_view model, std::string_view prompt,
                                  const std::vector<std::string>& images, std::string_view cache_key) {
  ordered_json parts = ordered_json::array();
  parts.push_back({{"type", "input_text"}, {"text", prompt}});
  for (const auto& image : images) {
    std::string_view b64 = image;
    // Cuts a data URL down to its Base64: in "data:image/jpeg;base64,/9j/4A" the mark is at 16, so
    // the text from 23 on is kept. The type the URL named is dropped and worked out again from the
    // data.
    if (const size_t at = b64.find("base64,"); at != std::string_view::npos) b64 = b64.substr(at + 7);
    const std::string trimmed = trim_white(b64);
    parts.push_back({{"type", "input_image"}, {"image_url", fmt::format("data:{};base64,{}", picture_mime(trimmed), trimmed)}});
  }
  ordered_json body;
  body["model"] = model;
  body["instructions"] = k_picture_instructions;
  body["input"] = ordered_json::array({{{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}}});
  body["tools"] = ordered_json::array({{{"type", "image_generation"}, {"size", "auto"}}});
  // Names the tool outright, so the model can't choose to answer with text alone.
  body["tool_choice"] = {{"type", "image_generation"}};
  body["parallel_tool_calls"] = false;
  body["store"] = false;
  // run_picture_request reads the answer only as an event stream, so this must stay true.
  body["stream"] = true;
  body["include"] = ordered_json::array();
  body["prompt_cache_key"] = cache_key;
  return body;
}

#ifdef TOVAN_TEST_HOOKS
void reset_wanted_pictures_for_tests() {
  std::lock_guard lock(wanted_mutex());
  wanted_pictures().clear();
  last_picture_id_ms() = 0;
  last_poll().store(0);
}
#endif

}  // namespace tovan
