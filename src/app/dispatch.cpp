#include "app/dispatch.hpp"

#include <array>
#include <limits>
#include <optional>

#include "core/state.hpp"
#include "core/thread_pool.hpp"

namespace pellcove {
namespace {

enum class ArgKind { string, boolean, i32, u32, optional_i32 };
enum class Receives { state, app, printer };

using ArgValue = std::variant<std::monostate, std::string, bool, std::int32_t, std::uint32_t,
                              std::optional<std::int32_t>>;

struct Args {
  std::array<ArgValue, 4> values;
  std::string& text(std::size_t i) { return std::get<std::string>(values[i]); }
  bool flag(std::size_t i) const { return std::get<bool>(values[i]); }
  std::int32_t i32(std::size_t i) const { return std::get<std::int32_t>(values[i]); }
  std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(values[i]); }
  std::optional<std::int32_t> maybe_i32(std::size_t i) const {
    return std::get<std::optional<std::int32_t>>(values[i]);
  }
};

struct Context {
  AppState* state;
  AppHandle* app;
  PrinterServices* printer;
};

struct ArgEntry {
  std::string_view key;
  ArgKind kind;
};

struct CommandEntry {
  std::string_view name;
  Receives receives;
  std::array<ArgEntry, 4> args;
  std::size_t arg_count;
  CommandReply (*run)(Context&, Args&);
};

constexpr ArgEntry S(std::string_view key) { return {key, ArgKind::string}; }
constexpr ArgEntry B(std::string_view key) { return {key, ArgKind::boolean}; }
constexpr ArgEntry I(std::string_view key) { return {key, ArgKind::i32}; }
constexpr ArgEntry U(std::string_view key) { return {key, ArgKind::u32}; }
constexpr ArgEntry OptI(std::string_view key) { return {key, ArgKind::optional_i32}; }

template <std::size_t N>
constexpr CommandEntry command(std::string_view name, Receives receives, const ArgEntry (&args)[N],
                              CommandReply (*run)(Context&, Args&)) {
  CommandEntry entry{name, receives, {}, N, run};
  for (std::size_t i = 0; i < N; ++i) entry.args[i] = args[i];
  return entry;
}
constexpr CommandEntry command(std::string_view name, Receives receives,
                              CommandReply (*run)(Context&, Args&)) {
  return CommandEntry{name, receives, {}, 0, run};
}

constexpr Receives kState = Receives::state;

// The table of commands: name, what it receives, its JSON arguments in the
// order they are read, and how they are handed to the command.
constexpr std::array kCommands = {
    command("get_state", kState, [](Context& c, Args&) { return get_state(*c.state); }),
    command("set_paused", kState, {B("paused")},
            [](Context& c, Args& a) { return set_paused(*c.state, a.flag(0)); }),
    command("set_language", kState, {S("language")},
            [](Context& c, Args& a) { return set_language(*c.state, std::move(a.text(0))); }),
    command("pair", kState, {S("code")},
            [](Context& c, Args& a) { return pair(*c.state, std::move(a.text(0))); }),
    command("disconnect", kState, [](Context& c, Args&) { return disconnect(*c.state); }),
    command("list_clients", kState, [](Context& c, Args&) { return list_clients(*c.state); }),
    command("add_folder", kState, {S("path"), S("clientId"), S("clientName")},
            [](Context& c, Args& a) {
              return add_folder(*c.state, std::move(a.text(0)), std::move(a.text(1)),
                                std::move(a.text(2)));
            }),
    command("remove_folder", kState, {S("path")},
            [](Context& c, Args& a) { return remove_folder(*c.state, std::move(a.text(0))); }),
    command("scan_now", kState, [](Context& c, Args&) { return scan_now(*c.state); }),
    command("printer_status", Receives::printer,
            [](Context& c, Args&) { return printer_status(*c.printer); }),
    command("install_printer", Receives::printer,
            [](Context& c, Args&) { return install_printer(*c.printer); }),
    command("remove_printer", Receives::printer,
            [](Context& c, Args&) { return remove_printer(*c.printer); }),
    command("send_printed", kState, {S("id"), S("clientId"), S("clientName"), S("name")},
            [](Context& c, Args& a) {
              return send_printed(*c.state, std::move(a.text(0)), std::move(a.text(1)),
                                  std::move(a.text(2)), std::move(a.text(3)));
            }),
    command("discard_printed", kState, {S("id")},
            [](Context& c, Args& a) { return discard_printed(*c.state, std::move(a.text(0))); }),
    command("open_binder", Receives::app, [](Context& c, Args&) { return open_binder(*c.app); }),
    command("binder_tree", kState, {S("clientId"), OptI("taxYear")},
            [](Context& c, Args& a) {
              return binder_tree(*c.state, std::move(a.text(0)), a.maybe_i32(1));
            }),
    command("binder_document", kState, {S("documentId")},
            [](Context& c, Args& a) { return binder_document(*c.state, std::move(a.text(0))); }),
    command("binder_page", kState, {S("documentId"), U("number")},
            [](Context& c, Args& a) {
              return binder_page(*c.state, std::move(a.text(0)), a.u32(1));
            }),
    command("binder_review", kState, {S("documentId"), B("on")},
            [](Context& c, Args& a) {
              return binder_review(*c.state, std::move(a.text(0)), a.flag(1));
            }),
    command("binder_correct", kState, {S("documentId"), S("key"), S("value")},
            [](Context& c, Args& a) {
              return binder_correct(*c.state, std::move(a.text(0)), std::move(a.text(1)),
                                    std::move(a.text(2)));
            }),
    command("binder_verify", kState, {S("documentId"), S("key"), B("on")},
            [](Context& c, Args& a) {
              return binder_verify(*c.state, std::move(a.text(0)), std::move(a.text(1)),
                                   a.flag(2));
            }),
    command("taxcycle_folder", kState, [](Context& c, Args&) { return taxcycle_folder(*c.state); }),
    command("set_taxcycle_folder", kState, {S("path")},
            [](Context& c, Args& a) {
              return set_taxcycle_folder(*c.state, std::move(a.text(0)));
            }),
    command("taxcycle_send", kState, {S("clientId"), S("clientName"), I("taxYear")},
            [](Context& c, Args& a) {
              return taxcycle_send(*c.state, std::move(a.text(0)), std::move(a.text(1)), a.i32(2));
            }),
    command("gifi_send", kState, {S("clientId"), S("clientName"), S("asOf")},
            [](Context& c, Args& a) {
              return gifi_send(*c.state, std::move(a.text(0)), std::move(a.text(1)),
                               std::move(a.text(2)));
            }),
    command("taxcycle_return", kState, {S("clientId"), I("taxYear")},
            [](Context& c, Args& a) {
              return taxcycle_return(*c.state, std::move(a.text(0)), a.i32(1));
            }),
    command("link_taxcycle_return", kState, {S("clientId"), I("taxYear"), S("path")},
            [](Context& c, Args& a) {
              return link_taxcycle_return(*c.state, std::move(a.text(0)), a.i32(1),
                                          std::move(a.text(2)));
            }),
    command("open_taxcycle_return", kState, {S("clientId"), I("taxYear")},
            [](Context& c, Args& a) {
              return open_taxcycle_return(*c.state, std::move(a.text(0)), a.i32(1));
            }),
    command("open_handoff_folder", kState, {S("path")},
            [](Context& c, Args& a) {
              return open_handoff_folder(*c.state, std::move(a.text(0)));
            }),
};
static_assert(kCommands.size() == 29);

// Byte-exact, case-sensitive; the length picks the few candidates.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

std::string kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::string: return "a string";
    case ArgKind::boolean: return "a boolean";
    case ArgKind::i32:
    case ArgKind::optional_i32: return "i32";
    case ArgKind::u32: return "u32";
  }
  return "a value";
}

