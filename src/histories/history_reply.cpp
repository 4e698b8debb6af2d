/*
 * Turns a list of chat entries into the reply a reader is shown, and writes that reply as compact
 * JSON. Entries pass through one selection, which drops, numbers and windows them, then a plan,
 * which names the shown ones by index, and only then become messages. For a transcript file the
 * plan is made on outlines, so that whole entries are needed for the shown range only. Written
 * replies are kept in a process-wide store behind a mutex, found by key and valid only while the
 * file's identity matches. Once a reply is written, its messages live in a shared text instead of
 * the vector, so code that reads replies has to handle both forms.
 */
#include "histories/history_reply.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <limits>
#include <set>

#include "histories/desktop_chats.h"
#include "histories/transcript_reader.h"
#include <fmt/format.h>

#include "core/fast_json.h"
#include "core/text_utils.h"

namespace tovan::histories {

using nlohmann::json;

// append_message writes these same nine keys by hand; a key added to one must be added to the
// other, or the two ways of writing a reply differ.
json to_json(const HistoryMessage& m) {
  return json{{"role", m.role},       {"text", m.text},   {"images", m.images},   {"looked", m.looked},
              {"details", m.details}, {"sizes", m.sizes}, {"at", m.at},           {"choices", m.choices},
              {"askId", m.ask_id}};
}

// A written body is parsed back into the array first. Optional fields that are unset leave their
// key out instead of writing null.
json to_json(const HistoryReply& r) {
  json messages = json::array();
  if (r.messages_body) messages = json::parse(*r.messages_body);
  for (const auto& m : r.messages) messages.push_back(to_json(m));
  json out{{"messages", std::move(messages)}, {"total", r.total}, {"from", r.from}, {"model", r.model},
           {"context", r.context}};
  if (r.live_tokens) out["liveTokens"] = *r.live_tokens;
  if (r.queued) out["queued"] = *r.queued;
  if (r.queued_pics) out["queuedPics"] = *r.queued_pics;
  if (r.running) out["running"] = *r.running;
  if (r.doing) out["doing"] = *r.doing;
  return out;
}

namespace {

void append_number(std::string& out, uint64_t value) { out += std::to_string(value); }

// An empty list is written as [], so the key before it still gets a value.
void append_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    append_compact_json_string(out, texts[i]);
  }
  out += ']';
}

// Keys in the order the compact writer sorts them.
void append_message(std::string& out, const HistoryMessage& m) {
  out += "{\"askId\":";
  append_compact_json_string(out, m.ask_id);
  out += ",\"at\":";
  append_compact_json_string(out, m.at);
  out += ",\"choices\":";
  append_texts(out, m.choices);
  out += ",\"details\":";
  append_texts(out, m.details);
  out += ",\"images\":";
  append_texts(out, m.images);
  out += ",\"looked\":";
  append_texts(out, m.looked);
  out += ",\"role\":";
  append_compact_json_string(out, m.role);
  out += ",\"sizes\":";
  append_texts(out, m.sizes);
  out += ",\"text\":";
  append_compact_json_string(out, m.text);
  out += '}';
}

void append_messages(std::string& out, const std::vector<HistoryMessage>& messages) {
  out += '[';
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    append_message(out, messages[i]);
  }
  out += ']';
}

}  // namespace

// The 96 bytes per message are a rough allowance for keys and punctuation. It only sizes the
// reservation; the string grows further when escapes, details or picture names need more.
std::string history_messages_body(const std::vector<HistoryMessage>& messages) {
  std::string out;
  size_t bytes = 2;
  for (const auto& m : messages) bytes += m.text.size() + m.at.size() + 96;
  out.reserve(bytes);
  append_messages(out, messages);
  return out;
}

