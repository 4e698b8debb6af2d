#pragma once
// The user's synced chats: this program's own stores of the phone's and the
// window's chats (one JSON file per chat), the shared pin map, the live copy of
// chat requests into their synced chat, the text copies for other programs, the
// whole-chat prompt of command-line agents, and the record of texts this PC
// typed into Claude Desktop. Other folders include the headers below; the rest
// of this folder is its own business.
#include "chats/agent_chat.h"
#include "chats/chat_routes.h"
#include "chats/chat_sync.h"
#include "chats/live_copy.h"
#include "chats/pins.h"
#include "chats/text_copies.h"
#include "chats/typed_in.h"
