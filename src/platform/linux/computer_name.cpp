/*
 * Gives COMPUTERNAME when set, else the host name.
 */
#include "platform/computer_name.hpp"

#include <unistd.h>

#include <cstdlib>

namespace pellcove {

std::optional<std::string> computer_name() {
  if (const char* name = std::getenv("COMPUTERNAME")) return std::string(name);
  char host[256] = {};
  // One byte short of the buffer keeps a terminating zero after truncation.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::nullopt;
  return std::string(host);
}

}  // namespace pellcove
