#include "core/result.hpp"

#include <system_error>

namespace pellcove {

Error Error::from_errno(int errno_value) {
  return {std::system_category().message(errno_value) + " (os error " +
          std::to_string(errno_value) + ")"};
}

}  // namespace pellcove
