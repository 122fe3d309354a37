// Copying all of one file into another, and the failure of a system call:
// what the backend and the set-up program both do with the files they handle.
#pragma once

#include <functional>
#include <string>

#include "core/fd.hpp"
#include "core/result.hpp"

namespace pellcove {

// `what`, then the text of the current errno.
Failure<Error> os_failure(const std::string& what);

// Copies everything readable from `from` to `to`. `cancelled`, asked before
// each read, ends the copy with an error.
Result<void> copy_all(int from, int to,
                      const std::function<bool()>& cancelled = [] { return false; });

}  // namespace pellcove
