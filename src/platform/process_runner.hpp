// Starts another program and waits for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellcove {

// Windows PowerShell, the only program the printer set-up starts.
inline constexpr std::string_view kPowerShellProgram = "powershell";

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the system's own copy of `program` with `arguments`, hidden (no
  // console window), and waits, without a time-out, for it to end. Gives its
  // exit code, or nothing when it could not be started.
  //
  // `program` is a name such as kPowerShellProgram, never a path: the runner
  // resolves it by absolute path inside the system's program folder (on
  // Windows, "powershell" is <system folder>\WindowsPowerShell\v1.0\powershell.exe)
  // and never through the executable search path, so that a file planted in a
  // searched folder is never started in its place. A name it does not know
  // cannot be started.
  virtual std::optional<int> run_hidden(const std::string& program,
                                        const std::vector<std::string>& arguments) = 0;
};

}  // namespace pellcove
