/*
 * Turns an errno value into error text: the operating system's message and its number, optionally
 * after what was attempted.
 */
#include "core/result.hpp"

#include <cerrno>
#include <system_error>

namespace pellcove {

Error Error::from_errno(int errno_value) {
  return {std::system_category().message(errno_value) + " (os error " +
          std::to_string(errno_value) + ")"};
}

Failure<Error> os_failure(const std::string& what) {
  return fail(what + ": " + Error::from_errno(errno).text);
}

}  // namespace pellcove
