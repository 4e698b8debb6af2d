#pragma once
// Phone pairing: a phone that shows the access code and a current two-step
// code gets a device token, which the guard then asks for.
#include <memory>
#include <string_view>

#include "core/async.h"
#include "core/state.h"
#include "server/request.h"

namespace tovan {

inline constexpr std::string_view k_wrong_access_code_text = "Wrong access code.";
inline constexpr uint32_t k_pair_wrong_limit = 5;

// POST /v1/tovan/pair {code, name} → {"token"}.
Task<Response> pair_phone(std::shared_ptr<AppState> state, std::shared_ptr<Request> req);

void reset_pair_lockout_for_tests();

}  // namespace tovan
