/*
 * Gathers the machine's figures into one JSON object by asking the platform layer and by running
 * nvidia-smi twice, whose comma-separated output goes through the text readers below. A figure
 * that can't be had stays an empty optional and ends as null, so the same keys are there either
 * way. Overlapping calls of collect_pc_stats share one Collection: the first call does the work
 * without holding the mutex, and the others wait for its result or its exception. The machine's
 * description is read once and then reused by later collections.
 */
#include "media/pc_stats.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/services.h"
#include "platform/hardware.h"
#include "platform/limited_run.h"
#include "platform/process.h"

namespace tovan {

namespace {

constexpr double k_gib = 1073741824.0;
constexpr size_t k_nvidia_smi_output_cap = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, which has to outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A run of blanks only sets a flag; its single space is written when the next visible character
// comes, so "a \t b" gives "a b".
std::string fold_blanks(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : trim(s)) {
    if (is_blank(c)) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The search goes on from the place of the cut, so a match formed by joining the two sides may
// stay: erasing "(R)" from "((R)R)" leaves "(R)". An empty `what` would be found at the same place
// forever.
std::string erase_all(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// The whole part has to be a number: "42" and "+42" read, "42 W" and "[N/A]" don't. The plus is
// taken off by hand because from_chars refuses it.
std::optional<double> read_number(std::string_view part) {
  part = trim(part);
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Gives at least one part, even for empty text, so parts[0] may be used without a check. Empty
// parts are kept: "a,,b" gives three.
std::vector<std::string_view> split(std::string_view line, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto cut = line.find(at);
    parts.push_back(trim(line.substr(0, cut)));
    if (cut == std::string_view::npos) return parts;
    line.remove_prefix(cut + 1);
  }
}

// from_chars also reads "inf" and "nan", which JSON has no number for; they become null here.
nlohmann::json figure(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// nvidia-smi with one query; nothing when it is missing, fails, wedges or floods.
std::optional<platform::LimitedRun> nvidia_smi(std::string query, bool need_success) {
  if (!platform::find_program("nvidia-smi")) return std::nullopt;
  auto run = platform::run_limited({"nvidia-smi", std::move(query), "--format=csv,noheader,nounits"},
                                   std::chrono::milliseconds(timing_ms("nvidia_smi_limit")), k_nvidia_smi_output_cap);
  if (!run || run->cut_off) return std::nullopt;
  // The memory query insists on exit code 0; the card query doesn't, and takes whatever readable
  // output came.
  if (need_success && run->exit_code != 0) return std::nullopt;
  return std::move(*run);
}

MachineDescription read_machine_description() {
  MachineDescription d;
  if (auto os = platform::os_pretty_name()) d.os = clean_os_name(*os);
  if (auto cpu = platform::cpu_model_name()) d.cpu_name = clean_cpu_name(*cpu);
  for (const auto& entry : platform::smbios_entries(17)) {
    auto code = smbios_memory_type(entry);
    if (!code) continue;
    d.ram_kind = ram_kind_for_code(*code);
    // The first fitted module decides. If its code has no name in the table, ram_kind stays empty
    // and later modules are not tried.
    break;
  }
  return d;
}

nlohmann::json collect_once() {
  nlohmann::json stats = nlohmann::json::object();
  std::optional<double> ram_used, ram_total;
  if (auto memory = platform::memory_status()) {
    ram_total = static_cast<double>(memory->total) / k_gib;
    // Available memory is capped at the total, so the used amount can't fall below zero.
    ram_used = static_cast<double>(memory->total - std::min(memory->available, memory->total)) / k_gib;
  }
  stats["ram_used"] = figure(ram_used);
  stats["ram_total"] = figure(ram_total);

  std::optional<double> vram_used, vram_total;
  if (auto run = nvidia_smi("--query-gpu=memory.used,memory.total", true))
    if (auto sums = read_vram_lines(run->out)) {
      // nvidia-smi gives MiB here, the object holds GiB: 8192 becomes 8.
      vram_used = sums->first / 1024.0;
      vram_total = sums->second / 1024.0;
    }
  stats["vram_used"] = figure(vram_used);
  stats["vram_total"] = figure(vram_total);
  stats["unified"] = false;

  GpuDetails gpu;
  if (auto run = nvidia_smi("--query-gpu=name,utilization.gpu,temperature.gpu,power.draw,power.limit,fan.speed", false))
    gpu = read_gpu_details(run->out);
  stats["gpu_name"] = text_or_null(gpu.name);
  stats["gpu_util"] = figure(gpu.util);
  stats["gpu_temp"] = figure(gpu.temp);
  stats["gpu_power"] = figure(gpu.power);
  stats["gpu_power_limit"] = figure(gpu.power_limit);
  stats["gpu_fan"] = figure(gpu.fan);

  std::optional<double> disk_used, disk_total;
  if (auto disk = platform::volume_space("/"); disk && disk->size != 0) {
    disk_total = static_cast<double>(disk->size) / k_gib;
    disk_used = static_cast<double>(disk->size - std::min(disk->free, disk->size)) / k_gib;
  }
  stats["disk_used"] = figure(disk_used);
  stats["disk_total"] = figure(disk_total);

  const auto& machine = machine_description();
  stats["os"] = text_or_null(machine.os);
  stats["cpu_name"] = text_or_null(machine.cpu_name);
  stats["ram_kind"] = text_or_null(machine.ram_kind);
  return stats;
}

// The result of one run, shared by the call that collects and those that wait. The shared_ptr
// keeps it alive for slow waiters after g_running has been cleared.
struct Collection {
  bool done = false;
  nlohmann::json stats;
  std::exception_ptr failure;
};

std::mutex g_collection_mutex;
std::condition_variable g_collection_done;
// Set only while a collection is under way. Finished figures are not cached: the next call after
// that collects afresh.
std::shared_ptr<Collection> g_running;
size_t g_waiting = 0;

}  // namespace

std::optional<std::string> nvidia_smi_output(std::string query, bool need_success) {
  auto run = nvidia_smi(std::move(query), need_success);
  if (!run) return std::nullopt;
  return std::move(run->out);
}

// Text that is just "Microsoft" stays, since trimming removes the space that the prefix needs.
std::optional<std::string> clean_os_name(std::string_view text) {
  auto s = trim(text);
  while (s.starts_with("Microsoft ")) s = trim(s.substr(10));
  auto out = fold_blanks(s);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> clean_cpu_name(std::string_view text) {
  // The marks go first and the blanks are folded after, which closes the gaps they leave: "Xeon
  // (R) CPU" gives "Xeon CPU".
  auto out = fold_blanks(erase_all(erase_all(std::string(text), "(R)"), "(TM)"));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> ram_kind_for_code(unsigned code) {
  static constexpr std::array<std::pair<unsigned, const char*>, 6> kinds{
      {{20, "DDR"}, {21, "DDR2"}, {24, "DDR3"}, {26, "DDR4"}, {34, "DDR5"}, {35, "LPDDR5"}}};
  for (const auto& [c, name] : kinds)
    if (c == code) return name;
  return std::nullopt;
}

std::optional<unsigned> smbios_memory_type(std::string_view entry) {
  // Header: type, length, handle; the module's size is the word at 0x0C (0:
  // empty slot) and its memory type the byte at 0x12.
  if (entry.size() < 0x13) return std::nullopt;
  // char may be signed; without the inner cast a byte above 0x7F would turn into a huge unsigned
  // value.
  const auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(entry[at])); };
  // The entry's own length must reach past offset 0x12 as well: a shorter one could have its
  // trailing strings there instead of the memory type.
  if (byte(0) != 17 || byte(1) < 0x13) return std::nullopt;
  if ((byte(0x0C) | (byte(0x0D) << 8)) == 0) return std::nullopt;
  return byte(0x12);
}

std::optional<std::pair<double, double>> read_vram_lines(std::string_view out) {
  double used = 0, total = 0;
  // Tells "no readable line" from sums that are really zero.
  bool counted = false;
  for (auto line : split(out, '\n')) {
    auto parts = split(line, ',');
    if (parts.size() != 2) continue;
    auto u = read_number(parts[0]);
    auto t = read_number(parts[1]);
    if (!u || !t) continue;
    // Cards are added up: "1000, 8192" and "500, 4096" give 1500 and 12288.
    used += *u;
    total += *t;
    counted = true;
  }
  if (!counted) return std::nullopt;
  return std::pair{used, total};
}

GpuDetails read_gpu_details(std::string_view out) {
  GpuDetails d;
  const auto first = trim(out.substr(0, out.find('\n')));
  if (first.empty()) return d;
  auto parts = split(first, ',');
  if (!parts[0].empty()) d.name = std::string(parts[0]);
  // A missing column or an unreadable one such as "[N/A]" leaves only that figure empty.
  auto number = [&](size_t i) { return i < parts.size() ? read_number(parts[i]) : std::nullopt; };
  d.util = number(1);
  d.temp = number(2);
  d.power = number(3);
  d.power_limit = number(4);
  d.fan = number(5);
  return d;
}

const MachineDescription& machine_description() {
  static MachineDescription description;
  static std::once_flag once;
  // An exception leaving the lambda would leave the flag unset and make the next call read again.
  // The assignment comes after the whole read, so a failure can't leave half a description.
  std::call_once(once, [] {
    try {
      description = read_machine_description();
    } catch (...) {
      // Kept empty: the description is not asked for again in this run.
    }
  });
  return description;
}

nlohmann::json collect_pc_stats() {
  std::shared_ptr<Collection> collection;
  bool leads = false;
  {
    std::lock_guard lock(g_collection_mutex);
    if (!g_running) {
      g_running = std::make_shared<Collection>();
      leads = true;
    }
    collection = g_running;
  }
  if (leads) {
    nlohmann::json stats;
    std::exception_ptr failure;
    try {
      // Runs without the mutex, so that calls arriving meanwhile can join this collection.
      stats = collect_once();
    } catch (...) {
      // Kept for the waiters too. If it escaped here, done would stay false and they would wait
      // forever.
      failure = std::current_exception();
    }
    {
      // The result, done and the clearing of g_running change under one lock, so a new call either
      // joins a collection that will still wake it or starts its own.
      std::lock_guard lock(g_collection_mutex);
      collection->stats = std::move(stats);
      collection->failure = failure;
      collection->done = true;
      g_running.reset();
    }
    g_collection_done.notify_all();
  } else {
    std::unique_lock lock(g_collection_mutex);
    ++g_waiting;
    // Waits on its own collection's flag, not on g_running, which may already belong to a newer
    // collection when this call wakes.
    g_collection_done.wait(lock, [&] { return collection->done; });
    --g_waiting;
  }
  // Read without the lock: done was set or seen under the mutex, and nothing writes to the
  // collection after that.
  if (collection->failure) std::rethrow_exception(collection->failure);
  return collection->stats;
}

#ifdef TOVAN_TEST_HOOKS
size_t pc_stats_waiting_for_tests() {
  std::lock_guard lock(g_collection_mutex);
  return g_waiting;
}
#endif

}  // namespace tovan
