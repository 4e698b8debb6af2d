/*
 * Runs the window's local web server and opens a browser on it. start builds the Core, opens the
 * listener, hooks in the shell's events and gives the server its own thread; events from other
 * threads are posted to the io_context that runs there. Page files come from the options'
 * find_file, with the bridge script put into the start page. show_window makes an address with a
 * fresh token, prints it and passes it to xdg-open by way of a small private page. The destructor
 * cuts off events and stops the thread before it finishes the storage and drops.
 */
#include "platform/web_shell.h"

#include <pthread.h>

#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/web_shell_internal.h"

namespace tovan::platform {

using namespace webshell;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_opener_page = "open-window.html";

// The page's policy on one line, and never without frame-ancestors: any
// local page could otherwise frame the window and act through its user.
std::string window_policy(std::string policy) {
  // The policy becomes a header value, and a line break in it would end that header early.
  policy = without_line_breaks(std::move(policy));
  if (policy.find("frame-ancestors") == std::string::npos)
    policy += policy.empty() ? "frame-ancestors 'none'" : "; frame-ancestors 'none'";
  return policy;
}

}  // namespace

namespace webshell {

std::optional<std::string> random_hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!random_fill(raw.data(), raw.size())) return std::nullopt;
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string_view path_of(std::string_view target) {
  // npos is the largest value, so min picks whichever mark comes first, or the whole target when
  // there is neither: "/a?x#y" gives "/a".
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

std::string without_line_breaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  return s;
}

}  // namespace webshell

WebShell::Core::Core(Shell& s, WebShellOptions o) : shell(s), options(std::move(o)) {
  options.content_security_policy = window_policy(std::move(options.content_security_policy));
}

void WebShell::Core::run() {
  // An exception leaves run() without stopping the io_context, so calling it again goes on with
  // the remaining work; a normal return, as after stop(), ends the loop and with it the thread.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log("err", fmt::format("The window's server failed: {}", e.what()));
    }
  }
}

void WebShell::Core::set_port(int listening_port) {
  port = listening_port;
  // The access checks compare the Host and Origin headers with these exact texts, so both carry
  // the port.
  host = fmt::format("127.0.0.1:{}", port);
  origin = "http://" + host;
}

void WebShell::Core::decorate(Response& res) const {
  res.set("Content-Security-Policy", options.content_security_policy);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
}

WebShell::Core::Response WebShell::Core::reply(const Request& req, http::status status, std::string_view type,
                                                std::string body) const {
  Response res{status, req.version()};
  decorate(res);
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // the length stays
  return res;
}

WebShell::Core::Response WebShell::Core::serve_file(const Request& req) const {
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return reply(req, http::status::method_not_allowed, "text/plain; charset=utf-8", "Method not allowed\n");
  std::string_view path = path_of(req.target());
  if (path == k_bridge_path)
    return reply(req, http::status::ok, "text/javascript; charset=utf-8", std::string(bridge_script()));
  // From here on "/" and the start page's own path are the same, so both get the bridge script
  // below.
  if (path == "/") path = options.start_page;
  std::optional<ServedFile> file;
  try {
    if (options.find_file) file = options.find_file(path);
  } catch (const std::exception& e) {
    log("err", fmt::format("The window couldn't read the page file {}: {}", path.substr(0, 200), e.what()));
    return reply(req, http::status::internal_server_error, "text/plain; charset=utf-8", "Internal error\n");
  }
  if (!file) return reply(req, http::status::not_found, "text/plain; charset=utf-8", "Not found\n");
  if (path == options.start_page) file->content = with_bridge(std::move(file->content));
  return reply(req, http::status::ok, file->content_type, std::move(file->content));
}

