// Frames from the relay: read as the bridge reads them, and their fields
// looked up as a relayed request looks them up.
#include "core/json_fields.h"
#include "core/utf8.h"
#include "fuzz_target.h"
#include "peers/relay_frames.h"

namespace tovan::fuzz {

void run_one(std::string_view input) {
  const auto frame = read_relay_frame(input);
  if (!frame) return;
  FUZZ_CHECK(frame->value.is_object());
  FUZZ_CHECK(text_field(frame->value, "t") == frame->kind);
  FUZZ_CHECK(text_field(frame->value, "id") == frame->id);
  const nlohmann::json* headers = field(frame->value, "headers");
  const nlohmann::json& given = headers ? *headers : null_json();
  for (const char* name : {"authorization", "content-type", "x-tovan-device", "x-tovan-device-name"})
    (void)string_or_empty(given, name);
  // The answer frames are JSON whatever the id held, and carry it back as it came.
  const auto end = read_relay_frame(relay_end_frame(frame->id));
  FUZZ_CHECK(end && end->kind == "end");
  const auto err = read_relay_frame(relay_err_frame(frame->id, frame->kind));
  FUZZ_CHECK(err && err->kind == "err" && err->id == end->id);
  if (utf8_valid(frame->id)) FUZZ_CHECK(end->id == frame->id);
}

}  // namespace tovan::fuzz
