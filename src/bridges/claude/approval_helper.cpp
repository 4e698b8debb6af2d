/*
 * Carries JSON-RPC lines between two file descriptors and the approval route on this PC, and
 * writes the files that start this carrier. write_approval_helper_files() puts the port into the
 * configuration, or into the script on Windows; from the configuration it comes back as the
 * argument that run_approval_helper_main() checks. run_approval_helper() then takes one line at a
 * time and sends it through post_to_this_pc() on a connection of its own before it looks at the
 * next. A request whose post fails is answered with unanswered_error(), so its sender is not left
 * waiting.
 */
#include "bridges/claude/approval_helper.h"
#include "core/json_fields.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/services.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// USERPROFILE, else HOME, with the texts a missing or unreadable variable gives.
std::expected<fs::path, std::string> profile_folder() {
  // An empty or non-UTF-8 USERPROFILE is passed over without an error; only the state of HOME
  // decides which error text comes back.
  if (auto v = platform::env("USERPROFILE"); v && !v->empty() && utf8_valid(*v)) return fs::path(*v);
  auto home = platform::env("HOME");
  if (!home || home->empty()) return std::unexpected(std::string("environment variable not found"));
  if (!utf8_valid(*home))
    return std::unexpected(fmt::format("environment variable was not valid unicode: \"{}\"", utf8_lossy(*home)));
  return fs::path(*home);
}

// Written under a temporary name of its own, then renamed over the target, so
// a reader never sees it half written and two writers never share a temporary file.
std::expected<void, std::string> write_through_rename(const fs::path& target, std::string_view bytes) {
  if (auto written = platform::replace_file(target, bytes); !written)
    return std::unexpected(os_error_text(written.error().code));
  return {};
}

std::mutex& helper_program_mutex() {
  static std::mutex m;
  return m;
}
// Read and set only under helper_program_mutex(); the reference itself takes no lock.
std::optional<fs::path>& helper_program_override() {
  static std::optional<fs::path> p;
  return p;
}

std::expected<fs::path, std::string> helper_program() {
  {
    std::lock_guard lock(helper_program_mutex());
    // The path is copied into the result while the lock is still held, so a later set cannot
    // change it under the caller.
    if (helper_program_override()) return *helper_program_override();
  }
  if (auto self = platform::own_program_path()) return *self;
  return std::unexpected(std::string("Couldn't find this program's own file."));
}

// The body of a chunked reply; nullopt when it is cut short.
std::optional<std::string> dechunk(std::string_view raw) {
  std::string out;
  size_t pos = 0;
  // Each round reads one hexadecimal size line, then that many bytes and their CRLF. With
  // "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3, pos moves to 3
  // + 5 + 2 = 10, and the size 0 read there returns "hello".
  for (;;) {
    const auto eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) return std::nullopt;
    auto size_text = raw.substr(pos, eol - pos);
    // Drops a chunk extension after a semicolon; without one, find gives npos and substr keeps the
    // whole text.
    size_text = size_text.substr(0, size_text.find(';'));
    size_t size = 0;
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (ec != std::errc() || size_text.empty()) return std::nullopt;
    pos = eol + 2;
    // Only a chunk of size 0 ends the body properly, and trailer lines after it are ignored. Input
    // that runs out earlier gives nullopt.
    if (size == 0) return out;
    if (raw.size() < pos + size) return std::nullopt;
    out.append(raw.substr(pos, size));
    pos += size + 2;
  }
}

// The JSON-RPC error a request that got no answer is answered with, or nothing
// for a line that is not a message with an id.
std::optional<std::string> unanswered_error(std::string_view line) {
  // Nesting is checked before parsing, so a line nested too deep is treated like one that does not
  // parse, and neither throws.
  auto message = json_nests_too_deep(line) ? nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded)
                                          : nlohmann::ordered_json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  // A JSON-RPC message without an id is a notification and must get no reply; a null id is treated
  // the same way.
  auto id = message.find("id");
  if (id == message.end() || id->is_null()) return std::nullopt;
  // The id goes back as the JSON value it came as, number or string, because the sender matches
  // replies by it.
  nlohmann::ordered_json error = {{"jsonrpc", "2.0"},
                                  {"id", *id},
                                  {"error", {{"code", -32000}, {"message", "Tovan Desktop did not answer"}}}};
  return compact_json(error);
}

}  // namespace

