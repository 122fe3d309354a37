/*
 * Finds the hand-off root, from the configured folder or else a default under Documents or the
 * temporary folder, and provides the path checks and desktop opening the commands use.
 */
#include "core/state.hpp"
#include "core/text.hpp"
#include "handoff/handoff.hpp"
#include "platform/opener.hpp"
#include "platform/system_places.hpp"

namespace pellcove {

std::filesystem::path handoff_root(AppState& state) {
  auto chosen = state.config->with([](const Config& config) { return config.taxcycle_dir; });
  if (chosen) return std::filesystem::path(*chosen);
  auto documents = documents_folder();
  return (documents ? *documents : temporary_folder()) / kDefaultRootName;
}

bool is_absolute_text(std::string_view path) {
  return !path.empty() && path.front() == '/' && is_whole_path_text(path);
}

bool lies_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto part = path.begin();
  for (const auto& component : root) {
    // A trailing separator shows up as an empty last component.
    if (component.empty()) continue;
    // Path must match each root component in order: root "/a/b/" against "/a/b/c" skips the empty
    // last one and holds, while against "/a" the path runs out.
    if (part == path.end() || *part != component) return false;
    ++part;
  }
  return true;
}

void open_in_explorer(AppState& state, const std::filesystem::path& path) {
  if (state.opener) state.opener->open(path);
}

}  // namespace pellcove
