#pragma once
// Read-only views of a JSON value with the few operations the transcript
// readers use, one over nlohmann's values and one over simdjson's parsed
// document, so that the same reading code runs on either without copying
// the document into nlohmann values first. Both read a value exactly as
// nlohmann would hold it after parse_other_json: a missing member, or one of
// another type than asked for, reads as absent; on a repeated key the last
// value counts; members are visited in ascending byte order of their keys;
// non-negative integers are unsigned.
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fast_json.h"
#include "platform/json_text.h"

namespace tovan {

// What DomDocument::parse made of a text.
enum class DomParse {
  parsed,    // the document is ready
  too_deep,  // it nests too deep somewhere: a discarded value
  refused,   // simdjson refuses the text (as parse_other_json_picked's nullopt)
};

// simdjson's own document of a text, read where it lies: for readers that
// look at a few members of large values without converting them. The
// document lives in this thread's shared parser until its next parse, or, for
// a text too large to keep a parser's buffers for, in a parser of its own
// that goes with this object. Parsers are made and dropped only in
// core/fast_json.cpp, the one place that sees simdjson's build settings.
class DomDocument {
 public:
  DomDocument();
  ~DomDocument();
  DomDocument(const DomDocument&) = delete;
  DomDocument& operator=(const DomDocument&) = delete;
  DomParse parse(std::string_view text);
  simdjson::dom::element root() const { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> own_;
  simdjson::dom::element root_;
};

// A document's value as parse_other_json gives it.
nlohmann::json json_of_dom(simdjson::dom::element value);

class JsonView {
 public:
  JsonView() = default;
  explicit JsonView(const nlohmann::json& j) : j_(&j) {}

  bool present() const { return j_ != nullptr; }
  bool is_object() const { return j_ && j_->is_object(); }
  bool is_array() const { return j_ && j_->is_array(); }
  bool is_string() const { return j_ && j_->is_string(); }
  // Absent or null.
  bool is_null() const { return !j_ || j_->is_null(); }
  bool is_true() const { return j_ && j_->is_boolean() && j_->get<bool>(); }
  // The string's bytes; empty for anything else.
  std::string_view text() const {
    return is_string() ? std::string_view(j_->get_ref<const std::string&>()) : std::string_view("", 0);
  }
  // An integer within the signed 64-bit range; nullopt for anything else.
  std::optional<int64_t> int64() const {
    if (!j_) return std::nullopt;
    if (j_->is_number_unsigned()) {
      const auto u = j_->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    if (j_->is_number_integer()) return j_->get<int64_t>();
    return std::nullopt;
  }
  // A non-negative integer; nullopt for anything else.
  std::optional<uint64_t> count() const {
    if (!j_) return std::nullopt;
    if (j_->is_number_unsigned()) return j_->get<uint64_t>();
    if (j_->is_number_integer() && j_->get<int64_t>() >= 0) return static_cast<uint64_t>(j_->get<int64_t>());
    return std::nullopt;
  }
  JsonView field(std::string_view key) const {
    if (!is_object()) return {};
    auto it = j_->find(key);
    return it == j_->end() ? JsonView() : JsonView(*it);
  }
  std::string_view text_field(std::string_view key) const { return field(key).text(); }
  bool true_field(std::string_view key) const { return field(key).is_true(); }
  std::optional<int64_t> int64_field(std::string_view key) const { return field(key).int64(); }
  // Elements of an array (none for anything else); visit returns false to stop.
  template <class Visit>
  void each(Visit&& visit) const {
    if (!is_array()) return;
    for (const auto& el : *j_)
      if (!call(visit, JsonView(el))) return;
  }
  size_t size() const { return is_array() ? j_->size() : 0; }
  JsonView first() const { return size() ? JsonView((*j_)[0]) : JsonView(); }
  // Members of an object in ascending key order (none for anything else).
  template <class Visit>
  void each_member(Visit&& visit) const {
    if (!is_object()) return;
    for (auto it = j_->begin(); it != j_->end(); ++it) visit(std::string_view(it.key()), JsonView(it.value()));
  }
  std::string compact() const { return j_ ? platform::compact_json(*j_) : std::string("null"); }
  std::string indented() const { return j_ ? platform::indented_json(*j_) : std::string("null"); }

 private:
  template <class Visit>
  static bool call(Visit& visit, JsonView v) {
    if constexpr (std::is_same_v<decltype(visit(v)), bool>)
      return visit(v);
    else
      return visit(v), true;
  }
  const nlohmann::json* j_ = nullptr;
};

// A value of a DomDocument; valid while the document is.
class DomView {
 public:
  DomView() = default;
  explicit DomView(simdjson::dom::element e) : e_(e), present_(true) {}

