// Stand-in until the shared HTTP client lands.
#include "core/async.h"
#include "models/provider_relay.h"

namespace tovan {

Task<ChatReply> relay_provider_chat(std::string url, std::string label, std::optional<std::string> key,
                                    nlohmann::json body, std::shared_ptr<AppState> state, std::string name,
                                    bool stream) {
  co_return error_reply(*state, 502, "Couldn't reach " + name + ". (no HTTP client yet)");
}

}  // namespace tovan
