/*
 * Turns four settings records into JSON and back. Each record has one field table that both its
 * read_json and its write_json use, so keys and order can't drift apart between the two.
 */
#include "core/records.h"

#include <array>

namespace tovan {

namespace {

// The order of a table is the order of the written keys and also the positions in the array form,
// so moving a line changes how stored arrays are read. A new struct member is neither read nor
// written until it is listed here and the array size raised.
constexpr std::array<JsonField<Tokens>, 5> k_tokens_fields = {
    json_field<&Tokens::access>("access", true), json_field<&Tokens::refresh>("refresh", true),
    json_field<&Tokens::id_token>("id_token", true), json_field<&Tokens::account_id>("account_id", true),
    json_field<&Tokens::expires_at>("expires_at", true)};

// In array form, ["1", "2", "3", "4"] fills id, code, name and kind in that order.
constexpr std::array<JsonField<OtherPc>, 4> k_other_pc_fields = {
    json_field<&OtherPc::id>("id"), json_field<&OtherPc::code>("code"), json_field<&OtherPc::name>("name"),
    json_field<&OtherPc::kind>("kind")};

constexpr std::array<JsonField<Device>, 5> k_device_fields = {
    json_field<&Device::id>("id", true), json_field<&Device::name>("name", true),
    json_field<&Device::token_hash>("token_hash", true), json_field<&Device::added>("added", true),
    json_field<&Device::last_used>("last_used", true)};

constexpr std::array<JsonField<AiAccount>, 3> k_ai_account_fields = {
    json_field<&AiAccount::id>("id", true), json_field<&AiAccount::name>("name"),
    json_field<&AiAccount::key>("key")};

// Reads into a fresh record first: on failure out stays as it was, and on success none of its old
// values survive.
template <class R, size_t N>
JsonStatus read_any_form(const Json& v, const std::array<JsonField<R>, N>& fields, R& out) {
  R fresh{};
  if (auto r = read_record<R>(v, fields, fresh, RecordForm::object_or_array); !r) return r;
  out = std::move(fresh);
  return {};
}
}  // namespace

JsonStatus read_json(const Json& v, Tokens& out) { return read_any_form(v, k_tokens_fields, out); }
JsonStatus read_json(const Json& v, OtherPc& out) { return read_any_form(v, k_other_pc_fields, out); }
JsonStatus read_json(const Json& v, Device& out) { return read_any_form(v, k_device_fields, out); }
JsonStatus read_json(const Json& v, AiAccount& out) { return read_any_form(v, k_ai_account_fields, out); }

OrderedJson write_json(const Tokens& r) { return write_record<Tokens>(r, k_tokens_fields); }
OrderedJson write_json(const OtherPc& r) { return write_record<OtherPc>(r, k_other_pc_fields); }
OrderedJson write_json(const Device& r) { return write_record<Device>(r, k_device_fields); }
OrderedJson write_json(const AiAccount& r) { return write_record<AiAccount>(r, k_ai_account_fields); }

}  // namespace tovan
