#pragma once
// The small records kept inside the settings; written with their keys in field order.
#include <cstdint>
#include <string>

#include "core/strict_json.h"

namespace tovan {

// The user's ChatGPT sign-in (settings key "chatgpt").
struct Tokens {
  std::string access;
  std::string refresh;
  std::string id_token;
  std::string account_id;
  int64_t expires_at = 0;
  bool operator==(const Tokens&) const = default;
};

// Another PC known to this one (settings list "other_pcs").
struct OtherPc {
  std::string id;
  std::string code;
  std::string name;
  std::string kind;
  bool operator==(const OtherPc&) const = default;
};

// A phone that passed two-step verification (settings list "devices").
struct Device {
  std::string id;
  std::string name;
  std::string token_hash;  // sha256_hex of the device token; the token is never kept
  int64_t added = 0;
  int64_t last_used = 0;
  bool operator==(const Device&) const = default;
};

// One account of an API provider (settings map "ai_accounts").
struct AiAccount {
  std::string id;
  std::string name;
  std::string key;
  bool operator==(const AiAccount&) const = default;
};

// Each reads from an object or from an array of its values in field order.
JsonStatus read_json(const Json& v, Tokens& out);
JsonStatus read_json(const Json& v, OtherPc& out);
JsonStatus read_json(const Json& v, Device& out);
JsonStatus read_json(const Json& v, AiAccount& out);

OrderedJson write_json(const Tokens& r);
OrderedJson write_json(const OtherPc& r);
OrderedJson write_json(const Device& r);
OrderedJson write_json(const AiAccount& r);

}  // namespace tovan
