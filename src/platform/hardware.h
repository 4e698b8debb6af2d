#pragma once
// This PC's memory, disk and processor facts as the system gives them: the
// stand-ins for the memory status and volume calls, read from /proc, statvfs,
// /etc/os-release and the firmware's SMBIOS table.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::platform {

struct MemoryStatus {
  uint64_t total = 0;      // bytes
  uint64_t available = 0;  // bytes
};
// MemTotal and MemAvailable (kB) of a /proc/meminfo text; nullopt when either is missing.
std::optional<MemoryStatus> parse_meminfo(std::string_view text);
std::optional<MemoryStatus> memory_status();

struct VolumeSpace {
  uint64_t size = 0;  // bytes
  uint64_t free = 0;  // all free bytes, those kept for the superuser included
};
std::optional<VolumeSpace> volume_space(const std::filesystem::path& path);

// PRETTY_NAME of an os-release text, its quotes and escapes undone.
std::optional<std::string> os_release_pretty_name(std::string_view text);
std::optional<std::string> os_pretty_name();

// The first "model name" of a /proc/cpuinfo text, trimmed.
std::optional<std::string> cpuinfo_model_name(std::string_view text);
std::optional<std::string> cpu_model_name();

// The raw bytes of the firmware's SMBIOS entries of one type, in entry order
// (readable by the superuser only on most systems: then none).
std::vector<std::string> smbios_entries(int type, const std::filesystem::path& root = "/sys/firmware/dmi/entries");

}  // namespace tovan::platform
