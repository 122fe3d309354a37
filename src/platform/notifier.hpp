// Desktop notifications. Failures are ignored: a notification is a courtesy,
// the activity list is the record.
#pragma once

#include <chrono>
#include <string>

namespace pellcove {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // `body` is plain text; an implementation whose server reads markup escapes it.
  // Returns at once: the caller never waits for the notification server.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // For a notification that the process must not end before: returns once
  // the notification server has taken it, refused it or failed to answer,
  // and false when `limit` passed first. It goes out ahead of any waiting.
  // An implementation that shows at once needs nothing more than `notify`.
  virtual bool notify_and_wait(const std::string& title, const std::string& body,
                               std::chrono::milliseconds limit) {
    (void)limit;
    notify(title, body);
    return true;
  }
};

}  // namespace pellcove
