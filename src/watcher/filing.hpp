// Filing a handled scan into "Sent to Pellcove" by month.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/regular_file.hpp"
#include "core/result.hpp"

namespace pellcove {

inline constexpr std::string_view kSentFolderName = "Sent to Pellcove";

// The steps of one filing, where tests swap a file or kill the process.
enum class FilingStep {
  claiming,  // the entry was looked at and the month folder is ready
  claimed,   // the entry lies under its claim name
  filed,     // it lies in the month folder
};
using FilingStepHook = std::function<void(FilingStep)>;

// The file a pass read, and what it held then.
struct ReadScan {
  FileIdentity file;
  ContentStamp content;
};

// Moves the entry `name` of the watched `folder` into "Sent to
// Pellcove/YYYY-MM" (the local month of `now`) inside it, under its own name
// or the first free "name (n).ext", never replacing anything there. A link
// of the user's own is moved as it is.
//
// Only the file the pass read is filed, and only while it holds what was
// read: `read` is that file (for the user's own link, the file the link
// leads to) and its size and last write when it was read. A file saved under
// the name since then, or written to since it was read, is left in the
// folder, to be sent in its turn (ESTALE): a scanner may still be writing
// into a file it made earlier. To know what it moves, filing first claims
// the entry: it gives it a hidden name in the same folder, checks that this
// is still what it looked at, and only then moves it on. A claim that a
// killed process left behind is put back by the next listing
// (`claimed_scan_name`).
//
// The folder may be a drop folder that other accounts write to, so neither
// "Sent to Pellcove", its month folder nor the entry itself is reached
// through a link that another account made; filing then fails and leaves
// what that account made as it is. Fails with the errno.
Result<void, int> move_to_sent(const std::filesystem::path& folder, const std::string& name,
                               const ReadScan& read, std::chrono::system_clock::time_point now,
                               const FilingStepHook& step = {});

// For the hidden name of a claim, the name it puts its scan back under;
// none for any other entry.
std::optional<std::string> claimed_scan_name(std::string_view entry);

// Puts the claim `claim` of the folder open as `folder` back as `name`, or as
// the first free "name (n).ext" when another file has taken the name.
void put_back_claim(int folder, const std::string& claim, const std::string& name);

}  // namespace pellcove
