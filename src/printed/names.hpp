// Names of printed documents waiting in the "printed" folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellcove {

// An id names a waiting document: not empty, only ASCII digits, '-' and '_',
// so that it can never reach outside the "printed" folder.
bool is_printed_id(std::string_view id);

// The file of the waiting document `id` in `app_dir`/printed; nothing when the
// id is not an id or no regular file (links followed) carries that name.
std::optional<std::filesystem::path> resolve_printed(const std::filesystem::path& app_dir,
                                                     std::string_view id);

// The file name a printed document is uploaded under, from what the user
// typed: forbidden and control characters become spaces, white space runs
// become one space, at most 150 characters are kept and ".pdf" is added
// unless it ends so already (in any case). "Printed <id>.pdf" when nothing
// is left of the typed name.
std::string clean_printed_name(std::string_view typed, std::string_view id);

}  // namespace pellcove