std::string windows_approval_script(uint16_t port) {
  // The text passes through fmt, so braces meant for PowerShell are doubled and the single pair in
  // the URL takes the port. The script keeps the rules of run_approval_helper(): blank lines are
  // skipped, a blank answer writes nothing, and a failed request with an id gets error -32000.
  return fmt::format(
      R"PS(# Tovan's approval helper for Claude Code: passes each message to Tovan Desktop on this PC.
$ProgressPreference = 'SilentlyContinue'
[Console]::InputEncoding = [System.Text.Encoding]::UTF8
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$url = 'http://127.0.0.1:{}/v1/tovan/approvals/rpc'
while ($null -ne ($line = [Console]::In.ReadLine())) {{
  if ([string]::IsNullOrWhiteSpace($line)) {{ continue }}
  try {{
    $bytes = [System.Text.Encoding]::UTF8.GetBytes($line)
    $resp = Invoke-WebRequest -UseBasicParsing -Method Post -Uri $url -ContentType 'application/json' -Body $bytes -TimeoutSec 2000
    $text = [System.Text.Encoding]::UTF8.GetString($resp.RawContentStream.ToArray())
    if (-not [string]::IsNullOrWhiteSpace($text)) {{
      [Console]::Out.WriteLine($text)
      [Console]::Out.Flush()
    }}
  }} catch {{
    try {{
      $msg = $line | ConvertFrom-Json
      if ($null -ne $msg.id) {{
        $err = @{{ jsonrpc = '2.0'; id = $msg.id; error = @{{ code = -32000; message = 'Tovan Desktop did not answer' }} }}
        [Console]::Out.WriteLine(($err | ConvertTo-Json -Compress -Depth 5))
        [Console]::Out.Flush()
      }}
    }} catch {{ }}
  }}
}}
)PS",
      port);
}

std::string approval_mcp_config(std::string_view command, const std::vector<std::string>& args) {
  // nlohmann::json sorts object keys, so args comes before command; ordered_json would keep the
  // order written here.
  nlohmann::json config = {{"mcpServers", {{"tovan", {{"args", args}, {"command", command}}}}}};
  return compact_json(config);
}

