/*
 * Pushes files from disk to another machine over HTTP. send_files hands one send_to_machine call
 * per path to the blocking pool and waits for it before starting the next. Each call looks the
 * machine up, opens the file and posts it through a body source that yields one piece per call; a
 * 404 or 405 answer leads to a second request with the whole file as base64 in JSON. Both attempts
 * share one open file and read at explicit offsets, so the second begins at byte 0 however far the
 * first got.
 */
#include "peers/send_files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "core/base64.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/text_utils.h"
#include "core/utf8.h"
#include "peers/machines.h"
#include "peers/peer_http.h"
#include "platform/files.h"
#include "platform/url_text.h"

namespace tovan {

namespace {

constexpr int64_t k_progress_gap_ms = 300;
constexpr int64_t k_json_send_limit_ms = 300'000;

// With exceptions off, a body that isn't JSON parses to a discarded value, which is no object, so
// it gives nullopt just as a missing or mistyped field does. {"error":{"message":"disk full"}}
// gives "disk full".
std::optional<std::string> refusal_message(const std::string& body) {
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return std::nullopt;
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

std::optional<std::string> saved_place(const std::string& body) {
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto saved = value.find("saved");
  if (saved == value.end() || !saved->is_string()) return std::nullopt;
  return saved->get<std::string>();
}

std::expected<std::string, std::string> read_whole(const SendFile& file) {
  auto bytes = file.file.read_range(0, file.size);
  if (!bytes) return std::unexpected(bytes.error().system_text());
  if (bytes->size() < file.size) return std::unexpected(std::string("The file became shorter while it was read."));
  return std::move(*bytes);
}

HttpHeaders peer_headers(const std::string& code, std::string_view content_type) {
  return {{"Authorization", "Bearer " + code},
          {"x-tovan-device", "tovan-desktop-peer"},
          {"x-tovan-device-name", "Another Tovan Desktop"},
          {"content-type", std::string(content_type)}};
}

}  // namespace

std::expected<std::shared_ptr<SendFile>, std::string> open_send_file(const std::string& path) {
  // Opened without waiting on a pipe or device; anything but a regular file
  // is turned away before a byte is read.
  auto opened = platform::OpenFile::open(path);
  if (!opened) {
    if (opened.error().code == EINVAL) return std::unexpected(std::string("it isn't a regular file"));
    return std::unexpected(opened.error().system_text());
  }
  const uint64_t size = opened->size();
  return std::make_shared<SendFile>(SendFile{std::move(*opened), size});
}

// Encoding keeps a character such as & from ending the name parameter early: "a&b.txt" travels as
// "a%26b.txt".
std::string query_file_name(std::string_view name) { return platform::percent_encode(name); }

// The position lives behind a shared_ptr because a std::function can be copied: copies then carry
// on from one place instead of each starting over. It never rewinds, so a new request needs a new
// source.
std::function<std::expected<std::string, std::string>()> upload_progress_body(std::shared_ptr<AppState> state,
                                                                               std::string machine, std::string file,
                                                                               uint64_t size,
                                                                               std::shared_ptr<SendFile> open) {
  struct Progress {
    uint64_t sent = 0;
    int64_t last = steady_ms();
  };
  auto progress = std::make_shared<Progress>();
  return [state = std::move(state), machine = std::move(machine), file = std::move(file), size, open = std::move(open),
          progress]() -> std::expected<std::string, std::string> {
    // An empty string ends the body. An empty file gets here on the first call and so raises no
    // event.
    if (progress->sent >= size) return std::string();
    // A file of 2.5 MiB goes out as pieces of 1 MiB, 1 MiB and 0.5 MiB.
    std::string piece(static_cast<size_t>(std::min<uint64_t>(k_send_piece, size - progress->sent)), '\0');
    auto got = open->file.read_at(progress->sent, piece);
    if (!got) return std::unexpected(fmt::format("Couldn't read the file: {}", got.error().system_text()));
    // The request has already declared size bytes as its length, so a short piece can't be passed
    // on as if it were the end.
    if (*got < piece.size()) return std::unexpected(std::string("the file became shorter while it was sent"));
    progress->sent += piece.size();
    const int64_t now = steady_ms();
    // sent counts bytes handed to the HTTP client, not bytes the other machine has confirmed. The
    // second test lets the last piece through even within the 300 ms gap.
    if (now - progress->last > k_progress_gap_ms || progress->sent == size) {
      progress->last = now;
      if (state->emit_event) {
        const nlohmann::json event = {{"to", machine}, {"file", file}, {"sent", progress->sent}, {"size", size}};
        // Progress is only a notice: an exception from the listener is dropped here so that it
        // can't end the transfer.
        try {
          state->emit_event("peer-progress", event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } catch (...) {
        }
      }
    }
    return piece;
  };
}

std::expected<std::string, std::string> send_to_machine(std::shared_ptr<AppState> state, const std::string& name,
                                                        const std::string& path, bool print) {
  const std::string wanted = trim_white(name);
  std::optional<Machine> machine;
  for (auto& m : load_machines(state->settings_path))
    if (ascii_equal_ignoring_case(m.name, wanted)) {
      machine = std::move(m);
      break;
    }
  if (!machine)
    return std::unexpected(fmt::format("No machine called \"{}\". Known machines: {}", name,
                                       machine_names(state->settings_path)));
  auto opened = open_send_file(path);
  if (!opened) return std::unexpected(fmt::format("Couldn't read {}: {}", path, opened.error()));
  auto file = *opened;
  const uint64_t size = file->size;
  std::string file_name = utf8_lossy(std::filesystem::path(path).filename().string());
  if (file_name.empty()) file_name = "file";
  const std::string base = machine_base_url(*state, machine->reach);
  app_log(*state, "info",
          fmt::format("Sending {} ({}) to {}{}", file_name, size_text(size), machine->name, print ? " to print" : ""));

  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/tovan/inbox/stream?name={}&print={}", base, query_file_name(file_name),
                            print ? "true" : "false");
  request.headers = peer_headers(machine->code, "application/octet-stream");
  // The source gets its own reference to the file; the one kept here serves read_whole if the JSON
  // request is needed.
  request.body_source = upload_progress_body(state, machine->name, file_name, size, file);
  request.body_source_length = size;
  auto answer = send_with_capped_answer(state->http_client, request, k_peer_answer_cap, false);
  if (!answer)
    return std::unexpected(fmt::format("Sending {} to {} stopped ({}). Is Tovan Desktop running there?", file_name,
                                       machine->name, answer.error().message));
  if (answer->response.status == 404 || answer->response.status == 405) {
    // Base64 turns 3 bytes into 4, so the 40 MiB allowed here become about 53.3 MiB of text held
    // in memory.
    if (size > k_json_send_limit)
      return std::unexpected(fmt::format("Update Tovan Desktop on {} to send it files this big.", machine->name));
    auto bytes = read_whole(*file);
    if (!bytes) return std::unexpected(fmt::format("Couldn't read {}: {}", path, bytes.error()));
    nlohmann::json body = {{"name", file_name}, {"print", print}, {"data", base64_encode(*bytes)}};
    // The raw bytes go before dump makes a second copy of the base64 text, and the JSON tree goes
    // once that copy exists, which keeps the peak lower.
    bytes->clear();
    bytes->shrink_to_fit();
    HttpRequest fallback;
    fallback.method = "POST";
    fallback.url = fmt::format("{}/tovan/inbox", base);
    fallback.headers = peer_headers(machine->code, "application/json");
    fallback.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    body = nullptr;
    fallback.timeout_ms = k_json_send_limit_ms;
    answer = send_with_capped_answer(state->http_client, fallback, k_peer_answer_cap, false);
    if (!answer)
      return std::unexpected(fmt::format("{} didn't answer ({}). Is Tovan Desktop running there?", machine->name,
                                         answer.error().message));
  }
  if (answer->response.ok())
    return fmt::format("Sent {} to {}, saved as {}{}", file_name, machine->name,
                       saved_place(answer->response.body).value_or("its inbox"), print ? " and sent to its printer" : "");
  return std::unexpected(fmt::format("{} refused the file: {}", machine->name,
                                     refusal_message(answer->response.body).value_or("it said no")));
}

Task<std::vector<std::string>> send_files(std::shared_ptr<AppState> state, std::string name,
                                          std::vector<std::string> paths) {
  std::vector<std::string> lines;
  // A failed file becomes a line like the others and doesn't stop the rest. The lambda holds
  // copies, since it runs on another thread.
  for (const auto& path : paths) {
    auto send = [state, name, path] { return send_to_machine(state, name, path, false); };
    auto line = co_await on_blocking_pool(std::move(send));
    lines.push_back(line ? std::move(*line) : std::move(line.error()));
  }
  co_return lines;
}

}  // namespace tovan
