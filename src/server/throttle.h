#pragma once
// The throttle of failed sign-ins: a caller that keeps getting 401 answers from
// the access checks waits before each further request (1 s after five, doubling
// up to 30 s); only passing an access check clears it. While a caller has
// failures on record its requests take turns, so guesses sent side by side
// wait one after another. This program's own calls are never slowed, and
// other programs on this PC only when they present an access code.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "server/request.h"

namespace tovan {

inline constexpr size_t k_throttle_callers = 4096;
// The start of the keys of callers on this PC that are neither this program
// nor its relay.
inline constexpr std::string_view k_loopback_throttle_key = "loopback";
// Such a caller's key: one per user account, so one account's guesses slow
// only that account's programs ("loopback:?" when the user can't be told).
std::string loopback_throttle_key(std::optional<uint32_t> user);

// The caller's key: its address off this PC; "relay:" and the relayed client's
// name for a request the relay task proves it sent; nothing for this
// program's own calls; loopback_throttle_key of its user for any other caller
// on this PC.
std::optional<std::string> throttle_key(const Request& req);
// Whether the caller's failures hold this request back: always, except that
// callers on this PC are held back only when they present an access code.
bool throttle_holds_back(const std::string& key, const Request& req);
// How long the caller must wait before its request is handled (0: not at all).
// Also forgets the records whose last failure is old enough.
int64_t throttle_wait_ms(const std::string& key);
// Counts a 401 from an access check against the caller.
void throttle_record(const std::string& key, const Response& res);
// The caller passed an access check: its record goes.
void throttle_pass(const std::string& key);

// A request's place with the throttle, held from before it is handled until
// its answer (or until it passes its access check).
class ThrottleTurn {
 public:
  struct Held;
  // Counts the answer and gives the turn back.
  void record(const Response& res);
  // The caller went away while held back: the request is not to be handled.
  bool caller_left() const { return caller_left_; }

 private:
  friend Task<ThrottleTurn> throttle_turn(std::shared_ptr<Request> req);
  std::shared_ptr<Held> held_;
  bool caller_left_ = false;
};
// Waits for the caller's turn and its time when it is held back, and arms the
// request so that passing an access check (note_access_passed) clears the
// caller's record and gives the turn to its next request. A caller that goes
// away meanwhile leaves the line at once (caller_left).
Task<ThrottleTurn> throttle_turn(std::shared_ptr<Request> req);

// The failures counted for the key, and its requests waiting for their turn (tests).
uint32_t throttle_failures(const std::string& key);
size_t throttle_queued(const std::string& key);
void reset_throttle_for_tests();

}  // namespace tovan
