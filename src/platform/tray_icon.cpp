/*
 * Puts an icon with a menu into the desktop's tray by serving two D-Bus objects, the item and its
 * menu, on a session bus connection of its own. TrayIcon::start builds a Core, exports both
 * objects, takes a bus name, registers with the tray's watcher and then hands the connection to
 * one thread. From then on that thread alone uses the bus: it answers the tray's questions from
 * the options, which stay unchanged, and calls the owner's callbacks for clicks. The destructor
 * wakes the thread through an eventfd and joins it before Core closes the connection.
 */
#include "platform/tray_icon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace tovan::platform {

namespace {

constexpr const char* k_item_interface = "org.kde.StatusNotifierItem";
constexpr const char* k_menu_interface = "com.canonical.dbusmenu";
constexpr const char* k_watcher_path = "/StatusNotifierWatcher";
constexpr const char* k_watcher_interface = "org.kde.StatusNotifierWatcher";
constexpr const char* k_unknown_id = "com.canonical.dbusmenu.Error.UnknownId";

// Takes an error number with either sign, since sd-bus calls return it negated: -2 and 2 both give
// the text for ENOENT.
std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

}  // namespace

// All that the bus thread works with. Its address is the userdata of both objects, the match and
// the registration call, so a Core must stay in one place from its first bus call until the thread
// has ended.
struct TrayIcon::Core {
  TrayIconOptions options;
  sd_bus* bus = nullptr;
  sd_bus_slot* item_slot = nullptr;
  sd_bus_slot* menu_slot = nullptr;
  sd_bus_slot* watch_slot = nullptr;
  // Holds the registration call still waiting for its answer; dropping the slot drops the callback
  // with it.
  sd_bus_slot* register_slot = nullptr;
  std::string name;
  // Becomes readable once, when the icon is to go, and is never read, so the signal can't be lost
  // while the thread is busy elsewhere.
  int stop_fd = -1;
  std::thread thread;
  // Keeps a refused registration to one log line for the icon's life, however often a watcher
  // comes and goes.
  bool told_no_watcher = false;
  // Sent with each layout. It stays 1 because the menu's items are fixed when the icon starts.
  uint32_t layout_revision = 1;

  // Runs only when no thread uses the bus: either start failed before making one, or ~TrayIcon has
  // joined it. The slots go before the bus because they belong to the connection. Each step copes
  // with a Core that start left half built, where slots or the bus are still null and stop_fd is
  // -1.
  ~Core() {
    sd_bus_slot_unref(register_slot);
    sd_bus_slot_unref(watch_slot);
    sd_bus_slot_unref(menu_slot);
    sd_bus_slot_unref(item_slot);
    if (bus) sd_bus_flush_close_unref(bus);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void log(std::string_view level, std::string_view text) const {
    if (options.log) options.log(level, text);
  }

  // Tells the watcher of the item; answered on the bus thread.
  void register_with_watcher() {
    // An earlier call still unanswered is dropped first, so its late answer can't be taken for
    // this one's and its slot isn't leaked. The unref returns null, which leaves the field empty
    // if the new call fails.
    register_slot = sd_bus_slot_unref(register_slot);
    const int r = sd_bus_call_method_async(bus, &register_slot, std::string(k_watcher_name).c_str(), k_watcher_path,
                                           k_watcher_interface, "RegisterStatusNotifierItem", on_registered, this,
                                           "s", name.c_str());
    if (r < 0) log("warn", fmt::format("The tray icon couldn't be registered: {}.", errno_text(r)));
  }

  // Handles the watcher's answer. Success needs no action, and a failure is only logged: the item
  // stays on the bus, and on_watcher_owner tries again when a watcher appears. A missing watcher
  // is logged as info because some desktops simply have none; another error is a warning.
  static int on_registered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* core = static_cast<Core*>(userdata);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (!error) return 0;
    if (core->told_no_watcher) return 0;
    core->told_no_watcher = true;
    if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      core->log("info",
                "No tray icon: the desktop has no tray for such icons (no StatusNotifierWatcher on the session bus). "
                "The window's address printed at start is the way in.");
    else
      core->log("warn", fmt::format("No tray icon: the desktop's tray refused it ({}).",
                                    error->message ? error->message : error->name));
    return 0;
  }

