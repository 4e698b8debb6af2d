#pragma once
// A caller on this PC that runs as another user account (uid and gid 65534),
// started through util-linux's setpriv; bash's /dev/tcp carries the request.
// Only root can switch users: tests skip with unavailable()'s reason otherwise.
#include <cstdint>
#include <optional>
#include <string>

namespace tovan::test {

inline constexpr uint32_t k_other_user = 65534;

// Why no request can be sent as the other user here; nothing when one can.
std::optional<std::string> other_user_unavailable();

// Sends the request text (ending with "Connection: close") to 127.0.0.1:port
// as the other user, times times one after another, and returns all that came
// back.
std::string send_as_other_user(int port, const std::string& request, int times = 1);

}  // namespace tovan::test
