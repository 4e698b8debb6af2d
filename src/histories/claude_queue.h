#pragma once
// Claude Code's own queue of messages sent while Claude works, replayed from
// the queue-operation lines of a transcript.
#include <filesystem>
#include <string>
#include <vector>

#include "chats/typed_in.h"

namespace tovan::histories {

struct QueuedPrompt {
  std::string text;                   // without the phone's note lines, trimmed; "" when unknown
  std::vector<std::string> pictures;  // picture keys of the files the note lines name
};

// The messages still waiting at the end of the transcript, oldest first. An
// enqueue line without text takes the text typed in nearest its time.
std::vector<QueuedPrompt> read_queue_operations(const std::filesystem::path& transcript,
                                                const chats::TypedInLookup& typed_in);
std::vector<std::string> queued_texts(const std::filesystem::path& transcript, const chats::TypedInLookup& typed_in);
std::vector<std::vector<std::string>> queued_pictures(const std::filesystem::path& transcript,
                                                      const chats::TypedInLookup& typed_in);

}  // namespace tovan::histories