  // A watcher started (or restarted) after the item: register again.
  static int on_watcher_owner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    // An empty new owner means that the watcher left the bus, so there is nobody to register with.
    // A start (old owner empty) and a direct handover both name a new owner and register again.
    if (new_owner && *new_owner) static_cast<Core*>(userdata)->register_with_watcher();
    return 0;
  }

  // The bus thread's loop: handle all that is ready, then sleep until the bus has traffic, a bus
  // timeout falls due or stop_fd is signalled. Handlers and the owner's callbacks run inside
  // sd_bus_process, so a slow callback delays every later answer to the tray.
  void run() {
    for (;;) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        log("warn", fmt::format("The tray icon stopped: the session bus failed ({}).", errno_text(r)));
        return;
      }
      // A positive result means that something was handled and more may be queued. Polling now
      // could sleep on messages already read into memory, for which the socket no longer shows as
      // readable.
      if (r > 0) continue;
      // The events are asked for anew each round, since the bus wants to write only while it has
      // unsent output.
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop_fd, POLLIN, 0}};
      uint64_t until = UINT64_MAX;
      // The timeout is a point on the monotonic clock in microseconds, not a span; UINT64_MAX
      // means none, and poll then waits without limit.
      sd_bus_get_timeout(bus, &until);
      int wait_ms = -1;
      if (until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        // Rounds up to whole milliseconds: with 1500 us left, (1500 + 999) / 1000 gives 2.
        // Rounding down would wake the loop too early and, in the last millisecond, make it spin
        // with a wait of 0. A time already past gives 0 before the unsigned subtraction could
        // wrap, and the cap of 60'000 keeps the value within an int; waking early at the cap only
        // costs another round.
        wait_ms = until <= now_us ? 0 : static_cast<int>(std::min<uint64_t>((until - now_us + 999) / 1000, 60'000));
      }
      // A signal (EINTR) leaves revents at the zeros set above, so the loop just goes round again.
      if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }
};

namespace {

using TrayCore = TrayIcon::Core;

// Userdata is the Core pointer that start gave when it added the object.
TrayCore& core_of(void* userdata) { return *static_cast<TrayCore*>(userdata); }

// ---- the item

int append_pixmaps(sd_bus_message* reply, const TrayPicture* picture) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  if (r < 0) return r;
  if (picture && picture->width > 0 &&
      picture->rgba.size() == static_cast<size_t>(picture->width) * static_cast<size_t>(picture->height) * 4) {
    // The protocol's pixels are ARGB32 in network byte order.
    std::vector<uint8_t> argb(picture->rgba.size());
    // Moves alpha to the front of each pixel: R, G, B, A of 10, 20, 30, 255 becomes 255, 10, 20,
    // 30. Writing single bytes gives network order on any processor.
    for (size_t i = 0; i + 3 < picture->rgba.size(); i += 4) {
      argb[i] = picture->rgba[i + 3];
      argb[i + 1] = picture->rgba[i];
      argb[i + 2] = picture->rgba[i + 1];
      argb[i + 3] = picture->rgba[i + 2];
    }
    if ((r = sd_bus_message_open_container(reply, 'r', "iiay")) < 0) return r;
    if ((r = sd_bus_message_append(reply, "ii", picture->width, picture->height)) < 0) return r;
    if ((r = sd_bus_message_append_array(reply, 'y', argb.data(), argb.size())) < 0) return r;
    if ((r = sd_bus_message_close_container(reply)) < 0) return r;
  }
  return sd_bus_message_close_container(reply);
}

