// Desktop notifications. Failures are ignored: a notification is a courtesy,
// the activity list is the record.
#pragma once

#include <string>

namespace pellcove {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // `body` is plain text; an implementation whose server reads markup escapes it.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace pellcove
