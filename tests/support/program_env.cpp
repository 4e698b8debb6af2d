#include "support/program_env.h"

#include <cstdlib>

#include "core/settings.h"
#include "support/wait.h"

namespace tovan::test {

namespace fs = std::filesystem;
using nlohmann::json;

ProgramEnv::ProgramEnv(const std::string& program, const char* binary, const char* script_variable,
                       const std::string& script_file)
    : program_(program), script_path_(root() / script_file) {
  fs::create_directories(home());
  fs::create_directories(bin());
  fs::create_symlink(binary, bin() / program_);
  const char* path = std::getenv("PATH");
  const std::string search = bin().string() + ":" + (path ? path : "/usr/bin:/bin");
  set_env("PATH", search.c_str());
  set_env("USERPROFILE", nullptr);
  set_env("HOME", home().c_str());
  set_env("APPDATA", (root() / "appdata").c_str());
  set_env("XDG_CONFIG_HOME", nullptr);
  set_env(script_variable, script_path_.c_str());
  // An empty script still carries the record path, so the fake has a valid file to read before a
  // test sets its own.
  script(json::object());
  state_ = std::make_shared<AppState>();
  state_->settings_path = data() / "settings.json";
  state_->settings = default_settings();
}

ProgramEnv::~ProgramEnv() = default;

void ProgramEnv::set_env(const char* name, const char* value) {
  env_.push_back(std::make_unique<ScopedEnv>(name, value));
}

void ProgramEnv::script(json value) {
  // The fake learns the record's location from the script; a "record" key given by the caller is
  // overwritten.
  value["record"] = record_path().string();
  write_file(script_path_, value.dump());
}

json ProgramEnv::record() const {
  std::error_code ec;
  if (!fs::exists(record_path(), ec)) return json();
  // With exceptions off, malformed text gives a discarded value, which wait_for_record() rejects
  // through is_object() and polls past.
  return json::parse(read_file(record_path()), nullptr, false);
}

json ProgramEnv::wait_for_record(const std::string& key, std::chrono::milliseconds limit) const {
  json r;
  if (wait_until([&] {
        r = record();
        return r.is_object() && r.contains(key);
      }, limit))
    return r;
  return json();
}

void ProgramEnv::forget_record() const {
  std::error_code ec;
  fs::remove(record_path(), ec);
}

void ProgramEnv::remove_program() { fs::remove(bin() / program_); }

}  // namespace tovan::test
