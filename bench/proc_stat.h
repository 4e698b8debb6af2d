// What /proc/<pid>/stat says of a process the bench runs.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tovan::bench {

// The fields of /proc/<pid>/stat by the numbers proc(5) gives them (3 the
// state, 10 minor faults, 14 and 15 user and system time in clock ticks);
// 1 and 2 (the id and the name) are left empty. Empty when the process is gone.
inline std::vector<std::string> proc_stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');  // the name may hold spaces and ')'
  if (name_end == std::string::npos) return {};
  std::vector<std::string> fields(3);
  std::istringstream rest(text.substr(name_end + 1));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// One numeric field, or -1 when the process is gone.
inline long proc_stat_field(pid_t pid, size_t number) {
  const auto fields = proc_stat_fields(pid);
  return number < fields.size() ? std::stol(fields[number]) : -1;
}

// User and system CPU time so far (all threads), in clock ticks; -1 when gone.
inline long proc_cpu_ticks(pid_t pid) {
  const auto fields = proc_stat_fields(pid);
  return fields.size() > 15 ? std::stol(fields[14]) + std::stol(fields[15]) : -1;
}

inline double ticks_to_seconds(long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tovan::bench
