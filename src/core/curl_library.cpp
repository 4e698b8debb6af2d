// libcurl, loaded when the first request needs it rather than when the program
// starts. Its own libraries (TLS, Kerberos, LDAP, SSH, IDN, ...) are about half
// of all those the program loads, and the dynamic loader's work on them came
// before the server's first answer. The functions of libcurl that the HTTP
// client calls are defined here and forward to the library once it is loaded.
// The program itself does not link libcurl, so nothing else can bind to these.
#include <cstdarg>
#include <mutex>

#include <curl/curl.h>

#include "core/log.h"
#include "platform/shared_library.h"

namespace tovan {
namespace {

constexpr const char* k_curl_soname = "libcurl.so.4";

// One pointer per forwarded function, with libcurl's own signature. The setopt and getinfo entries
// must keep their "...", because calling a variadic function through a non-variadic type is
// undefined.
struct CurlFunctions {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLcode (*easy_pause)(CURL*, int);
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
};

// Every function, or none: a library without one of them is not used.
const CurlFunctions* curl_functions() {
  // The static's initialiser runs once, even when several threads make the first call together;
  // the others wait for it. A failure is remembered as well: null stays the answer for the rest of
  // the run, with one log line and no second attempt.
  static const CurlFunctions* loaded = []() -> const CurlFunctions* {
    // Static, so the pointer returned below stays valid after the lambda ends.
    static CurlFunctions f{};
    platform::SharedLibrary lib(k_curl_soname);
    lib.take(f.global_init, "curl_global_init");
    lib.take(f.easy_init, "curl_easy_init");
    lib.take(f.easy_cleanup, "curl_easy_cleanup");
    lib.take(f.easy_reset, "curl_easy_reset");
    lib.take(f.easy_setopt, "curl_easy_setopt");
    lib.take(f.easy_getinfo, "curl_easy_getinfo");
    lib.take(f.easy_strerror, "curl_easy_strerror");
    lib.take(f.slist_append, "curl_slist_append");
    lib.take(f.slist_free_all, "curl_slist_free_all");
    lib.take(f.multi_init, "curl_multi_init");
    lib.take(f.multi_cleanup, "curl_multi_cleanup");
    lib.take(f.multi_setopt, "curl_multi_setopt");
    lib.take(f.multi_add_handle, "curl_multi_add_handle");
    lib.take(f.multi_remove_handle, "curl_multi_remove_handle");
    lib.take(f.multi_perform, "curl_multi_perform");
    lib.take(f.multi_poll, "curl_multi_poll");
    lib.take(f.multi_wakeup, "curl_multi_wakeup");
    lib.take(f.multi_info_read, "curl_multi_info_read");
    lib.take(f.easy_pause, "curl_easy_pause");
    lib.take(f.multi_socket_action, "curl_multi_socket_action");
    lib.take(f.share_init, "curl_share_init");
    lib.take(f.share_setopt, "curl_share_setopt");
    if (auto loaded = lib.done(); !loaded) {
      file_log("err", loaded.error());
      return nullptr;
    }
    return &f;
  }();
  return loaded;
}

// An option's one argument, taken as the type its number says.
enum class CurlArgKind { long_value, pointer, off_t_value };

// libcurl numbers its options in blocks of 10000 by argument type. 13 (CURLOPT_TIMEOUT) is a long,
// 10002 (CURLOPT_URL) a pointer and 30115 (CURLOPT_INFILESIZE_LARGE) a curl_off_t. Callback
// options from 20000 and blobs from 40000 fall through to the pointer case.
CurlArgKind curl_option_kind(int option) {
  // Tested before the pointer range, which has no upper bound and would claim these numbers too.
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return CurlArgKind::off_t_value;
  if (option >= CURLOPTTYPE_OBJECTPOINT) return CurlArgKind::pointer;
  return CurlArgKind::long_value;
}

// A va_list can't be handed to a "..." function, so the single argument is taken out with its real
// type and passed on. Reading it as another type would be undefined. Easy and multi options share
// the numbering, hence one template for both; va_start and va_end stay with the caller.
template <class Code, class Handle, class Option>
Code forward_curl_option(Code (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
  switch (curl_option_kind(static_cast<int>(option))) {
    case CurlArgKind::long_value:
      return set(handle, option, va_arg(args, long));
    case CurlArgKind::off_t_value:
      return set(handle, option, va_arg(args, curl_off_t));
    case CurlArgKind::pointer:
      break;
  }
  // Callbacks are read as void* too, which relies on the platform passing function and data
  // pointers alike.
  return set(handle, option, va_arg(args, void*));
}

}  // namespace
}  // namespace tovan

using tovan::curl_functions;

extern "C" {

// The parentheses around the name here and below stop curl.h's function-like macros, such as the
// one for curl_easy_setopt, from expanding inside the definition.
CURLcode(curl_global_init)(long flags) {
  const auto* f = curl_functions();
  return f ? f->global_init(flags) : CURLE_FAILED_INIT;
}

CURL*(curl_easy_init)() {
  const auto* f = curl_functions();
  return f ? f->easy_init() : nullptr;
}

void(curl_easy_cleanup)(CURL* handle) {
  // Without the library no handle can have been created, so there is nothing to release.
  if (const auto* f = curl_functions(); f && handle) f->easy_cleanup(handle);
}

void(curl_easy_reset)(CURL* handle) {
  if (const auto* f = curl_functions(); f && handle) f->easy_reset(handle);
}

CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  const auto* f = curl_functions();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode rc = tovan::forward_curl_option(f->easy_setopt, handle, option, args);
  va_end(args);
  return rc;
}

CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  const auto* f = curl_functions();
  if (!f) return CURLE_FAILED_INIT;
  // Every kind of information is written through a pointer.
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return f->easy_getinfo(handle, info, out);
}

