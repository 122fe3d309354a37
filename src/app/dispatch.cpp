/*
 * Joins every subsystem's command table into one table at compile time, refuses to build if two
 * names repeat, and finds a command by a linear, byte-exact scan. `dispatch` posts the found
 * command to the local or the waits pool, while `run_now` runs it on the calling thread. Both go
 * through `run`, which loads the current state, builds the command's context and turns any
 * exception into "unexpected". The state can be swapped by `set_state` at any time; each run keeps
 * the state it loaded at its start.
 */
#include "app/dispatch.hpp"

#include <array>

#include "api/commands.hpp"
#include "app/pause_language.hpp"
#include "binder/commands.hpp"
#include "core/state.hpp"
#include "core/thread_pool.hpp"
#include "handoff/commands.hpp"
#include "printed/commands.hpp"
#include "watcher/commands.hpp"

namespace pellcove {
namespace {

// Folds over the tables, copying each one at offset `next` and then advancing by its size. For
// example, tables of 3 and 2 entries give 5, with the second copied at offsets 3 and 4.
template <std::size_t... N>
consteval auto join(const std::array<CommandEntry, N>&... tables) {
  std::array<CommandEntry, (N + ...)> all{};
  std::size_t next = 0;
  ((std::copy(tables.begin(), tables.end(), all.begin() + static_cast<std::ptrdiff_t>(next)),
    next += N),
   ...);
  return all;
}

// Every command a page can call, as each subsystem states its own.
constexpr auto kCommands = join(kAppCommands, kApiCommands, kWatcherCommands, kPrinterCommands,
                                kPrintedCommands, kBinderCommands, kHandoffCommands);

// Compares every pair, so it is quadratic, but it runs only at compile time; the static_assert
// below stops the build on a repeated name.
consteval bool names_are_distinct(const auto& commands) {
  for (std::size_t i = 0; i < commands.size(); ++i)
    for (std::size_t j = i + 1; j < commands.size(); ++j)
      if (commands[i].name == commands[j].name) return false;
  return true;
}
static_assert(names_are_distinct(kCommands), "two subsystems declare the same command name");

// Byte-exact, case-sensitive.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  // A null return makes `run_now` give nothing and `dispatch` return false without touching the
  // reply.
  return nullptr;
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, PrinterServices printer, CommandLanes lanes)
    : state_(std::move(state)), printer_(std::move(printer)), lanes_(std::move(lanes)) {}

void Dispatcher::set_state(std::shared_ptr<AppState> state) { state_.store(std::move(state)); }

bool Dispatcher::is_command(std::string_view name) { return find_command(name) != nullptr; }

std::string Dispatcher::unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::optional<CommandReply> Dispatcher::run_now(std::string_view name,
                                                const InvokePayload& arguments,
                                                const Caller& caller) {
  const CommandEntry* entry = find_command(name);
  if (!entry) return std::nullopt;
  return run(*entry, arguments, caller, mark_now());
}

std::optional<ExchangeMark> Dispatcher::mark_now() const {
  // Gives no mark when setup has not registered the state yet, or when the state has no service
  // client; `run` then opens no session task.
  const auto state = state_.load();
  if (!state || !state->api) return std::nullopt;
  return exchange_mark(*state->api);
}

CommandReply Dispatcher::run(const CommandEntry& entry, const InvokePayload& arguments,
                             const Caller& caller, std::optional<ExchangeMark> asked) {
  // Loaded once, so the context and the session task see the same state even if `set_state` swaps
  // it meanwhile. The state may be null here, and the context then carries a null pointer.
  auto state = state_.load();
  CommandContext context{state.get(), caller.app.get(), &printer_};
  try {
    std::optional<SessionTask> task;
    // The task lives until the command returns, so it spans the whole of `entry.run`.
    if (asked && state && state->api) task.emplace(*state->api, *asked);
    return entry.run(entry, context, arguments);
  } catch (...) {
    return CommandReply(fail("unexpected"));
  }
}

bool Dispatcher::dispatch(std::string_view name, InvokePayload arguments, Caller caller,
                          ReplyChannel reply) {
  const CommandEntry* entry = find_command(name);
  if (!entry) return false;
  const bool local = entry->lane == CommandLane::local;
  // A call queued behind busy workers while an exchange fails shares that
  // failure when its turn comes, rather than starting one more.
  const auto asked = local ? std::nullopt : mark_now();
  ThreadPool& lane = local ? *lanes_.local : *lanes_.waits;
  // Captures `this`, so the Dispatcher must outlive the pool's tasks. `entry` points into the
  // static table and stays valid.
  lane.post([this, entry, asked, arguments = std::move(arguments), caller = std::move(caller),
             reply = std::move(reply)]() mutable {
    auto answer = run(*entry, arguments, caller, asked);
    // A throwing reply is swallowed so that the exception does not escape into the pool's worker
    // thread.
    try {
      reply(std::move(answer));
    } catch (...) {
      // The reply channel is the bridge's; a failure there has nowhere to go.
    }
  });
  return true;
}

}  // namespace pellcove
