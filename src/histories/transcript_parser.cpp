#include "histories/transcript_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/json_fields.h"
#include "histories/picture_names.h"
#include "histories/tool_summaries.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan::histories {

namespace {

constexpr std::string_view k_phone_note = "Sent from the phone, saved on this PC:";

struct LinePart {
  std::string text;
  std::string detail;
  std::string kind;
  std::string size;
};

struct Question {
  std::string ask_id;
  std::vector<std::string> choices;
};

void add_unique(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string compaction_count(int64_t saved) {
  if (saved < 1000) return fmt::format("{}", saved);
  if (saved < 1'000'000) return fmt::format("{:.1f}k", static_cast<double>(saved) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(saved) / 1'000'000.0);
}

void add_compaction_notice(TranscriptState& st, const json& line, const std::string& at) {
  const json* meta = field(line, "compactMetadata");
  const json& m = meta ? *meta : null_json();
  const __int128 pre = int64_field(m, "preTokens").value_or(0);
  const __int128 post = int64_field(m, "postTokens").value_or(0);
  const __int128 saved = pre - post;
  if (saved <= 0) return;
  const int64_t shown = saved > INT64_MAX ? INT64_MAX : static_cast<int64_t>(saved);
  const std::string notice = fmt::format("Compacted session \u00b7 saved {} tokens", compaction_count(shown));
  if (!st.items.empty() && st.items.back()->role == "step") {
    auto& last = *st.items.back();
    last.text += '\n';
    last.text += notice;
    last.details.emplace_back();
    last.sizes.emplace_back();
    return;
  }
  HistoryItem item;
  item.role = "step";
  item.text = notice;
  item.details.emplace_back();
  item.sizes.emplace_back();
  item.at = at;
  st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
}

bool array_has_type(const json& content, std::string_view type) {
  if (!content.is_array()) return false;
  for (const auto& p : content)
    if (text_field(p, "type") == type) return true;
  return false;
}

// The "text" strings of a content's parts joined with "\n".
std::string line_text_of(const json& content) {
  std::string out;
  if (content.is_array()) {
    bool first = true;
    for (const auto& p : content) {
      const std::string* t = string_field(p, "text");
      if (!t) continue;
      if (!first) out += '\n';
      first = false;
      out += *t;
    }
  }
  return out;
}

std::optional<Question> ask_user_question(const json& part, std::string& question_text) {
  const json* input = field(part, "input");
  const json* questions = input ? field(*input, "questions") : nullptr;
  std::vector<std::string> texts, choices;
  if (questions && questions->is_array()) {
    for (const auto& q : *questions) {
      std::string t(trim_white_view(text_field(q, "question")));
      if (!t.empty()) texts.push_back(std::move(t));
      if (const json* options = field(q, "options"); options && options->is_array()) {
        for (const auto& o : *options) {
          std::string label(trim_white_view(text_field(o, "label")));
          if (!label.empty()) add_unique(choices, label);
        }
      }
    }
  }
  question_text.clear();
  for (const auto& t : texts) {
    if (!question_text.empty()) question_text += "\n\n";
    question_text += t;
  }
  if (question_text.empty() || choices.empty()) return std::nullopt;
  return Question{std::string(text_field(part, "id")), std::move(choices)};
}

}  // namespace

std::vector<std::string> attached_photo_names(std::string_view text) {
  constexpr std::string_view marker = "\n\nAttached: ";
  const size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + marker.size());
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t sep = rest.find(", ", start);
    const auto piece = rest.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    const auto name = last_path_component(trim_white_view(piece));
    if (is_photo_name(name)) out.emplace_back(name);
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return out;
}

std::vector<std::string> phone_note_paths(std::string_view text) {
  std::vector<std::string> out;
  if (text.find(k_phone_note) == std::string_view::npos) return out;
  for (auto line : text_lines(text)) {
    const auto t = trim_white_view(line);
    if (!t.starts_with(k_phone_note)) continue;
    const auto path = trim_white_view(t.substr(k_phone_note.size()));
    if (!path.empty()) out.emplace_back(path);
  }
  return out;
}

