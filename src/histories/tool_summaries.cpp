/*
 * Turns tool calls, tool results and tagged command texts into the short lines and longer details
 * shown for a chat. For a tool call the name picks the wording and the input's fields fill it,
 * giving a summary, a detail and a count of changed lines. Results and plain texts go through one
 * cleaning step that cuts known tag blocks and trailing markers; results are then shortened and
 * can be reduced to a single arrow line. The two command readers build on take_tagged and accept a
 * text only when nothing but the expected tags is in it. No state is kept between calls.
 */
#include "histories/tool_summaries.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/json_fields.h"
#include "core/text.h"
#include "core/text_search.h"
#include "core/text_utils.h"
#include "core/utf8.h"

namespace tovan::histories {

namespace {

constexpr size_t k_clip = 120;
constexpr size_t k_shorten_limit = 2000;
// Starts with a line break, so the mark stands on its own line below the cut text.
constexpr std::string_view k_shortened_mark = "\n\u2026 (shortened)";

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name == n) return true;
  return false;
}


std::string clip120(std::string_view text) { return squash_and_clip(text, k_clip); }

size_t line_count(std::string_view text) { return text_lines(text).size(); }

// Breaks go between lines only, so the result doesn't end in one: "a\nb" with "- " gives "- a\n-
// b".
std::string prefixed_lines(std::string_view text, std::string_view prefix) {
  std::string out;
  bool first = true;
  for (auto line : text_lines(text)) {
    if (!first) out += '\n';
    first = false;
    out += prefix;
    out += line;
  }
  return out;
}

// The text of a tool result's parts before any cleaning.
template <class V>
std::string raw_result_text(const V& content) {
  std::string out;
  // A flag rather than a test for an empty out: a first part with an empty text still counts as a
  // part, and the next one starts on a new line.
  bool first = true;
  content.each([&](const V& el) {
    const V t = el.field("text");
    if (!t.is_string()) return;
    if (!first) out += '\n';
    first = false;
    out += t.text();
  });
  return out;
}

// Declared ahead for tool_result_text_of. The result may point into input or storage, so both must
// outlive it.
std::string_view strip_system_tags_into(std::string_view input, std::string& storage);

// Finds "<tag" at or after pos; returns npos when none.
size_t find_open(std::string_view text, std::string_view tag, size_t pos) {
  // Compares just the beginning of the name: for "command-name" it also stops at
  // "<command-names>". The caller has to check the character behind the name.
  while (true) {
    const size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) return lt;
    if (text.substr(lt + 1, tag.size()) == tag) return lt;
    pos = lt + 1;
  }
}

}  // namespace

std::string shorten_text(std::string_view text) { return clip_chars(text, k_shorten_limit, k_shortened_mark); }

