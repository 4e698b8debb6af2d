/*
 * Runs a private D-Bus daemon and plays the desktop's tray watcher on it, so a test can inspect
 * and click a tray item. PrivateSessionBus starts the daemon and publishes its address once it
 * accepts connections; TrayWatcher connects there and claims the watcher name. Registrations
 * arrive through on_register into items_, but only while the bus is being processed, so
 * wait_for_item comes first and gives the name that the other calls take. Most failures are
 * reported as test failures with an empty or partial result, while call_item and click_menu return
 * theirs to the caller.
 */
#include "support/tray_watcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/wait.h"

extern char** environ;

namespace tovan::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_item_interface = "org.kde.StatusNotifierItem";
// Item calls use this path even when the item registered with another one, since on_register keeps
// only the sender's name in that case.
constexpr const char* k_item_object = "/StatusNotifierItem";

// The bus error's message is preferred; a local failure may leave it unset, and then r, a negative
// errno, supplies the text.
std::string error_text(const sd_bus_error& error, int r) {
  if (error.message) return error.message;
  return std::strerror(-r);
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  const auto socket = dir_ / "bus";
  const auto config = dir_ / "session.conf";
  // The policy lets any client own any name, which TrayWatcher needs to claim its own, and lets
  // clients send to each other.
  write_file(config, fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                 socket.string()));
  const std::string config_arg = "--config-file=" + config.string();
  // With --nofork the spawned process stays the daemon, so daemon_ is the process id to signal and
  // reap later.
  const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", nullptr};
  if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    ADD_FAILURE() << "dbus-daemon couldn't be started";
    daemon_ = -1;
    return;
  }
  // The socket's file appears at bind(), before the daemon listens: wait
  // until a connection is taken.
  const auto listening = [&] {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    const auto path = socket.string();
    // A path too long for sun_path, its null included, can never connect, so the wait below runs
    // out and reports the failure.
    if (path.size() >= sizeof(where.sun_path)) return false;
    std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0;
    ::close(fd);
    return taken;
  };
  if (!wait_until(listening, std::chrono::seconds(10))) {
    ADD_FAILURE() << "dbus-daemon took no connection on its socket";
    return;
  }
  // The address is set only after a connection was taken; on the failure paths above it is left as
  // it was.
  address_ = "unix:path=" + socket.string();
}

PrivateSessionBus::~PrivateSessionBus() {
  // A process id of 0 or -1 must not reach kill, where it would mean the whole process group or
  // every process that may be signalled.
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  // Waiting reaps the child and makes sure the daemon has ended before the members are destroyed.
  int status = 0;
  ::waitpid(daemon_, &status, 0);
}

namespace {

// Called by sd-bus during sd_bus_process, with the watcher's items_ as userdata. Returning a
// negative errno makes sd-bus answer the caller with an error.
int on_register(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* service = nullptr;
  const int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  // A path alone names an object of the sender.
  std::string name = service;
  // For example, "/StatusNotifierItem" sent by the connection ":1.5" is stored as ":1.5", while a
  // service name is stored as given.
  if (name.starts_with('/')) name = sd_bus_message_get_sender(m);
  static_cast<std::vector<std::string>*>(userdata)->push_back(name);
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable k_watcher_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

TrayWatcher::TrayWatcher(const std::string& bus_address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, bus_address.c_str());
  // Marks the connection as a bus client, so that sd_bus_start performs the Hello exchange that
  // gives it a unique name.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    ADD_FAILURE() << "the watcher couldn't connect: " << std::strerror(-r);
    sd_bus_unref(bus);
    return;
  }
  sd_bus_slot* slot = nullptr;
  // The object is added before the name is requested, so an item that sees the name appear finds
  // the method ready. The vtable keeps a pointer to items_, which must therefore outlive the slot.
  r = sd_bus_add_object_vtable(bus, &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               k_watcher_vtable, &items_);
  // Without flags the request fails if another connection already owns the name; it neither queues
  // nor takes over.
  if (r >= 0) r = sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0);
  if (r < 0) {
    ADD_FAILURE() << "the watcher couldn't take its name: " << std::strerror(-r);
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return;
  }
  // The members are set only when every step worked, so a null bus_ marks a watcher that failed to
  // start.
  bus_ = bus;
  slot_ = slot;
}

