#pragma once
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/state.h"

namespace tovan {

// The folder of the chats' text copies: "chats" beside the attachments folder,
// or "chats" alone when that folder has no parent.
std::filesystem::path chats_text_dir(const std::filesystem::path& attachments_folder);

// Writes the text copies of the chats at once and then 120 s after each pass,
// each pass only while keep_text_copies is on. Runs until the program ends.
boost::asio::awaitable<void> text_copies_task(std::shared_ptr<AppState> state);

}  // namespace tovan