bool desktop_session_exists() {
  auto set = [](const char* name) {
    auto v = env(name);
    return v && !v->empty();
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::expected<std::unique_ptr<WebShell>, std::string> WebShell::start(Shell& shell, WebShellOptions options) {
  auto core = std::make_shared<Core>(shell, std::move(options));
  auto secret = random_hex(k_secret_bytes);
  if (!secret) return std::unexpected("The window couldn't start: no random numbers are available.");
  core->secret = *secret;
  core->prepare_storage_and_drops();

  // Nothing is served before the thread below runs.
  auto port = start_serving(core);
  if (!port) return std::unexpected(port.error());
  // Set before the thread starts, so the request checks can read host and origin without a lock.
  core->set_port(*port);

  // The shell keeps the sink, which holds the Core only weakly, so a registered sink does not keep
  // the server alive.
  std::weak_ptr<Core> weak = core;
  core->sink_id = shell.add_event_sink([weak](const std::string& name, const std::string& payload) {
    auto c = weak.lock();
    // With no page listening an event would only wake this thread for nothing.
    if (!c || c->open_streams.load() == 0) return;
    // A plain pointer is enough: the handler waits in this Core's own io_context, where a shared
    // pointer would make the Core keep itself alive.
    asio::post(c->io, [raw = c.get(), frame = event_frame(name, payload)] { raw->push_event(frame); });
  });
  core->thread = std::thread([c = core.get()] {
    pthread_setname_np(pthread_self(), "window-server");
    c->run();
  });
  return std::unique_ptr<WebShell>(new WebShell(std::move(core)));
}

WebShell::WebShell(std::shared_ptr<Core> core) : core_(std::move(core)) {}

WebShell::~WebShell() {
  // The order matters: first no new events, then the loop is stopped and its thread joined, so
  // that storage and drops are finished with no request handler running.
  core_->shell.remove_event_sink(core_->sink_id);
  core_->io.stop();
  if (core_->thread.joinable()) core_->thread.join();
  core_->finish_storage_and_drops();
}

int WebShell::port() const { return core_->port; }

std::string WebShell::fresh_address() {
  auto token = core_->new_token();
  // new_token gives an empty text when there are no random numbers; show_window then returns
  // without printing or opening anything.
  if (token.empty()) return {};
  return fmt::format("http://127.0.0.1:{}/?token={}", core_->port, token);
}

namespace {

// A private page that sends the browser on to the address, so the token is
// never an argument that other users could read in the process list.
std::expected<fs::path, std::string> write_opener_page(const fs::path& dir, const std::string& address) {
  const fs::path target = dir / k_opener_page;
  // The address is fixed text with a port number and hex digits, so it goes into the HTML
  // unescaped.
  const std::string page = fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>Tovan Desktop</title>\n<a href=\"{0}\">Open Tovan Desktop</a>\n",
      address);
  if (auto written = replace_file(target, page); !written) return std::unexpected(written.error().system_text());
  return target;
}

}  // namespace

void WebShell::show_window() {
  const std::string address = fresh_address();
  if (address.empty()) return;
  if (core_->options.address_out) {
    std::fprintf(core_->options.address_out, "%.*s%s\n", static_cast<int>(k_window_address_prefix.size()),
                 k_window_address_prefix.data(), address.c_str());
    std::fflush(core_->options.address_out);
  }
  // The address is printed before this check, so without a desktop session it can still be opened
  // by hand.
  if (!desktop_session_exists()) return;
  if (core_->options.private_dir.empty()) {
    core_->log("warn", "The window wasn't opened: there is no private folder for its address.");
    return;
  }
  fs::path page;
  {
    // Every call writes the same file name, so writers take turns.
    std::lock_guard lock(core_->opener_mutex);
    auto written = write_opener_page(core_->options.private_dir, address);
    if (!written) {
      core_->log("err", fmt::format("The window wasn't opened: {}", written.error()));
      return;
    }
    page = *written;
  }
  auto child = spawn_process({"xdg-open", page.string()});
  if (!child) {
    core_->log("err", fmt::format("The window wasn't opened: xdg-open: {}", child.error()));
    return;
  }
  // xdg-open may stay until the browser it started ends.
  std::thread([pid = child->pid] { wait_process(pid); }).detach();
}

}  // namespace tovan::platform
