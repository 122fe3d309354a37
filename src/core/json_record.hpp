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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellcove {

struct JsonValue {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;           // Kind::integer: a negative integer
  std::uint64_t unsigned_integer = 0; // Kind::unsigned_integer: a non-negative integer
  double floating = 0.0;              // Kind::floating: a fraction, an exponent or a huge integer
  std::string text;                   // Kind::string
  std::vector<JsonValue> items;       // Kind::array
  std::vector<std::pair<std::string, JsonValue>> members;  // Kind::object, duplicates kept

  bool is_null() const { return kind == Kind::null; }

  // The value as nlohmann JSON, for values passed on unchanged; a repeated key
  // keeps its last value there, as a JSON writer would.
  nlohmann::json to_json() const;
};

inline constexpr int kMaxJsonDepth = 128;

// Reads exactly one JSON value: white space may stand around it, nothing else.
// A byte-order mark, a NUL byte, trailing bytes and nesting deeper than kMaxJsonDepth are
// errors. On failure gives nothing and, when `error` is given, a description.
std::optional<JsonValue> parse_json_strict(std::string_view bytes, std::string* error = nullptr);

// ---- Declarative records -------------------------------------------------

// One member of a record: its JSON name, whether it must be present, and how
// its value is read into the record.
template <class T>
struct Field {
  std::string_view name;
  bool required;
  std::function<bool(const JsonValue&, T&, std::string&)> read;
};

// Specialise `Record<T>` with `static const std::vector<Field<T>>& fields()` to
// make T readable; the fields' order is the order of the array form.
template <class T>
struct Record;

template <class T>
concept JsonRecord = requires { Record<T>::fields(); };

bool decode(const JsonValue& v, std::string& out, std::string& error);
bool decode(const JsonValue& v, bool& out, std::string& error);
bool decode(const JsonValue& v, std::int32_t& out, std::string& error);
bool decode(const JsonValue& v, std::uint32_t& out, std::string& error);
bool decode(const JsonValue& v, std::int64_t& out, std::string& error);
bool decode(const JsonValue& v, std::uint64_t& out, std::string& error);
bool decode(const JsonValue& v, JsonValue& out, std::string& error);
bool decode(const JsonValue& v, nlohmann::json& out, std::string& error);

template <JsonRecord T>
bool decode(const JsonValue& v, T& out, std::string& error);

// null reads as nothing; anything else must read as T.
template <class T>
bool decode(const JsonValue& v, std::optional<T>& out, std::string& error) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!decode(v, value, error)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool decode(const JsonValue& v, std::vector<T>& out, std::string& error) {
  if (v.kind != JsonValue::Kind::array) {
    error = "expected an array";
    return false;
  }
  std::vector<T> result;
  result.reserve(v.items.size());
  for (const auto& item : v.items) {
    T value{};
    if (!decode(item, value, error)) return false;
    result.push_back(std::move(value));
  }
  out = std::move(result);
  return true;
}

// A map from text: an object whose later repeated key wins.
template <class T>
bool decode(const JsonValue& v, std::map<std::string, T>& out, std::string& error) {
  if (v.kind != JsonValue::Kind::object) {
    error = "expected an object";
    return false;
  }
  std::map<std::string, T> result;
  for (const auto& [key, member] : v.members) {
    T value{};
    if (!decode(member, value, error)) return false;
    result.insert_or_assign(key, std::move(value));
  }
  out = std::move(result);
  return true;
}

template <class T, class M>
Field<T> required_field(std::string_view name, M T::*member) {
  return {name, true, [member](const JsonValue& v, T& record, std::string& error) {
            return decode(v, record.*member, error);
          }};
}

// A member that may be missing: the record's default value stays.
template <class T, class M>
Field<T> optional_field(std::string_view name, M T::*member) {
  return {name, false, [member](const JsonValue& v, T& record, std::string& error) {
            return decode(v, record.*member, error);
          }};
}

// Reads `v` as a record of `fields` in either of its two forms: an object whose
// members are matched by exact name (unknown members skipped, a repeated or
// missing required member an error), or an array of the members' values in
// field order (missing trailing optional members keep their defaults).
template <class T>
bool decode_record(const JsonValue& v, const std::vector<Field<T>>& fields, T& out,
                   std::string& error) {
  std::vector<bool> seen(fields.size(), false);
  if (v.kind == JsonValue::Kind::object) {
    for (const auto& [key, member] : v.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (seen[i]) {
          error = "duplicate field `" + key + "`";
          return false;
        }
        seen[i] = true;
        if (!fields[i].read(member, out, error)) {
          error = "field `" + key + "`: " + error;
          return false;
        }
        break;
      }
    }
  } else if (v.kind == JsonValue::Kind::array) {
    if (v.items.size() > fields.size()) {
      error = "array has more elements than the record has fields";
      return false;
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      seen[i] = true;
      if (!fields[i].read(v.items[i], out, error)) {
        error = "element " + std::to_string(i) + ": " + error;
        return false;
      }
    }
  } else {
    error = "expected an object or an array";
    return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      error = "missing field `" + std::string(fields[i].name) + "`";
      return false;
    }
  }
  return true;
}

template <JsonRecord T>
bool decode(const JsonValue& v, T& out, std::string& error) {
  T record{};
  if (!decode_record(v, Record<T>::fields(), record, error)) return false;
  out = std::move(record);
  return true;
}

// A text for the JSON writer, or null when there is none.
inline nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Parses `bytes` strictly and decodes the value as T.
template <class T>
std::optional<T> read_json_as(std::string_view bytes, std::string* error = nullptr) {
  std::string message;
  auto value = parse_json_strict(bytes, &message);
  if (value) {
    T out{};
    if (decode(*value, out, message)) return out;
  }
  if (error) *error = message;
  return std::nullopt;
}

}  // namespace pellcove
