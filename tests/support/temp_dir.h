#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tovan::test {

// A fresh folder under the test's TMPDIR, removed when the object goes and
// again when the test program ends: a static one never goes (test programs end
// with _Exit, which runs no destructor), and a task a test left running may
// write into the folder after the test.
class TempDir {
 public:
  TempDir();
  // A fresh folder in folder, its name prefix followed by six random characters.
  TempDir(const std::filesystem::path& folder, std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A file or folder that should go when the test program ends.
void remove_when_tests_end(const std::filesystem::path& path);
// Removes every TempDir's folder and each path given above; the test
// programs' main calls it once their tests are done.
void remove_test_leftovers();

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
void append_file(const std::filesystem::path& p, const std::string& content);

// Sets an environment variable for the life of the object, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace tovan::test