const char*(curl_easy_strerror)(CURLcode code) {
  const auto* f = curl_functions();
  // Gives readable text even for the CURLE_FAILED_INIT that these functions return when loading
  // failed.
  return f ? f->easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist*(curl_slist_append)(curl_slist* list, const char* text) {
  const auto* f = curl_functions();
  // Null is also libcurl's own sign of a failed append, so callers need only one check.
  return f ? f->slist_append(list, text) : nullptr;
}

void(curl_slist_free_all)(curl_slist* list) {
  if (const auto* f = curl_functions(); f && list) f->slist_free_all(list);
}

CURLM*(curl_multi_init)() {
  const auto* f = curl_functions();
  return f ? f->multi_init() : nullptr;
}

CURLMcode(curl_multi_cleanup)(CURLM* multi) {
  const auto* f = curl_functions();
  // With no library, curl_multi_init gave null, so any handle arriving here is indeed a bad one.
  return f ? f->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
  const auto* f = curl_functions();
  if (!f) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  const CURLMcode rc = tovan::forward_curl_option(f->multi_setopt, multi, option, args);
  va_end(args);
  return rc;
}

CURLMcode(curl_multi_add_handle)(CURLM* multi, CURL* easy) {
  const auto* f = curl_functions();
  return f ? f->multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode(curl_multi_remove_handle)(CURLM* multi, CURL* easy) {
  const auto* f = curl_functions();
  return f ? f->multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode(curl_multi_perform)(CURLM* multi, int* running) {
  const auto* f = curl_functions();
  // On the failure path running is not written; the caller must look at the code first.
  return f ? f->multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode(curl_multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
  const auto* f = curl_functions();
  // Without the library this returns at once instead of waiting up to timeout_ms, so a loop that
  // ignores the code would spin.
  return f ? f->multi_poll(multi, extra, count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode(curl_multi_wakeup)(CURLM* multi) {
  const auto* f = curl_functions();
  return f ? f->multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg*(curl_multi_info_read)(CURLM* multi, int* left) {
  const auto* f = curl_functions();
  // Null also means "no more messages", so a loop draining the queue simply ends; left stays
  // unwritten in that case.
  return f ? f->multi_info_read(multi, left) : nullptr;
}

CURLcode(curl_easy_pause)(CURL* handle, int bitmask) {
  const auto* f = curl_functions();
  return f ? f->easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

CURLMcode(curl_multi_socket_action)(CURLM* multi, curl_socket_t socket, int ev_bitmask, int* running) {
  const auto* f = curl_functions();
  return f ? f->multi_socket_action(multi, socket, ev_bitmask, running) : CURLM_BAD_HANDLE;
}

CURLSH*(curl_share_init)() {
  const auto* f = curl_functions();
  return f ? f->share_init() : nullptr;
}

// Share options are numbered in sequence, not by argument type: forward_curl_option would read
// each of them as a long. The type is therefore chosen option by option, and a newly used option
// needs its own case here.
CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  const auto* f = curl_functions();
  if (!f) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  // Stays the result for an unlisted option, whose argument is never read because its type isn't
  // known.
  CURLSHcode rc = CURLSHE_BAD_OPTION;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      // The argument is a curl_lock_data value, an enum that arrives as an int through "...".
      rc = f->share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
      rc = f->share_setopt(share, option, va_arg(args, curl_lock_function));
      break;
    case CURLSHOPT_UNLOCKFUNC:
      rc = f->share_setopt(share, option, va_arg(args, curl_unlock_function));
      break;
    case CURLSHOPT_USERDATA:
      rc = f->share_setopt(share, option, va_arg(args, void*));
      break;
    default:
      break;
  }
  // The cases break rather than return, so that va_end is reached on every path after va_start.
  va_end(args);
  return rc;
}

}  // extern "C"