namespace {

// What comes before the messages, up to their key.
void append_reply_head(std::string& out, const HistoryReply& r) {
  out += "{\"context\":";
  append_number(out, r.context);
  if (r.doing) {
    out += ",\"doing\":";
    append_compact_json_string(out, *r.doing);
  }
  out += ",\"from\":";
  append_number(out, r.from);
  if (r.live_tokens) {
    out += ",\"liveTokens\":";
    append_number(out, *r.live_tokens);
  }
  out += ",\"messages\":";
}

// What follows the messages.
void append_reply_tail(std::string& out, const HistoryReply& r) {
  out += ",\"model\":";
  append_compact_json_string(out, r.model);
  if (r.queued) {
    out += ",\"queued\":";
    append_texts(out, *r.queued);
  }
  if (r.queued_pics) {
    // A list of lists: pictures {a, b} for the first queued entry and none for the second give
    // [["a","b"],[]].
    out += ",\"queuedPics\":[";
    for (size_t i = 0; i < r.queued_pics->size(); ++i) {
      if (i) out += ',';
      append_texts(out, (*r.queued_pics)[i]);
    }
    out += ']';
  }
  // Three states: unset writes no key at all, which differs from false.
  if (r.running) out += *r.running ? ",\"running\":true" : ",\"running\":false";
  out += ",\"total\":";
  append_number(out, r.total);
  out += '}';
}

}  // namespace

// When a written body is present it is used alone, and the messages vector is not looked at.
std::string history_reply_body(const HistoryReply& r) {
  std::string out;
  size_t bytes = 256 + (r.messages_body ? r.messages_body->size() : 0) + r.model.size();
  for (const auto& m : r.messages) bytes += m.text.size() + m.at.size() + 96;
  out.reserve(bytes);
  append_reply_head(out, r);
  if (r.messages_body)
    out += *r.messages_body;
  else
    append_messages(out, r.messages);
  append_reply_tail(out, r);
  return out;
}

// Joined in order, the parts equal history_reply_body. The middle one is the kept body itself,
// shared by pointer, so a long chat's messages are not copied for each answer; the pointer keeps
// it alive even if the store drops it meanwhile.
std::vector<std::shared_ptr<const std::string>> history_reply_parts(const HistoryReply& r) {
  if (!r.messages_body) return {std::make_shared<const std::string>(history_reply_body(r))};
  std::string head, tail;
  append_reply_head(head, r);
  append_reply_tail(tail, r);
  return {std::make_shared<const std::string>(std::move(head)), r.messages_body,
          std::make_shared<const std::string>(std::move(tail))};
}

namespace {

// A written reply of more than this is not kept.
constexpr size_t k_kept_reply_bytes = 8u << 20;
// Both limits hold together: entries leave the store when the bodies pass 48 MiB in total or when
// 32 replies are already there.
constexpr size_t k_kept_replies_bytes = 48u << 20;
constexpr size_t k_kept_replies = 32;

// In the store, reply.messages_body is always set; the byte accounting dereferences it without a
// check.
struct KeptReply {
  std::string identity;
  HistoryReply reply;
  uint64_t used = 0;
};

// The mutex guards every other field. bytes is the sum of the kept bodies' sizes, and uses is a
// counter that stamps each store or hit, so the smallest stamp marks the entry unused for longest.
struct KeptReplies {
  std::mutex mutex;
  std::map<std::string, KeptReply, std::less<>> replies;
  size_t bytes = 0;
  uint64_t uses = 0;
};

KeptReplies& kept_replies() {
  static KeptReplies kept;
  return kept;
}

}  // namespace

// An entry whose identity differs counts as a miss but stays until keep_reply replaces it under
// the same key. The returned copy shares the body, so a hit costs little.
std::optional<HistoryReply> kept_reply(const std::string& key, std::string_view identity) {
  auto& kept = kept_replies();
  std::lock_guard lock(kept.mutex);
  auto it = kept.replies.find(key);
  if (it == kept.replies.end() || it->second.identity != identity) return std::nullopt;
  it->second.used = ++kept.uses;
  return it->second.reply;
}

