/*
 * Gathers the figures of the media status reply: memory, the home folder's volume, graphics cards
 * and the ComfyUI install. media_status_json starts each part from zero, empty or null and
 * overwrites it only when its source answers, so one failed source leaves the others intact. The
 * card text is cut into lines, each line into comma-separated fields, and the small readers above
 * turn a field into a number or into null. Nothing here keeps state between calls.
 */
#include "media/comfy.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <vector>

#include "media/pc_stats.h"
#include "platform/folders.h"
#include "platform/hardware.h"
#include "platform/process.h"
#include "platform/utf8_bytes.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t k_mebibyte = 1'048'576;

// Blank text returns early, so the length below is computed only when a first and a last kept
// character both exist.
std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The whole text must be digits after one optional plus: "+12" gives 12, while "12 MiB", "-1",
// empty text and a number past 64 bits give nothing.
std::optional<uint64_t> read_whole(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A finite decimal; "nan", "inf" and their kin do not read.
std::optional<double> read_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Turns a count of mebibytes into bytes: "24576" becomes 25769803776. The division checks the
// range before multiplying, so a huge count gives null rather than a wrapped product.
nlohmann::json mebibytes(std::string_view field) {
  const auto value = read_whole(field);
  if (!value || *value > UINT64_MAX / k_mebibyte) return nullptr;
  return *value * k_mebibyte;
}

// Fields are numbered from 1 here, unlike the vector's own indexes. A line that ends before the
// field gives null, as does text that is no decimal.
nlohmann::json decimal_field(const std::vector<std::string_view>& fields, size_t number) {
  if (fields.size() < number) return nullptr;
  const auto value = read_decimal(fields[number - 1]);
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::optional<ComfyInstall> comfy_python() {
  const auto home = platform::home_dir();
  if (!home) return std::nullopt;
  const fs::path dir = *home / "ComfyUI";
  std::error_code ec;
  if (!fs::is_regular_file(dir / "main.py", ec)) return std::nullopt;
  for (const char* venv : {"comfyvenv", "venv", ".venv"}) {
    const fs::path python = dir / venv / "bin" / "python";
    if (fs::is_regular_file(python, ec)) return ComfyInstall{dir, python.string()};
  }
  return ComfyInstall{dir, platform::find_program("python3") ? "python3" : "python"};
}

std::optional<nlohmann::json> media_machine_status(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto cut = line.find(',');
    fields.push_back(trim_blanks(line.substr(0, cut)));
    if (cut == std::string_view::npos) break;
    line.remove_prefix(cut + 1);
  }
  if (fields.size() < 4) return std::nullopt;
  nlohmann::json gpu = nlohmann::json::object();
  gpu["name"] = std::string(fields[0]);
  // A card whose total memory is not a plain number counts as shared, and its total is then null.
  gpu["shared"] = !read_whole(fields[1]).has_value();
  gpu["total"] = mebibytes(fields[1]);
  gpu["used"] = mebibytes(fields[2]);
  if (auto busy = read_whole(fields[3]))
    gpu["busy"] = *busy;
  else
    gpu["busy"] = nullptr;
  gpu["temp"] = decimal_field(fields, 5);
  gpu["power"] = decimal_field(fields, 6);
  gpu["power_limit"] = decimal_field(fields, 7);
  gpu["fan"] = decimal_field(fields, 8);
  return gpu;
}

nlohmann::json media_status_json() {
  nlohmann::json ram = {{"free", 0}, {"total", 0}, {"used", 0}};
  if (auto memory = platform::memory_status()) {
    // Available memory is held to the total before subtracting, since an unsigned difference below
    // zero would wrap to a huge figure. The reply's free member keeps the reported value.
    const uint64_t available = std::min(memory->available, memory->total);
    ram = {{"free", memory->available}, {"total", memory->total}, {"used", memory->total - available}};
  }
  nlohmann::json disk = {{"total", 0}, {"used", 0}};
  const auto home = platform::home_dir();
  if (home) {
    if (auto space = platform::volume_space(*home))
      disk = {{"total", space->size}, {"used", space->size - std::min(space->free, space->size)}};
  }
  nlohmann::json gpus = nlohmann::json::array();
  if (auto out = nvidia_smi_output(std::string(k_media_gpu_query), false)) {
    // Card names go into JSON, whose serializer throws on invalid UTF-8 by default. This string
    // must outlive the loop, because the lines are views into it.
    const std::string whole = platform::valid_utf8_text(*out);
    std::string_view text = whole;
    for (;;) {
      const auto cut = text.find('\n');
      if (auto gpu = media_machine_status(text.substr(0, cut))) gpus.push_back(std::move(*gpu));
      if (cut == std::string_view::npos) break;
      text.remove_prefix(cut + 1);
    }
  }
  nlohmann::json comfy = nullptr;
  if (auto install = comfy_python()) comfy = {{"dir", install->dir.string()}};
  return {{"comfy", std::move(comfy)}, {"disk", std::move(disk)}, {"gpus", std::move(gpus)}, {"ram", std::move(ram)}};
}

}  // namespace tovan
