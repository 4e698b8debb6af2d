/*
 * Reads chat messages field by field, checking the type of each JSON value before using it, so a
 * malformed message yields an empty result, not an exception. last_user_message hands back a
 * pointer that the text, image and attachment readers accept as it is, null included, which lets
 * callers chain them without checks. take_sse_data is the one reader that works across calls: its
 * state is the buffer the caller owns, and one buffer must stay with one stream.
 */
#include "models/chat_messages.h"

#include "core/program_folder.h"

#include "core/utf8.h"
#include "models/attachments.h"

namespace tovan {

namespace fs = std::filesystem;
using nlohmann::json;

std::string flatten_content(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    // The part's type is not looked at: [{"text":"a"},{"type":"image_url"},{"text":"b"}] gives
    // "a\nb".
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    // A flag and not out.empty() decides here, so an empty first text still gets its separator: ""
    // and "b" give "\nb".
    if (!first) out += '\n';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

const json* last_user_message(const json* messages) {
  if (!messages || !messages->is_array()) return nullptr;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    // The pointer leads into the caller's array and holds only while that array lives unchanged.
    if (role != it->end() && role->is_string() && role->get_ref<const std::string&>() == "user") return &*it;
  }
  return nullptr;
}

std::optional<std::string> user_message_text(const json* message) {
  if (!message) return std::nullopt;
  // A message that is present but not an object counts as given, with empty text; only a null
  // pointer gives nullopt.
  if (!message->is_object()) return std::string();
  auto content = message->find("content");
  return content == message->end() ? std::string() : flatten_content(*content);
}

std::optional<size_t> count_image_parts(const json* message) {
  if (!message || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return std::nullopt;
  size_t n = 0;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    if (type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "image_url") ++n;
  }
  return n;
}

std::optional<std::vector<fs::path>> save_user_attachments(const json* message, AppState& state) {
  if (!message) return std::nullopt;
  json content;  // null when absent
  if (message->is_object())
    if (auto c = message->find("content"); c != message->end()) content = *c;
  return save_message_attachments(attachments_dir(state), content);
}

std::vector<std::string> bullet_lines(const std::vector<fs::path>& paths) {
  std::vector<std::string> lines;
  lines.reserve(paths.size());
  for (const auto& p : paths) lines.push_back("- " + utf8_lossy(p.string()));
  return lines;
}

std::optional<fs::path> find_uploaded_file(const json& part, const fs::path& attachments) {
  if (!part.is_object()) return std::nullopt;
  auto file = part.find("file");
  if (file == part.end() || !file->is_object()) return std::nullopt;
  auto file_path = file->find("file_path");
  if (file_path == file->end() || !file_path->is_string()) return std::nullopt;
  return upload_folder_file(file_path->get_ref<const std::string&>(), attachments);
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (const auto& word : split_white(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool model_switched_off(const std::vector<ModelEntry>& list, std::string_view backend, std::string_view model) {
  std::string id;
  id.reserve(backend.size() + 1 + model.size());
  id.append(backend).append("/").append(model);
  for (const auto& entry : list)
    if (entry.id == id && !entry.enabled) return true;
  return false;
}

std::vector<std::string> take_sse_data(std::string& buffer, std::string_view bytes) {
  buffer.append(bytes);
  std::vector<std::string> payloads;
  size_t start = 0;
  for (size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
    // Decoding waits for the whole line, so a multi-byte character split between two network
    // pieces is joined before utf8_lossy sees it.
    const auto line = trim_white(utf8_lossy(std::string_view(buffer).substr(start, lf - start)));
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    auto payload = trim_white(std::string_view(line).substr(5));
    if (!payload.empty() && payload != "[DONE]") payloads.push_back(std::move(payload));
  }
  // start is now just past the last line feed, so an unfinished tail stays for the next call:
  // after "data: a\ndata: b" the payload "a" is returned and "data: b" waits for its line feed.
  buffer.erase(0, start);
  return payloads;
}

}  // namespace tovan
