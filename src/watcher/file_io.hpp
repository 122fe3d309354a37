// Whole-file reading and no-replace moves for the scanner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pellcove {

// Reads the regular file at `path` from start to end through small buffers
// of its own, handing each chunk to `on_chunk` in order; `on_open`, when
// given, first learns the file's size. The open never waits (a named pipe is
// refused, not waited on). Fails with the errno.
Result<void, int> stream_file(const std::filesystem::path& path,
                              const std::function<void(std::string_view)>& on_chunk,
                              const std::function<void(std::uint64_t)>& on_open = {});

// Reads the whole regular file into memory in one pass; fails with the errno.
Result<std::string, int> read_whole_file(const std::filesystem::path& path);

// Flushes a folder's entries (a file created or renamed in it) to disk;
// fails with the errno.
Result<void, int> sync_folder(const std::filesystem::path& folder);

// `name` with " (n)" before its extension: scan.pdf → "scan (2).pdf",
// README → "README (2)". A leading dot does not start an extension.
std::string numbered_name(std::string_view name, unsigned long long n);

// Moves `from` into `folder` as `name`, or as the first numbered name that is
// free there. Never replaces anything that exists at the target; fails with
// the errno.
Result<void, int> move_to_free_name(const std::filesystem::path& from,
                                    const std::filesystem::path& folder, std::string_view name);

}  // namespace pellcove
