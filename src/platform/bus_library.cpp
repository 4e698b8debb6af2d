// libsystemd's sd-bus, loaded when the tray icon first opens a bus rather
// than when the program starts: the library and the six it brings along
// (libcap, libgcrypt, liblzma, libzstd, liblz4, libgpg-error) cost every
// start the dynamic loader's work and their page faults before the port is
// bound, while the tray is set up only after it. The functions the tray
// calls are defined here and forward to the library once it is loaded; the
// program does not link libsystemd. A program that does (the tests' own
// tray watcher) gets these same forwarders, which find the library already
// loaded, and its other sd-bus functions straight from the library.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>

#include "platform/shared_library.h"

namespace tovan::platform {
namespace {

// The library's runtime name; the plain libsystemd.so usually comes only with the development
// package.
constexpr const char* k_systemd_soname = "libsystemd.so.0";

// One pointer for each call forwarded below, typed from the header's own prototype, so a forwarder
// that passes the wrong arguments fails to compile. decltype doesn't evaluate the name, so nothing
// here needs the library at link time. Calls with "..." are held in their va_list form, because a
// function can't hand its own variable arguments on to another "..." function.
struct BusFunctions {
  decltype(&sd_bus_new) bus_new;
  decltype(&sd_bus_open_user) open_user;
  decltype(&sd_bus_set_address) set_address;
  decltype(&sd_bus_set_bus_client) set_bus_client;
  decltype(&sd_bus_start) start;
  decltype(&sd_bus_unref) unref;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_get_timeout) get_timeout;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_send) send;
  decltype(&sd_bus_request_name) request_name;
  decltype(&sd_bus_add_match) add_match;
  decltype(&sd_bus_add_object_vtable) add_object_vtable;
  decltype(&sd_bus_call_method_asyncv) call_method_asyncv;
  decltype(&sd_bus_reply_method_returnv) reply_method_returnv;
  decltype(&sd_bus_slot_unref) slot_unref;
  decltype(&sd_bus_error_has_name) error_has_name;
  decltype(&sd_bus_error_setfv) error_setfv;
  decltype(&sd_bus_message_new_method_return) message_new_method_return;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_message_get_error) message_get_error;
  decltype(&sd_bus_message_appendv) message_appendv;
  decltype(&sd_bus_message_append_array) message_append_array;
  decltype(&sd_bus_message_open_container) message_open_container;
  decltype(&sd_bus_message_close_container) message_close_container;
  decltype(&sd_bus_message_enter_container) message_enter_container;
  decltype(&sd_bus_message_exit_container) message_exit_container;
  decltype(&sd_bus_message_readv) message_readv;
  decltype(&sd_bus_message_read_array) message_read_array;
  decltype(&sd_bus_message_read_strv) message_read_strv;
  decltype(&sd_bus_message_skip) message_skip;
};

// Every function, or none.
const BusFunctions* bus_functions() {
  // Runs once, on the first call from any thread, while other threads wait for it. The outcome is
  // kept either way: after a failed load each later call gets null again without a new attempt.
  static const BusFunctions* loaded = []() -> const BusFunctions* {
    static BusFunctions f{};
    SharedLibrary lib(k_systemd_soname);
    // The compiler doesn't compare the string with the field, so the two must be kept in step by
    // hand: a wrong pair would call one function through another's signature. A new forwarder
    // needs a field above, a line here and its definition below.
    lib.take(f.bus_new, "sd_bus_new");
    lib.take(f.open_user, "sd_bus_open_user");
    lib.take(f.set_address, "sd_bus_set_address");
    lib.take(f.set_bus_client, "sd_bus_set_bus_client");
    lib.take(f.start, "sd_bus_start");
    lib.take(f.unref, "sd_bus_unref");
    lib.take(f.flush_close_unref, "sd_bus_flush_close_unref");
    lib.take(f.get_fd, "sd_bus_get_fd");
    lib.take(f.get_events, "sd_bus_get_events");
    lib.take(f.get_timeout, "sd_bus_get_timeout");
    lib.take(f.process, "sd_bus_process");
    lib.take(f.send, "sd_bus_send");
    lib.take(f.request_name, "sd_bus_request_name");
    lib.take(f.add_match, "sd_bus_add_match");
    lib.take(f.add_object_vtable, "sd_bus_add_object_vtable");
    lib.take(f.call_method_asyncv, "sd_bus_call_method_asyncv");
    lib.take(f.reply_method_returnv, "sd_bus_reply_method_returnv");
    lib.take(f.slot_unref, "sd_bus_slot_unref");
    lib.take(f.error_has_name, "sd_bus_error_has_name");
    lib.take(f.error_setfv, "sd_bus_error_setfv");
    lib.take(f.message_new_method_return, "sd_bus_message_new_method_return");
    lib.take(f.message_unref, "sd_bus_message_unref");
    lib.take(f.message_get_error, "sd_bus_message_get_error");
    lib.take(f.message_appendv, "sd_bus_message_appendv");
    lib.take(f.message_append_array, "sd_bus_message_append_array");
    lib.take(f.message_open_container, "sd_bus_message_open_container");
    lib.take(f.message_close_container, "sd_bus_message_close_container");
    lib.take(f.message_enter_container, "sd_bus_message_enter_container");
    lib.take(f.message_exit_container, "sd_bus_message_exit_container");
    lib.take(f.message_readv, "sd_bus_message_readv");
    lib.take(f.message_read_array, "sd_bus_message_read_array");
    lib.take(f.message_read_strv, "sd_bus_message_read_strv");
    lib.take(f.message_skip, "sd_bus_message_skip");
    // A partly filled table is not handed out, so the forwarders test one pointer at most and no
    // single fields.
    return lib.done() ? &f : nullptr;
  }();
  return loaded;
}

