/*
 * Parses version text into a SemVer and orders versions by precedence. parse_semver first cuts off
 * and validates build metadata after the first '+', then collects pre-release identifiers after
 * the first '-', then requires exactly three plain numbers. The ordering compares major, minor and
 * patch as a tuple, then the pre-release lists.
 */
#include "updates/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace pellcove {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Refuses leading zeros except a lone "0", and values past the uint64 range, which from_chars
// reports as an error: "007" and "18446744073709551616" both give nothing.
std::optional<std::uint64_t> read_number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so "1..2" gives {"1", "", "2"}; callers then refuse the empty one.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Numeric identifiers are compared by length and then by text, which matches numeric order because
// parsing refuses leading zeros: "9" is less than "10" since 1 < 2.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto order = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); order != 0)
    return order;
  // When either side is a release, the release sorts higher: for 1.0.0-alpha against 1.0.0, false
  // <=> true gives less. Two releases are equal.
  if (prerelease.empty() || other.prerelease.empty())
    return prerelease.empty() <=> other.prerelease.empty();
  const std::size_t common = std::min(prerelease.size(), other.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifiers(prerelease[i], other.prerelease[i]); order != 0) return order;
  }
  // With an equal common prefix, the longer list is higher: 1.0.0-alpha < 1.0.0-alpha.1.
  return prerelease.size() <=> other.prerelease.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
  // '+' is handled first, so a '-' inside build metadata never starts a pre-release:
  // "1.0.0+build-5" leaves "1.0.0".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer version;
  // Only the first '-' splits, so later hyphens stay inside identifiers: "1.0.0-rc-1" gives
  // {"rc-1"}.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      // Numeric identifiers with a leading zero, such as "01", are refused, as are empty ones.
      if (!is_identifier(part) || (is_digits(part) && !read_number(part))) return std::nullopt;
      version.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  const auto major = read_number(numbers[0]);
  const auto minor = read_number(numbers[1]);
  const auto patch = read_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace pellcove
