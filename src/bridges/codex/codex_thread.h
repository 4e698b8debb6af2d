#pragma once
// One chat of Codex's desktop app: its thread row in the state database and
// the messages of its rollout, with the pictures that belong to them.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan::codex {

// {messages (the newest 300), id?, title?, working?}. The thread is found by
// id, else by trimmed name or title, else the newest one. Never fails.
nlohmann::json read_codex_thread(const std::string& id, const std::string& title);

// The text items of an array; nothing when the value is not an array.
std::optional<std::vector<std::string>> json_string_list(const nlohmann::json* value);

// [desktop history of the id or {}, CLI history of the id or {}], each with
// only pictures that are existing regular picture files (not links).
nlohmann::json codex_picture_sources(const std::string& id);

// What the cache of read threads holds now, in bytes (as its bound counts them).
uint64_t codex_thread_cache_bytes();

#ifdef TOVAN_TEST_HOOKS
uint64_t thread_bytes_read_for_tests();
void reset_thread_cache_for_tests();
#endif

}  // namespace tovan::codex
