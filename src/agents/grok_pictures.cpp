// The window's picture maker, which can also ask xAI's image service.
#include <fmt/format.h>

#include "agents/pictures.h"
#include "core/async.h"
#include "core/http_client.h"
#include "core/json_fields.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "peers/peer_http.h"

namespace tovan {

using nlohmann::json;

namespace {

// A picture answer larger than this is refused.
constexpr size_t k_grok_answer_cap = 64ull << 20;

// Why an answer can't be read: the parser's own report is no help to a user.
std::string grok_json_problem(const std::string& body) {
  // Only the empty and the unparsable case are told apart; the caller puts its own words in front.
  return body.empty() ? "the answer was empty" : "the answer is not JSON";
}

// A service may quote the key it refused; it never reaches the user's screen.
std::string without_key(std::string text, const std::string& key) {
  // Replaces every occurrence of the key; an empty key has nothing to hide.
  return key.empty() ? text : replace_all(text, key, "…");
}

// Asks for one picture as base64 inside the JSON reply, so no second request is needed to fetch
// it. Base64 grows data by a third, so the 64 MiB cap leaves room for a picture of about 48 MiB.
HttpRequest grok_request(const std::string& key, const std::string& prompt) {
  HttpRequest request;
  request.method = "POST";
  request.url = service_url("xai") + "/v1/images/generations";
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  const json body = {{"model", "grok-2-image"}, {"prompt", prompt}, {"n", 1}, {"response_format", "b64_json"}};
  request.body = compact_json(body);
  request.timeout_ms = timing_ms("grok_picture_limit");
  return request;
}

}  // namespace

// Returns the picture still in base64, or a sentence for the user. Texts that come from the
// connection or the service pass through without_key first.
Task<std::expected<std::string, std::string>> grok_picture(std::shared_ptr<AppState> state, std::string prompt) {
  const Settings settings = settings_snapshot(*state);
  std::string key;
  // Trimmed before the test, so a key of nothing but spaces counts as missing and no request is
  // made.
  if (auto it = settings.api_keys.find("grok"); it != settings.api_keys.end()) key = trim_white(it->second);
  if (key.empty()) co_return std::unexpected(std::string("Add a Grok key first"));

  // The job owns its finished request, so it doesn't lean on this coroutine's locals while it runs
  // on the pool.
  auto job = [request = grok_request(key, prompt)] {
    return send_with_capped_answer(HttpClientConfig{}, request, k_grok_answer_cap, true);
  };
  auto answer = co_await on_blocking_pool(std::move(job));
  if (!answer) co_return std::unexpected(without_key(fmt::format("Grok didn't answer: {}", answer.error().message), key));
  // Tested before parsing, so the size is named as the reason and not broken JSON.
  if (answer->over) co_return std::unexpected(std::string("Grok's answer made no sense: it is larger than 64 MiB"));
  const std::string& text = answer->response.body;
  const json reply = json::parse(text, nullptr, false);
  // Comes before the status check, so an error page that isn't JSON is reported this way whatever
  // its status.
  if (reply.is_discarded())
    co_return std::unexpected(without_key(fmt::format("Grok's answer made no sense: {}", grok_json_problem(text)), key));
  if (answer->response.ok()) {
    if (reply.is_object())
      if (auto data = reply.find("data"); data != reply.end() && data->is_array())
        for (const auto& item : *data) {
          if (!item.is_object()) continue;
          auto b64 = item.find("b64_json");
          // The first item with a non-empty picture wins; items of another shape are passed over.
          if (b64 != item.end() && b64->is_string() && !b64->get_ref<const std::string&>().empty())
            co_return b64->get<std::string>();
        }
    co_return std::unexpected(std::string("Grok returned no image"));
  }
  // A refusal may carry an object with a message or a bare string; in any other shape the general
  // sentence below is used.
  if (reply.is_object())
    if (auto error = reply.find("error"); error != reply.end()) {
      if (error->is_object())
        if (auto message = error->find("message"); message != error->end() && message->is_string())
          co_return std::unexpected(without_key(message->get<std::string>(), key));
      if (error->is_string()) co_return std::unexpected(without_key(error->get<std::string>(), key));
    }
  co_return std::unexpected(std::string("Grok couldn't make the picture"));
}

// Only the exact name "grok" picks Grok, which gets the prompt alone. Any other maker, an empty
// one included, goes to make_image along with the images.
Task<std::expected<std::string, std::string>> make_picture(std::shared_ptr<AppState> state, std::string prompt,
                                                           std::vector<std::string> images, std::string maker) {
  if (maker == "grok") {
    auto made = co_await grok_picture(std::move(state), std::move(prompt));
    co_return made;
  }
  auto made = co_await make_image(std::move(state), std::move(prompt), std::move(images));
  co_return made;
}

}  // namespace tovan
