#pragma once
// A test's own home for a stand-in program (support/programs): a temporary
// root with home/ and bin/, the fake on PATH under the real program's name,
// the profile variables pointed into the root, the fake's script file and
// record, and a shared state whose settings live in the root's appdata.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.h"
#include "support/temp_dir.h"

namespace tovan::test {

class ProgramEnv {
 public:
  // `binary` goes on PATH as `program`; the fake finds its script through
  // `script_variable`, in the root's `script_file`.
  ProgramEnv(const std::string& program, const char* binary, const char* script_variable,
             const std::string& script_file);
  ~ProgramEnv();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path bin() const { return root() / "bin"; }
  std::filesystem::path data() const { return root() / "appdata" / "com.kemro.tovan.desktop"; }
  std::filesystem::path record_path() const { return root() / "record.json"; }
  AppState& state() { return *state_; }
  std::shared_ptr<AppState> shared_state() { return state_; }

  // Sets (nullptr: unsets) a variable until the object goes.
  void set_env(const char* name, const char* value);
  // What the fake does on its next runs (the record file is added).
  void script(nlohmann::json value);
  // What the fake's last run recorded; null when it wrote nothing.
  nlohmann::json record() const;
  // Waits until the record holds the key; null when it does not in time.
  nlohmann::json wait_for_record(const std::string& key, std::chrono::milliseconds limit) const;
  void forget_record() const;
  // Takes the fake off PATH.
  void remove_program();

 private:
  TempDir dir_;
  std::string program_;
  std::filesystem::path script_path_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<AppState> state_;
};

}  // namespace tovan::test
