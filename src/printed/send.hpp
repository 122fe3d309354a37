// Sending a waiting printed document, with the upload behind a seam.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/commands.hpp"

namespace pellcove {

// Uploads the file at `path` as `file_name` to the client; fails with the
// error code. The service client in the program.
using PrintedUpload = std::function<Result<void>(
    const std::string& device_token, const std::string& client_id,
    const std::filesystem::path& path, std::string_view file_name)>;

// send_printed with `upload` in place of the service client.
CommandReply send_printed_via(AppState& state, const PrintedUpload& upload, const std::string& id,
                              const std::string& client_id, const std::string& client_name,
                              const std::string& name);

}  // namespace pellcove
