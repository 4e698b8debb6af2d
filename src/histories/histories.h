#pragma once
// Readers of the chat histories other programs keep on this PC: Claude Code's
// transcripts (JSON Lines read incrementally) and Claude Desktop's sessions,
// their folders, pictures, accounts and queues. They only read those programs'
// files (a chat carried into another Claude Desktop account is the one write).
// Other folders include the headers below; the transcript parser, the tool
// summaries and the picture-name search are internal. The Codex and Cursor readers live beside
// their runners in src/bridges.
#include "histories/chat_folders.h"
#include "histories/chat_picture.h"
#include "histories/claude_queue.h"
#include "histories/desktop_accounts.h"
#include "histories/desktop_chats.h"
#include "histories/file_tail.h"
#include "histories/history_reply.h"
#include "histories/session_working.h"
#include "histories/transcript_reader.h"
