// The process runner of this desktop.
#pragma once

#include <memory>

#include "platform/process_runner.hpp"

namespace pellcove {

// This system has no Windows PowerShell, so the runner knows no program and
// reports every one as impossible to start: the PowerShell form of the printer
// then reads as absent and its set-up fails with its usual answer. (The
// printer of this desktop is a CUPS queue, which needs no runner.)
std::shared_ptr<ProcessRunner> make_process_runner();

}  // namespace pellcove
