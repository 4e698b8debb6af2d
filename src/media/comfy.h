#pragma once
// The user's ComfyUI install and the machine figures the phone's media
// feature shows before it starts picture or video work.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovan {

struct ComfyInstall {
  std::filesystem::path dir;  // ~/ComfyUI
  std::string python;         // a full path, or a name looked up in PATH
};

// ~/ComfyUI when it holds main.py; its Python is the first of
// comfyvenv/, venv/ and .venv/ bin/python that exists, else "python3" when
// PATH has one, else "python". Nothing without a home folder or main.py.
std::optional<ComfyInstall> comfy_python();

// One line of nvidia-smi's answer to k_media_gpu_query as a graphics card
// object (busy, fan, name, power, power_limit, shared, temp, total, used);
// nothing for a line of fewer than four fields. Pure.
std::optional<nlohmann::json> media_machine_status(std::string_view line);

inline constexpr std::string_view k_media_gpu_query =
    "--query-gpu=name,memory.total,memory.used,utilization.gpu,temperature.gpu,power.draw,power.limit,fan.speed";

// {comfy, disk, gpus, ram}: the install, the home folder's volume, the cards
// and the memory; what cannot be read is zero, empty or null. Blocking (it
// runs nvidia-smi).
nlohmann::json media_status_json();

}  // namespace tovan