// One getter for all of the item's properties, picked by name. Each name in k_item_vtable needs a
// branch here that appends exactly the type declared there; a name without one ends in -ENOENT,
// which the asker gets as an error.
int item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                  sd_bus_error*) {
  const TrayCore& core = core_of(userdata);
  const std::string_view p = property;
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", core.options.model.id.c_str());
  if (p == "Title") return sd_bus_message_append(reply, "s", core.options.model.tooltip.c_str());
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName" ||
      p == "IconThemePath")
    return sd_bus_message_append(reply, "s", "");
  if (p == "IconPixmap") return append_pixmaps(reply, &core.options.icon);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return append_pixmaps(reply, nullptr);
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
  if (p == "Menu") return sd_bus_message_append(reply, "o", std::string(k_menu_path).c_str());
  // The struct holds an icon name, pictures, a title and a text. Only the title is filled, and the
  // empty members must still be written to match the signature.
  if (p == "ToolTip") {
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(reply, "s", "")) < 0) return r;
    if ((r = append_pixmaps(reply, nullptr)) < 0) return r;
    if ((r = sd_bus_message_append(reply, "ss", core.options.model.tooltip.c_str(), "")) < 0) return r;
    return sd_bus_message_close_container(reply);
  }
  return -ENOENT;
}

// One click on the icon: x and y where the host drew it; only the kind matters.
int item_click(sd_bus_message* m, void* userdata, TrayIconEventKind kind) {
  const TrayCore& core = core_of(userdata);
  if (core.options.on_icon) core.options.on_icon(kind);
  return sd_bus_reply_method_return(m, "");
}

int item_activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return item_click(m, userdata, TrayIconEventKind::left_up);
}
int item_context_menu(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return item_click(m, userdata, TrayIconEventKind::right_click);
}
// A middle click or the wheel: nothing to do.
int item_ignored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// The item's interface as sd-bus checks and serves it: calls with other argument types are turned
// down before a handler runs. The properties are marked constant because the options don't change
// after start, and so no handler here sends the change signals, which are only declared.
const sd_bus_vtable k_item_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", item_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", item_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", item_context_menu, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", item_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---- the menu: id 0 is the root, items 1..n in the model's order

bool known_id(const TrayCore& core, int32_t id) {
  // The sign is tested before the cast, which would turn -1 into a huge number. With three items,
  // 0 to 3 are known and 4 is not.
  return id >= 0 && static_cast<size_t>(id) <= core.options.model.items.size();
}

// Which of an item's properties were asked for; none named means all.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  if (names.empty()) return true;
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// Appends one key and its text as a dictionary entry, the value wrapped in a variant. It must be
// called inside an open a{sv} array. On a negative result the message is left half built, and the
// callers give up on it.
int append_text_entry(sd_bus_message* reply, const char* key, const char* value) {
  int r = sd_bus_message_open_container(reply, 'e', "sv");
  if (r < 0) return r;
  if ((r = sd_bus_message_append(reply, "s", key)) < 0) return r;
  if ((r = sd_bus_message_append(reply, "v", "s", value)) < 0) return r;
  return sd_bus_message_close_container(reply);
}

int append_flag_entry(sd_bus_message* reply, const char* key, bool value) {
  int r = sd_bus_message_open_container(reply, 'e', "sv");
  if (r < 0) return r;
  if ((r = sd_bus_message_append(reply, "s", key)) < 0) return r;
  // sd-bus reads a D-Bus boolean from the arguments as an int.
  if ((r = sd_bus_message_append(reply, "v", "b", value ? 1 : 0)) < 0) return r;
  return sd_bus_message_close_container(reply);
}