namespace {

template <class V>
std::string tool_use_summary_of(const V& part) {
  const V name_value = part.field("name");
  // A call without a text as its name becomes "Tool", which matches no case below and is returned
  // by the last line.
  const std::string name = name_value.is_string() ? std::string(name_value.text()) : "Tool";
  const V input = part.field("input");
  std::string_view file;
  // The first of these keys that holds a text wins, and only its last path component is shown.
  for (auto key : {"file_path", "path", "notebook_path"}) {
    if (const V s = input.field(key); s.is_string()) {
      file = last_path_component(s.text());
      break;
    }
  }
  if (name == "Read") return fmt::format("Read {}", file);
  if (name == "Write") return fmt::format("Created {}", file);
  if (is_one_of(name, {"Edit", "MultiEdit", "NotebookEdit"})) return fmt::format("Edited {}", file);
  if (is_one_of(name, {"Bash", "PowerShell"})) {
    // A command's own description is preferred; the fixed phrase stands in when there is none, and
    // the command itself appears in the detail only.
    auto clip = clip120(input.text_field("description"));
    return clip.empty() ? std::string("Ran a command") : clip;
  }
  if (name == "Grep") return fmt::format("Searched for {}", clip120(input.text_field("pattern")));
  if (name == "Glob") return fmt::format("Looked for files {}", clip120(input.text_field("pattern")));
  if (name == "WebSearch") return fmt::format("Searched the web: {}", clip120(input.text_field("query")));
  if (name == "WebFetch") return fmt::format("Opened {}", clip120(input.text_field("url")));
  if (is_one_of(name, {"Task", "Agent"}))
    return fmt::format("Started an agent: {}", clip120(input.text_field("description")));
  if (name == "TodoWrite") return "Updated the to-do list";
  if (ends_with(name, "__update_plan")) return "Updated the plan";
  return replace_all(replace_all(name, "mcp__", ""), "__", " \u203a ");
}

template <class V>
std::string tool_use_detail_of(const V& part) {
  const std::string_view name = part.text_field("name");
  const V input = part.field("input");
  if (is_one_of(name, {"Bash", "PowerShell"})) {
    const auto command = input.text_field("command");
    return command.empty() ? std::string() : shorten_text(command);
  }
  if (name == "Write") {
    const auto content = input.text_field("content");
    if (content.empty()) return {};
    // Only the content is shortened, so the path above it stays whole however long the content is.
    return fmt::format("{}\n\n{}", input.text_field("file_path"), shorten_text(content));
  }
  if (is_one_of(name, {"Edit", "MultiEdit", "NotebookEdit"})) {
    const auto old_text = input.text_field("old_string");
    const auto new_text = input.text_field("new_string");
    // A call whose strings sit elsewhere, as in MultiEdit's edits list, has neither field here and
    // is shown as its whole input in compact JSON.
    if (old_text.empty() && new_text.empty()) return shorten_text(input.compact());
    // Here the limit covers the path and both blocks together, unlike the Write case above.
    return shorten_text(fmt::format("{}\n\n{}\n{}", input.text_field("file_path"), prefixed_lines(old_text, "- "),
                                    prefixed_lines(new_text, "+ ")));
  }
  if (is_one_of(name, {"Read", "Glob", "Grep", "WebSearch", "WebFetch"})) {
    std::string out;
    // The order of this list decides the order of the lines, not the order in the input: a Grep
    // with pattern "x" and path "src" gives "path: src" above "pattern: x".
    for (auto key : {"file_path", "path", "pattern", "query", "url", "glob"}) {
      const V v = input.field(key);
      if (!v.is_string()) continue;
      if (!out.empty()) out += '\n';
      out += fmt::format("{}: {}", key, v.text());
    }
    return out;
  }
  // Returned uncut, since a cut would leave JSON that no longer parses.
  if (name == "TodoWrite" || ends_with(name, "update_plan")) return input.compact();
  // Without this test a null input would reach the JSON writer at the end instead of giving an
  // empty detail.
  if (input.is_null()) return {};
  if (input.is_string()) return shorten_text(input.text());
  return shorten_text(input.indented());
}

template <class V>
std::string tool_use_size_of(const V& part) {
  const std::string_view name = part.text_field("name");
  const V input = part.field("input");
  size_t added = 0, removed = 0;
  // The first key wins as soon as it holds a text, even an empty one; the fallback is read only
  // when it holds none.
  auto lines_of = [&](std::string_view key, std::string_view fallback) {
    if (const V s = input.field(key); s.is_string()) return line_count(s.text());
    return line_count(input.text_field(fallback));
  };
  if (name == "Edit" || name == "NotebookEdit") {
    // Whole texts are counted, not compared: replacing one line by three gives "+3 -1", and a line
    // that is the same in both counts on both sides.
    added = lines_of("new_string", "new_source");
    removed = lines_of("old_string", "old_source");
  } else if (name == "Write") {
    // All lines count as added, as the call doesn't tell what the file held before.
    added = line_count(input.text_field("content"));
  } else if (name == "MultiEdit") {
    input.field("edits").each([&](const V& e) {
      added += line_count(e.text_field("new_string"));
      removed += line_count(e.text_field("old_string"));
    });
  }
  if (added == 0 && removed == 0) return {};
  return fmt::format("+{} -{}", added, removed);
}

template <class V>
std::string tool_result_text_of(const V& content) {
  // These two own the bytes that raw and the stripped view may point into, so they must live until
  // shorten_text has made its copy.
  std::string joined, storage;
  std::string_view raw;
  if (content.is_string())
    raw = content.text();
  else
    raw = joined = raw_result_text(content);
  // Tags are stripped before the text is shortened. The other way round, the cut could remove a
  // closing tag, and a block without one is left in the text.
  return shorten_text(strip_system_tags_into(raw, storage));
}

template <class V>
WrapUp wrap_up_reply_of(const V& part) {
  const V input = part.field("input");
  std::string_view recap = input.text_field("recap");
  // Whatever follows a closing recap tag inside the field is dropped: "Done.</recap><ask>" leaves
  // "Done.".
  if (auto cut = recap.find("</recap>"); cut != std::string_view::npos) recap = recap.substr(0, cut);
  recap = trim_white_view(recap);
  const auto ask = trim_white_view(input.text_field("ask"));
  WrapUp out;
  for (auto piece : {recap, ask}) {
    // Empty pieces are skipped before the separator is added, so a recap or an ask alone gets no
    // stray blank line.
    if (piece.empty()) continue;
    if (!out.text.empty()) out.text += "\n\n";
    out.text += piece;
  }
  input.field("actions").each([&](const V& a) {
    std::string label(trim_white_view(a.text_field("label")));
    // Labels are compared after trimming, so " Yes" and "Yes" make one choice; the first
    // occurrence sets its place.
    if (label.empty() || std::find(out.choices.begin(), out.choices.end(), label) != out.choices.end()) return;
    out.choices.push_back(std::move(label));
  });
  return out;
}

}  // namespace