std::string strip_phone_note_lines(std::string_view text) {
  if (text.find(k_phone_note) == std::string_view::npos) return std::string(text);
  std::string out;
  bool first = true;
  for (auto line : text_lines(text)) {
    if (trim_white_view(line).starts_with(k_phone_note)) continue;
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return std::string(trim_end_white(out));
}

std::vector<std::string> read_tool_pictures(const json& content, std::string_view folder) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (text_field(part, "type") != "tool_use" || text_field(part, "name") != "Read") continue;
    const json* input = field(part, "input");
    auto names = content_pictures(input ? *input : null_json(), folder, true);
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

void parse_transcript_line(TranscriptState& st, std::string_view raw) {
  // 1. Reading the line.
  const json line = parse_json_or_discarded(raw);
  if (!line.is_object()) return;
  // 2. Meta lines.
  if (true_field(line, "isMeta")) return;
  const bool sidechain = true_field(line, "isSidechain");
  const std::string at(text_field(line, "timestamp"));
  const auto type = text_field(line, "type");
  // 3. Compaction notices.
  if (type == "system" && text_field(line, "subtype") == "compact_boundary") {
    add_compaction_notice(st, line, at);
    return;
  }
  // 4. Role and content.
  const json* message = field(line, "message");
  const json& msg = message ? *message : null_json();
  const json* content_ptr = nullptr;
  std::string role;
  const json* attachment = field(line, "attachment");
  const json* command_mode = attachment ? field(*attachment, "commandMode") : nullptr;
  if (attachment && text_field(*attachment, "type") == "queued_command" &&
      (!command_mode || !command_mode->is_string() || command_mode->get_ref<const std::string&>() == "prompt")) {
    role = "user";
    content_ptr = field(*attachment, "prompt");
  } else if (true_field(line, "isCompactSummary")) {
    role = "handoff";
    content_ptr = field(msg, "content");
  } else if (type == "assistant") {
    role = sidechain ? "sidechain-assistant" : "assistant";
    content_ptr = field(msg, "content");
  } else if (type == "user") {
    role = sidechain ? "sidechain-user" : "user";
    content_ptr = field(msg, "content");
  } else {
    return;
  }
  const json& content = content_ptr ? *content_ptr : null_json();
  const std::string* model_ptr = string_field(msg, "model");
  const std::string model = model_ptr ? *model_ptr : std::string();
  const bool has_model = model_ptr != nullptr;
  const std::string cwd(text_field(line, "cwd"));

  // 5. The line's pictures.
  std::vector<std::string> line_pictures;
  if (role == "user") {
    if (content.is_string()) {
      line_pictures = attached_photo_names(content.get_ref<const std::string&>());
    } else if (content.is_array()) {
      for (const auto& p : content)
        if (const std::string* t = string_field(p, "text")) {
          auto names = attached_photo_names(*t);
          line_pictures.insert(line_pictures.end(), names.begin(), names.end());
        }
      for (const auto& p : content)
        if (text_field(p, "type") == "image")
          if (auto ref = inline_picture_ref(p)) add_unique(line_pictures, picture_key(*ref));
    }
    std::string joined;
    const std::string_view line_text =
        content.is_string() ? std::string_view(content.get_ref<const std::string&>()) : (joined = line_text_of(content));
    const auto note_paths = phone_note_paths(line_text);
    if (!array_has_type(content, "image")) {
      for (const auto& path : note_paths) {
        const std::string name(last_path_component(path));
        if (is_photo_name(name)) add_unique(line_pictures, name);
      }
    }
    std::vector<std::string> saved;
    for (const auto& path : note_paths) saved.push_back(picture_key(path));
    const bool has_tool_result = array_has_type(content, "tool_result");
    for (const auto& name : content_pictures(content, cwd, false)) {
      if (contains(saved, name)) continue;
      add_unique(has_tool_result ? st.pending_pictures : line_pictures, name);
    }
  } else if (role != "handoff") {
    if (content.is_array())
      for (auto& name : read_tool_pictures(content, cwd)) st.pictures_read.insert(std::move(name));
    line_pictures = content_pictures(content, cwd, true);
    if (role == "assistant")
      for (const auto& name : line_pictures) add_unique(st.pending_pictures, name);
  }

  // 6. The line's pieces.
  std::vector<LinePart> parts;
  std::optional<Question> question;
  bool interrupted = false;
  if (role == "user") {
    std::optional<std::string_view> only_text;
    if (content.is_string()) {
      only_text = content.get_ref<const std::string&>();
    } else if (content.is_array() && content.size() == 1 && text_field(content[0], "type") == "text") {
      only_text = text_field(content[0], "text");
    }
    if (only_text && trim_white_view(*only_text).starts_with("[Request interrupted by user")) {
      parts.push_back({"Stopped.", "", "step", ""});
      interrupted = true;
    }
  }
  if (!interrupted && content.is_string()) {
    const auto& s = content.get_ref<const std::string&>();
    std::optional<std::string> slash, local_output;
    if (sidechain) {
      parts.push_back({indent_lines(strip_system_tags(s)), "", "step", ""});
    } else if (role == "user" && (slash = slash_command_text(s))) {
      parts.push_back({std::move(*slash), "", "user", ""});
    } else if (role == "user" && !st.items.empty() && st.items.back()->role == "user" &&
               st.items.back()->text.starts_with('/') && (local_output = local_command_output(s))) {
      parts.push_back({std::move(*local_output), "", "assistant", ""});
    } else {
      parts.push_back({strip_system_tags(strip_phone_note_lines(s)), "", role, ""});
    }
  } else if (!interrupted && content.is_array()) {
    for (const auto& part : content) {
      const auto ptype = text_field(part, "type");
      if (ptype == "tool_result") {
        const json* rc = field(part, "content");
        const json& result = rc ? *rc : null_json();
        std::string result_text = tool_result_text(result);
        const std::string summary = tool_result_summary_of_text(result_text);
        if (!st.items.empty() && !st.items.back()->ask_id.empty() &&
            st.items.back()->ask_id == text_field(part, "tool_use_id")) {
          // An answer shown in Claude Desktop's next-step box is not a step of its own.
          std::string_view rest = summary;
          while (!rest.empty()) {
            size_t next = 0;
            const char32_t cp = utf8_next(rest, next);
            if (cp != U'\u2192' && !is_white_space(cp)) break;
            rest.remove_prefix(next);
          }
          if (rest.starts_with("Shown in the next-step box")) continue;
        }
        if (summary.empty()) continue;
        parts.push_back({sidechain ? indent_lines(summary) : summary, std::move(result_text), "step", ""});
      } else if (ptype == "thinking") {
        if (role == "assistant")
          parts.push_back({std::string(trim_white_view(text_field(part, "thinking"))), "", "thinking", ""});
      } else if (ptype == "tool_use") {
        if (sidechain) {
          parts.push_back({indent_lines(tool_use_summary(part)), tool_use_detail(part), "step", tool_use_size(part)});
        } else if (role == "assistant") {
          const auto name = text_field(part, "name");
          if (name == "AskUserQuestion") {
            std::string text;
            auto q = ask_user_question(part, text);
            if (text.empty()) continue;
            parts.push_back({std::move(text), "", "assistant", ""});
            if (q) question = std::move(q);
          } else if (name.ends_with("ccd_turn__wrap_up")) {
            auto wrap = wrap_up_reply(part);
            if (wrap.text.empty()) continue;
            parts.push_back({std::move(wrap.text), "", "assistant", ""});
            if (!wrap.choices.empty()) question = Question{std::string(text_field(part, "id")), std::move(wrap.choices)};
          } else {
            parts.push_back({tool_use_summary(part), tool_use_detail(part), "step", tool_use_size(part)});
          }
        }
      } else if (ptype == "text") {
        const auto text = text_field(part, "text");
        if (sidechain)
          parts.push_back({indent_lines(strip_system_tags(text)), "", "step", ""});
        else
          parts.push_back({strip_system_tags(strip_phone_note_lines(text)), "", role, ""});
      }
    }
  }

  // 7. Entries from the pieces.
  bool produced_user = false;
  for (auto& piece : parts) {
    if (piece.text.empty()) continue;
    if (piece.kind == "step") std::replace(piece.text.begin(), piece.text.end(), '\n', ' ');
    if (piece.kind == "user") produced_user = true;
    if (piece.kind == "assistant" && !question && !st.items.empty() && st.items.back()->role == "assistant" &&
        !st.items.back()->choices.empty()) {
      auto& last = *st.items.back();
      HistoryItem item;
      item.role = "assistant";
      item.text = std::move(piece.text);
      item.images = std::move(st.pending_pictures);
      st.pending_pictures.clear();
      item.at = at;
      item.model = model;
      item.choices = std::move(last.choices);
      item.ask_id = std::move(last.ask_id);
      last.choices.clear();
      last.ask_id.clear();
      st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
      continue;
    }
    if (!st.items.empty() && st.items.back()->role == piece.kind) {
      auto& last = *st.items.back();
      if (piece.kind == "assistant") {
        last.text += "\n\n";
        last.text += piece.text;
        if (has_model) last.model = model;
        for (const auto& p : st.pending_pictures) add_unique(last.images, p);
        st.pending_pictures.clear();
        continue;
      }
      if (piece.kind == "step") {
        last.text += '\n';
        last.text += piece.text;
        last.details.push_back(std::move(piece.detail));
        last.sizes.push_back(std::move(piece.size));
        continue;
      }
    }
    HistoryItem item;
    item.role = piece.kind;
    item.text = std::move(piece.text);
    if (piece.kind == "user") {
      item.images = line_pictures;
    } else if (piece.kind == "assistant") {
      item.images = std::move(st.pending_pictures);
      st.pending_pictures.clear();
      item.model = model;
    }
    if (piece.kind == "step") {
      item.details.push_back(std::move(piece.detail));
      item.sizes.push_back(std::move(piece.size));
    }
    item.at = at;
    st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
  }

  // 8. After the pieces.
  if (question && !st.items.empty()) {
    st.items.back()->ask_id = std::move(question->ask_id);
    st.items.back()->choices = std::move(question->choices);
  }
  if (role == "user" && !produced_user && !line_pictures.empty()) {
    HistoryItem item;
    item.role = "user";
    item.images = std::move(line_pictures);
    item.at = at;
    st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
  }
  if (role == "assistant") {
    const json* usage = field(msg, "usage");
    if (usage && usage->is_object()) {
      uint64_t sum = 0;
      for (auto key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens"}) {
        const json* v = field(*usage, key);
        if (!v) continue;
        uint64_t n = 0;
        if (v->is_number_unsigned()) n = v->get<uint64_t>();
        else if (v->is_number_integer() && v->get<int64_t>() >= 0) n = static_cast<uint64_t>(v->get<int64_t>());
        sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
      }
      if (sum != 0 && !st.items.empty()) st.items.back()->context = sum;
    }
  }
}

}  // namespace tovan::histories
