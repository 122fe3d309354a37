// The self-update task: 90 seconds after start, then 6 hours after the end
// of each check, it asks the updater for a newer version and, when one
// downloads with a valid signature, tells the user, installs it and restarts.
// It is silent otherwise: every failure is dropped and nothing is retried
// before the next check.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "updates/updater.hpp"

namespace pellcove {

class Notifier;

inline constexpr std::chrono::seconds kFirstUpdateWait{90};
inline constexpr std::chrono::seconds kUpdateInterval{21'600};
// How long the user's word of an update may hold up its install: enough for
// a server that takes a second for each call.
inline constexpr std::chrono::seconds kUpdateNoticeLimit{5};

// Waits for the task. The real one sleeps; tests move a clock instead.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // False ends the task (only a test's sleeper ever says so).
  virtual bool sleep_for(std::chrono::seconds duration) = 0;
};

std::shared_ptr<Sleeper> make_thread_sleeper();

struct UpdateTask {
  std::shared_ptr<UpdaterService> service;
  // The release manifest's https address (".../desktop/latest.json").
  std::string manifest_url;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Locked<Config>> config;
  std::shared_ptr<Sleeper> sleeper;
};

// One check: no newer version is success; an error names the step that failed.
Result<void> check_and_install(UpdaterService& service, const std::string& manifest_url, Notifier& notifier,
                         bool french);

// Runs until the process ends (or the sleeper says stop).
void update_loop(const UpdateTask& task);

// Starts `update_loop` on a thread of its own, detached.
void spawn_update_check(UpdateTask task);

}  // namespace pellcove
