// Filing a handled scan into "Sent to Pellcove" by month.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/regular_file.hpp"
#include "core/result.hpp"

namespace pellcove {

inline constexpr std::string_view kSentFolderName = "Sent to Pellcove";

// Moves the entry `name` of the watched `folder` into "Sent to
// Pellcove/YYYY-MM" (the local month of `now`) inside it, under its own name
// or the first free "name (n).ext", never replacing anything there. A link
// of the user's own is moved as it is.
//
// Only the file the pass read is filed: `read` is its identity (for the
// user's own link, the file the link leads to). A file saved under the name
// since then is left in the folder, to be sent in its turn (ESTALE).
//
// The folder may be a drop folder that other accounts write to, so neither
// "Sent to Pellcove", its month folder nor the entry itself is reached
// through a link that another account made; filing then fails and leaves
// what that account made as it is. Fails with the errno.
//
// `before_move` learns the moment between the look at the entry and its
// move: where tests save another file over the name.
Result<void, int> move_to_sent(const std::filesystem::path& folder, const std::string& name,
                               const FileIdentity& read, std::chrono::system_clock::time_point now,
                               const std::function<void()>& before_move = {});

}  // namespace pellcove