// Parsed JSON is wrapped in a view, so each overload of a function runs the same template and
// gives its answer by the same rules.
std::string tool_use_summary(const json& part) { return tool_use_summary_of(JsonView(part)); }
std::string tool_use_summary(const JsonView& part) { return tool_use_summary_of(part); }
std::string tool_use_summary(const DomView& part) { return tool_use_summary_of(part); }
std::string tool_use_detail(const json& part) { return tool_use_detail_of(JsonView(part)); }
std::string tool_use_detail(const JsonView& part) { return tool_use_detail_of(part); }
std::string tool_use_detail(const DomView& part) { return tool_use_detail_of(part); }
std::string tool_use_size(const json& part) { return tool_use_size_of(JsonView(part)); }
std::string tool_use_size(const JsonView& part) { return tool_use_size_of(part); }
std::string tool_use_size(const DomView& part) { return tool_use_size_of(part); }
std::string tool_result_text(const json& content) { return tool_result_text_of(JsonView(content)); }
std::string tool_result_text(const JsonView& content) { return tool_result_text_of(content); }
std::string tool_result_text(const DomView& content) { return tool_result_text_of(content); }
WrapUp wrap_up_reply(const json& part) { return wrap_up_reply_of(JsonView(part)); }
WrapUp wrap_up_reply(const JsonView& part) { return wrap_up_reply_of(part); }
WrapUp wrap_up_reply(const DomView& part) { return wrap_up_reply_of(part); }

// The line count in the summary is taken over the stripped and shortened text, not over the raw
// result.
std::string tool_result_summary(const json& content) { return tool_result_summary_of_text(tool_result_text(content)); }

std::string tool_result_summary_of_text(std::string_view text) {
  std::string_view first;
  size_t count = 0;
  // Line by line in place (a "\r" before a break is white space, trimmed).
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    const auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    auto trimmed = trim_white_view(line);
    // Blank lines are neither shown nor counted.
    if (trimmed.empty()) continue;
    if (count == 0) first = trimmed;
    ++count;
  }
  if (count == 0) return {};
  const auto shown = clip_chars(first, 100, "\u2026");
  if (count > 1) return fmt::format("\u2192 {}  (+{} more)", shown, count - 1);
  return fmt::format("\u2192 {}", shown);
}


// Takes the first block of that tag. The opening tag must be written without attributes, and a
// block that is never closed gives nullopt.
std::optional<Tagged> take_tagged(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  // Searched from the opening tag on, so a stray closing tag before it is not paired with it.
  const size_t end = text.find(close, at);
  if (end == std::string_view::npos) return std::nullopt;
  const size_t inner_start = at + open.size();
  Tagged t;
  t.inner = std::string(trim_white_view(text.substr(inner_start, end - inner_start)));
  // What stood before and after the block is joined without a separator and, unlike inner, not
  // trimmed; callers that need it blank trim it themselves.
  t.rest = std::string(text.substr(0, at));
  t.rest += text.substr(end + close.size());
  return t;
}

// Takes the blocks out one after the other, each from what the last left over, so their order in
// the text doesn't matter. Arguments and message are optional, but any other text left at the end
// means this is no plain command.
std::optional<std::string> slash_command_text(std::string_view text) {
  auto name = take_tagged(text, "command-name");
  if (!name) return std::nullopt;
  std::string rest = std::move(name->rest);
  std::string args;
  if (auto a = take_tagged(rest, "command-args")) {
    args = std::move(a->inner);
    rest = std::move(a->rest);
  }
  if (auto m = take_tagged(rest, "command-message")) rest = std::move(m->rest);
  if (name->inner.empty() || !name->inner.starts_with('/') || !trim_white_view(rest).empty()) return std::nullopt;
  // With the name "/compact" and the arguments "keep the plan" this gives "/compact keep the
  // plan"; without arguments the trim removes the space left by the format.
  return std::string(trim_white_view(fmt::format("{} {}", name->inner, args)));
}

// Text around the block, or a block with nothing in it, gives nullopt, so a message that merely
// quotes such output is not taken for it.
std::optional<std::string> local_command_output(std::string_view text) {
  auto t = take_tagged(text, "local-command-stdout");
  if (!t || !trim_white_view(t->rest).empty() || t->inner.empty()) return std::nullopt;
  return std::move(t->inner);
}