std::string found_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + v.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Reads one argument; on failure gives the JSON reader's reason.
std::optional<std::string> read_argument(const nlohmann::json& v, ArgKind kind, ArgValue& out) {
  auto mismatch = [&] { return "invalid type: " + found_text(v) + ", expected " + kind_name(kind); };
  auto out_of_range = [&] { return "invalid value: " + found_text(v) + ", expected " + kind_name(kind); };
  switch (kind) {
    case ArgKind::string:
      if (!v.is_string()) return mismatch();
      out = v.get<std::string>();
      return std::nullopt;
    case ArgKind::boolean:
      if (!v.is_boolean()) return mismatch();
      out = v.get<bool>();
      return std::nullopt;
    case ArgKind::optional_i32:
      if (v.is_null()) {
        out = std::optional<std::int32_t>{};
        return std::nullopt;
      }
      [[fallthrough]];
    case ArgKind::i32: {
      std::int64_t n = 0;
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
          return out_of_range();
        n = static_cast<std::int64_t>(v.get<std::uint64_t>());
      } else if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
        if (n < std::numeric_limits<std::int32_t>::min()) return out_of_range();
      } else {
        return mismatch();
      }
      const auto value = static_cast<std::int32_t>(n);
      if (kind == ArgKind::optional_i32) {
        out = std::optional<std::int32_t>{value};
      } else {
        out = value;
      }
      return std::nullopt;
    }
    case ArgKind::u32:
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return out_of_range();
        out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return std::nullopt;
      }
      if (v.is_number_integer()) return out_of_range();
      return mismatch();
  }
  return mismatch();
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + reason;
}

