#pragma once
// One entry of a Claude chat's history, and what the transcript reader keeps
// about one transcript file between reads.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tovan::histories {

struct HistoryItem {
  std::string role;                  // "user", "assistant", "step", "thinking" or "handoff"
  std::string text;                  // steps one per line; merged replies joined with "\n\n"
  std::vector<std::string> images;   // picture names (picture keys or phone photo names)
  std::vector<std::string> details;  // "step" only: one per step line
  std::vector<std::string> sizes;    // "step" only: one per step line
  std::string at;                    // the creating line's timestamp text
  std::string model;                 // "assistant" only
  std::vector<std::string> looked;   // images Claude opened with its Read tool (set on copies handed out)
  std::vector<std::string> choices;  // answer labels of a pending question
  std::string ask_id;                // tool-use id of that question
  uint64_t context = 0;              // tokens in Claude's context after this entry; 0 = not known

  bool operator==(const HistoryItem&) const = default;
};

// Entries handed out by the transcript reader: shared and never changed again,
// so a re-read costs only the new lines. Copy one to change it.
using SharedItem = std::shared_ptr<const HistoryItem>;
using TranscriptItems = std::vector<SharedItem>;

struct TranscriptState {
  // Only the last entry still changes; the others may be shared with readers.
  std::vector<std::shared_ptr<HistoryItem>> items;
  std::vector<std::string> pending_pictures;  // no repeats
  std::set<std::string> pictures_read;
  uint64_t offset = 0;    // bytes consumed: just after a "\n", unless skipping
  bool skipping = false;  // inside a line too long to keep
};

}  // namespace tovan::histories