// Changes the caller's reply: its messages are written into messages_body and the vector is
// emptied, even if the size check that follows then declines to keep it. Texts over 8 MiB in total
// return early and leave the reply untouched.
void keep_reply(const std::string& key, std::string identity, HistoryReply& reply) {
  size_t bytes = 0;
  if (!reply.messages_body) {
    for (const auto& m : reply.messages) bytes += m.text.size();
    if (bytes > k_kept_reply_bytes) return;
    reply.messages_body = std::make_shared<const std::string>(history_messages_body(reply.messages));
    reply.messages.clear();
    reply.messages.shrink_to_fit();
  }
  // A body written already (kept under another key too) is shared, not copied.
  bytes = reply.messages_body->size();
  // Escapes, keys and details make the body longer than the texts counted above, so it may be a
  // quarter larger: 10 MiB instead of 8.
  if (bytes > k_kept_reply_bytes + k_kept_reply_bytes / 4) return;
  auto& kept = kept_replies();
  std::lock_guard lock(kept.mutex);
  // The old entry under this key goes first, so its bytes do not push out other replies.
  if (auto it = kept.replies.find(key); it != kept.replies.end()) {
    kept.bytes -= it->second.reply.messages_body->size();
    kept.replies.erase(it);
  }
  // Ends at the latest with an empty store, where a body of at most 10 MiB fits under 48 MiB. With
  // 32 replies kept, one leaves and the new one makes 32 again.
  while (!kept.replies.empty() &&
         (kept.bytes + bytes > k_kept_replies_bytes || kept.replies.size() >= k_kept_replies)) {
    auto oldest = std::min_element(kept.replies.begin(), kept.replies.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    kept.bytes -= oldest->second.reply.messages_body->size();
    kept.replies.erase(oldest);
  }
  kept.bytes += bytes;
  kept.replies.emplace(key, KeptReply{std::move(identity), reply, ++kept.uses});
}

namespace {

// What a reply shows of a list of entries, chosen in place: the shared
// entries of a transcript are never copied, only the ones shown are turned
// into messages.
template <class Item>
struct Shown {
  std::vector<const Item*> items;  // steps and thinking dropped unless kept
  std::vector<size_t> origin;             // each one's index in the list given
  std::vector<std::vector<std::string_view>> images;
  std::vector<size_t> kept;
  uint64_t context = 0;
  uint64_t from = 0;
};

// A message read from another program knows no context.
uint64_t context_of(const HistoryItem& item) { return item.context; }
// Zero stands for not known, so choose_shown passes over such entries and the reply's context
// stays 0.
uint64_t context_of(const HistoryMessage&) { return 0; }

template <class Item>
Shown<Item> choose_shown(const std::vector<const Item*>& all, uint64_t after, bool keep_steps) {
  Shown<Item> out;
  // 1. Context of the latest entry that knows it, dropped entries included.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (context_of(**it) != 0) {
      out.context = context_of(**it);
      break;
    }
  }
  // 2. Steps and thinking.
  out.items.reserve(all.size());
  out.origin.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (!keep_steps && (all[i]->role == "step" || all[i]->role == "thinking")) continue;
    out.items.push_back(all[i]);
    out.origin.push_back(i);
  }
  const auto& items = out.items;
  // 3. Each picture with its first entry only.
  std::set<std::string_view> seen;
  out.images.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    for (const auto& name : items[i]->images)
      if (seen.insert(name).second) out.images[i].push_back(name);
  // 4. Replies left with nothing to show.
  out.kept.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto* item = items[i];
    // Only assistant entries can go here; a blank user entry stays and keeps its number.
    if (item->role == "assistant" && out.images[i].empty() && trim_white_view(item->text).empty()) continue;
    out.kept.push_back(i);
  }
  // 6. Where the shown range starts.
  const uint64_t total = out.kept.size();
  // A nonzero after is taken as it is, even beyond total, which then shows nothing. With zero, a
  // list five entries longer than the window starts at 5.
  if (after != 0)
    out.from = after;
  else
    out.from = total > k_history_window ? total - k_history_window : 0;
  return out;
}

// What a reply shows, decided on a list of entries (outlines do): its
// context, total, start and model, and each shown entry by its index in the
// list with the pictures shown with it.
struct ShownPlan {
  uint64_t context = 0;
  uint64_t total = 0;
  uint64_t from = 0;
  std::string model;
  // The names are owned strings, not views, because the plan is used after the outlines it was
  // made from.
  std::vector<std::pair<size_t, std::vector<std::string>>> shown;
};

