#pragma once
// The user's ChatGPT sign-in: a valid access token for requests to the
// ChatGPT back end, renewed when it is about to run out.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/records.h"
#include "core/state.h"

namespace tovan {

// The saved tokens, renewed first when they expire within five minutes; an
// error text when the user is not signed in or renewal failed. Callers use
// `access` and `account_id`.
boost::asio::awaitable<std::expected<Tokens, std::string>> chatgpt_access_token(std::shared_ptr<AppState> state);

}  // namespace tovan
