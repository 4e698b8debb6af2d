#pragma once
// The history of a Codex CLI session, read from its rollout: the lines Codex
// appended since the last read of the same file are the only ones parsed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovan::codex {

// {messages: [{role, text, model, images?}] (the newest 200), model, cwd,
//  running, error}, or why it can't be read.
std::expected<nlohmann::json, std::string> read_codex_history(const std::string& session_id);

// The text without the links to local pictures that exist, and those pictures'
// paths in order.
std::pair<std::string, std::vector<std::string>> split_picture_links(std::string_view text);
// The "text" of the parts typed "input_text" or "output_text", in order.
std::vector<std::string> message_part_texts(const nlohmann::json& parts);
// Every picture becomes "codex:{id}|{path}"; a message without pictures gets
// "images": null.
void tag_codex_pictures(nlohmann::json& history, std::string_view id);

// What the cache of parsed rollouts holds now, in bytes (as its bound counts them).
uint64_t codex_history_cache_bytes();

#ifdef TOVAN_TEST_HOOKS
// Bytes read from rollouts since the last reset, and the cache emptied.
uint64_t rollout_bytes_read_for_tests();
void reset_rollout_cache_for_tests();
#endif

}  // namespace tovan::codex
