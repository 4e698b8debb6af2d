#include "histories/history_reply.h"

#include <algorithm>
#include <set>

#include "histories/desktop_chats.h"
#include "histories/transcript_reader.h"
#include "core/text_utils.h"

namespace tovan::histories {

using nlohmann::json;

json to_json(const HistoryMessage& m) {
  return json{{"role", m.role},       {"text", m.text},   {"images", m.images},   {"looked", m.looked},
              {"details", m.details}, {"sizes", m.sizes}, {"at", m.at},           {"choices", m.choices},
              {"askId", m.ask_id}};
}

json to_json(const HistoryReply& r) {
  json messages = json::array();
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

// Works on the entries in place: the shared entries of a transcript are never
// copied, only the ones shown are turned into messages.
HistoryReply reply_from(std::vector<const HistoryItem*> items, uint64_t after, bool keep_steps) {
  HistoryReply reply;
  // 1. Context of the latest entry that knows it, dropped entries included.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if ((*it)->context != 0) {
      reply.context = (*it)->context;
      break;
    }
  }
  // 2. Steps and thinking.
  if (!keep_steps)
    std::erase_if(items, [](const HistoryItem* i) { return i->role == "step" || i->role == "thinking"; });
  // 3. Each picture with its first entry only.
  std::set<std::string_view> seen;
  std::vector<std::vector<std::string_view>> images(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    for (const auto& name : items[i]->images)
      if (seen.insert(name).second) images[i].push_back(name);
  // 4. Replies left with nothing to show.
  std::vector<size_t> kept;
  kept.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto* item = items[i];
    if (item->role == "assistant" && images[i].empty() && trim_white_view(item->text).empty()) continue;
    kept.push_back(i);
  }
  reply.total = kept.size();
  // 5. The model of the latest reply that names a real one.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const auto* item = items[*it];
    if (item->role == "assistant" && !item->model.empty() && !item->model.starts_with('<')) {
      reply.model = item->model;
      break;
    }
  }
  // 6. Where the shown range starts.
  if (after != 0)
    reply.from = after;
  else
    reply.from = reply.total > k_history_window ? reply.total - k_history_window : 0;
  // 7. The shown entries.
  for (uint64_t k = reply.from; k < reply.total; ++k) {
    const size_t i = kept[k];
    const auto& item = *items[i];
    HistoryMessage m;
    m.role = item.role;
    m.text = item.text;
    m.images.assign(images[i].begin(), images[i].end());
    for (const auto& name : item.looked)
      if (std::find(images[i].begin(), images[i].end(), name) != images[i].end()) m.looked.push_back(name);
    m.details = item.details;
    m.sizes = item.sizes;
    m.at = item.at;
    m.choices = item.choices;
    m.ask_id = item.ask_id;
    reply.messages.push_back(std::move(m));
  }
  return reply;
}

}  // namespace

HistoryReply history_reply(const TranscriptItems& items, uint64_t after, bool keep_steps) {
  std::vector<const HistoryItem*> view;
  view.reserve(items.size());
  for (const auto& item : items) view.push_back(item.get());
  return reply_from(std::move(view), after, keep_steps);
}

HistoryReply history_reply(const std::vector<HistoryItem>& items, uint64_t after, bool keep_steps) {
  std::vector<const HistoryItem*> view;
  view.reserve(items.size());
  for (const auto& item : items) view.push_back(&item);
  return reply_from(std::move(view), after, keep_steps);
}

std::expected<TranscriptItems, std::string> desktop_history_items(std::string_view title,
                                                                 const PickedAccounts& picked) {
  auto path = desktop_transcript_by_title(title, picked);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_transcript(*path);
}

std::expected<HistoryReply, std::string> chat_history_job(std::string_view title, uint64_t after,
                                                          const PickedAccounts& picked) {
  auto items = desktop_history_items(title, picked);
  if (!items) return std::unexpected(std::move(items.error()));
  return history_reply(*items, after, true);
}

}  // namespace tovan::histories
