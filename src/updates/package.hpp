// Unpacking an update package (a gzip-compressed tar of the install tree)
// and asking the unpacked program for its version.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pellcove {

// Unpacks `package` from memory into `folder`, which must exist, be empty and
// have no link in its path.
// Only folders, regular files and links that stay inside `folder` are
// accepted: an absolute name, a ".." part, a link leading out (by itself,
// through other links or through a hard link to it), a name given twice, or
// a device, pipe or socket refuses the whole package. What was written before
// the refusal stays; the caller removes `folder`.
Result<void> unpack_package(std::string_view package, const std::filesystem::path& folder);

// Checks a finished install tree: it holds only folders, regular files and
// symbolic links, and each link, followed part by part through every link on
// its way, ends inside `folder`, whether or not what it names exists.
Result<void> check_package_tree(const std::filesystem::path& folder);

inline constexpr std::chrono::seconds kVersionProbeTimeout{30};

// Runs `program --version` and gives what it printed, without surrounding
// white space. An exit code other than 0, or no answer within `timeout`, is
// an error (the program is then killed).
Result<std::string> probe_program_version(const std::filesystem::path& program,
                                          std::chrono::milliseconds timeout = kVersionProbeTimeout);

}  // namespace pellcove