// An item's properties as a{sv}.
int append_item_properties(sd_bus_message* reply, const TrayCore& core, int32_t id, const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r < 0) return r;
  if (id == 0) {
    if (wanted(names, "children-display") && (r = append_text_entry(reply, "children-display", "submenu")) < 0)
      return r;
  } else {
    // Ids count from 1 and the vector from 0, so id 1 is items[0]. The index isn't checked here:
    // callers pass only ids that known_id accepted or that they counted themselves.
    const auto& item = core.options.model.items[static_cast<size_t>(id) - 1];
    if (wanted(names, "type") && (r = append_text_entry(reply, "type", "standard")) < 0) return r;
    if (wanted(names, "label") && (r = append_text_entry(reply, "label", item.text.c_str())) < 0) return r;
    if (wanted(names, "enabled") && (r = append_flag_entry(reply, "enabled", true)) < 0) return r;
    if (wanted(names, "visible") && (r = append_flag_entry(reply, "visible", true)) < 0) return r;
  }
  return sd_bus_message_close_container(reply);
}

// (ia{sv}av): the item and, down to depth levels (-1: all), its children.
int append_layout(sd_bus_message* reply, const TrayCore& core, int32_t id, int32_t depth,
                  const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
  if (r < 0) return r;
  if ((r = sd_bus_message_append(reply, "i", id)) < 0) return r;
  if ((r = append_item_properties(reply, core, id, names)) < 0) return r;
  if ((r = sd_bus_message_open_container(reply, 'a', "v")) < 0) return r;
  // Only the root has children, so the recursion goes one level deep at most. Depth 0 gives the
  // root alone; depth 1 gives the items, each called with depth 0; a negative depth is passed on
  // as -1. An item's own child array is still written, but empty.
  if (id == 0 && depth != 0) {
    for (size_t i = 1; i <= core.options.model.items.size(); ++i) {
      // Each child is wrapped in a variant because a D-Bus signature can't contain itself.
      if ((r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)")) < 0) return r;
      if ((r = append_layout(reply, core, static_cast<int32_t>(i), depth < 0 ? -1 : depth - 1, names)) < 0) return r;
      if ((r = sd_bus_message_close_container(reply)) < 0) return r;
    }
  }
  if ((r = sd_bus_message_close_container(reply)) < 0) return r;
  return sd_bus_message_close_container(reply);
}

// Reads a list of strings at the message's current position. sd-bus hands over both the strings
// and the array holding them, so each string is freed once copied and the array last. An empty
// list may come as null.
int read_names(sd_bus_message* m, std::vector<std::string>& names) {
  char** list = nullptr;
  const int r = sd_bus_message_read_strv(m, &list);
  if (r < 0) return r;
  for (char** s = list; s && *s; ++s) {
    names.emplace_back(*s);
    free(*s);
  }
  free(list);
  return 0;
}

// Answers with the revision and the tree below parent. The arguments must be read in the order of
// the signature iias, numbers before names. A negative result from a handler makes sd-bus send the
// caller an error in place of a reply.
int menu_get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  const TrayCore& core = core_of(userdata);
  int32_t parent = 0;
  int32_t depth = -1;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  std::vector<std::string> names;
  if ((r = read_names(m, names)) < 0) return r;
  if (!known_id(core, parent)) return sd_bus_error_setf(error, k_unknown_id, "There is no menu item %d.", parent);
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  if ((r = sd_bus_message_append(reply, "u", core.layout_revision)) >= 0)
    r = append_layout(reply, core, parent, depth, names);
  // With no bus given, the reply goes out on the connection it was made for. Sending takes its own
  // reference, so the unref below is right whether or not the send worked.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int menu_get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const TrayCore& core = core_of(userdata);
  const void* ids_data = nullptr;
  size_t ids_size = 0;
  // Gives a pointer into the message and a size in bytes, so 12 bytes are three ids. They are
  // copied into a vector because the list may be filled in below; the copy is skipped for an empty
  // array, whose pointer may be null.
  int r = sd_bus_message_read_array(m, 'i', &ids_data, &ids_size);
  if (r < 0) return r;
  std::vector<int32_t> ids(ids_size / sizeof(int32_t));
  if (!ids.empty()) std::memcpy(ids.data(), ids_data, ids.size() * sizeof(int32_t));
  std::vector<std::string> names;
  if ((r = read_names(m, names)) < 0) return r;
  // No ids asked for: every item.
  if (ids.empty())
    for (size_t i = 0; i <= core.options.model.items.size(); ++i) ids.push_back(static_cast<int32_t>(i));
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int32_t id : ids) {
    // Unknown ids are left out of the answer instead of failing the whole call. The test of r also
    // covers a failed opening of the array or closing of an entry: the remaining ids are then
    // passed over and the error is returned.
    if (r < 0 || !known_id(core, id)) continue;
    if ((r = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0) break;
    if ((r = sd_bus_message_append(reply, "i", id)) < 0) break;
    if ((r = append_item_properties(reply, core, id, names)) < 0) break;
    r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Gives a single property. The names and values repeat those in append_item_properties and must be
// changed together with them, or the tray would see different answers from the two calls.
int menu_get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  const TrayCore& core = core_of(userdata);
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  if (!known_id(core, id)) return sd_bus_error_setf(error, k_unknown_id, "There is no menu item %d.", id);
  const std::string_view n = name;
  if (id == 0 && n == "children-display") return sd_bus_reply_method_return(m, "v", "s", "submenu");
  if (id > 0) {
    const auto& item = core.options.model.items[static_cast<size_t>(id) - 1];
    if (n == "label") return sd_bus_reply_method_return(m, "v", "s", item.text.c_str());
    if (n == "type") return sd_bus_reply_method_return(m, "v", "s", "standard");
    if (n == "enabled" || n == "visible") return sd_bus_reply_method_return(m, "v", "b", 1);
  }
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Menu item %d has no property %s.", id, name);
}

// A "clicked" event on an item chooses it; other events (hovered, opened,
// closed) change nothing.
void menu_event_on(const TrayCore& core, int32_t id, std::string_view event) {
  // The root is a known id but not an item, so it is ruled out here before the index id - 1 is
  // formed.
  if (event != "clicked" || id <= 0 || !known_id(core, id)) return;
  // The callback gets the model's own id for the item, not its position in the menu.
  if (core.options.on_menu_item) core.options.on_menu_item(core.options.model.items[static_cast<size_t>(id) - 1].id);
}

int menu_event(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  const TrayCore& core = core_of(userdata);
  int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  // The event's data and timestamp aren't used; skipping them still checks that they are there.
  if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
  if (!known_id(core, id)) return sd_bus_error_setf(error, k_unknown_id, "There is no menu item %d.", id);
  menu_event_on(core, id, event);
  return sd_bus_reply_method_return(m, "");
}

// Handles several events in one call, in their order, and returns the ids it didn't know. Events
// are acted on as they are read, so those before a malformed one have already taken effect when
// the call fails.
int menu_event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const TrayCore& core = core_of(userdata);
  std::vector<int32_t> unknown;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  // Entering gives 1 for each struct and 0 at the array's end; a negative value is an error, told
  // apart after the loop. Each struct must be left again before the next can be entered.
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int32_t id = 0;
    const char* event = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &event)) < 0) return r;
    if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    // The event's text lies in the message itself, so it is still valid after the struct has been
    // left.
    if (known_id(core, id))
      menu_event_on(core, id, event);
    else
      unknown.push_back(id);
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  // The size is in bytes; with no unknown ids it is 0 and an empty array goes out.
  r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// The menu never changes while it is shown.
