// No-replace moves for the scanner's filing and the ledger's set-aside.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pellcove {

// The most bytes a Linux file system takes in one name.
inline constexpr std::size_t kMaxNameBytes = 255;

// `name` with " (n)" before its extension: scan.pdf → "scan (2).pdf",
// README → "README (2)". A leading dot does not start an extension. Where
// that would pass kMaxNameBytes, the stem is cut short, between characters,
// so that the counter and the extension still fit; an extension too long to
// leave room for any of the stem is cut with it.
std::string numbered_name(std::string_view name, unsigned long long n);

// Moves `from` into `folder` as `name`, or as the first numbered name that is
// free there. Never replaces anything that exists at the target; fails with
// the errno.
Result<void, int> move_to_free_name(const std::filesystem::path& from,
                                    const std::filesystem::path& folder, std::string_view name);

// The same for the entry `from_name` of the folder open as `from` (or
// AT_FDCWD), into the folder open as `to`; the name it took.
Result<std::string, int> move_to_free_name_at(int from, const std::string& from_name, int to,
                                              const std::string& name);

}  // namespace pellcove
