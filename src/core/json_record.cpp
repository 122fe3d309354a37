/*
 * Turns bytes into JsonValue trees and reads those trees into program values. parse_json_strict
 * first rejects a leading byte-order mark and any raw NUL byte. It then runs nlohmann's SAX parser
 * in strict mode into a TreeBuilder, which builds containers on a stack of its own and keeps every
 * object member, duplicates included, along with each number's kind. The decode overloads read
 * scalar leaves for the header's record and container templates, and they refuse kind mismatches
 * and out-of-range integers. to_json converts a tree back to nlohmann's DOM for values that are
 * only passed on.
 */
#include "core/json_record.hpp"

#include <limits>

namespace pellcove {
namespace {

// Builds a JsonValue tree from nlohmann's SAX events. Containers are kept on
// an explicit stack, so deep input costs memory, never native stack; the depth
// limit bounds that too.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Set when the outermost value completes; if it is still empty after a successful parse, no
  // complete value was seen.
  std::optional<JsonValue> result;
  // The reason given by whichever handler returned false; it is read only when parsing failed.
  std::string error;

  bool null() override { return add(JsonValue{}); }
  bool boolean(bool value) override {
    JsonValue v;
    v.kind = JsonValue::Kind::boolean;
    v.boolean = value;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t value) override {
    // Only "-0" comes here without being negative; it is the number 0, for
    // signed and unsigned readers alike.
    if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
    JsonValue v;
    v.kind = JsonValue::Kind::integer;
    v.integer = value;
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonValue v;
    v.kind = JsonValue::Kind::unsigned_integer;
    v.unsigned_integer = value;
    return add(std::move(v));
  }
  bool number_float(number_float_t value, const string_t&) override {
    JsonValue v;
    v.kind = JsonValue::Kind::floating;
    v.floating = value;
    return add(std::move(v));
  }
  bool string(string_t& value) override {
    JsonValue v;
    v.kind = JsonValue::Kind::string;
    v.text = std::move(value);
    return add(std::move(v));
  }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(JsonValue::Kind::object); }
  // A key waits here until its value is added. A container value keeps its key here while its own
  // members push and pop theirs, so keys leave in last-in, first-out order.
  bool key(string_t& value) override {
    pending_keys_.push_back(std::move(value));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = "invalid JSON at byte " + std::to_string(position) + ": " + ex.what();
    return false;
  }

 private:
  std::vector<JsonValue> stack_;
  std::vector<std::string> pending_keys_;

  bool open(JsonValue::Kind kind) {
    // stack_ holds the open containers, so its size is the current depth: with kMaxJsonDepth at
    // 128, the 128th nested opening is accepted and the 129th is refused.
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    JsonValue v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }

  // The parser pairs each end event with an earlier start, so the back of stack_ is the container
  // being finished.
  bool close() {
    JsonValue done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }

  // With no open container, the value is the whole document. Otherwise it goes into the innermost
  // container, as an array item or under the key most recently read for that object.
  bool add(JsonValue v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    JsonValue& parent = stack_.back();
    if (parent.kind == JsonValue::Kind::array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.push_back(JsonMember{std::move(pending_keys_.back()), std::move(v)});
      pending_keys_.pop_back();
    }
    return true;
  }
};

}  // namespace

// Rebuilds nlohmann's DOM recursively. Object members are written through operator[], so a
// repeated name ends up holding its last value.
nlohmann::json JsonValue::to_json() const {
  switch (kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return boolean;
    case Kind::integer: return integer;
    case Kind::unsigned_integer: return unsigned_integer;
    case Kind::floating: return floating;
    case Kind::string: return text;
    case Kind::array: {
      auto out = nlohmann::json::array();
      for (const auto& item : items) out.push_back(item.to_json());
      return out;
    }
    case Kind::object: {
      auto out = nlohmann::json::object();
      for (const auto& [name, value] : members) out[name] = value.to_json();
      return out;
    }
  }
  // Reached only if kind holds a value outside the enumeration, because every listed kind returns
  // above.
  return nullptr;
}

Result<JsonValue> parse_json_strict(std::string_view bytes) {
  // nlohmann skips a UTF-8 byte-order mark without a word; we refuse it.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    return fail("byte-order mark before the JSON value");
  }
  // nlohmann takes a NUL byte for the end of the input and would accept
  // whatever follows it; no JSON text holds one raw.
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    return fail("NUL byte at byte " + std::to_string(nul));
  }
  TreeBuilder builder;
  bool ok = false;
  // sax_parse can throw as well as report through parse_error, and both end as a failure.
  try {
    // strict = true: only white space may follow the value.
    ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  // A false return without one of the builder's messages, or a true return with no value, becomes
  // the generic "invalid JSON".
  if (!ok || !builder.result) return fail(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(*builder.result);
}

Result<void> decode(const JsonValue& v, std::string& out) {
  if (v.kind != JsonValue::Kind::string) return fail("expected a string");
  out = v.text;
  return {};
}

// Kinds are never converted: the string "true" is not a boolean, and 1 is not one either.
Result<void> decode(const JsonValue& v, bool& out) {
  if (v.kind != JsonValue::Kind::boolean) return fail("expected a boolean");
  out = v.boolean;
  return {};
}

namespace {

// Integers only: 2.0, 1e3 and "2" are refused, as is anything out of range.
template <class Int>
Result<void> decode_integer(const JsonValue& v, Int& out) {
  // Both checks compare in 64 bits. For int32_t, 3000000000 as unsigned_integer is above
  // 2147483647 and fails as out of range, while -5 as integer is inside the range and is stored.
  if (v.kind == JsonValue::Kind::unsigned_integer) {
    if (v.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(v.unsigned_integer);
      return {};
    }
  } else if (v.kind == JsonValue::Kind::integer) {
    // An unsigned target can never take a Kind::integer, which is always negative, so that case
    // falls through to the out-of-range failure.
    if constexpr (std::is_signed_v<Int>) {
      if (v.integer >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
          v.integer <= static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(v.integer);
        return {};
      }
    }
  } else {
    // Floating values, strings and containers land here, so 2.0 is refused even though its value
    // is whole.
    return fail("expected an integer");
  }
  return fail("integer out of range");
}

}  // namespace

Result<void> decode(const JsonValue& v, std::int32_t& out) { return decode_integer(v, out); }
Result<void> decode(const JsonValue& v, std::uint32_t& out) { return decode_integer(v, out); }
Result<void> decode(const JsonValue& v, std::int64_t& out) { return decode_integer(v, out); }
Result<void> decode(const JsonValue& v, std::uint64_t& out) { return decode_integer(v, out); }

// A JsonValue field keeps the raw subtree as it is, with duplicate keys and number kinds intact.
Result<void> decode(const JsonValue& v, JsonValue& out) {
  out = v;
  return {};
}

// Goes through to_json, so here a repeated key keeps only its last value.
Result<void> decode(const JsonValue& v, nlohmann::json& out) {
  out = v.to_json();
  return {};
}

}  // namespace pellcove
