#pragma once
// This PC's name and id, and every random code of the program.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

inline constexpr std::string_view k_code_alphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// COMPUTERNAME, else /etc/hostname, trimmed; "This PC" when empty.
std::string pc_name();
// The 8-character PC id derived from the machine id; random when there is none.
std::string machine_pc_id();
// The id derived from the text the machine-id source printed (its last word).
// Empty when the text holds no usable word.
std::string machine_pc_id_from_output(std::string_view output);

// n characters drawn uniformly from the code alphabet.
std::string random_code(size_t n);
// "tovan-xxxx-xxxx-xxxx".
std::string make_access_code();
std::vector<uint8_t> random_bytes(size_t n);

// SHA-256 of the text's bytes as 64 lower-case hex characters.
std::string sha256_hex(std::string_view text);

}  // namespace tovan
