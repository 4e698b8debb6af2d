#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/state.h"

namespace tovan {

// Writes the text copies of the chats at once and then 120 s after each pass,
// each pass only while keep_text_copies is on. Runs until the program ends.
boost::asio::awaitable<void> text_copies_task(std::shared_ptr<AppState> state);

}  // namespace tovan
