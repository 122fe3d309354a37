/*
 * Reads command arguments out of a call's payload and words each refusal as "invalid args `key`
 * for command `name`: reason". find_argument locates a key, refusing a bytes payload and any
 * repeated key. The ArgReader specialisations convert the found value through decode and, on
 * failure, name what they found. The run template in command_table.hpp calls these in key order,
 * stopping at the first refusal.
 */
#include "core/command_table.hpp"

namespace pellcove::command_table {
namespace {

using Kind = JsonValue::Kind;

// What was found instead of the expected kind, as the refusal names it.
std::string found_text(const JsonValue& v) {
  // Integers and floats are shown through their JSON text, and strings keep the quotes from dump.
  // For example, 5 given where a string is expected reads "invalid type: integer `5`, expected a
  // string".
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
  // Only a kind value outside the listed cases reaches this line.
  return "value";
}

Result<void> mismatch(const JsonValue& v, std::string_view kind) {
  return fail("invalid type: " + found_text(v) + ", expected " + std::string(kind));
}

Result<void> out_of_range(const JsonValue& v, std::string_view kind) {
  return fail("invalid value: " + found_text(v) + ", expected " + std::string(kind));
}

// The record reader's own checks, refused in a command's words.
template <class T>
Result<void> read_kind(const JsonValue& v, T& out, std::string_view kind) {
  if (decode(v, out)) return {};
  return mismatch(v, kind);
}

// An integer the record reader turns down is out of range; anything else is
// not an integer at all.
template <class Int>
Result<void> read_integer(const JsonValue& v, Int& out, std::string_view kind) {
  // For example, 4294967296 given for an i32 is an integer, so it reads "invalid value: integer
  // `4294967296`, expected i32", while 1.5 reads "invalid type: floating point `1.5`, expected
  // i32".
  if (decode(v, out)) return {};
  const bool integer = v.kind == Kind::integer || v.kind == Kind::unsigned_integer;
  return integer ? out_of_range(v, kind) : mismatch(v, kind);
}

}  // namespace

Result<void> ArgReader<std::string>::read(const JsonValue& v, std::string& out) {
  return read_kind(v, out, kind);
}

Result<void> ArgReader<bool>::read(const JsonValue& v, bool& out) { return read_kind(v, out, kind); }

Result<void> ArgReader<std::int32_t>::read(const JsonValue& v, std::int32_t& out) {
  return read_integer(v, out, kind);
}

Result<void> ArgReader<std::uint32_t>::read(const JsonValue& v, std::uint32_t& out) {
  return read_integer(v, out, kind);
}

Result<void> ArgReader<std::optional<std::int32_t>>::read(const JsonValue& v,
                                                   std::optional<std::int32_t>& out) {
  // Null counts as absent and clears out. Any other value must pass the plain i32 reader, so its
  // refusals are worded exactly as the i32 ones.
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
  // A bytes payload fails for every key, before any member is looked at.
  if (!object) {
    return fail(invalid_argument_text(
        entry.name, key,
        "the call carried a bytes payload where a value was expected for key " + std::string(key)));
  }
  const JsonValue* found = nullptr;
  // A payload that is JSON but not an object finds nothing, so each required key reports as
  // missing.
  if (object->kind == Kind::object) {
    for (const auto& [name, value] : object->members) {
      if (name != key) continue;
      // The later of two equal keys would otherwise win unseen.
      if (found) return fail(invalid_argument_text(entry.name, key, "duplicate field `" + name + "`"));
      found = &value;
    }
  }
  // nullptr means absent. read_argument treats it as missing, or as unset for the optional kind.
  return found;
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

}  // namespace pellcove::command_table
