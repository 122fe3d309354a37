#include "platform/system_places.hpp"

#include <unistd.h>

#include <cstdlib>

#include "core/text.hpp"

namespace pellcove {

std::filesystem::path program_data_folder() {
  // /var/lib is where programs keep their machine-wide, non-temporary data:
  // the nearest thing this system has to ProgramData. An empty value counts
  // as unset: it would make the folder relative to wherever we were started.
  if (const char* value = std::getenv("ProgramData")) {
    const std::string_view text = value;
    if (!text.empty() && to_utf8_lossy(text) == text) return std::filesystem::path(text);
  }
  return "/var/lib";
}

std::filesystem::path temporary_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return folder;
}

std::string process_id_text() { return std::to_string(::getpid()); }

}  // namespace pellcove