// Reads the JSON arguments in table order; the first bad one wins.
std::optional<std::string> read_arguments(const CommandEntry& entry, const InvokePayload& payload,
                                          Args& args) {
  for (std::size_t i = 0; i < entry.arg_count; ++i) {
    const ArgEntry& arg = entry.args[i];
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
      return invalid_argument_text(
          entry.name, arg.key,
          "the call carried a bytes payload where a value was expected for key " +
              std::string(arg.key));
    }
    const auto& object = std::get<nlohmann::json>(payload);
    const nlohmann::json* value = nullptr;
    if (object.is_object()) {
      auto it = object.find(arg.key);
      if (it != object.end()) value = &*it;
    }
    if (!value) {
      if (arg.kind == ArgKind::optional_i32) {
        args.values[i] = std::optional<std::int32_t>{};
        continue;
      }
      return invalid_argument_text(entry.name, arg.key,
                                   "command " + std::string(entry.name) + " missing required key " +
                                       std::string(arg.key));
    }
    if (auto reason = read_argument(*value, arg.kind, args.values[i])) {
      return invalid_argument_text(entry.name, arg.key, *reason);
    }
  }
  return std::nullopt;
}

CommandReply run_command(const CommandEntry& entry, const InvokePayload& payload, AppState* state,
                         AppHandle* app, PrinterServices& printer) {
  if (entry.receives == Receives::state && !state) {
    return CommandReply::failure("state not managed for argument `state` on command `" +
                                 std::string(entry.name) + "`");
  }
  if (entry.receives == Receives::app && !app) {
    return CommandReply::failure("no application handle for command `" + std::string(entry.name) +
                                 "`");
  }
  Args args;
  if (auto error = read_arguments(entry, payload, args)) return CommandReply::failure(*error);
  Context context{state, app, &printer};
  return entry.run(context, args);
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, PrinterServices printer,
                       std::shared_ptr<ThreadPool> pool)
    : state_(std::move(state)), printer_(std::move(printer)), pool_(std::move(pool)) {}

void Dispatcher::set_state(std::shared_ptr<AppState> state) { state_.store(std::move(state)); }

bool Dispatcher::is_command(std::string_view name) { return find_command(name) != nullptr; }

std::string Dispatcher::unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

bool Dispatcher::run_now(std::string_view name, const InvokePayload& arguments,
                         const Caller& caller, CommandReply& reply) {
  const CommandEntry* entry = find_command(name);
  if (!entry) return false;
  auto state = state_.load();
  try {
    reply = run_command(*entry, arguments, state.get(), caller.app.get(), printer_);
  } catch (...) {
    reply = CommandReply::failure("unexpected");
  }
  return true;
}

bool Dispatcher::dispatch(std::string_view name, InvokePayload arguments, Caller caller,
                          ReplyChannel reply) {
  const CommandEntry* entry = find_command(name);
  if (!entry) return false;
  // The printer commands receive nothing: their arguments are dropped here.
  if (entry->receives == Receives::printer) arguments = nlohmann::json::object();
  pool_->post([this, entry, arguments = std::move(arguments), caller = std::move(caller),
               reply = std::move(reply)]() mutable {
    CommandReply answer;
    run_now(entry->name, arguments, caller, answer);
    try {
      reply(std::move(answer));
    } catch (...) {
      // The reply channel is the bridge's; a failure there has nowhere to go.
    }
  });
  return true;
}

}  // namespace pellcove