TrayWatcher::~TrayWatcher() {
  // The slot holds a reference to the bus, so it goes first; both pointers may be null after a
  // failed start.
  sd_bus_slot_unref(static_cast<sd_bus_slot*>(slot_));
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// Returns at once if an item has already registered, and otherwise handles bus traffic until one
// does or the limit passes. With several registrations the latest is given; on timeout or a bus
// error the result is empty.
std::string TrayWatcher::wait_for_item(std::chrono::milliseconds limit) {
  if (!bus_) return {};
  const auto end = std::chrono::steady_clock::now() + limit;
  while (items_.empty() && std::chrono::steady_clock::now() < end) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) break;
    // Zero means nothing was left to process, so it sleeps for up to 50,000 microseconds (50 ms)
    // before checking the deadline again. A positive result loops at once, as more messages may be
    // queued.
    if (r == 0) sd_bus_wait(bus_, 50'000);
  }
  return items_.empty() ? std::string() : items_.back();
}

std::string TrayWatcher::string_property(const std::string& item, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  const int r = sd_bus_get_property_string(bus_, item.c_str(), k_item_object, k_item_interface, name, &error, &value);
  std::string out;
  if (r < 0)
    ADD_FAILURE() << name << ": " << error_text(error, r);
  else
    out = value;
  // sd-bus allocates this string for the caller; it is still null after a failure, which free
  // accepts.
  free(value);
  sd_bus_error_free(&error);
  return out;
}

std::string TrayWatcher::object_property(const std::string& item, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string out;
  int r = sd_bus_get_property(bus_, item.c_str(), k_item_object, k_item_interface, name, &error, &reply, "o");
  const char* path = nullptr;
  // The path points into the reply, so it is copied to out before the reply is released.
  if (r >= 0) r = sd_bus_message_read(reply, "o", &path);
  if (r < 0)
    ADD_FAILURE() << name << ": " << error_text(error, r);
  else
    out = path;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

bool TrayWatcher::bool_property(const std::string& item, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // sd-bus writes a D-Bus boolean as a whole int, so a bool here would be too small.
  int value = 0;
  const int r = sd_bus_get_property_trivial(bus_, item.c_str(), k_item_object, k_item_interface, name, &error, 'b',
                                            &value);
  if (r < 0) ADD_FAILURE() << name << ": " << error_text(error, r);
  sd_bus_error_free(&error);
  return value != 0;
}

std::string TrayWatcher::tooltip_title(const std::string& item) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string out;
  int r = sd_bus_get_property(bus_, item.c_str(), k_item_object, k_item_interface, "ToolTip", &error, &reply,
                              "(sa(iiay)ss)");
  const char* icon = nullptr;
  const char* title = nullptr;
  const char* text = nullptr;
  // The fields have to be read in signature order: icon name, pixmaps, title, text. The pixmaps
  // are skipped to reach the title, the only field returned.
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_read(reply, "s", &icon);
  if (r >= 0) r = sd_bus_message_skip(reply, "a(iiay)");
  if (r >= 0) r = sd_bus_message_read(reply, "ss", &title, &text);
  if (r < 0)
    ADD_FAILURE() << "ToolTip: " << error_text(error, r);
  else
    out = title;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

// Gives width, height and byte count for each image, without the pixels. A 22 by 22 icon at four
// bytes a pixel gives (22, 22, 1936).
std::vector<std::tuple<int32_t, int32_t, size_t>> TrayWatcher::icon_pixmaps(const std::string& item) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::vector<std::tuple<int32_t, int32_t, size_t>> out;
  int r = sd_bus_get_property(bus_, item.c_str(), k_item_object, k_item_interface, "IconPixmap", &error, &reply,
                              "a(iiay)");
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(iiay)");
  // Entering a struct gives 1 for an image, 0 at the end of the array and a negative value on
  // error, so an empty array ends the loop without a failure.
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'r', "iiay")) > 0) {
    int32_t w = 0;
    int32_t h = 0;
    const void* data = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read(reply, "ii", &w, &h)) < 0) break;
    if ((r = sd_bus_message_read_array(reply, 'y', &data, &size)) < 0) break;
    out.emplace_back(w, h, size);
    // Each struct must be left before the next can be entered.
    r = sd_bus_message_exit_container(reply);
  }
  if (r < 0) ADD_FAILURE() << "IconPixmap: " << error_text(error, r);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

