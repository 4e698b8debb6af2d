#include "peers/relay_frames.h"
#include "core/json_fields.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/utf8.h"
#include "peers/ws_frames.h"

namespace tovan {

namespace {

std::string json_text(std::string_view text) { return compact_json(nlohmann::json(std::string(text))); }

}  // namespace

std::string relay_head_frame(std::string_view id, int status, std::string_view content_type) {
  return "{\"headers\":{\"content-type\":" + json_text(content_type) + "},\"id\":" + json_text(id) +
         ",\"status\":" + std::to_string(status) + ",\"t\":\"head\"}";
}

std::string relay_data_frame(std::string_view id, std::string_view piece, std::string buffer) {
  // Built by hand: this runs once per piece of every relayed answer.
  auto id_text = json_text(id);
  std::string frame = std::move(buffer);
  frame.clear();
  const size_t need = (piece.size() + 2) / 3 * 4 + id_text.size() + 32;
  // A spare too small is dropped rather than grown: growing doubles its size,
  // and kept spares would creep up to twice the largest frame.
  if (frame.capacity() < need) std::string().swap(frame);
  frame.reserve(need);
  frame += "{\"chunk\":\"";
  base64_append(frame, piece);
  frame += "\",\"id\":";
  frame += id_text;
  frame += ",\"t\":\"data\"}";
  return frame;
}

std::string relay_data_frame_masked(std::string_view id, std::string_view piece, const uint8_t key[4],
                                    std::string buffer) {
  static constexpr std::string_view start = "{\"chunk\":\"", middle = "\",\"id\":", end = ",\"t\":\"data\"}";
  const auto id_text = json_text(id);
  const size_t text_size = start.size() + (piece.size() + 2) / 3 * 4 + middle.size() + id_text.size() + end.size();
  char header[ws::k_most_header];
  const size_t header_size = ws::write_header(header, ws::Opcode::text, text_size, key);
  std::string frame = std::move(buffer);
  frame.clear();
  const size_t need = header_size + text_size;
  // As in relay_data_frame: a spare too small is dropped, not grown.
  if (frame.capacity() < need) std::string().swap(frame);
  frame.reserve(need);
  frame.append(header, header_size);
  frame += start;
  // The chunk is masked as it is encoded; only the few bytes around it are
  // masked apart.
  uint8_t turned[4];
  for (size_t i = 0; i < 4; ++i) turned[i] = key[(start.size() + i) % 4];
  base64_append_masked(frame, piece, turned);
  const size_t rest_at = frame.size();
  frame += middle;
  frame += id_text;
  frame += end;
  ws::apply_mask(frame.data() + header_size, start.size(), key);
  ws::apply_mask(frame.data() + rest_at, frame.size() - rest_at, key, rest_at - header_size);
  return frame;
}

std::string relay_end_frame(std::string_view id) { return "{\"id\":" + json_text(id) + ",\"t\":\"end\"}"; }

std::string relay_err_frame(std::string_view id, std::string_view message) {
  return "{\"id\":" + json_text(id) + ",\"message\":" + json_text(message) + ",\"t\":\"err\"}";
}

std::optional<RelayInFrame> read_relay_frame(std::string_view text) {
  RelayInFrame frame;
  frame.value = parse_other_json(text);
  if (!frame.value.is_object()) return std::nullopt;
  const std::string* kind = string_field(frame.value, "t");
  if (!kind) return std::nullopt;
  frame.kind = *kind;
  frame.id = string_or_empty(frame.value, "id");
  return frame;
}

std::string relay_base_url(std::string_view bridge_url) {
  std::string base(trim_white(bridge_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string relay_socket_url(const Settings& settings) {
  auto url = relay_base_url(settings.bridge_url);
  // Schemes are case-insensitive: "HTTPS://" must get TLS like "https://".
  if (const auto sep = url.find("://"); sep != std::string::npos) {
    std::string scheme = url.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "https") scheme = "wss";
    if (scheme == "http") scheme = "ws";
    url.replace(0, sep, scheme);
  }
  url += "/desktop?id=" + settings.pc_id;
  if (!settings.old_ids.empty()) {
    url += "&also=";
    for (size_t i = 0; i < settings.old_ids.size(); ++i) url += (i ? "," : "") + settings.old_ids[i];
  }
  return url;
}

}  // namespace tovan
