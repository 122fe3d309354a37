// Strict JSON reading for every record the program reads: the settings file,
// the sent ledger, the service's replies and hand-off packages.
//
// nlohmann's DOM keeps the last of two equal keys, forgets whether a number was
// written as 2 or 2.0 and skips a byte-order mark, all of which our readers must
// refuse. So input is first read through its SAX interface into `JsonValue`, a
// tree that keeps every member in order and every number's kind; records are
// then decoded from it by short declarative field lists (see `Record`).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace pellcove {

struct JsonMember;

struct JsonValue {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;           // Kind::integer: a negative integer
  std::uint64_t unsigned_integer = 0; // Kind::unsigned_integer: a non-negative integer
  double floating = 0.0;              // Kind::floating: a fraction, an exponent or a huge integer
  std::string text;                   // Kind::string
  std::vector<JsonValue> items;       // Kind::array
  // Kind::object, duplicates kept. A std::pair must be given complete types,
  // which JsonValue is not inside its own declaration; a vector may hold a
  // type completed later, as JsonMember is below.
  std::vector<JsonMember> members;

  bool is_null() const { return kind == Kind::null; }

  // The value as nlohmann JSON, for values passed on unchanged; a repeated key
  // keeps its last value there, as a JSON writer would.
  nlohmann::json to_json() const;
};

// One member of an object, as written: its name and its value.
struct JsonMember {
  std::string name;
  JsonValue value;
};

inline constexpr int kMaxJsonDepth = 128;

// Reads exactly one JSON value: white space may stand around it, nothing else.
// A byte-order mark, a NUL byte, trailing bytes and nesting deeper than
// kMaxJsonDepth are errors, described in the failure.
Result<JsonValue> parse_json_strict(std::string_view bytes);

// ---- Declarative records -------------------------------------------------

// One member of a record: its JSON name, whether it must be present, and how
// its value is read into the record.
template <class T>
struct Field {
  std::string_view name;
  bool required;
  std::function<Result<void>(const JsonValue&, T&)> read;
};

// Specialise `Record<T>` with `static const std::vector<Field<T>>& fields()` to
// make T readable; the fields' order is the order of the array form.
template <class T>
struct Record;

template <class T>
concept JsonRecord = requires { Record<T>::fields(); };

// Each `decode` reads `v` into `out`, or fails saying what was wrong; `out`
// is left as it was on failure.
Result<void> decode(const JsonValue& v, std::string& out);
Result<void> decode(const JsonValue& v, bool& out);
Result<void> decode(const JsonValue& v, std::int32_t& out);
Result<void> decode(const JsonValue& v, std::uint32_t& out);
Result<void> decode(const JsonValue& v, std::int64_t& out);
Result<void> decode(const JsonValue& v, std::uint64_t& out);
Result<void> decode(const JsonValue& v, JsonValue& out);
Result<void> decode(const JsonValue& v, nlohmann::json& out);

template <JsonRecord T>
Result<void> decode(const JsonValue& v, T& out);

// null reads as nothing; anything else must read as T.
template <class T>
Result<void> decode(const JsonValue& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto read = decode(v, value); !read) return read;
  out = std::move(value);
  return {};
}

template <class T>
Result<void> decode(const JsonValue& v, std::vector<T>& out) {
  if (v.kind != JsonValue::Kind::array) return fail("expected an array");
  std::vector<T> result;
  result.reserve(v.items.size());
  for (const auto& item : v.items) {
    T value{};
    if (auto read = decode(item, value); !read) return read;
    result.push_back(std::move(value));
  }
  out = std::move(result);
  return {};
}

// A map from text: an object whose later repeated key wins.
template <class T>
Result<void> decode(const JsonValue& v, std::map<std::string, T>& out) {
  if (v.kind != JsonValue::Kind::object) return fail("expected an object");
  std::map<std::string, T> result;
  for (const auto& [key, member] : v.members) {
    T value{};
    if (auto read = decode(member, value); !read) return read;
    result.insert_or_assign(key, std::move(value));
  }
  out = std::move(result);
  return {};
}

template <class T, class M>
Field<T> required_field(std::string_view name, M T::*member) {
  return {name, true, [member](const JsonValue& v, T& record) { return decode(v, record.*member); }};
}

// A member that may be missing: the record's default value stays.
template <class T, class M>
Field<T> optional_field(std::string_view name, M T::*member) {
  return {name, false, [member](const JsonValue& v, T& record) { return decode(v, record.*member); }};
}

// Reads `v` as a record of `fields` in either of its two forms: an object whose
// members are matched by exact name (unknown members skipped, a repeated or
// missing required member an error), or an array of the members' values in
// field order (missing trailing optional members keep their defaults).
template <class T>
Result<void> decode_record(const JsonValue& v, const std::vector<Field<T>>& fields, T& out) {
  std::vector<bool> seen(fields.size(), false);
  if (v.kind == JsonValue::Kind::object) {
    for (const auto& [key, member] : v.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (seen[i]) return fail("duplicate field `" + key + "`");
        seen[i] = true;
        if (auto read = fields[i].read(member, out); !read) {
          return fail("field `" + key + "`: " + read.error().text);
        }
        break;
      }
    }
  } else if (v.kind == JsonValue::Kind::array) {
    if (v.items.size() > fields.size()) return fail("array has more elements than the record has fields");
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      seen[i] = true;
      if (auto read = fields[i].read(v.items[i], out); !read) {
        return fail("element " + std::to_string(i) + ": " + read.error().text);
      }
    }
  } else {
    return fail("expected an object or an array");
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail("missing field `" + std::string(fields[i].name) + "`");
  }
  return {};
}

template <JsonRecord T>
Result<void> decode(const JsonValue& v, T& out) {
  T record{};
  if (auto read = decode_record(v, Record<T>::fields(), record); !read) return read;
  out = std::move(record);
  return {};
}

// A text for the JSON writer, or null when there is none.
inline nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Parses `bytes` strictly and decodes the value as T.
template <class T>
Result<T> read_json_as(std::string_view bytes) {
  auto value = parse_json_strict(bytes);
  if (!value) return fail(value.error());
  T out{};
  if (auto read = decode(*value, out); !read) return fail(read.error());
  return out;
}

}  // namespace pellcove
