#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tovan::test {

namespace fs = std::filesystem;

namespace {

// What the end of the test program removes.
struct Leftovers {
  std::mutex mutex;
  std::vector<fs::path> paths;
};

Leftovers& leftovers() {
  static Leftovers l;
  return l;
}

}  // namespace

TempDir::TempDir() : TempDir(fs::temp_directory_path(), "tovan-test-") {}

TempDir::TempDir(const fs::path& folder, std::string_view prefix) {
  std::string tmpl = (folder / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Kept after the object goes too: a task the test left running may write
  // into the folder again.
  remove_when_tests_end(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void remove_when_tests_end(const fs::path& path) {
  auto& l = leftovers();
  std::lock_guard lock(l.mutex);
  l.paths.push_back(path);
}

void remove_test_leftovers() {
  std::vector<fs::path> paths;
  {
    auto& l = leftovers();
    std::lock_guard lock(l.mutex);
    paths.swap(l.paths);
  }
  // Newest first: a folder made inside an older one goes before it.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    std::error_code ec;
    fs::remove_all(*it, ec);
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void append_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << content;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name)) had_ = true, old_ = v;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace tovan::test