  bool present() const { return present_; }
  bool is_object() const { return present_ && e_.type() == simdjson::dom::element_type::OBJECT; }
  bool is_array() const { return present_ && e_.type() == simdjson::dom::element_type::ARRAY; }
  bool is_string() const { return present_ && e_.type() == simdjson::dom::element_type::STRING; }
  bool is_null() const { return !present_ || e_.type() == simdjson::dom::element_type::NULL_VALUE; }
  bool is_true() const {
    bool b = false;
    return present_ && e_.get(b) == simdjson::SUCCESS && b;
  }
  std::string_view text() const {
    std::string_view s;
    if (!present_ || e_.get(s) != simdjson::SUCCESS) return std::string_view("", 0);
    return s;
  }
  std::optional<int64_t> int64() const {
    if (!present_) return std::nullopt;
    switch (e_.type()) {
      case simdjson::dom::element_type::INT64: return int64_t(e_);
      case simdjson::dom::element_type::UINT64: {
        const uint64_t u = uint64_t(e_);
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
      }
      default: return std::nullopt;
    }
  }
  std::optional<uint64_t> count() const {
    if (!present_) return std::nullopt;
    switch (e_.type()) {
      case simdjson::dom::element_type::INT64: {
        const int64_t v = int64_t(e_);
        if (v < 0) return std::nullopt;
        return static_cast<uint64_t>(v);
      }
      case simdjson::dom::element_type::UINT64: return uint64_t(e_);
      default: return std::nullopt;
    }
  }
  // The last member of that name, as nlohmann keeps it.
  DomView field(std::string_view key) const {
    if (!is_object()) return {};
    DomView found;
    const simdjson::dom::object object(e_);
    for (auto it = object.begin(), end = object.end(); it != end; ++it)
      if (it.key_equals(key)) found = DomView(it.value());
    return found;
  }
  std::string_view text_field(std::string_view key) const { return field(key).text(); }
  bool true_field(std::string_view key) const { return field(key).is_true(); }
  std::optional<int64_t> int64_field(std::string_view key) const { return field(key).int64(); }
  template <class Visit>
  void each(Visit&& visit) const {
    if (!is_array()) return;
    for (auto el : simdjson::dom::array(e_)) {
      if constexpr (std::is_same_v<decltype(visit(DomView(el))), bool>) {
        if (!visit(DomView(el))) return;
      } else {
        visit(DomView(el));
      }
    }
  }
  size_t size() const {
    if (!is_array()) return 0;
    size_t n = 0;
    for ([[maybe_unused]] auto el : simdjson::dom::array(e_)) ++n;
    return n;
  }
  DomView first() const {
    if (!is_array()) return {};
    for (auto el : simdjson::dom::array(e_)) return DomView(el);
    return {};
  }
  template <class Visit>
  void each_member(Visit&& visit) const {
    if (!is_object()) return;
    using Member = std::pair<std::string_view, simdjson::dom::element>;
    // Objects are small: their members are ordered on the stack, by insertion
    // (stable, so that of a repeated key the last one comes last and counts).
    constexpr size_t k_on_stack = 24;
    Member on_stack[k_on_stack];
    std::vector<Member> on_heap;
    Member* members = on_stack;
    size_t n = 0;
    for (auto member : simdjson::dom::object(e_)) {
      if (n == k_on_stack) {
        on_heap.assign(on_stack, on_stack + n);
        members = nullptr;
      }
      if (members) {
        size_t i = n;
        for (; i > 0 && member.key < members[i - 1].first; --i) members[i] = members[i - 1];
        members[i] = Member(member.key, member.value);
      } else {
        auto at = std::upper_bound(on_heap.begin(), on_heap.end(), member.key,
                                   [](std::string_view key, const Member& m) { return key < m.first; });
        on_heap.insert(at, Member(member.key, member.value));
      }
      ++n;
    }
    if (!members) members = on_heap.data();
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && members[i + 1].first == members[i].first) continue;
      visit(members[i].first, DomView(members[i].second));
    }
  }
  nlohmann::json to_json() const { return present_ ? json_of_dom(e_) : nlohmann::json(); }
  std::string compact() const { return platform::compact_json(to_json()); }
  std::string indented() const { return platform::indented_json(to_json()); }

 private:
  simdjson::dom::element e_;
  bool present_ = false;
};

}  // namespace tovan