// A bus, message or slot is only ever made by a loaded library, so the calls
// that take one find it loaded.
const BusFunctions& loaded_bus_functions() { return *bus_functions(); }

}  // namespace
}  // namespace tovan::platform

using tovan::platform::bus_functions;
using tovan::platform::loaded_bus_functions;

extern "C" {

// What SD_BUS_VTABLE_START points at. The library only checks that a table
// points somewhere, which marks the layout that has parameter names.
const unsigned sd_bus_object_vtable_format = 242;

// Without the library no bus opens; the tray says there is none.
int sd_bus_new(sd_bus** ret) {
  const auto* f = bus_functions();
  // sd-bus reports errors as negative errno values, so a caller can treat a library that didn't
  // load like any other failed open. *ret is not written in that case and must not be read.
  return f ? f->bus_new(ret) : -ELIBACC;
}

int sd_bus_open_user(sd_bus** ret) {
  const auto* f = bus_functions();
  return f ? f->open_user(ret) : -ELIBACC;
}

// Needs a bus from an earlier successful sd_bus_new() or sd_bus_open_user(). The table is not
// tested here or in the other calls that go through loaded_bus_functions(); with nothing loaded
// they would dereference null.
int sd_bus_set_address(sd_bus* bus, const char* address) { return loaded_bus_functions().set_address(bus, address); }

int sd_bus_set_bus_client(sd_bus* bus, int b) { return loaded_bus_functions().set_bus_client(bus, b); }

int sd_bus_start(sd_bus* bus) { return loaded_bus_functions().start(bus); }

// The unrefs take null whether or not the library ever loaded.
sd_bus* sd_bus_unref(sd_bus* bus) { return bus ? loaded_bus_functions().unref(bus) : nullptr; }

// Null is answered before the table is touched, so a clean-up path can come here with a bus that
// never opened, even when the load failed.
sd_bus* sd_bus_flush_close_unref(sd_bus* bus) { return bus ? loaded_bus_functions().flush_close_unref(bus) : nullptr; }

int sd_bus_get_fd(sd_bus* bus) { return loaded_bus_functions().get_fd(bus); }

int sd_bus_get_events(sd_bus* bus) { return loaded_bus_functions().get_events(bus); }

int sd_bus_get_timeout(sd_bus* bus, uint64_t* timeout_usec) {
  return loaded_bus_functions().get_timeout(bus, timeout_usec);
}

int sd_bus_process(sd_bus* bus, sd_bus_message** r) { return loaded_bus_functions().process(bus, r); }

int sd_bus_send(sd_bus* bus, sd_bus_message* m, uint64_t* cookie) { return loaded_bus_functions().send(bus, m, cookie); }

int sd_bus_request_name(sd_bus* bus, const char* name, uint64_t flags) {
  return loaded_bus_functions().request_name(bus, name, flags);
}

int sd_bus_add_match(sd_bus* bus, sd_bus_slot** slot, const char* match, sd_bus_message_handler_t callback,
                     void* userdata) {
  return loaded_bus_functions().add_match(bus, slot, match, callback, userdata);
}

int sd_bus_add_object_vtable(sd_bus* bus, sd_bus_slot** slot, const char* path, const char* interface,
                             const sd_bus_vtable* vtable, void* userdata) {
  return loaded_bus_functions().add_object_vtable(bus, slot, path, interface, vtable, userdata);
}

int sd_bus_call_method_async(sd_bus* bus, sd_bus_slot** slot, const char* destination, const char* path,
                             const char* interface, const char* member, sd_bus_message_handler_t callback,
                             void* userdata, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  // ap carries the values that types describes, so the string and the arguments after it must
  // agree in number and type; nothing here checks them. The result waits in r because va_end() has
  // to run before the function returns.
  const int r = loaded_bus_functions().call_method_asyncv(bus, slot, destination, path, interface, member, callback,
                                                          userdata, types, ap);
  va_end(ap);
  return r;
}

int sd_bus_reply_method_return(sd_bus_message* call, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int r = loaded_bus_functions().reply_method_returnv(call, types, ap);
  va_end(ap);
  return r;
}

sd_bus_slot* sd_bus_slot_unref(sd_bus_slot* slot) { return slot ? loaded_bus_functions().slot_unref(slot) : nullptr; }

// Unlike a bus or message, an sd_bus_error can be set up by a caller without the library, so
// holding one doesn't prove a load. This call and sd_bus_error_setf() rely on a bus having been
// opened before.
int sd_bus_error_has_name(const sd_bus_error* e, const char* name) {
  return loaded_bus_functions().error_has_name(e, name);
}

int sd_bus_error_setf(sd_bus_error* e, const char* name, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // format is in printf style, not a D-Bus type string as in the other variable-argument calls:
  // "%d items" with 3 gives "3 items".
  const int r = loaded_bus_functions().error_setfv(e, name, format, ap);
  va_end(ap);
  return r;
}

int sd_bus_message_new_method_return(sd_bus_message* call, sd_bus_message** m) {
  return loaded_bus_functions().message_new_method_return(call, m);
}

sd_bus_message* sd_bus_message_unref(sd_bus_message* m) {
  return m ? loaded_bus_functions().message_unref(m) : nullptr;
}

// The error belongs to the message, so the pointer is good only while the message is still
// referenced.
const sd_bus_error* sd_bus_message_get_error(sd_bus_message* m) { return loaded_bus_functions().message_get_error(m); }

int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  // Appending takes the values themselves: the types "su" go with a const char* and a uint32_t.
  const int r = loaded_bus_functions().message_appendv(m, types, ap);
  va_end(ap);
  return r;
}

