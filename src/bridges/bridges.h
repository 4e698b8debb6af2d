#pragma once
// src/bridges drives the AI tools installed on this PC through their own
// programs and files, one subfolder per tool family. src/bridges/claude holds
// the Claude Code runner (answers a chat with the `claude` command and keeps
// its usage figures), the Claude Code chats on this PC (list, read, send, start
// one; the signed-in account), the folder picker for where new chats work, and
// the approval helper through which Claude Code asks this program before it
// acts. src/bridges/codex holds the Codex runner, its stores, the table of
// running Codex processes and the reader of Codex session histories. Routes, commands and the chat engine call the headers below.
#include "bridges/claude/approval_helper.h"
#include "bridges/claude/claude_code.h"
#include "bridges/claude/cli_chats.h"
#include "bridges/claude/folder_picker.h"
#include "bridges/codex/codex_history.h"
#include "bridges/codex/codex_locations.h"
#include "bridges/codex/codex_runner.h"
#include "bridges/codex/codex_stores.h"