template <class Item>
ShownPlan plan_of(const std::vector<const Item*>& all, uint64_t after, bool keep_steps) {
  const Shown<Item> shown = choose_shown(all, after, keep_steps);
  const auto& items = shown.items;
  const auto& kept = shown.kept;
  ShownPlan plan;
  plan.context = shown.context;
  plan.total = kept.size();
  plan.from = shown.from;
  // 5. The model of the latest reply that names a real one.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const auto* item = items[*it];
    if (item->role == "assistant" && !item->model.empty() && !item->model.starts_with('<')) {
      plan.model = item->model;
      break;
    }
  }
  // 7. The shown entries.
  for (uint64_t k = plan.from; k < plan.total; ++k) {
    const auto& images = shown.images[kept[k]];
    plan.shown.emplace_back(shown.origin[kept[k]], std::vector<std::string>(images.begin(), images.end()));
  }
  return plan;
}

// One shown entry as a message; with `give`, its text is moved out.
template <class Item>
HistoryMessage message_of(const Item& item, std::vector<std::string> images, bool give) {
  HistoryMessage m;
  m.role = item.role;
  if (give)
    m.text = std::move(const_cast<Item&>(item).text);
  else
    m.text = item.text;
  for (const auto& name : item.looked)
    if (std::find(images.begin(), images.end(), name) != images.end()) m.looked.push_back(name);
  m.images = std::move(images);
  m.details = item.details;
  m.sizes = item.sizes;
  m.at = item.at;
  m.choices = item.choices;
  m.ask_id = item.ask_id;
  return m;
}

// Fills everything but the messages, for which it only reserves room; the caller appends them in
// plan order.
HistoryReply reply_of_plan(const ShownPlan& plan) {
  HistoryReply reply;
  reply.context = plan.context;
  reply.total = plan.total;
  reply.from = plan.from;
  reply.model = plan.model;
  reply.messages.reserve(plan.shown.size());
  return reply;
}

// With `give`, the items belong to the caller, who gives their texts up.
template <class Item>
HistoryReply reply_from(const std::vector<const Item*>& all, uint64_t after, bool keep_steps, bool give = false) {
  ShownPlan plan = plan_of(all, after, keep_steps);
  HistoryReply reply = reply_of_plan(plan);
  for (auto& [origin, images] : plan.shown) reply.messages.push_back(message_of(*all[origin], std::move(images), give));
  return reply;
}

// The raw pointers last only as long as the shared entries in items.
std::vector<const HistoryItem*> view_of(const TranscriptItems& items) {
  std::vector<const HistoryItem*> view;
  view.reserve(items.size());
  for (const auto& item : items) view.push_back(item.get());
  return view;
}

}  // namespace

HistoryReply history_reply(const TranscriptItems& items, uint64_t after, bool keep_steps) {
  return reply_from(view_of(items), after, keep_steps);
}

HistoryReply history_reply(const std::vector<HistoryItem>& items, uint64_t after, bool keep_steps) {
  std::vector<const HistoryItem*> view;
  view.reserve(items.size());
  for (const auto& item : items) view.push_back(&item);
  return reply_from(view, after, keep_steps);
}

HistoryReply history_reply(const std::vector<HistoryMessage>& messages, uint64_t after, bool keep_steps) {
  std::vector<const HistoryMessage*> view;
  view.reserve(messages.size());
  for (const auto& m : messages) view.push_back(&m);
  return reply_from(view, after, keep_steps);
}

// Takes the texts out of the caller's messages instead of copying them; the other fields are still
// copied.
HistoryReply history_reply(std::vector<HistoryMessage>&& messages, uint64_t after, bool keep_steps) {
  std::vector<const HistoryMessage*> view;
  view.reserve(messages.size());
  for (const auto& m : messages) view.push_back(&m);
  return reply_from(view, after, keep_steps, true);
}

