/*
 * Turns the entries of a chat's transcript into one page of history and that page into JSON.
 * chat_history_job finds and reads the transcript by the chat's title, then hands the entries to
 * history_reply, which filters them in a fixed order and cuts out the range to show. An error from
 * finding or reading the transcript is passed on as it is. Nothing is kept between calls, so each
 * request works on the whole transcript again.
 */
#include "chats/history_reply.h"

#include <algorithm>
#include <set>

#include "chats/desktop_chats.h"
#include "chats/transcript_reader.h"
#include "core/text_utils.h"

namespace tovan::chats {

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
  // A value that is not set leaves its key out, so a reader can tell "unknown" from zero or false.
  if (r.live_tokens) out["liveTokens"] = *r.live_tokens;
  if (r.queued) out["queued"] = *r.queued;
  if (r.queued_pics) out["queuedPics"] = *r.queued_pics;
  if (r.running) out["running"] = *r.running;
  if (r.doing) out["doing"] = *r.doing;
  return out;
}

HistoryReply history_reply(std::vector<HistoryItem> items, uint64_t after, bool keep_steps) {
  HistoryReply reply;
  // 1. Context of the latest entry that knows it, dropped entries included.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->context != 0) {
      reply.context = it->context;
      break;
    }
  }
  // 2. Steps and thinking.
  if (!keep_steps)
    std::erase_if(items, [](const HistoryItem& i) { return i.role == "step" || i.role == "thinking"; });
  // 3. Each picture with its first entry only.
  std::set<std::string> seen;
  // Runs after the steps are dropped, so a picture first named by a dropped step stays with the
  // next entry that has it, and before the empty replies are dropped, so a reply holding nothing
  // but repeated pictures goes too.
  for (auto& item : items) {
    std::erase_if(item.images, [&](const std::string& name) { return !seen.insert(name).second; });
  }
  // 4. Replies left with nothing to show.
  std::erase_if(items, [](const HistoryItem& i) {
    return i.role == "assistant" && trim_white_view(i.text).empty() && i.images.empty();
  });
  // Counted after the filters: total, from and after are all positions in the filtered list, not
  // in the transcript.
  reply.total = items.size();
  // 5. The model of the latest reply that names a real one.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->role == "assistant" && !it->model.empty() && !it->model.starts_with('<')) {
      reply.model = it->model;
      break;
    }
  }
  // 6. Where the shown range starts.
  if (after != 0)
    reply.from = after;
  else
    reply.from = reply.total > k_history_window ? reply.total - k_history_window : 0;
  // 7. The shown entries.
  for (uint64_t i = reply.from; i < reply.total; ++i) {
    // With after at or past total this is never reached: total 10 and after 12 give from 12 and no
    // messages.
    auto& item = items[i];
    HistoryMessage m;
    m.role = std::move(item.role);
    m.text = std::move(item.text);
    // Must run before the images are moved out below. A looked name whose picture stayed with an
    // earlier entry is left out here.
    for (auto& name : item.looked)
      if (std::find(item.images.begin(), item.images.end(), name) != item.images.end()) m.looked.push_back(name);
    m.images = std::move(item.images);
    m.details = std::move(item.details);
    m.sizes = std::move(item.sizes);
    m.at = std::move(item.at);
    m.choices = std::move(item.choices);
    m.ask_id = std::move(item.ask_id);
    reply.messages.push_back(std::move(m));
  }
  return reply;
}

std::expected<std::vector<HistoryItem>, std::string> desktop_history_items(std::string_view title,
                                                                          const PickedAccounts& picked) {
  auto path = desktop_transcript_by_title(title, picked);
  if (!path) return std::unexpected(std::move(path.error()));
  return read_transcript(*path);
}

std::expected<HistoryReply, std::string> chat_history_job(std::string_view title, uint64_t after,
                                                          const PickedAccounts& picked) {
  auto items = desktop_history_items(title, picked);
  if (!items) return std::unexpected(std::move(items.error()));
  return history_reply(std::move(*items), after, true);
}

}  // namespace tovan::chats
