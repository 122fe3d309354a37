// How a command is stated once: its name, the JSON keys of its arguments and
// the function that runs it. The kind of each argument is taken from the
// function's parameters, so a table row whose keys and parameters disagree
// does not compile. Each subsystem lists its own rows beside its commands; the
// dispatcher joins them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/commands.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"

namespace pellcove {

struct AppState;
class AppHandle;
struct PrinterServices;

// A call's arguments: normally a JSON object keyed by camelCase names; the
// bridge also knows a raw-bytes payload, which no command reads.
using InvokePayload = std::variant<JsonValue, std::vector<std::uint8_t>>;

// What a command may receive besides its arguments; a missing one (nullptr)
// fails the call before any argument is read.
struct CommandContext {
  AppState* state = nullptr;
  AppHandle* app = nullptr;
  PrinterServices* printer = nullptr;
};

inline constexpr std::size_t kMaxCommandArguments = 4;

// Which threads a command runs on. A command that answers from this
// workstation's own state must answer at once however many calls wait on the
// service, so it never shares threads with those that may wait on another
// party: the service, or a program such as the printing system or an
// administrator's password prompt.
enum class CommandLane {
  waits,  // may wait on another party; the default
  local,  // reads and changes only local state
};

struct CommandEntry {
  std::string_view name;
  std::array<std::string_view, kMaxCommandArguments> keys{};
  CommandReply (*run)(const CommandEntry& entry, CommandContext& context,
                      const InvokePayload& payload) = nullptr;
  CommandLane lane = CommandLane::waits;
};

namespace command_table {

// How one argument kind is read. Only these kinds exist; any other parameter
// type has no reader and fails to compile.
template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static constexpr std::string_view kind = "a string";
  static Result<void> read(const JsonValue& v, std::string& out);
};
template <>
struct ArgReader<bool> {
  static constexpr std::string_view kind = "a boolean";
  static Result<void> read(const JsonValue& v, bool& out);
};
template <>
struct ArgReader<std::int32_t> {
  static constexpr std::string_view kind = "i32";
  static Result<void> read(const JsonValue& v, std::int32_t& out);
};
template <>
struct ArgReader<std::uint32_t> {
  static constexpr std::string_view kind = "u32";
  static Result<void> read(const JsonValue& v, std::uint32_t& out);
};
// May be missing or null.
template <>
struct ArgReader<std::optional<std::int32_t>> {
  static constexpr std::string_view kind = "i32";
  static Result<void> read(const JsonValue& v, std::optional<std::int32_t>& out);
};

// The value of `key` among the call's arguments: nothing when it is absent,
// an error when the payload is not JSON or the key is repeated.
Result<const JsonValue*> find_argument(const CommandEntry& entry, std::string_view key,
                                       const InvokePayload& payload);

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason);

template <class T>
Result<void> read_argument(const CommandEntry& entry, std::string_view key, const InvokePayload& payload,
                     T& out) {
  auto found = find_argument(entry, key, payload);
  if (!found) return fail(found.error());
  if (!*found) {
    if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
      out.reset();
      return {};
    } else {
      return fail(invalid_argument_text(entry.name, key,
                                        "command " + std::string(entry.name) +
                                            " missing required key " + std::string(key)));
    }
  }
  if (auto read = ArgReader<T>::read(**found, out); !read) {
    return fail(invalid_argument_text(entry.name, key, read.error().text));
  }
  return {};
}

template <class R>
std::string missing_receiver_text(std::string_view command) {
  if constexpr (std::is_same_v<R, AppState>) {
    return "state not managed for argument `state` on command `" + std::string(command) + "`";
  } else if constexpr (std::is_same_v<R, AppHandle>) {
    return "no application handle for command `" + std::string(command) + "`";
  } else {
    return "no printer services for command `" + std::string(command) + "`";
  }
}

template <class R>
R* receiver(CommandContext& context) {
  if constexpr (std::is_same_v<R, AppState>) {
    return context.state;
  } else if constexpr (std::is_same_v<R, AppHandle>) {
    return context.app;
  } else {
    static_assert(std::is_same_v<R, PrinterServices>, "a command receives the state, the app or the printer");
    return context.printer;
  }
}

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<CommandReply (*)(R&, A...)> {
  using Receiver = R;
  using Arguments = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t count = sizeof...(A);
};

template <auto Fn>
CommandReply run(const CommandEntry& entry, CommandContext& context, const InvokePayload& payload) {
  using Sig = Signature<decltype(Fn)>;
  auto* who = receiver<typename Sig::Receiver>(context);
  if (!who) return fail(missing_receiver_text<typename Sig::Receiver>(entry.name));
  typename Sig::Arguments arguments;
  if constexpr (Sig::count > 0) {
    // In key order; the first argument that cannot be read is the answer.
    Result<void> status;
    std::apply(
        [&](auto&... slots) {
          std::size_t i = 0;
          auto read = [&](auto& slot) {
            status = read_argument(entry, entry.keys[i++], payload, slot);
            return status.ok();
          };
          (void)(read(slots) && ...);
        },
        arguments);
    if (!status) return fail(status.error().text);
  }
  return std::apply([&](auto&... a) { return Fn(*who, std::move(a)...); }, arguments);
}

}  // namespace command_table

// A row of a command table: `command<&pair>("pair", {"code"})`.
template <auto Fn, std::size_t N>
consteval CommandEntry command(std::string_view name, const std::string_view (&keys)[N]) {
  static_assert(N == command_table::Signature<decltype(Fn)>::count,
                "a command needs exactly one key for each of its arguments");
  static_assert(N <= kMaxCommandArguments);
  CommandEntry entry{name, {}, &command_table::run<Fn>, CommandLane::waits};
  for (std::size_t i = 0; i < N; ++i) entry.keys[i] = keys[i];
  return entry;
}

// A row of a command that reads no arguments.
template <auto Fn>
consteval CommandEntry command(std::string_view name) {
  static_assert(command_table::Signature<decltype(Fn)>::count == 0,
                "a command needs exactly one key for each of its arguments");
  return CommandEntry{name, {}, &command_table::run<Fn>, CommandLane::waits};
}

// The same row, for a command that needs nothing but local state:
// `local(command<&get_state>("get_state"))`.
consteval CommandEntry local(CommandEntry entry) {
  entry.lane = CommandLane::local;
  return entry;
}

}  // namespace pellcove
