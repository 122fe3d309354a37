// Watches folders for changes to their direct entries and reports them on a
// thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace pellcove {

class ChangeNotifier {
 public:
  enum class Report {
    change,    // something in a watched folder changed
    overflow,  // changes were lost; assume anything may have changed
    error,     // the notifier itself failed; it reports nothing further
  };
  using Callback = std::function<void(Report)>;

  // Stops watching, ends the reporting thread and releases the callback.
  virtual ~ChangeNotifier() = default;

  // Watches the direct entries of the folder at `path` (not its sub-folders).
  // Returns once the folder is watched (true) or refused (false); a refusal
  // concerns that folder alone.
  virtual bool watch(const std::string& path) = 0;
};

using ChangeNotifierFactory =
    std::function<std::unique_ptr<ChangeNotifier>(ChangeNotifier::Callback)>;

}  // namespace pellcove