int menu_about_to_show(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

int menu_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
  // The two zeros are element counts, so both arrays go out empty: no item needs an update and no
  // id is reported as unknown.
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                  sd_bus_error*) {
  const std::string_view p = property;
  if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
  // The 0 is the number of strings that follow, which gives an empty list.
  if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
  return -ENOENT;
}

// The menu's interface. A handler's reads and replies must match the signatures given here;
// GetLayout, for instance, takes iias and returns u(ia{sv}av).
const sd_bus_vtable k_menu_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menu_get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// Connects to the user's session bus, or to the given address if there is one. The caller owns the
// returned connection. The error is only a part of a sentence, which start completes.
std::expected<sd_bus*, std::string> open_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    // Makes the connection greet the bus daemon and get its unique name, without which it could
    // not own a name or receive calls through the bus. This and the address must be set before the
    // start.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    // The pointer may still be null here, which the unref accepts.
    sd_bus_unref(bus);
    return std::unexpected(fmt::format("there is no session bus to put it on ({})", errno_text(r)));
  }
  return bus;
}

// Numbers the icons of this process so that each gets its own bus name; atomic, so icons may be
// started from several threads.
std::atomic<int> g_items{0};

}  // namespace

// Each step that fails returns at once, and the unique_ptr then frees whatever Core holds by that
// point. The thread starts last, so none of these returns leaves one running.
std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::start(TrayIconOptions options) {
  auto core = std::make_unique<Core>();
  core->options = std::move(options);
  auto bus = open_bus(core->options.bus_address);
  if (!bus) return std::unexpected("No tray icon: " + bus.error() + ".");
  core->bus = *bus;
  // The process id and the counter make the name unique on the bus: the first icon of process 1234
  // is org.kde.StatusNotifierItem-1234-1.
  core->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_items);
  auto failed = [](std::string_view what, int r) {
    return std::unexpected(fmt::format("No tray icon: {} failed ({}).", what, errno_text(r)));
  };
  // Both objects are added before the name is taken and announced, so a tray that hears of the
  // name finds them in place.
  int r = sd_bus_add_object_vtable(core->bus, &core->item_slot, std::string(k_item_path).c_str(), k_item_interface,
                                   k_item_vtable, core.get());
  if (r < 0) return failed("putting the icon on the session bus", r);
  r = sd_bus_add_object_vtable(core->bus, &core->menu_slot, std::string(k_menu_path).c_str(), k_menu_interface,
                               k_menu_vtable, core.get());
  if (r < 0) return failed("putting the tray menu on the session bus", r);
  // With no flags the call fails when another connection owns the name, rather than waiting in
  // line or taking it over.
  r = sd_bus_request_name(core->bus, core->name.c_str(), 0);
  if (r < 0) return failed("taking the icon's name on the session bus", r);
  // Only the watcher's own changes of owner.
  const auto rule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='{}'",
      k_watcher_name);
  // The match is in place before the first registration, so a watcher that starts in between is
  // still noticed.
  r = sd_bus_add_match(core->bus, &core->watch_slot, rule.c_str(), Core::on_watcher_owner, core.get());
  if (r < 0) return failed("watching for the desktop's tray", r);
  core->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->stop_fd < 0) return failed("starting the icon's thread", -errno);
  // Called while this thread is still the bus's only user. A failure is only logged and the start
  // still succeeds, since a watcher that appears later brings another try.
  core->register_with_watcher();
  // The lambda keeps the plain address, which stays right when the unique_ptr is moved into the
  // TrayIcon below.
  core->thread = std::thread([c = core.get()] {
    pthread_setname_np(pthread_self(), "tray");
    c->run();
  });
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(core)));
}

TrayIcon::TrayIcon(std::unique_ptr<Core> core) : core_(std::move(core)) {}

// After the write, poll returns in the thread, at once or as soon as a running callback is done.
// Should the thread have ended already over a bus error, the join just returns. Core is destroyed
// after this body, when nothing else uses the bus.
TrayIcon::~TrayIcon() {
  const uint64_t one = 1;
  // An eventfd write only fails when its counter would overflow.
  if (::write(core_->stop_fd, &one, sizeof one) < 0) std::abort();
  if (core_->thread.joinable()) core_->thread.join();
}

// May be read from other threads, since the name is set before the bus thread starts and not
// changed afterwards.
const std::string& TrayIcon::bus_name() const { return core_->name; }

}  // namespace tovan::platform
