#pragma once
// The approval helper through which Claude Code asks this program before it
// acts: the files that tell Claude Code how to start it, and the helper itself,
// which carries each JSON-RPC line to POST /v1/tovan/approvals/rpc on this PC.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// The switch that starts this program as the approval helper, followed by the
// port of this PC's HTTP API. It is read before anything else at start-up, so
// a helper run takes no lock, writes no log line and touches no marker.
inline constexpr std::string_view k_approval_helper_switch = "--approval-helper";
inline constexpr std::string_view k_approval_script_name = "tovan-approve.ps1";
inline constexpr std::string_view k_approval_config_name = "tovan-approve.mcp.json";
inline constexpr std::string_view k_approval_tool = "mcp__tovan__approve";

// The PowerShell helper of a Windows build.
std::string windows_approval_script(uint16_t port);
// The MCP configuration that starts the helper: compact, keys sorted.
std::string approval_mcp_config(std::string_view command, const std::vector<std::string>& args);

// Writes the helper files into the folder Tovan of the profile folder, each
// whole through a temporary file and a rename, and gives the configuration's
// path. The error is the system's text.
std::expected<std::filesystem::path, std::string> write_approval_helper_files(uint16_t port);

// The helper: reads JSON-RPC lines from in_fd, posts each to this PC's approval
// route and writes the answers to out_fd. Returns the exit code.
int run_approval_helper(uint16_t port, int in_fd, int out_fd);
// The helper run of the program: args are the arguments after the switch.
int run_approval_helper_main(const std::vector<std::string>& args);

// Posts a body to a path on 127.0.0.1:port and gives the reply's body, or an
// error text when no 2xx reply came within the time limit.
std::expected<std::string, std::string> post_to_this_pc(uint16_t port, std::string_view path, std::string_view body,
                                                        int64_t limit_ms);

#ifdef TOVAN_TEST_HOOKS
// The program the configuration starts (this program's own path otherwise).
void set_approval_helper_program_for_tests(std::filesystem::path program);
#endif

}  // namespace tovan