namespace {

constexpr std::array<std::string_view, 9> k_system_tags = {
    "system-reminder",      "command-name",      "command-message",  "command-args",  "local-command-stdout",
    "local-command-caveat", "task-notification", "ci-monitor-event", "agent-message"};

// A cheap test that spares texts without tags the copy. It compares beginnings only, so it may say
// yes where the exact check later cuts nothing.
bool has_system_tag(std::string_view text) {
  for (size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    const auto after = text.substr(lt + 1);
    for (auto tag : k_system_tags)
      if (after.starts_with(tag)) return true;
  }
  return false;
}

constexpr std::string_view k_attached_mark = "\n\nAttached: ";
constexpr std::string_view k_sent_mark = "\n\n(Sent from my phone via Tovan.";

struct Markers {
  size_t attached = std::string_view::npos;  // the last list of attached photos
  size_t sent = std::string_view::npos;      // the first note of the phone's
};

// Both markers begin with an empty line, rare in the long texts of tool
// results: one pass over the line breaks finds both.
Markers find_markers(std::string_view text) {
  Markers found;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (auto p = static_cast<const char*>(std::memchr(begin, '\n', text.size())); p;
       p = static_cast<const char*>(std::memchr(p + 1, '\n', static_cast<size_t>(end - p - 1)))) {
    // The loop moves on by one break, not by two, so in "\n\n\nAttached: " the marker is found at
    // the second break.
    if (end - p < 2 || p[1] != '\n') continue;
    const std::string_view rest(p, static_cast<size_t>(end - p));
    if (rest.starts_with(k_attached_mark))
      found.attached = static_cast<size_t>(p - begin);
    else if (found.sent == std::string_view::npos && rest.starts_with(k_sent_mark))
      found.sent = static_cast<size_t>(p - begin);
  }
  return found;
}

// The stripped text as a view into input, or into storage when tags were cut out.
std::string_view strip_system_tags_into(std::string_view input, std::string& storage) {
  // A text that opens with this tag is dropped whole, including anything after its closing tag, so
  // this has to come before the blocks are cut out.
  if (trim_start_white(input).starts_with("<agent-message")) return {};
  std::string_view text = input;
  if (has_system_tag(input)) {
    storage.assign(input);
    // Each tag's blocks are cut out in one pass that copies what stays, so a
    // line full of tags costs its length, not its length times its tags.
    std::string kept;
    for (auto tag : k_system_tags) {
      const std::string close = fmt::format("</{}>", tag);
      kept.clear();
      size_t pos = 0;
      size_t copied = 0;
      while (true) {
        const size_t at = find_open(storage, tag, pos);
        if (at == std::string::npos) break;
        const size_t after = at + 1 + tag.size();
        // Only a space or ">" may follow the name, so a longer tag name with the same beginning is
        // passed over and the search goes on behind its "<".
        if (after >= storage.size() || (storage[after] != ' ' && storage[after] != '>')) {
          pos = at + 1;
          continue;
        }
        const size_t end = storage.find(close, at);
        // A block without its closing tag stays in the text, and as no closing tag follows, later
        // openings of the same tag can't be closed either.
        if (end == std::string::npos) break;
        kept.append(storage, copied, at - copied);
        // Both positions move behind the closing tag: copied marks where the next kept stretch
        // begins, pos where the next search starts.
        copied = pos = end + close.size();
      }
      // Nothing was cut for this tag, so storage is already right and the copy and swap are
      // spared.
      if (copied == 0) continue;
      kept.append(storage, copied);
      // The next tag works on what this one left, and the old buffer is reused for it.
      storage.swap(kept);
    }
    // Set only after the loop, since each swap changes the bytes that a view into storage would
    // show.
    text = storage;
  }
  // Both positions refer to the text before any cut. With a note at 40 and a photo list at 90, the
  // text is cut to 90 and then to 40; a note at 120 is gone with the first cut and is ignored.
  const auto markers = find_markers(text);
  if (markers.attached != std::string_view::npos) text = text.substr(0, markers.attached);
  // The first note that ends before that cut; a later one would end later.
  if (markers.sent != std::string_view::npos && markers.sent + k_sent_mark.size() <= text.size())
    text = text.substr(0, markers.sent);
  text = trim_white_view(text);
  // Tested after cutting and trimming, so a reminder block in front of the notice doesn't hide it.
  if (text.starts_with("[Request interrupted")) return {};
  return text;
}

}  // namespace

std::string strip_system_tags(std::string_view input) {
  std::string storage;
  // Copied because the view may point into storage, which ends with this function.
  return std::string(strip_system_tags_into(input, storage));
}

std::string indent_lines(std::string_view text) { return prefixed_lines(text, "   "); }

}  // namespace tovan::histories
