/*
 * Files an entry under a name not yet taken in a folder: `move_to_free_name_at` tries a no-replace
 * rename under the given name, then under `numbered_name`'s "stem (n).ext" for n = 1, 2, … until
 * one is free, and any error but EEXIST ends the search.
 */
#include "watcher/file_io.hpp"

#include <fcntl.h>

#include <cerrno>

#include "core/fd.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace pellcove {
std::string numbered_name(std::string_view name, unsigned long long n) {
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".bashrc" becomes ".bashrc (1)", while
  // "a.tar.gz" splits at its last dot into "a.tar (1).gz".
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  const std::string counter = " (" + std::to_string(n) + ")";
  if (stem.size() + counter.size() + extension.size() > kMaxNameBytes) {
    // A name that fills its 255 bytes still gets a free name: without one
    // the file could never be filed next to its namesake.
    if (counter.size() + extension.size() >= kMaxNameBytes) {
      stem = name;
      extension = {};
    }
    stem = whole_chars_within(stem, kMaxNameBytes - counter.size() - extension.size());
  }
  std::string out(stem);
  out += counter;
  out += extension;
  return out;
}

Result<void, int> move_to_free_name(const std::filesystem::path& from,
                                    const std::filesystem::path& folder, std::string_view name) {
  const Fd to(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!to) return fail(errno);
  auto moved = move_to_free_name_at(AT_FDCWD, from.string(), to.get(), std::string(name));
  if (!moved) return fail(moved.error());
  return {};
}

Result<std::string, int> move_to_free_name_at(int from, const std::string& from_name, int to,
                                              const std::string& name) {
  std::string candidate = name;
  for (unsigned long long n = 1;; ++n) {
    auto moved = rename_no_replace_at(from, from_name.c_str(), to, candidate.c_str());
    if (moved) return candidate;
    if (moved.error() != EEXIST) return fail(moved.error());
    candidate = numbered_name(name, n);
  }
}

}  // namespace pellcove
