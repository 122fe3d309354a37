// Release versions, compared by Semantic Versioning 2.0.0 precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellcove {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-"; build metadata ("+...") is
  // dropped, as it plays no part in precedence.
  std::vector<std::string> prerelease;

  // By precedence: a pre-release sorts before its release, numeric
  // identifiers numerically and before alphanumeric ones.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// Nothing for a text that is not a semantic version (a leading "v", a
// missing part and a leading zero are refused).
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace pellcove
