#pragma once
// The frames this PC sends to the relay: one JSON object per websocket text
// message, keys in ascending order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/settings.h"

namespace tovan {

std::string relay_head_frame(std::string_view id, int status, std::string_view content_type);
// The piece travels in standard Base64 with padding. The frame is built in
// `buffer` (its old text is dropped), so a spent frame's memory can serve again.
std::string relay_data_frame(std::string_view id, std::string_view piece, std::string buffer = {});
// The same frame as a whole masked websocket text frame, as a client sends
// it (see ws::is_whole_text_frame): made and masked where the piece is
// encoded, so the connection's writer only sends it.
std::string relay_data_frame_masked(std::string_view id, std::string_view piece, const uint8_t key[4],
                                    std::string buffer = {});
std::string relay_end_frame(std::string_view id);
std::string relay_err_frame(std::string_view id, std::string_view message);

// A frame from the relay: an object with a text "t". Nothing for text that is
// not one (nesting past the JSON depth limit included), which is skipped.
struct RelayInFrame {
  std::string kind;  // "t"
  std::string id;    // "id", empty when missing or not a text
  nlohmann::json value;
};
std::optional<RelayInFrame> read_relay_frame(std::string_view text);

// The relay's base address: bridge_url trimmed, without trailing "/".
std::string relay_base_url(std::string_view bridge_url);
// The websocket address of the relay connection for these settings:
// "{base with wss/ws}/desktop?id={pc_id}[&also={old ids joined by ','}]".
std::string relay_socket_url(const Settings& settings);

}  // namespace tovan