// size counts bytes, not elements: three 32-bit integers need 12.
int sd_bus_message_append_array(sd_bus_message* m, char type, const void* ptr, size_t size) {
  return loaded_bus_functions().message_append_array(m, type, ptr, size);
}

// Values appended from here on go inside the container until sd_bus_message_close_container() ends
// it, so the two calls must pair up before the message is sent.
int sd_bus_message_open_container(sd_bus_message* m, char type, const char* contents) {
  return loaded_bus_functions().message_open_container(m, type, contents);
}

int sd_bus_message_close_container(sd_bus_message* m) { return loaded_bus_functions().message_close_container(m); }

int sd_bus_message_enter_container(sd_bus_message* m, char type, const char* contents) {
  // The reading side pairs up in the same way: what follows the container can be read only after
  // sd_bus_message_exit_container().
  return loaded_bus_functions().message_enter_container(m, type, contents);
}

int sd_bus_message_exit_container(sd_bus_message* m) { return loaded_bus_functions().message_exit_container(m); }

int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  // Reading takes addresses to fill: "su" expects a const char** and a uint32_t*. The string stays
  // in the message's memory, so it has to be copied if it is needed after the message is released.
  const int r = loaded_bus_functions().message_readv(m, types, ap);
  va_end(ap);
  return r;
}

// *ptr points into the message rather than at a copy, and *size is in bytes. The caller frees
// nothing but must be done with the data before dropping the message.
int sd_bus_message_read_array(sd_bus_message* m, char type, const void** ptr, size_t* size) {
  return loaded_bus_functions().message_read_array(m, type, ptr, size);
}

// Here the caller does get memory of its own and has to free each string and then the array.
int sd_bus_message_read_strv(sd_bus_message* m, char*** l) { return loaded_bus_functions().message_read_strv(m, l); }

int sd_bus_message_skip(sd_bus_message* m, const char* types) { return loaded_bus_functions().message_skip(m, types); }

}  // extern "C"
