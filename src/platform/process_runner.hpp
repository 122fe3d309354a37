// Starts another program and waits for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pellcove {

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` with `arguments`, hidden, and waits for it to end. Gives its
  // exit code, or nothing when it could not be started.
  virtual std::optional<int> run_hidden(const std::string& program,
                                        const std::vector<std::string>& arguments) = 0;
};

}  // namespace pellcove
