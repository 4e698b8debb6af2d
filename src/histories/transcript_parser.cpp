#include "histories/transcript_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/json_fields.h"
#include "histories/picture_names.h"
#include "histories/tool_summaries.h"
#include "core/text_search.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan::histories {

namespace {

constexpr std::string_view k_phone_note = "Sent from the phone, saved on this PC:";

struct Question {
  std::string ask_id;
  std::vector<std::string> choices;
};

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string compaction_count(int64_t saved) {
  if (saved < 1000) return fmt::format("{}", saved);
  if (saved < 1'000'000) return fmt::format("{:.1f}k", static_cast<double>(saved) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(saved) / 1'000'000.0);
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
  const size_t at = find_last(text, marker);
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
  if (find_text(text, k_phone_note) == std::string_view::npos) return out;
  for (auto line : text_lines(text)) {
    const auto t = trim_white_view(line);
    if (!t.starts_with(k_phone_note)) continue;
    const auto path = trim_white_view(t.substr(k_phone_note.size()));
    if (!path.empty()) out.emplace_back(path);
  }
  return out;
}

std::string strip_phone_note_lines(std::string_view text) {
  if (find_text(text, k_phone_note) == std::string_view::npos) return std::string(text);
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

namespace {

// A line that carries a message, once read.
struct LineMessage {
  std::string role;  // user, assistant, handoff, sidechain-user or sidechain-assistant
  const json& msg;
  const json& content;
  std::string_view cwd;
  bool sidechain = false;
};

// A queued prompt counts as the user's unless it is a command of another mode.
bool is_queued_prompt(const json* attachment) {
  if (!attachment || text_field(*attachment, "type") != "queued_command") return false;
  const json* command_mode = field(*attachment, "commandMode");
  return !command_mode || !command_mode->is_string() || command_mode->get_ref<const std::string&>() == "prompt";
}

// The line's role and content; nullopt for a line that shows nothing.
std::optional<LineMessage> read_line_message(const json& line) {
  const bool sidechain = true_field(line, "isSidechain");
  const auto type = text_field(line, "type");
  const json* message = field(line, "message");
  const json& msg = message ? *message : null_json();
  const json* attachment = field(line, "attachment");
  const json* content = nullptr;
  std::string role;
  if (is_queued_prompt(attachment)) {
    role = "user";
    content = field(*attachment, "prompt");
  } else if (true_field(line, "isCompactSummary")) {
    role = "handoff";
    content = field(msg, "content");
  } else if (type == "assistant") {
    role = sidechain ? "sidechain-assistant" : "assistant";
    content = field(msg, "content");
  } else if (type == "user") {
    role = sidechain ? "sidechain-user" : "user";
    content = field(msg, "content");
  } else {
    return std::nullopt;
  }
  return LineMessage{std::move(role), msg, content ? *content : null_json(), text_field(line, "cwd"), sidechain};
}

// The pictures of a user line: attached photo names, inline pictures, the
// phone's saved copies and pictures in the content. Pictures in tool results
// wait for the next reply.
void user_line_pictures(PreparedLine& out, const LineMessage& m) {
  const json& content = m.content;
  std::vector<std::string>& pictures = out.pictures;
  if (content.is_string()) {
    pictures = attached_photo_names(content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    for (const auto& p : content)
      if (const std::string* t = string_field(p, "text")) {
        auto names = attached_photo_names(*t);
        pictures.insert(pictures.end(), names.begin(), names.end());
      }
    for (const auto& p : content)
      if (text_field(p, "type") == "image")
        if (auto ref = inline_picture_ref(p)) add_unique(pictures, picture_key(*ref));
  }
  std::string joined;
  const std::string_view text =
      content.is_string() ? std::string_view(content.get_ref<const std::string&>()) : (joined = line_text_of(content));
  const auto note_paths = phone_note_paths(text);
  if (!array_has_type(content, "image")) {
    for (const auto& path : note_paths) {
      const std::string name(last_path_component(path));
      if (is_photo_name(name)) add_unique(pictures, name);
    }
  }
  std::vector<std::string> saved;
  for (const auto& path : note_paths) saved.push_back(picture_key(path));
  const bool has_tool_result = array_has_type(content, "tool_result");
  for (const auto& name : content_pictures(content, m.cwd, false)) {
    if (contains(saved, name)) continue;
    add_unique(has_tool_result ? out.pending : pictures, name);
  }
}

// The pictures of any other line but a hand-off; an assistant's go with its
// next reply (a sub-agent's go nowhere). Pictures that Read calls open are
// noted as read.
void other_line_pictures(PreparedLine& out, const LineMessage& m) {
  if (m.content.is_array()) out.read = read_tool_pictures(m.content, m.cwd);
  if (m.role == "assistant")
    for (auto& name : content_pictures(m.content, m.cwd, true)) add_unique(out.pending, std::move(name));
}

void line_pictures(PreparedLine& out, const LineMessage& m) {
  if (m.role == "user") return user_line_pictures(out, m);
  if (m.role != "handoff") return other_line_pictures(out, m);
}

bool is_interruption(const LineMessage& m) {
  if (m.role != "user") return false;
  std::optional<std::string_view> only_text;
  if (m.content.is_string()) {
    only_text = m.content.get_ref<const std::string&>();
  } else if (m.content.is_array() && m.content.size() == 1 && text_field(m.content[0], "type") == "text") {
    only_text = text_field(m.content[0], "text");
  }
  return only_text && trim_white_view(*only_text).starts_with("[Request interrupted by user");
}

PreparedPart line_part(std::string text, std::string kind, std::string detail = {}, std::string size = {}) {
  PreparedPart p;
  p.text = std::move(text);
  p.kind = std::move(kind);
  p.detail = std::move(detail);
  p.size = std::move(size);
  return p;
}

// The one piece of a content that is a plain string.
PreparedPart string_content_piece(const LineMessage& m, const std::string& s) {
  if (m.sidechain) return line_part(indent_lines(strip_system_tags(s)), "step");
  std::optional<std::string> command_output;
  if (m.role == "user") {
    if (auto slash = slash_command_text(s)) return line_part(std::move(*slash), "user");
    // The output of a local command follows the command itself.
    command_output = local_command_output(s);
  }
  auto out = line_part(strip_system_tags(strip_phone_note_lines(s)), m.role);
  out.command_output = std::move(command_output);
  return out;
}

// A tool result's step, unless it says nothing.
std::optional<PreparedPart> tool_result_piece(const json& part, bool sidechain) {
  const json* rc = field(part, "content");
  std::string result_text = tool_result_text(rc ? *rc : null_json());
  std::string summary = tool_result_summary_of_text(result_text);
  if (summary.empty()) return std::nullopt;
  // An answer shown in Claude Desktop's next-step box is not a step of its
  // own after the question it answers.
  std::string_view rest = summary;
  while (!rest.empty()) {
    size_t next = 0;
    const char32_t cp = utf8_next(rest, next);
    if (cp != U'\u2192' && !is_white_space(cp)) break;
    rest.remove_prefix(next);
  }
  std::string answers;
  if (rest.starts_with("Shown in the next-step box")) answers = text_field(part, "tool_use_id");
  auto out = line_part(sidechain ? indent_lines(summary) : std::move(summary), "step", std::move(result_text));
  out.answers = std::move(answers);
  return out;
}

// A tool call: a step, or for the questions and wrap-ups of the main chat the
// assistant's text with its choices.
void add_tool_use_piece(PreparedLine& out, const json& part, const LineMessage& m) {
  if (m.sidechain) {
    out.parts.push_back(
        line_part(indent_lines(tool_use_summary(part)), "step", tool_use_detail(part), tool_use_size(part)));
    return;
  }
  if (m.role != "assistant") return;
  const auto name = text_field(part, "name");
  if (name == "AskUserQuestion") {
    std::string text;
    auto q = ask_user_question(part, text);
    if (text.empty()) return;
    out.parts.push_back(line_part(std::move(text), "assistant"));
    if (q) {
      out.has_question = true;
      out.ask_id = std::move(q->ask_id);
      out.choices = std::move(q->choices);
    }
  } else if (name.ends_with("ccd_turn__wrap_up")) {
    auto wrap = wrap_up_reply(part);
    if (wrap.text.empty()) return;
    out.parts.push_back(line_part(std::move(wrap.text), "assistant"));
    if (!wrap.choices.empty()) {
      out.has_question = true;
      out.ask_id = text_field(part, "id");
      out.choices = std::move(wrap.choices);
    }
  } else {
    out.parts.push_back(line_part(tool_use_summary(part), "step", tool_use_detail(part), tool_use_size(part)));
  }
}

void line_pieces(PreparedLine& out, const LineMessage& m) {
  if (is_interruption(m)) {
    out.parts.push_back(line_part("Stopped.", "step"));
    return;
  }
  if (m.content.is_string()) {
    out.parts.push_back(string_content_piece(m, m.content.get_ref<const std::string&>()));
    return;
  }
  if (!m.content.is_array()) return;
  for (const auto& part : m.content) {
    const auto ptype = text_field(part, "type");
    if (ptype == "tool_result") {
      if (auto p = tool_result_piece(part, m.sidechain)) out.parts.push_back(std::move(*p));
    } else if (ptype == "thinking") {
      if (m.role == "assistant")
        out.parts.push_back(line_part(std::string(trim_white_view(text_field(part, "thinking"))), "thinking"));
    } else if (ptype == "tool_use") {
      add_tool_use_piece(out, part, m);
    } else if (ptype == "text") {
      const auto text = text_field(part, "text");
      if (m.sidechain)
        out.parts.push_back(line_part(indent_lines(strip_system_tags(text)), "step"));
      else
        out.parts.push_back(line_part(strip_system_tags(strip_phone_note_lines(text)), m.role));
    }
  }
}

// The tokens a reply's usage counts (saturating); 0 when it counts none.
uint64_t context_tokens(const json& usage) {
  uint64_t sum = 0;
  for (auto key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens"}) {
    const json* v = field(usage, key);
    if (!v) continue;
    uint64_t n = 0;
    if (v->is_number_unsigned()) n = v->get<uint64_t>();
    else if (v->is_number_integer() && v->get<int64_t>() >= 0) n = static_cast<uint64_t>(v->get<int64_t>());
    sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
  }
  return sum;
}

void prepare_compaction(PreparedLine& out, const json& line) {
  const json* meta = field(line, "compactMetadata");
  const json& m = meta ? *meta : null_json();
  const __int128 pre = int64_field(m, "preTokens").value_or(0);
  const __int128 post = int64_field(m, "postTokens").value_or(0);
  const __int128 saved = pre - post;
  if (saved <= 0) return;
  const int64_t shown = saved > INT64_MAX ? INT64_MAX : static_cast<int64_t>(saved);
  out.kind = PreparedLine::Kind::compaction;
  out.notice = fmt::format("Compacted session \u00b7 saved {} tokens", compaction_count(shown));
  out.at = text_field(line, "timestamp");
}

PreparedLine prepare_line(const json& line) {
  PreparedLine out;
  if (!line.is_object() || true_field(line, "isMeta")) return out;
  if (text_field(line, "type") == "system" && text_field(line, "subtype") == "compact_boundary") {
    prepare_compaction(out, line);
    return out;
  }
  const auto m = read_line_message(line);
  if (!m) return out;
  out.kind = PreparedLine::Kind::message;
  out.role = m->role;
  out.at = text_field(line, "timestamp");
  if (const std::string* model = string_field(m->msg, "model")) {
    out.model = *model;
    out.has_model = true;
  }
  line_pictures(out, *m);
  line_pieces(out, *m);
  if (m->role == "assistant")
    if (const json* usage = field(m->msg, "usage"); usage && usage->is_object()) out.context = context_tokens(*usage);
  return out;
}

void add_compaction_notice(TranscriptState& st, PreparedLine& line) {
  if (!st.items.empty() && st.items.back()->role == "step") {
    auto& last = *st.items.back();
    last.text += '\n';
    last.text += line.notice;
    last.details.emplace_back();
    last.sizes.emplace_back();
    return;
  }
  HistoryItem item;
  item.role = "step";
  item.text = std::move(line.notice);
  item.details.emplace_back();
  item.sizes.emplace_back();
  item.at = std::move(line.at);
  st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
}

// The parts whose showing depends on the entry before the line.
void settle_parts(const TranscriptState& st, PreparedLine& line) {
  const HistoryItem* last = st.items.empty() ? nullptr : st.items.back().get();
  for (auto& p : line.parts) {
    if (p.command_output && last && last->role == "user" && last->text.starts_with('/')) {
      p.text = std::move(*p.command_output);
      p.kind = "assistant";
    }
    if (!p.answers.empty() && last && last->ask_id == p.answers) p.text.clear();
  }
}

// A reply after an entry that offered choices takes those choices over, so
// they stay on the last reply.
void add_reply_after_choices(TranscriptState& st, PreparedPart& piece, const PreparedLine& line) {
  auto& last = *st.items.back();
  HistoryItem item;
  item.role = "assistant";
  item.text = std::move(piece.text);
  item.images = std::move(st.pending_pictures);
  st.pending_pictures.clear();
  item.at = line.at;
  item.model = line.model;
  item.choices = std::move(last.choices);
  item.ask_id = std::move(last.ask_id);
  last.choices.clear();
  last.ask_id.clear();
  st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
}

// Replies and steps that follow their own kind join the last entry.
bool joined_last_entry(TranscriptState& st, PreparedPart& piece, const PreparedLine& line) {
  if (st.items.empty() || st.items.back()->role != piece.kind) return false;
  auto& last = *st.items.back();
  if (piece.kind == "assistant") {
    last.text += "\n\n";
    last.text += piece.text;
    if (line.has_model) last.model = line.model;
    for (const auto& p : st.pending_pictures) add_unique(last.images, p);
    st.pending_pictures.clear();
    return true;
  }
  if (piece.kind == "step") {
    last.text += '\n';
    last.text += piece.text;
    last.details.push_back(std::move(piece.detail));
    last.sizes.push_back(std::move(piece.size));
    return true;
  }
  return false;
}

void add_new_entry(TranscriptState& st, PreparedPart& piece, const PreparedLine& line) {
  HistoryItem item;
  item.role = std::move(piece.kind);
  item.text = std::move(piece.text);
  if (item.role == "user") {
    item.images = line.pictures;
  } else if (item.role == "assistant") {
    item.images = std::move(st.pending_pictures);
    st.pending_pictures.clear();
    item.model = line.model;
  } else if (item.role == "step") {
    item.details.push_back(std::move(piece.detail));
    item.sizes.push_back(std::move(piece.size));
  }
  item.at = line.at;
  st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
}

// Adds the pieces as entries; true when one of them is the user's.
bool add_entries(TranscriptState& st, PreparedLine& line) {
  bool produced_user = false;
  for (auto& piece : line.parts) {
    if (piece.text.empty()) continue;
    if (piece.kind == "step") std::replace(piece.text.begin(), piece.text.end(), '\n', ' ');
    if (piece.kind == "user") produced_user = true;
    if (piece.kind == "assistant" && !line.has_question && !st.items.empty() &&
        st.items.back()->role == "assistant" && !st.items.back()->choices.empty()) {
      add_reply_after_choices(st, piece, line);
      continue;
    }
    if (joined_last_entry(st, piece, line)) continue;
    add_new_entry(st, piece, line);
  }
  return produced_user;
}

// The members of a line (and of its message) that the entries are made of;
// the rest (ids, versions, copies of tool results) is never converted.
constexpr std::string_view k_line_keys[] = {"isMeta",    "type",      "subtype",          "compactMetadata", "timestamp",
                                            "isSidechain", "message", "attachment",       "isCompactSummary", "cwd"};
constexpr std::string_view k_message_keys[] = {"content", "model", "usage"};
constexpr JsonPick k_line_pick{k_line_keys, "message", k_message_keys};

}  // namespace

void add_prepared_line(TranscriptState& st, PreparedLine& line) {
  if (line.kind == PreparedLine::Kind::nothing) return;
  if (line.kind == PreparedLine::Kind::compaction) return add_compaction_notice(st, line);
  for (auto& name : line.read) st.pictures_read.insert(std::move(name));
  for (auto& name : line.pending) add_unique(st.pending_pictures, std::move(name));
  settle_parts(st, line);
  const bool produced_user = add_entries(st, line);
  if (line.has_question && !st.items.empty()) {
    st.items.back()->ask_id = std::move(line.ask_id);
    st.items.back()->choices = std::move(line.choices);
  }
  // A user line of pictures alone still shows them.
  if (line.role == "user" && !produced_user && !line.pictures.empty()) {
    HistoryItem item;
    item.role = "user";
    item.images = std::move(line.pictures);
    item.at = std::move(line.at);
    st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
  }
  if (line.context != 0 && !st.items.empty()) st.items.back()->context = line.context;
}

PreparedLine prepare_transcript_file_line(std::string_view raw) {
  // simdjson checks the UTF-8 as it parses, so a line it takes needs no
  // check of its own.
  if (auto line = parse_other_json_picked(raw, k_line_pick)) return prepare_line(*line);
  if (utf8_valid(raw)) return prepare_line(parse_json_or_discarded(raw));
  const std::string mended = utf8_lossy(raw);
  if (auto line = parse_other_json_picked(mended, k_line_pick)) return prepare_line(*line);
  return prepare_line(parse_json_or_discarded(mended));
}

void parse_transcript_line(TranscriptState& st, std::string_view raw) {
  auto line = prepare_line(parse_json_or_discarded(raw));
  add_prepared_line(st, line);
}

void parse_transcript_file_line(TranscriptState& st, std::string_view raw) {
  auto line = prepare_transcript_file_line(raw);
  add_prepared_line(st, line);
}

}  // namespace tovan::histories