std::expected<fs::path, std::string> write_approval_helper_files(uint16_t port) {
  auto profile = profile_folder();
  if (!profile) return std::unexpected(profile.error());
  const fs::path folder = *profile / "Tovan";
  // Only this user's: other users must not read or swap what Claude Code runs.
  if (auto made = platform::create_private_dir(folder); !made)
    return std::unexpected(fmt::format("{} (os error {})", made.error().system_text(), made.error().code));
  const fs::path config = folder / k_approval_config_name;
#ifdef _WIN32
  const fs::path script = folder / k_approval_script_name;
  if (auto w = write_through_rename(script, windows_approval_script(port)); !w) return std::unexpected(w.error());
  const std::string text = approval_mcp_config(
      "powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()});
#else
  // Here the helper is this program itself, started with the helper switch.
  auto program = helper_program();
  if (!program) return std::unexpected(program.error());
  // The port must directly follow the switch, since run_approval_helper_main() reads it from the
  // first argument after it.
  const std::string text =
      approval_mcp_config(program->string(), {std::string(k_approval_helper_switch), std::to_string(port)});
#endif
  // The configuration comes last, so when a step above fails, no new configuration is written that
  // names a script or program that isn't there.
  if (auto w = write_through_rename(config, text); !w) return std::unexpected(w.error());
  return config;
}

std::expected<std::string, std::string> post_to_this_pc(uint16_t port, std::string_view path, std::string_view body,
                                                        int64_t limit_ms) {
  // One deadline, taken before connecting, covers the entire reply: each read gets only what is
  // left, so a reply trickling in cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // Closes the socket on every return below, error or not.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(os_error_text(errno));
  // Connection: close asks the server to end the connection after its reply, and that end is what
  // stops the read loop below.
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      path, port, body.size());
  for (std::string_view part : {std::string_view(head), body})
    if (auto sent = platform::write_all(fd, part); !sent) return std::unexpected(sent.error());

  std::string raw;
  for (;;) {
    // Rounded up, so a remaining 0.4 ms becomes a wait of 1 ms and not a zero that would count as
    // timed out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(std::string("The request timed out."));
    auto got = platform::read_some(fd, raw, left);
    if (!got) return std::unexpected(got.error());
    if (*got == platform::ReadStatus::ended) break;
  }

  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1."))
    return std::unexpected(std::string("The reply was not HTTP."));
  const std::string_view head_text = std::string_view(raw).substr(0, head_end);
  // In "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 give 200. Without a
  // space or digits the status stays 0 and is refused like other codes outside 200 to 299.
  const auto space = head_text.find(' ');
  int status = 0;
  if (space != std::string_view::npos)
    std::from_chars(head_text.data() + space + 1, head_text.data() + std::min(head_text.size(), space + 4), status);
  if (status < 200 || status > 299) return std::unexpected(fmt::format("The reply had status {}.", status));

  std::string_view rest = std::string_view(raw).substr(head_end + 4);
  // Stays unset when the header is missing or not a number; an unchunked body then runs to the end
  // of the connection.
  std::optional<size_t> length;
  bool chunked = false;
  for (auto line : text_lines(head_text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // HTTP header names ignore case, so they are compared in lower case.
    auto name = ascii_lower(line.substr(0, colon));
    auto value = ascii_lower(trim_white_view(line.substr(colon + 1)));
    if (name == "content-length") {
      size_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc()) length = n;
    } else if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  // Chunked framing wins over a Content-Length, as HTTP requires, because the bytes received then
  // include the size lines.
  if (chunked) {
    auto body_text = dechunk(rest);
    if (!body_text) return std::unexpected(std::string("The reply was cut short."));
    return std::move(*body_text);
  }
  if (length) {
    // Fewer bytes than announced is an error; bytes beyond the announced length are dropped.
    if (rest.size() < *length) return std::unexpected(std::string("The reply was cut short."));
    return std::string(rest.substr(0, *length));
  }
  return std::string(rest);
}

int run_approval_helper(uint16_t port, int in_fd, int out_fd) {
  const int64_t limit = timing_ms("approval_helper_wait");
  // Returns only after the answer is written, so answers keep the order of the requests.
  auto handle = [&](std::string line) {
    if (line.ends_with('\r')) line.pop_back();
    if (trim_white_view(line).empty()) return;
    auto answer = post_to_this_pc(port, "/v1/tovan/approvals/rpc", line, limit);
    if (answer) {
      auto text = utf8_lossy(*answer);
      if (!trim_white_view(text).empty()) (void)platform::write_all(out_fd, text + "\n");
    } else if (auto error = unanswered_error(line)) {
      (void)platform::write_all(out_fd, *error + "\n");
    }
  };
  std::string pending;
  size_t scanned = 0;  // a long line read in many pieces is searched once
  for (;;) {
    auto got = platform::read_some(in_fd, pending, platform::k_no_time_limit);
    // End of input and a read error both end the loop; text already read is still handled below.
    if (!got || *got != platform::ReadStatus::data) break;
    size_t eol;
    // If "ab" arrives first, scanned becomes 2. After "c\nd" the search starts there, finds the
    // newline at 3, hands over "abc" and leaves "d", which must be searched from 0 again because
    // the erase moved it to the front.
    while ((eol = pending.find('\n', scanned)) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      scanned = 0;
      handle(std::move(line));
    }
    scanned = pending.size();
  }
  // A last line without a newline still counts as a message.
  if (!pending.empty()) handle(std::move(pending));
  return 0;
}

int run_approval_helper_main(const std::vector<std::string>& args) {
  unsigned port = 0;
  bool read = false;
  if (!args.empty()) {
    const auto& text = args[0];
    // The entire text must be the number: 8080x stops at the x and is refused, and so are 0 and
    // 65536.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    read = ec == std::errc() && end == text.data() + text.size() && port > 0 && port <= 65535;
  }
  if (!read) {
    // Goes to descriptor 2, because descriptor 1 is the one that carries the answers.
    const std::string_view usage = "The approval helper needs this PC's port.\n";
    (void)platform::write_all(2, usage);
    return 2;
  }
  return run_approval_helper(static_cast<uint16_t>(port), 0, 1);
}

#ifdef TOVAN_TEST_HOOKS
void set_approval_helper_program_for_tests(fs::path program) {
  std::lock_guard lock(helper_program_mutex());
  helper_program_override() = std::move(program);
}
#endif

}  // namespace tovan
