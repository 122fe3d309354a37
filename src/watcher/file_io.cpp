#include "watcher/file_io.hpp"

#include <cerrno>

#include "core/settings.hpp"

namespace pellcove {
std::string numbered_name(std::string_view name, unsigned long long n) {
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const auto stem = has_extension ? name.substr(0, dot) : name;
  std::string out(stem);
  out += " (" + std::to_string(n) + ")";
  if (has_extension) out += name.substr(dot);
  return out;
}

Result<void, int> move_to_free_name(const std::filesystem::path& from,
                                    const std::filesystem::path& folder, std::string_view name) {
  std::string candidate(name);
  for (unsigned long long n = 1;; ++n) {
    auto moved = rename_no_replace(from, folder / candidate);
    if (moved || moved.error() != EEXIST) return moved;
    candidate = numbered_name(name, n);
  }
}

}  // namespace pellcove
