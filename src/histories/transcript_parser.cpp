/*
 * Builds the entries of a chat view from a transcript's JSON lines, fed one at a time into a
 * TranscriptState that carries over from line to line. Each line is reduced to a role and a
 * content, its pictures are gathered, the content is cut into pieces, and each piece with text
 * either joins the last entry or starts a new one. Lines must come in transcript order, because
 * the last entry and the pictures still waiting decide where the next piece goes. The steps are
 * templates over the view type, so values parsed by nlohmann and by simdjson follow the same
 * rules.
 */
#include "histories/transcript_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/json_fields.h"
#include "core/json_view.h"
#include "histories/picture_names.h"
#include "histories/tool_summaries.h"
#include "core/text_search.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan::histories {

namespace {

// Matched byte for byte at the start of a trimmed line, both to collect the saved paths and to
// drop those lines from the shown text.
constexpr std::string_view k_phone_note = "Sent from the phone, saved on this PC:";

// One piece of a line on its way to becoming an entry. Its kind becomes the entry's role, an empty
// text drops the piece, and detail and size are carried over only for steps.
struct LinePart {
  std::string text;
  std::string detail;
  std::string kind;
  std::string size;
};

// ask_id is the id of the tool call that asked, so that a later tool_result can be matched to it
// through its tool_use_id.
struct Question {
  std::string ask_id;
  std::vector<std::string> choices;
};

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Below 1,000 the number stands as it is; above that it gets one decimal and a unit: 850 gives
// "850", 12,345 gives "12.3k" and 2,500,000 gives "2.5M".
std::string compaction_count(int64_t saved) {
  if (saved < 1000) return fmt::format("{}", saved);
  if (saved < 1'000'000) return fmt::format("{:.1f}k", static_cast<double>(saved) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(saved) / 1'000'000.0);
}

template <class V>
void add_compaction_notice(TranscriptState& st, const V& line, const std::string& at) {
  const V m = line.field("compactMetadata");
  // The counts come from the file and may be any 64-bit values, even negative ones, so the
  // difference is taken in 128 bits, where it cannot overflow. Missing counts read as 0, and a
  // difference of 0 or less gives no notice.
  const __int128 pre = m.int64_field("preTokens").value_or(0);
  const __int128 post = m.int64_field("postTokens").value_or(0);
  const __int128 saved = pre - post;
  if (saved <= 0) return;
  // Capped before narrowing, since the difference of two 64-bit numbers can exceed INT64_MAX.
  const int64_t shown = saved > INT64_MAX ? INT64_MAX : static_cast<int64_t>(saved);
  const std::string notice = fmt::format("Compacted session \u00b7 saved {} tokens", compaction_count(shown));
  if (!st.items.empty() && st.items.back()->role == "step") {
    auto& last = *st.items.back();
    last.text += '\n';
    last.text += notice;
    // A step entry holds one detail and one size for each line of its text, so even a notice
    // without either adds an empty one; otherwise later details would belong to the wrong lines.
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

// Returning false ends the walk at the first match. That matters for the result too: found is
// overwritten at each part, so a later part of another type would reset it.
template <class V>
bool array_has_type(const V& content, std::string_view type) {
  bool found = false;
  content.each([&](const V& p) {
    found = p.text_field("type") == type;
    return !found;
  });
  return found;
}

// The "text" strings of a content's parts joined with "\n".
template <class V>
std::string line_text_of(const V& content) {
  std::string out;
  bool first = true;
  content.each([&](const V& p) {
    const V t = p.field("text");
    if (!t.is_string()) return;
    if (!first) out += '\n';
    first = false;
    out += t.text();
  });
  return out;
}

// Gathers all questions of one call: their texts are joined by blank lines and their labels merged
// into one list without repeats, so options Yes/No and No/Later give Yes, No, Later. question_text
// is filled even when nullopt is returned, so the caller can still show a question that has no
// choices.
template <class V>
std::optional<Question> ask_user_question(const V& part, std::string& question_text) {
  std::vector<std::string> texts, choices;
  part.field("input").field("questions").each([&](const V& q) {
    std::string t(trim_white_view(q.text_field("question")));
    if (!t.empty()) texts.push_back(std::move(t));
    q.field("options").each([&](const V& o) {
      std::string label(trim_white_view(o.text_field("label")));
      if (!label.empty()) add_unique(choices, label);
    });
  });
  question_text.clear();
  for (const auto& t : texts) {
    if (!question_text.empty()) question_text += "\n\n";
    question_text += t;
  }
  if (question_text.empty() || choices.empty()) return std::nullopt;
  return Question{std::string(part.text_field("id")), std::move(choices)};
}

}  // namespace

std::vector<std::string> attached_photo_names(std::string_view text) {
  constexpr std::string_view marker = "\n\nAttached: ";
  // The last marker counts, so an earlier "Attached:" paragraph within the message is passed over.
  // Only the rest of that one line is read as the list.
  const size_t at = find_last(text, marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + marker.size());
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t sep = rest.find(", ", start);
    const auto piece = rest.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // Folders are cut off before the test, so "shots/a.png, notes.txt" is tried as "a.png" and
    // "notes.txt", and just the names is_photo_name accepts are kept.
    const auto name = last_path_component(trim_white_view(piece));
    if (is_photo_name(name)) out.emplace_back(name);
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return out;
}

std::vector<std::string> phone_note_paths(std::string_view text) {
  std::vector<std::string> out;
  // A quick search first, so that texts without the note are not split into lines.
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
  // Without the note the text comes back unchanged, trailing white space included; it is trimmed
  // at the end only when the note occurs in it.
  if (find_text(text, k_phone_note) == std::string_view::npos) return std::string(text);
  std::string out;
  // A flag rather than a test for an empty out, so that a blank first line survives: "\nHi"
  // followed by a note line gives "\nHi", not "Hi".
  bool first = true;
  for (auto line : text_lines(text)) {
    if (trim_white_view(line).starts_with(k_phone_note)) continue;
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return std::string(trim_end_white(out));
}

namespace {

// Looks only at the input of Read calls; pictures named by other tools or in plain text are left
// out here.
template <class V>
std::vector<std::string> read_tool_pictures_of(const V& content, std::string_view folder) {
  std::vector<std::string> out;
  content.each([&](const V& part) {
    if (part.text_field("type") != "tool_use" || part.text_field("name") != "Read") return;
    auto names = content_pictures(part.field("input"), folder, true);
    out.insert(out.end(), names.begin(), names.end());
  });
  return out;
}

}  // namespace

std::vector<std::string> read_tool_pictures(const json& content, std::string_view folder) {
  return read_tool_pictures_of(JsonView(content), folder);
}

namespace {

// A line that carries a message, once read.
template <class V>
struct LineMessage {
  std::string role;  // user, assistant, handoff, sidechain-user or sidechain-assistant
  V msg;
  V content;
  // Views into the line's value, which outlives the message.
  std::string_view model;
  // Tells a line without a model from one whose model is empty, so that a joining reply does not
  // wipe the model its entry already has.
  bool has_model = false;
  std::string_view cwd;
  std::string_view at;
  bool sidechain = false;
};

// A queued prompt counts as the user's unless it is a command of another mode.
template <class V>
bool is_queued_prompt(const V& attachment) {
  if (attachment.text_field("type") != "queued_command") return false;
  // A missing commandMode, or one that is not a string, counts as a prompt.
  const V command_mode = attachment.field("commandMode");
  return !command_mode.is_string() || command_mode.text() == "prompt";
}

// The line's role and content; nullopt for a line that shows nothing.
template <class V>
std::optional<LineMessage<V>> read_line_message(const V& line) {
  const bool sidechain = line.true_field("isSidechain");
  const auto type = line.text_field("type");
  const V msg = line.field("message");
  const V attachment = line.field("attachment");
  V content;
  std::string role;
  // The order of these tests matters: a queued prompt keeps its text in the attachment instead of
  // the message, and a compaction summary must become a hand-off whatever its type says, even
  // "user".
  if (is_queued_prompt(attachment)) {
    role = "user";
    content = attachment.field("prompt");
  } else if (line.true_field("isCompactSummary")) {
    role = "handoff";
    content = msg.field("content");
  } else if (type == "assistant") {
    role = sidechain ? "sidechain-assistant" : "assistant";
    content = msg.field("content");
  } else if (type == "user") {
    role = sidechain ? "sidechain-user" : "user";
    content = msg.field("content");
  } else {
    return std::nullopt;
  }
  const V model = msg.field("model");
  return LineMessage<V>{std::move(role),
                        msg,
                        content,
                        model.text(),
                        model.is_string(),
                        line.text_field("cwd"),
                        line.text_field("timestamp"),
                        sidechain};
}

// The pictures of a user line: attached photo names, inline pictures, the
// phone's saved copies and pictures in the content. Pictures in tool results
// wait for the next reply.
template <class V>
std::vector<std::string> user_line_pictures(TranscriptState& st, const LineMessage<V>& m) {
  const V& content = m.content;
  std::vector<std::string> pictures;
  if (content.is_string()) {
    pictures = attached_photo_names(content.text());
  } else if (content.is_array()) {
    content.each([&](const V& p) {
      if (const V t = p.field("text"); t.is_string()) {
        auto names = attached_photo_names(t.text());
        pictures.insert(pictures.end(), names.begin(), names.end());
      }
    });
    content.each([&](const V& p) {
      if (p.text_field("type") == "image")
        if (auto ref = inline_picture_ref(p)) add_unique(pictures, picture_key(*ref));
    });
  }
  // Declared outside the expression below because text may be a view into it and is still read
  // afterwards.
  std::string joined;
  const std::string_view text = content.is_string() ? content.text() : std::string_view(joined = line_text_of(content));
  const auto note_paths = phone_note_paths(text);
  // With an image part in the content the picture is already listed from there, so the phone's
  // saved copy would show it twice. Without one, the saved file's name stands in for it.
  if (!array_has_type(content, "image")) {
    for (const auto& path : note_paths) {
      const std::string name(last_path_component(path));
      if (is_photo_name(name)) add_unique(pictures, name);
    }
  }
  // The note's paths are part of the message text, so content_pictures may find them again; their
  // keys are kept here to leave those out.
  std::vector<std::string> saved;
  for (const auto& path : note_paths) saved.push_back(picture_key(path));
  const bool has_tool_result = array_has_type(content, "tool_result");
  for (const auto& name : content_pictures(content, m.cwd, false)) {
    if (contains(saved, name)) continue;
    add_unique(has_tool_result ? st.pending_pictures : pictures, name);
  }
  return pictures;
}

// The pictures of any other line but a hand-off; an assistant's go with its
// next reply. Pictures that Read calls open are noted as read.
template <class V>
std::vector<std::string> other_line_pictures(TranscriptState& st, const LineMessage<V>& m) {
  if (m.content.is_array())
    for (auto& name : read_tool_pictures_of(m.content, m.cwd)) st.pictures_read.insert(std::move(name));
  auto pictures = content_pictures(m.content, m.cwd, true);
  // Noted before the line's own pieces are added, so a reply in the same line takes these
  // pictures; if the line holds only tool calls, they wait for a later reply.
  if (m.role == "assistant")
    for (const auto& name : pictures) add_unique(st.pending_pictures, name);
  return pictures;
}

template <class V>
std::vector<std::string> line_pictures(TranscriptState& st, const LineMessage<V>& m) {
  if (m.role == "user") return user_line_pictures(st, m);
  if (m.role != "handoff") return other_line_pictures(st, m);
  return {};
}

// What a line shows: its pieces, and the choices a question in it offers.
struct LinePieces {
  std::vector<LinePart> parts;
  std::optional<Question> question;
};

// Holds only when the notice is the whole message, as a string or as a single text part, so a
// message with further parts is not replaced by "Stopped.".
template <class V>
bool is_interruption(const LineMessage<V>& m) {
  if (m.role != "user") return false;
  std::optional<std::string_view> only_text;
  if (m.content.is_string()) {
    only_text = m.content.text();
  } else if (m.content.is_array() && m.content.size() == 1 && m.content.first().text_field("type") == "text") {
    only_text = m.content.first().text_field("text");
  }
  return only_text && trim_white_view(*only_text).starts_with("[Request interrupted by user");
}

// The one piece of a content that is a plain string.
template <class V>
LinePart string_content_piece(const TranscriptState& st, const LineMessage<V>& m, std::string_view s) {
  // Everything in a side chain becomes an indented step, so this comes before the slash command
  // and role rules, which are for the main chat.
  if (m.sidechain) return {indent_lines(strip_system_tags(s)), "", "step", ""};
  if (m.role == "user") {
    if (auto slash = slash_command_text(s)) return {std::move(*slash), "", "user", ""};
    // The output of a local command follows the command itself.
    if (!st.items.empty() && st.items.back()->role == "user" && st.items.back()->text.starts_with('/'))
      if (auto local_output = local_command_output(s)) return {std::move(*local_output), "", "assistant", ""};
  }
  // The role serves as the kind here, so a hand-off keeps its own kind and starts an entry of its
  // own.
  return {strip_system_tags(strip_phone_note_lines(s)), "", m.role, ""};
}

// A tool result's step, unless it says nothing or answers the question that
// the last entry asks.
template <class V>
std::optional<LinePart> tool_result_piece(const TranscriptState& st, const V& part, bool sidechain) {
  std::string result_text = tool_result_text(part.field("content"));
  const std::string summary = tool_result_summary_of_text(result_text);
  // An empty ask_id means that nothing was asked; without this test it could match a result that
  // has no tool_use_id.
  if (!st.items.empty() && !st.items.back()->ask_id.empty() &&
      st.items.back()->ask_id == part.text_field("tool_use_id")) {
    // An answer shown in Claude Desktop's next-step box is not a step of its own.
    std::string_view rest = summary;
    // Skips the summary's leading arrow and white space by whole characters, since the arrow takes
    // three bytes: "→ Shown" loses 3 bytes, then 1, and stops at "S".
    while (!rest.empty()) {
      size_t next = 0;
      const char32_t cp = utf8_next(rest, next);
      if (cp != U'\u2192' && !is_white_space(cp)) break;
      rest.remove_prefix(next);
    }
    if (rest.starts_with("Shown in the next-step box")) return std::nullopt;
  }
  if (summary.empty()) return std::nullopt;
  return LinePart{sidechain ? indent_lines(summary) : summary, std::move(result_text), "step", ""};
}

// A tool call: a step, or for the questions and wrap-ups of the main chat the
// assistant's text with its choices.
template <class V>
void add_tool_use_piece(LinePieces& out, const V& part, const LineMessage<V>& m) {
  if (m.sidechain) {
    out.parts.push_back({indent_lines(tool_use_summary(part)), tool_use_detail(part), "step", tool_use_size(part)});
    return;
  }
  // In the main chat only assistant lines show tool calls; a tool_use part under another role is
  // dropped.
  if (m.role != "assistant") return;
  const auto name = part.text_field("name");
  if (name == "AskUserQuestion") {
    std::string text;
    auto q = ask_user_question(part, text);
    if (text.empty()) return;
    out.parts.push_back({std::move(text), "", "assistant", ""});
    // The text is shown even when there are no choices. If a line asks more than once, the last
    // question with choices is the one kept.
    if (q) out.question = std::move(q);
  } else if (name.ends_with("ccd_turn__wrap_up")) {
    auto wrap = wrap_up_reply(part);
    if (wrap.text.empty()) return;
    out.parts.push_back({std::move(wrap.text), "", "assistant", ""});
    if (!wrap.choices.empty()) out.question = Question{std::string(part.text_field("id")), std::move(wrap.choices)};
  } else {
    out.parts.push_back({tool_use_summary(part), tool_use_detail(part), "step", tool_use_size(part)});
  }
}

// Cuts the whole line into pieces before any is added, so the tests against the last entry see the
// state the earlier lines left. Parts of other types, such as images, give no piece.
template <class V>
LinePieces line_pieces(const TranscriptState& st, const LineMessage<V>& m) {
  LinePieces out;
  if (is_interruption(m)) {
    out.parts.push_back({"Stopped.", "", "step", ""});
    return out;
  }
  if (m.content.is_string()) {
    out.parts.push_back(string_content_piece(st, m, m.content.text()));
    return out;
  }
  m.content.each([&](const V& part) {
    const auto ptype = part.text_field("type");
    if (ptype == "tool_result") {
      if (auto piece = tool_result_piece(st, part, m.sidechain)) out.parts.push_back(std::move(*piece));
    } else if (ptype == "thinking") {
      if (m.role == "assistant")
        out.parts.push_back({std::string(trim_white_view(part.text_field("thinking"))), "", "thinking", ""});
    } else if (ptype == "tool_use") {
      add_tool_use_piece(out, part, m);
    } else if (ptype == "text") {
      const auto text = part.text_field("text");
      if (m.sidechain)
        out.parts.push_back({indent_lines(strip_system_tags(text)), "", "step", ""});
      else
        out.parts.push_back({strip_system_tags(strip_phone_note_lines(text)), "", m.role, ""});
    }
  });
  return out;
}

// A reply after an entry that offered choices takes those choices over, so
// they stay on the last reply.
template <class V>
void add_reply_after_choices(TranscriptState& st, LinePart& piece, const LineMessage<V>& m) {
  auto& last = *st.items.back();
  HistoryItem item;
  item.role = "assistant";
  item.text = std::move(piece.text);
  // Moving leaves the source in an unspecified state, so it is cleared explicitly; the same goes
  // for the choices and ask_id below, which must remain on one entry only.
  item.images = std::move(st.pending_pictures);
  st.pending_pictures.clear();
  item.at = m.at;
  item.model = m.model;
  item.choices = std::move(last.choices);
  item.ask_id = std::move(last.ask_id);
  last.choices.clear();
  last.ask_id.clear();
  st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
}

// Replies and steps that follow their own kind join the last entry.
template <class V>
bool joined_last_entry(TranscriptState& st, LinePart& piece, const LineMessage<V>& m) {
  // Pieces of kind user, handoff and thinking never join. When false is returned the piece must be
  // untouched, because the caller then builds a new entry from it.
  if (st.items.empty() || st.items.back()->role != piece.kind) return false;
  auto& last = *st.items.back();
  if (piece.kind == "assistant") {
    last.text += "\n\n";
    last.text += piece.text;
    if (m.has_model) last.model = m.model;
    // Pictures gathered since the previous reply go to the entry being extended, without repeats,
    // and are then no longer pending.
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

template <class V>
void add_new_entry(TranscriptState& st, LinePart& piece, const LineMessage<V>& m, const std::vector<std::string>& pictures) {
  HistoryItem item;
  item.role = piece.kind;
  item.text = std::move(piece.text);
  // The line's pictures go only on user entries; an assistant entry takes the pending ones
  // instead, and a step leaves them waiting for the next reply.
  if (piece.kind == "user") {
    item.images = pictures;
  } else if (piece.kind == "assistant") {
    item.images = std::move(st.pending_pictures);
    st.pending_pictures.clear();
    item.model = m.model;
  }
  if (piece.kind == "step") {
    item.details.push_back(std::move(piece.detail));
    item.sizes.push_back(std::move(piece.size));
  }
  item.at = m.at;
  st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
}

// Adds the pieces as entries; true when one of them is the user's.
template <class V>
bool add_entries(TranscriptState& st, LinePieces& pieces, const LineMessage<V>& m,
                 const std::vector<std::string>& pictures) {
  bool produced_user = false;
  for (auto& piece : pieces.parts) {
    if (piece.text.empty()) continue;
    // Line breaks separate the steps within an entry, so a step's own breaks become spaces: "a\nb"
    // is stored as "a b" and matches one detail and one size.
    if (piece.kind == "step") std::replace(piece.text.begin(), piece.text.end(), '\n', ' ');
    if (piece.kind == "user") produced_user = true;
    // Without this the reply would be merged into the entry that offered the choices. A line that
    // asks a question itself is exempt, since its own choices replace the old ones afterwards.
    if (piece.kind == "assistant" && !pieces.question && !st.items.empty() && st.items.back()->role == "assistant" &&
        !st.items.back()->choices.empty()) {
      add_reply_after_choices(st, piece, m);
      continue;
    }
    if (joined_last_entry(st, piece, m)) continue;
    add_new_entry(st, piece, m, pictures);
  }
  return produced_user;
}

// The tokens a reply's usage counts (saturating); 0 when it counts none.
template <class V>
uint64_t context_tokens(const V& usage) {
  uint64_t sum = 0;
  for (auto key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens"}) {
    const uint64_t n = usage.field(key).count().value_or(0);
    // Compared before adding, because unsigned addition would wrap around to a small number
    // instead of stopping at the maximum.
    sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
  }
  return sum;
}


// Handles one parsed line. Anything but an object, which includes a discarded parse, leaves the
// state unchanged, as do lines marked isMeta. Compaction boundaries are taken first because
// read_line_message knows no "system" type and would drop them.
template <class V>
void add_line(TranscriptState& st, const V& line) {
  if (!line.is_object() || line.true_field("isMeta")) return;
  if (line.text_field("type") == "system" && line.text_field("subtype") == "compact_boundary") {
    add_compaction_notice(st, line, std::string(line.text_field("timestamp")));
    return;
  }
  const auto m = read_line_message(line);
  if (!m) return;

  auto pictures = line_pictures(st, *m);
  auto pieces = line_pieces(st, *m);
  const bool produced_user = add_entries(st, pieces, *m, pictures);

  // Set only after the pieces are in, so that they land on the entry now last and overwrite the
  // choices it held.
  if (pieces.question && !st.items.empty()) {
    st.items.back()->ask_id = std::move(pieces.question->ask_id);
    st.items.back()->choices = std::move(pieces.question->choices);
  }
  // A user line of pictures alone still shows them.
  if (m->role == "user" && !produced_user && !pictures.empty()) {
    HistoryItem item;
    item.role = "user";
    item.images = std::move(pictures);
    item.at = m->at;
    st.items.push_back(std::make_shared<HistoryItem>(std::move(item)));
  }
  // The count is set, not added up, so the newest usage wins when several lines share an entry.
  // Side chains have a role of their own and do not touch it.
  if (m->role == "assistant")
    if (const V usage = m->msg.field("usage"); usage.is_object())
      if (const uint64_t tokens = context_tokens(usage); tokens != 0 && !st.items.empty())
        st.items.back()->context = tokens;
}

}  // namespace

void parse_transcript_line(TranscriptState& st, std::string_view raw) {
  // The parsed value must live until add_line returns, since the views point into it; the entries
  // keep their own strings.
  const json line = parse_json_or_discarded(raw);
  add_line(st, JsonView(line));
}

void parse_transcript_file_line(TranscriptState& st, std::string_view raw) {
  // Lines simdjson takes are read in its own document, where they lie;
  // simdjson checks the UTF-8 as it parses, so they need no check of their
  // own. What it refuses (a byte order mark, integers beyond 64 bits, ...)
  // goes nlohmann's way, as parse_other_json reads it, so both roads accept
  // the same texts.
  DomDocument doc;
  // True means the line is dealt with, also when it is too deep, so it is not tried again; only a
  // refusal sends it on to the next way.
  const auto dom_line = [&](std::string_view text) {
    switch (doc.parse(text)) {
      case DomParse::parsed: add_line(st, DomView(doc.root())); return true;
      case DomParse::too_deep: return true;  // a discarded value shows nothing
      case DomParse::refused: return false;
    }
    return false;
  };
  if (dom_line(raw)) return;
  if (utf8_valid(raw)) {
    const json line = parse_json_or_discarded(raw);
    return add_line(st, JsonView(line));
  }
  // Reached only when simdjson refused the line and its UTF-8 is broken. The mended copy gets a
  // second try with simdjson before nlohmann, and it must outlive the reading, which may happen in
  // place.
  const std::string mended = utf8_lossy(raw);
  if (dom_line(mended)) return;
  const json line = parse_json_or_discarded(mended);
  add_line(st, JsonView(line));
}

}  // namespace tovan::histories
