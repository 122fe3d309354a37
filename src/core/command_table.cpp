#include "core/command_table.hpp"

#include <limits>

namespace pellcove::command_table {
namespace {

using Kind = JsonValue::Kind;

// What was found instead of the expected kind, as the refusal names it.
std::string found_text(const JsonValue& v) {
  switch (v.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Kind::integer:
    case Kind::unsigned_integer: return "integer `" + v.to_json().dump() + "`";
    case Kind::floating: return "floating point `" + v.to_json().dump() + "`";
    case Kind::string: return "string " + v.to_json().dump();
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

Result<void> mismatch(const JsonValue& v, std::string_view kind) {
  return fail("invalid type: " + found_text(v) + ", expected " + std::string(kind));
}

Result<void> out_of_range(const JsonValue& v, std::string_view kind) {
  return fail("invalid value: " + found_text(v) + ", expected " + std::string(kind));
}

}  // namespace

Result<void> ArgReader<std::string>::read(const JsonValue& v, std::string& out) {
  if (v.kind != Kind::string) return mismatch(v, kind);
  out = v.text;
  return {};
}

Result<void> ArgReader<bool>::read(const JsonValue& v, bool& out) {
  if (v.kind != Kind::boolean) return mismatch(v, kind);
  out = v.boolean;
  return {};
}

Result<void> ArgReader<std::int32_t>::read(const JsonValue& v, std::int32_t& out) {
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  if (v.kind == Kind::unsigned_integer) {
    if (v.unsigned_integer > static_cast<std::uint64_t>(max)) return out_of_range(v, kind);
    out = static_cast<std::int32_t>(v.unsigned_integer);
    return {};
  }
  if (v.kind == Kind::integer) {
    if (v.integer < min || v.integer > max) return out_of_range(v, kind);
    out = static_cast<std::int32_t>(v.integer);
    return {};
  }
  return mismatch(v, kind);
}

Result<void> ArgReader<std::uint32_t>::read(const JsonValue& v, std::uint32_t& out) {
  if (v.kind == Kind::unsigned_integer) {
    if (v.unsigned_integer > std::numeric_limits<std::uint32_t>::max()) return out_of_range(v, kind);
    out = static_cast<std::uint32_t>(v.unsigned_integer);
    return {};
  }
  if (v.kind == Kind::integer) return out_of_range(v, kind);
  return mismatch(v, kind);
}

Result<void> ArgReader<std::optional<std::int32_t>>::read(const JsonValue& v,
                                                   std::optional<std::int32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::int32_t value = 0;
  if (auto read = ArgReader<std::int32_t>::read(v, value); !read) return read;
  out = value;
  return {};
}

Result<const JsonValue*> find_argument(const CommandEntry& entry, std::string_view key,
                                       const InvokePayload& payload) {
  const auto* object = std::get_if<JsonValue>(&payload);
  if (!object) {
    return fail(invalid_argument_text(
        entry.name, key,
        "the call carried a bytes payload where a value was expected for key " + std::string(key)));
  }
  const JsonValue* found = nullptr;
  if (object->kind == Kind::object) {
    for (const auto& [name, value] : object->members) {
      if (name != key) continue;
      // The later of two equal keys would otherwise win unseen.
      if (found) return fail(invalid_argument_text(entry.name, key, "duplicate field `" + name + "`"));
      found = &value;
    }
  }
  return found;
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

}  // namespace pellcove::command_table
