// The process runner of this desktop.
#pragma once

#include <memory>

#include "platform/process_runner.hpp"

namespace pellcove {

// This system has no Windows PowerShell, so the runner knows no program and
// reports every one as impossible to start: the printer then reads as absent
// and its set-up fails with its usual answer.
std::shared_ptr<ProcessRunner> make_process_runner();

}  // namespace pellcove
