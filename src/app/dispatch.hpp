// The one handler behind the pages' invoke bridge: it matches the command
// name and runs the command as a task of its own on the worker pool.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "core/command_table.hpp"
#include "printer/commands.hpp"

namespace pellcove {

class ThreadPool;

using ReplyChannel = std::function<void(CommandReply)>;

// The page that made the call; its application handle opens windows.
struct Caller {
  std::shared_ptr<AppHandle> app;
};

// The two sets of workers commands run on (see CommandLane): a call that
// waits on the service never holds a thread a local command needs.
struct CommandLanes {
  std::shared_ptr<ThreadPool> local;
  std::shared_ptr<ThreadPool> waits;
};

// Must outlive the tasks it has started.
class Dispatcher {
 public:
  // `state` may be empty until setup registers it; commands that need it then
  // fail with the unregistered-state text.
  Dispatcher(std::shared_ptr<AppState> state, PrinterServices printer, CommandLanes lanes);

  void set_state(std::shared_ptr<AppState> state);

  // True when `name` is a command: it then runs on its lane's pool and
  // `reply` is called exactly once from there. False (and `reply` untouched) otherwise;
  // the bridge then refuses the call with `unknown_command_text`.
  bool dispatch(std::string_view name, InvokePayload arguments, Caller caller, ReplyChannel reply);

  // Runs a command to its reply on the calling thread; nothing for an unknown name.
  std::optional<CommandReply> run_now(std::string_view name, const InvokePayload& arguments,
                                      const Caller& caller);

  static bool is_command(std::string_view name);
  static std::string unknown_command_text(std::string_view name);

 private:
  // Runs a command already found, as a task asked for at `asked`; an
  // exception it throws becomes "unexpected".
  CommandReply run(const CommandEntry& entry, const InvokePayload& arguments, const Caller& caller,
                   std::optional<ExchangeMark> asked);
  // Where the session's exchanges stand as a call is made.
  std::optional<ExchangeMark> mark_now() const;

  std::atomic<std::shared_ptr<AppState>> state_;
  PrinterServices printer_;
  CommandLanes lanes_;
};

}  // namespace pellcove
