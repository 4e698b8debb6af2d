#include "models/chatgpt_tokens.h"

#include "core/async.h"

namespace tovan {

Task<std::expected<Tokens, std::string>> chatgpt_access_token(std::shared_ptr<AppState> state) {
  auto saved = settings_snapshot(*state).chatgpt;
  if (!saved) co_return std::unexpected(std::string("Not signed in to ChatGPT. Sign in from the Tovan window."));
  co_return *saved;
}

}  // namespace tovan
