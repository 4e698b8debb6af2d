#pragma once
// Pictures made for agents, the phone and the window: offered first to the
// phone while the Tovan app polls this PC, else made on this PC through the
// user's ChatGPT sign-in.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/state.h"

namespace tovan {

template <class T>
class OneShotAnswer;  // core/async.h
// The phone's answer to one request: the picture, or why it made none.
using PhoneAnswer = OneShotAnswer<std::expected<std::string, std::string>>;

// One picture request offered to the phone.
struct WantedPicture {
  std::string id;  // "p" and decimal digits, strictly increasing
  std::string prompt;
  std::vector<std::string> images;  // Base64 pictures or data URLs, as given
  int64_t offered_at = 0;           // when the phone was last handed it; 0 = never
  std::shared_ptr<PhoneAnswer> answer;
};

inline constexpr std::string_view k_pictures_label = "Pictures";
inline constexpr std::string_view k_no_phone_picture = "the phone made no picture";
inline constexpr int64_t k_phone_open_ms = 30'000;   // a poll this recent means the app is open
inline constexpr int64_t k_offer_again_ms = 180'000;  // an unanswered request is handed out again

// One picture from a prompt and pictures to work from: Ok with the picture as
// Base64 text, or a message for the user. Waits for the phone (without a
// thread) while the Tovan app is open; when the phone fails, the ChatGPT
// sign-in makes it. A fired stop ends the wait, removes the request and
// gives up.
boost::asio::awaitable<std::expected<std::string, std::string>> make_image(
    std::shared_ptr<AppState> state, std::string prompt, std::vector<std::string> images,
    std::shared_ptr<StopSignal> stop = nullptr);

// A picture from xAI's image service with the settings' "grok" key: Base64
// text, or a message for the user (which never holds the key).
boost::asio::awaitable<std::expected<std::string, std::string>> grok_picture(std::shared_ptr<AppState> state,
                                                                              std::string prompt);
// The window's picture maker: xAI for the maker exactly "grok", else make_image.
boost::asio::awaitable<std::expected<std::string, std::string>> make_picture(
    std::shared_ptr<AppState> state, std::string prompt, std::vector<std::string> images, std::string maker);

// The phone's poll: notes the time of the poll and hands out every request
// not handed out in the last three minutes, as [{id, images, prompt}].
nlohmann::json hand_out_wanted_pictures();
// The phone's answer for a request: removes it and passes the picture (or the
// failure) to its waiting make_image. True when the answer reached it.
bool answer_wanted_picture(std::string_view id, std::expected<std::string, std::string> answer);
// When the phone last polled (Unix ms; 0 before the first poll).
int64_t last_wanted_poll();
// The ids of the requests waiting for the phone, in order.
std::vector<std::string> wanted_picture_ids();

// Why a text is no standard Base64 (nothing when it is).
std::optional<std::string> base64_problem(std::string_view text);

// How the ChatGPT request is made up, exposed for tests.
std::string picture_model(AppState& state);
std::string picture_mime(std::string_view base64_text);
nlohmann::ordered_json chatgpt_picture_body(std::string_view model, std::string_view prompt,
                                            const std::vector<std::string>& images, std::string_view cache_key);

#ifdef TOVAN_TEST_HOOKS
// Forgets every request, the last id and the last poll.
void reset_wanted_pictures_for_tests();
#endif

}  // namespace tovan