namespace {

// One (ia{sv}av) element of a layout, its children skipped.
int read_entry(sd_bus_message* m, MenuEntry& entry) {
  // The caller has already entered the variant around this struct. Each container entered here
  // must be read to its end before it is left, since sd-bus refuses to exit one with unread
  // content.
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r < 0) return r;
  if ((r = sd_bus_message_read(m, "i", &entry.id)) < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
  // Properties come in any order and may be missing; a missing one leaves the entry's field as the
  // caller made it.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const std::string k = key;
    if (k == "label") {
      // The text belongs to the message, so the entry takes a copy.
      const char* text = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &text)) < 0) return r;
      entry.label = text;
    } else if (k == "enabled" || k == "visible") {
      int flag = 0;
      if ((r = sd_bus_message_read(m, "v", "b", &flag)) < 0) return r;
      (k == "enabled" ? entry.enabled : entry.visible) = flag != 0;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  // The loop ends with 0 after the last property and with a negative value on a read error.
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  // Submenus are passed over here, so menu() lists the top level only.
  if ((r = sd_bus_message_skip(m, "av")) < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

std::vector<MenuEntry> TrayWatcher::menu(const std::string& item, const std::string& menu_path) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::vector<MenuEntry> out;
  // The arguments ask for the layout from the root (id 0), at full depth (-1), with an empty
  // property list, which means all properties.
  int r = sd_bus_call_method(bus_, item.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout", &error,
                             &reply, "iias", 0, -1, 0);
  uint32_t revision = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "u", &revision);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
  // Starts at a value the root can't have, so a reply that fails before this read also fails the
  // check below.
  int32_t root = -1;
  if (r >= 0) r = sd_bus_message_read(reply, "i", &root);
  if (r >= 0) r = sd_bus_message_skip(reply, "a{sv}");
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "v");
  // Each child is wrapped in a variant; a broken entry stops the loop, and the entries read before
  // it are still returned.
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)")) > 0) {
    MenuEntry entry;
    if ((r = read_entry(reply, entry)) < 0) break;
    out.push_back(entry);
    r = sd_bus_message_exit_container(reply);
  }
  if (r < 0) ADD_FAILURE() << "GetLayout: " << error_text(error, r);
  EXPECT_EQ(root, 0);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

// Calls a method that takes two integers, both sent as 0, and waits for the reply. An error gives
// false without failing the test, so the caller decides what it means.
bool TrayWatcher::call_item(const std::string& item, const char* method) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus_, item.c_str(), k_item_object, k_item_interface, method, &error, nullptr, "ii",
                                   0, 0);
  sd_bus_error_free(&error);
  return r >= 0;
}

std::string TrayWatcher::click_menu(const std::string& item, const std::string& menu_path, int32_t id) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The "v" takes two arguments, its type "i" and the value 0; the last 0u is the event's
  // timestamp.
  const int r = sd_bus_call_method(bus_, item.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event", &error,
                                   nullptr, "isvu", id, "clicked", "i", 0, 0u);
  // Empty means the click was accepted. Otherwise the D-Bus error name comes first, which a test
  // can compare, and the errno text is used only when there is none; it is copied before the error
  // is freed.
  std::string out = r < 0 ? (error.name ? error.name : std::strerror(-r)) : "";
  sd_bus_error_free(&error);
  return out;
}

}  // namespace tovan::test
