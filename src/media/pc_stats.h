#pragma once
// This PC's hardware figures for the window and the phone: memory, system
// disk, the NVIDIA cards as nvidia-smi reports them, and a description of the
// machine read once per run.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tovan {

// The figures as one object, keys in sorted order, cpu_name to vram_used; a
// figure the system doesn't give is null. Blocking; never fails. One
// collection runs at a time: calls that arrive meanwhile share its result.
nlohmann::json collect_pc_stats();

// nvidia-smi run with one "--query-gpu=…" argument and
// "--format=csv,noheader,nounits": its output, or nothing when it is not on
// PATH, runs past nvidia_smi_limit, writes more than 64 KiB or (with
// need_success) ends with another code than 0. Blocking.
std::optional<std::string> nvidia_smi_output(std::string query, bool need_success);

struct MachineDescription {
  std::optional<std::string> os;
  std::optional<std::string> cpu_name;
  std::optional<std::string> ram_kind;
};
// Read on first use and kept for the rest of the run, also when reading failed.
const MachineDescription& machine_description();

// ---- readers, pure ----

// Leading "Microsoft " words dropped, white space runs folded; nullopt when nothing is left.
std::optional<std::string> clean_os_name(std::string_view text);
// Every "(R)" and "(TM)" dropped, white space runs folded; nullopt when nothing is left.
std::optional<std::string> clean_cpu_name(std::string_view text);
// The name of an SMBIOS memory type code (DDR .. LPDDR5), nullopt for others.
std::optional<std::string> ram_kind_for_code(unsigned code);
// The memory-type byte of a raw SMBIOS type-17 entry with a module fitted;
// nullopt for an empty slot, another type or a short entry.
std::optional<unsigned> smbios_memory_type(std::string_view entry);

// The sums of "used, total" lines (MiB) of nvidia-smi's memory query;
// nullopt when no line reads as two numbers.
std::optional<std::pair<double, double>> read_vram_lines(std::string_view out);

struct GpuDetails {
  std::optional<std::string> name;
  std::optional<double> util, temp, power, power_limit, fan;
};
// The first line of nvidia-smi's card query.
GpuDetails read_gpu_details(std::string_view out);

#ifdef TOVAN_TEST_HOOKS
// Calls now waiting for a running collection to share its result.
size_t pc_stats_waiting_for_tests();
#endif

}  // namespace tovan