// Translates the start of the shown range back to an index in items, or items.size() when nothing
// is shown. For a user entry, a step and a reply with text, with steps dropped and after 1, the
// kept entries have origins 0 and 2, so the answer is 2.
size_t first_shown_entry(const TranscriptItems& items, uint64_t after, bool keep_steps) {
  const auto shown = choose_shown(view_of(items), after, keep_steps);
  if (shown.from >= shown.kept.size()) return items.size();
  return shown.origin[shown.kept[shown.from]];
}

size_t first_shown_entry(const std::vector<HistoryMessage>& messages, uint64_t after, bool keep_steps) {
  std::vector<const HistoryMessage*> view;
  view.reserve(messages.size());
  for (const auto& m : messages) view.push_back(&m);
  const auto shown = choose_shown(view, after, keep_steps);
  if (shown.from >= shown.kept.size()) return messages.size();
  return shown.origin[shown.kept[shown.from]];
}

namespace {
std::expected<HistoryReply, std::string> transcript_messages_reply(const std::filesystem::path& path, uint64_t after,
                                                                   bool keep_steps);
}  // namespace

// With written set, a reply may come back with messages_body instead of messages. If stat fails or
// the path is no regular file, key stays empty: nothing is looked up or kept, and the read below
// reports any error.
std::expected<HistoryReply, std::string> transcript_history_reply(const std::filesystem::path& path, uint64_t after,
                                                                  bool keep_steps, bool written) {
  // Taken before reading: lines appended meanwhile change it for the next poll.
  std::string key, identity;
  if (written) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // after and keep_steps are part of the key because they change which entries are shown and
      // how they are numbered. The file's state is left to identity, so a grown transcript
      // replaces its old reply instead of adding a second one.
      key = fmt::format("transcript\n{}\n{}\n{}", path.string(), after, keep_steps);
      identity = fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      if (auto kept = kept_reply(key, identity)) return std::move(*kept);
    }
  }
  auto reply = transcript_messages_reply(path, after, keep_steps);
  if (reply && !key.empty()) keep_reply(key, std::move(identity), *reply);
  return reply;
}

namespace {

std::expected<HistoryReply, std::string> transcript_messages_reply(const std::filesystem::path& path, uint64_t after,
                                                                   bool keep_steps) {
  // Outlines choose the shown range (they hold all the choice looks at:
  // roles, pictures, models, context and whether a text is blank); only the
  // range is given whole.
  ShownPlan plan;
  // The callback makes the plan and answers with the index of the first entry needed whole, or the
  // end of the list when none is. Shown entries are in ascending order, so the front one is the
  // lowest.
  auto tail = read_transcript_tail(path, [&](const TranscriptItems& outlines) {
    plan = plan_of(view_of(outlines), after, keep_steps);
    return plan.shown.empty() ? outlines.size() : plan.shown.front().first;
  });
  if (!tail) return std::unexpected(std::move(tail.error()));
  HistoryReply reply = reply_of_plan(plan);
  const auto& items = tail->items;
  for (auto& [origin, images] : plan.shown) {
    // Plan indexes count from the start of the transcript, while items begins at tail->first: with
    // first 40, origin 42 is items[2].
    const SharedItem& item = items[origin - tail->first];
    // The last entry is this read's own copy: its text, often the longest, moves.
    const bool give = &item == &items.back() && item.use_count() == 1;
    reply.messages.push_back(message_of(*item, std::move(images), give));
  }
  return reply;
}

}  // namespace

// Gives the transcript's entries without dropping or windowing any; a title that matches no chat
// returns the lookup's error.
std::expected<TranscriptItems, std::string> desktop_history_items(std::string_view title,
                                                                 const PickedAccounts& picked) {
  auto path = desktop_transcript_by_title(title, picked);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_transcript(*path);
}

// Steps and thinking are kept here, so after must count them as well.
std::expected<HistoryReply, std::string> chat_history_job(std::string_view title, uint64_t after,
                                                          const PickedAccounts& picked) {
  auto path = desktop_transcript_by_title(title, picked);
  if (!path) return std::unexpected(std::move(path.error()));
  return transcript_history_reply(*path, after, true);
}

}  // namespace tovan::histories
